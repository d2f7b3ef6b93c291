// The debugger's settings, which its "set" command and the sysctl tree both reach.
#include "kern/debugger/private.h"
#include "kern/sysctl/sysctl.h"
#include "lib/string.h"

int db_fromconsole = 1;
int db_maxoff = 0x100000;
int db_max_width = 80;
int db_max_line = 24;
int db_onpanic = 1;
int db_panicstackframes = 65535;
int db_dumpstack = 1;
int db_radix = 16;
int db_tab_stop_width = 8;
char db_cmd_on_enter[DB_LINE_MAX + 1] = "trace;show registers";

static constexpr struct {
    const char* name;
    int* value;
    int node_number;
    const char* description;
} db_vars[] = {
    {"radix", &db_radix, 1, "Input and output radix"},
    {"maxoff", &db_maxoff, 2, "Maximum symbol offset"},
    {"maxwidth", &db_max_width, 3, "Maximum output line width"},
    {"lines", &db_max_line, 4, "Number of display lines"},
    {"tabstops", &db_tab_stop_width, 5, "Output tab width"},
    {"onpanic", &db_onpanic, 6, "Whether to enter ddb on a kernel panic"},
    {"fromconsole", &db_fromconsole, 7, "Whether ddb can be entered from the console"},
    {"tee_msgbuf", &db_tee_msgbuf, SYSCTL_OP_CREATE, "Whether to tee ddb output to the msgbuf"},
    {"panicstackframes", &db_panicstackframes, SYSCTL_OP_CREATE, "Number of stack frames to print on panic"},
    {"dumpstack", &db_dumpstack, SYSCTL_OP_CREATE, "On panic print stack trace"},
};

int* db_find_variable(const char** name)
{
    auto is_named = [name](const char* candidate) {
        if (name)
            *name = candidate;
        return strcmp(db_tok_string, candidate) == 0;
    };
    if (db_read_token() == TOKEN_IDENTIFIER) {
        for (const auto& variable : db_vars) {
            if (is_named(variable.name))
                return variable.value;
        }
        for (const db_register& r : db_regs) {
            if (is_named(r.name))
                return db_register_value(r);
        }
    }
    db_error("Unknown variable\n");
}

// set $variable [=] expression
void db_set_cmd(const db_request&)
{
    if (!db_accept('$'))
        db_error("Unknown variable\n");
    const char* name;
    int* variable = db_find_variable(&name);
    db_accept('=');
    const db_expr_t value = db_require_expression("No value\n");
    db_expect_eol();
    db_printf("$%s\t\t%s = %s\n", name, db_num_to_str(*variable).text, db_num_to_str(value).text);
    *variable = value;
}

SYSCTL_SETUP(sysctl_ddb_setup)
{
    const sysctl_dir ddb = sysctl_dir(log, {}).node("ddb", nullptr, {.number = CTL_DDB});
    for (const auto& variable : db_vars)
        ddb.value(variable.name, variable.description, variable.value,
                  {.number = variable.node_number, .flags = SYSCTL_F_READWRITE});
    ddb.string("commandonenter", "Command to be executed on each ddb enter", db_cmd_on_enter, DB_LINE_MAX,
               {.flags = SYSCTL_F_READWRITE});
}
