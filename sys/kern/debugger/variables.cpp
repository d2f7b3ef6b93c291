// The debugger's settings, which its "set" command and the sysctl tree both reach.
#include "kern/debugger/private.h"
#include "kern/sysctl/sysctl.h"
#include "lib/string.h"

// Keeps the debugger's settings in plain variables and opens them by two routes, the debugger's
// own variable table and a sysctl tree. Both hold pointers to the same storage, so a change by one
// is seen at once by the other. On the debugger's side a name is read from the command line and
// looked up among the settings and then the registers. The entry found is read or written through
// its access function if it has one, otherwise directly.
int db_fromconsole = 1;
// Farther than this from a symbol, db_symstr prints an address as a number.
int db_maxoff = 0x100000;
int db_max_width = 80;
int db_max_line = 24;
int db_onpanic = 1;
int db_panicstackframes = 65535;
int db_dumpstack = 1;
// In db_num_to_strbuf, values other than 16 and 8 mean decimal.
int db_radix = 16;
int db_tab_stop_width = 8;
// Two commands, parted by a semicolon. The extra byte leaves room for the closing zero after
// DB_LINE_MAX characters.
char db_cmd_on_enter[DB_LINE_MAX + 1] = "trace;show registers";

constinit const db_var_entry db_vars[] = {
    {"radix", &db_radix, db_rw_internal_variable},
    {"maxoff", &db_maxoff, db_rw_internal_variable},
    {"maxwidth", &db_max_width, db_rw_internal_variable},
    {"lines", &db_max_line, db_rw_internal_variable},
    {"tabstops", &db_tab_stop_width, db_rw_internal_variable},
    {"onpanic", &db_onpanic, db_rw_internal_variable},
    {"fromconsole", &db_fromconsole, db_rw_internal_variable},
    {"tee_msgbuf", &db_tee_msgbuf, db_rw_internal_variable},
    {"panicstackframes", &db_panicstackframes, db_rw_internal_variable},
    {"dumpstack", &db_dumpstack, db_rw_internal_variable},
};
// Points one past the last entry, where the search in db_find_variable stops.
constinit const db_var_entry* const db_evars = db_vars + countof(db_vars);

// The sysctl nodes over the same settings.
static constexpr struct {
    const int* value;
    const char* name;
    // The first seven nodes have fixed numbers; the rest pass SYSCTL_OP_CREATE to be given one.
    int node_number;
    const char* description;
} ddb_nodes[] = {
    {&db_radix, "radix", 1, "Input and output radix"},
    {&db_maxoff, "maxoff", 2, "Maximum symbol offset"},
    {&db_max_width, "maxwidth", 3, "Maximum output line width"},
    {&db_max_line, "lines", 4, "Number of display lines"},
    {&db_tab_stop_width, "tabstops", 5, "Output tab width"},
    {&db_onpanic, "onpanic", 6, "Whether to enter ddb on a kernel panic"},
    {&db_fromconsole, "fromconsole", 7, "Whether ddb can be entered from the console"},
    {&db_tee_msgbuf, "tee_msgbuf", SYSCTL_OP_CREATE, "Whether to tee ddb output to the msgbuf"},
    {&db_panicstackframes, "panicstackframes", SYSCTL_OP_CREATE, "Number of stack frames to print on panic"},
    {&db_dumpstack, "dumpstack", SYSCTL_OP_CREATE, "On panic print stack trace"},
};

int db_rw_internal_variable(const db_var_entry* variable, db_expr_t* value, db_var_op op)
{
    // Any operation other than DB_VAR_GET stores.
    if (op == DB_VAR_GET)
        *value = *variable->value;
    else
        *variable->value = *value;
    return 0;
}

void db_read_variable(const db_var_entry* variable, db_expr_t* value)
{
    // An entry with its own function must go through it, as its value may need more than a plain
    // load.
    if (variable->fcn)
        (void)variable->fcn(variable, value, DB_VAR_GET);
    else
        *value = *variable->value;
}

void db_write_variable(const db_var_entry* variable, db_expr_t* value)
{
    if (variable->fcn)
        (void)variable->fcn(variable, value, DB_VAR_SET);
    else
        *variable->value = *value;
}

bool db_find_variable(const db_var_entry** found)
{
    if (db_read_token() == TOKEN_IDENTIFIER) {
        // Settings come first, so one would hide a register of the same name. Each table has its
        // own end pointer.
        for (const db_var_entry* table : {db_vars, db_regs}) {
            const db_var_entry* end = table == db_vars ? db_evars : db_eregs;
            for (const db_var_entry* variable = table; variable < end; variable++) {
                if (strcmp(db_tok_string, variable->name) == 0) {
                    *found = variable;
                    return true;
                }
            }
        }
    }
    db_error("Unknown variable\n");
}

bool db_get_variable(db_expr_t* value)
{
    // The name must be the next token; a leading '$' isn't looked for here.
    const db_var_entry* variable;
    if (!db_find_variable(&variable))
        return false;
    db_read_variable(variable, value);
    return true;
}

bool db_set_variable(db_expr_t value)
{
    const db_var_entry* variable;
    if (!db_find_variable(&variable))
        return false;
    db_write_variable(variable, &value);
    return true;
}

// set $variable [=] expression
void db_set_cmd(const db_request&)
{
    const db_var_entry* variable;
    if (!db_accept('$') || !db_find_variable(&variable))
        db_error("Unknown variable\n");
    // The sign is optional, so the result is ignored.
    db_accept('=');
    db_expr_t value = db_require_expression("No value\n"), old;
    // The whole line is checked before anything is written, so a malformed command leaves the
    // variable unchanged.
    db_expect_eol();
    db_read_variable(variable, &old);
    // Both numbers are printed before the write, and so in the old radix: changing radix from
    // sixteen to ten shows "10 = a".
    db_printf("$%s\t\t%s = ", variable->name, db_num_to_str(old).text);
    db_printf("%s\n", db_num_to_str(value).text);
    db_write_variable(variable, &value);
}

SYSCTL_SETUP(sysctl_ddb_setup)
{
    const sysctl_dir ddb = sysctl_dir(log, {}).node("ddb", nullptr, {.number = CTL_DDB});
    // The table holds pointers to const, but the settings themselves aren't const, so the cast
    // lets sysctl write to them.
    for (const auto& node : ddb_nodes)
        ddb.value(node.name, node.description, const_cast<int*>(node.value),
                  {.number = node.node_number, .flags = SYSCTL_F_READWRITE});
    // The length given is one less than the buffer's size.
    ddb.string("commandonenter", "Command to be executed on each ddb enter", db_cmd_on_enter, DB_LINE_MAX,
               {.flags = SYSCTL_F_READWRITE});
}
