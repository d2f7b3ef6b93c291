// The command loop, the lookup of commands, and those that act on the whole system.
#include "abi/reboot.h"
#include "arch/mips/cpu.h"
#include "arch/mips/options.h"
#include "kern/alloc/kmem.h"
#include "kern/debugger/private.h"
#include "kern/device/root.h"
#include "kern/proc/proc.h"
#include "kern/signal/signal.h"
#include "kern/sync/lockdebug.h"
#include "kern/tty/cons.h"
#include "lib/list.h"
#include "lib/string.h"

int db_active;
db_addr_t db_dot, db_prev, db_next, db_last_addr;
bool db_cmd_loop_done;
// Where db_error jumps: a label in the frame of the innermost db_command_loop, null while no loop
// runs. db_putchar pauses for the pager only while it is set, since quitting there needs somewhere
// to go.
label_t* db_recover;

static db_handler db_help_print_cmd, db_kill_cmd, db_reboot_cmd, db_sifting_cmd, db_sync_cmd;

// The one-letter entries are needed although they begin longer names: an exact match wins in
// search, so "s" steps, while "se" fits both search and set and is refused as ambiguous.
static constexpr db_cmd_entry db_command_table[] = {
    {"b", db_breakpoint_cmd},
    {"break", db_breakpoint_cmd},
    {"bt", db_stack_trace_cmd},
    {"c", db_continue_cmd},
    {"call", db_fncall, DB_OWN_SYNTAX},
    {"callout", db_show_callout_cmd},
    {"continue", db_continue_cmd},
    {"d", db_delete_cmd},
    {"delete", db_delete_cmd},
    {"dmesg", db_dmesg_cmd},
    {"dwatch", db_deletewatch_cmd},
    {"examine", db_examine_cmd, DB_SET_DOT},
    {"exit", db_continue_cmd},
    {"help", db_help_print_cmd, DB_OWN_SYNTAX | DB_NO_REPEAT},
    {"kill", db_kill_cmd, DB_OWN_SYNTAX},
    {"machine", nullptr, DB_IN_MACHINE_LIST},
    {"match", db_trace_until_matching_cmd},
    {"next", db_trace_until_matching_cmd},
    {"p", db_print_cmd},
    {"print", db_print_cmd},
    {"ps", db_show_all_procs},
    {"quit", db_continue_cmd},
    {"reboot", db_reboot_cmd, DB_OWN_SYNTAX},
    {"s", db_single_step_cmd},
    {"search", db_search_cmd, DB_OWN_SYNTAX | DB_SET_DOT},
    {"set", db_set_cmd, DB_OWN_SYNTAX},
    {"show", nullptr, DB_IN_SHOW_LIST},
    {"sifting", db_sifting_cmd, DB_OWN_SYNTAX},
    {"step", db_single_step_cmd},
    {"sync", db_sync_cmd, DB_OWN_SYNTAX},
    {"trace", db_stack_trace_cmd},
    {"until", db_trace_until_call_cmd},
    {"w", db_write_cmd, DB_MORE_WORDS | DB_SET_DOT},
    {"watch", db_watchpoint_cmd, DB_MORE_WORDS},
    {"whatis", db_whatis_cmd},
    {"write", db_write_cmd, DB_MORE_WORDS | DB_SET_DOT},
    {"x", db_examine_cmd, DB_SET_DOT},
    {},
};

bool db_request::has(char modifier) const { return strchr(modifiers, modifier); }

// The lists

namespace {

// The table is pointed to, not copied, so it must stay in place until it is unregistered.
struct registered_table {
    const db_cmd_entry* entries;
    registered_table* next;
};

// What an empty line repeats.
struct last_command {
    const db_cmd_entry* entry;
    db_expr_t count;
};

} // namespace

// Each list begins with its built-in table. A link changes by one store, so the debugger may come at any
// time.
static constinit registered_table db_base_cmd_builtins = {db_command_table};
static constinit registered_table db_show_cmd_builtins = {db_show_cmds};
static constinit registered_table db_mach_cmd_builtins = {db_machine_command_table};
static registered_table* const db_base_cmd_list = &db_base_cmd_builtins;
static registered_table* const db_show_cmd_list = &db_show_cmd_builtins;
static registered_table* const db_mach_cmd_list = &db_mach_cmd_builtins;
// Indexed by db_command_list, so the order must stay that of the enumeration.
static registered_table* const db_cmd_lists[DDB_LIST_COUNT] = {db_base_cmd_list, db_show_cmd_list,
                                                               db_mach_cmd_list};

int db_register_tbl(unsigned list_number, const db_cmd_entry* table)
{
    if (list_number >= DDB_LIST_COUNT)
        return ENOENT;
    // An empty table succeeds without getting a record, so unregistering it later gives ENOENT.
    if (!table->name)
        return 0;
    auto* record = static_cast<registered_table*>(db_zalloc(sizeof(registered_table)));
    if (!record)
        return ENOMEM;
    record->entries = table;
    registered_table* last = db_cmd_lists[list_number];
    while (last->next)
        last = last->next;
    // Keeps the compiler from moving the store to entries below the link. A debugger entered
    // between the two would otherwise walk a record whose entries is still null.
    compiler_barrier();
    last->next = record;
    return 0;
}

int db_unregister_tbl(unsigned list_number, const db_cmd_entry* table)
{
    if (list_number >= DDB_LIST_COUNT)
        return EINVAL;
    // Only the record after `before` is compared, so the built-in table at the head is never
    // unlinked or freed.
    for (registered_table* before = db_cmd_lists[list_number]; before->next; before = before->next) {
        if (before->next->entries == table) {
            db_free(std::exchange(before->next, before->next->next), sizeof(registered_table));
            return 0;
        }
    }
    return ENOENT;
}

template <typename Visit>
static void for_each_command(const registered_table* tables, Visit visit)
{
    for (; tables; tables = tables->next) {
        for (const db_cmd_entry* entry = tables->entries; entry->name; entry++)
            visit(entry);
    }
}

static void print_in_columns(const db_cmd_entry* entries, int width)
{
    int count = 0;
    while (entries[count].name)
        count++;
    // Names run down the columns. With 20 names, a width of 10 and lines of 80, 8 fit on a line,
    // which makes 3 rows, the first showing entries 0, 3, 6 and so on to 18. The inner max avoids
    // a zero divisor when a column is wider than the line.
    const int rows = howmany(count, max(db_max_width / width, 1));
    for (int row = 0; row < rows; row++) {
        for (int i = row; i < count; i += rows)
            db_printf("%-*s", width, entries[i].name);
        db_printf("\n");
    }
}

static void print_command_list(const registered_table* tables)
{
    int longest = 0;
    for_each_command(tables,
                     [&](const db_cmd_entry* entry) { longest = max<int>(longest, strlen(entry->name)); });
    // The 1 leaves a blank after the longest name: with 8 letters and tab stops of 8, columns are
    // 16 wide. One width serves the whole list, so its tables line up.
    for (; tables; tables = tables->next)
        print_in_columns(tables->entries, roundup(longest + 1, max(db_tab_stop_width, 1)));
}

// The name, or a beginning of it that no other has.
static const db_cmd_entry* search(const registered_table* tables, const char* name)
{
    const db_cmd_entry *exact = nullptr, *abbreviated = nullptr;
    int abbreviations = 0;
    for_each_command(tables, [&](const db_cmd_entry* entry) {
        if (!exact && strcmp(entry->name, name) == 0)
            exact = entry;
        if (strncmp(entry->name, name, strlen(name)) == 0) {
            abbreviated = entry;
            abbreviations++;
        }
    });
    if (exact || abbreviations == 1)
        return exact ? exact : abbreviated;
    db_printf(abbreviations ? "Ambiguous command: %s\n" : "No such command: %s\n", name);
    db_error(nullptr);
}

// From the identifier just read, through any prefix words. A prefix alone lists what may follow it.
static const db_cmd_entry* find_command()
{
    for (const registered_table* tables = db_base_cmd_list;;) {
        const db_cmd_entry* entry = search(tables, db_tok_string);
        if (entry->handler)
            return entry;
        // The flags are compared whole, so a prefix entry must carry a single list flag and
        // nothing else. Any value but the same or the show list leads to the machine list.
        if (entry->flags != DB_IN_SAME_LIST)
            tables = entry->flags == DB_IN_SHOW_LIST ? db_show_cmd_list : db_mach_cmd_list;
        if (!db_accept(TOKEN_IDENTIFIER)) {
            print_command_list(tables);
            db_error(nullptr);
        }
    }
}

static void db_help_print_cmd(const db_request&)
{
    // The entry found is dropped; find_command is called for what it prints. `help show` lists the
    // show commands and leaves through db_error, an unknown word gets a complaint, and a plain
    // command prints nothing.
    if (db_accept(TOKEN_IDENTIFIER))
        find_command();
    else
        print_command_list(db_base_cmd_list);
    db_skip_to_eol();
}

// The loop

void db_error(const char* message)
{
    if (message)
        db_printf("%s", message);
    db_flush_lex();
    // Control comes out of setjmp in db_command_loop; the frames in between are dropped, so locks
    // they took are not released here.
    longjmp(db_recover);
}

static void parse_arguments(db_request* rq, char (&modifiers)[DB_LINE_MAX])
{
    if (db_accept('/')) {
        if (!db_accept(TOKEN_IDENTIFIER))
            db_error("Bad modifier\n");
        // Copied because db_tok_string is overwritten by later words. The buffer is db_command's,
        // so it outlives this call and lasts while the handler runs.
        rq->modifiers = strcpy(modifiers, db_tok_string);
    }
    rq->have_address = db_expression(&rq->address);
    if (rq->have_address)
        db_dot = db_last_addr = rq->address;
    if (db_accept(','))
        rq->count = db_require_expression("Count missing\n");
}

static void db_command(last_command* last)
{
    char modifiers[DB_LINE_MAX];
    db_request rq = {.address = db_expr_t(db_dot), .have_address = false, .count = -1, .modifiers = ""};
    const db_cmd_entry* entry;

    switch (const int token = db_read_token()) {
    case TOKEN_EOL:
    case ',':
        // An empty line repeats the last command from db_next with its old count; `,8` repeats it
        // with a count of 8. Modifiers are not remembered: the handler sees an empty string, and
        // have_address is false.
        if (!(entry = last->entry))
            return;
        rq.address = db_next;
        rq.count = token == ',' ? db_require_expression("Count missing\n") : last->count;
        break;
    case '!':
        // Returns before `*last` is stored, so an empty line afterwards repeats the command given
        // before the `!`.
        return db_fncall(rq);
    case TOKEN_IDENTIFIER:
        entry = find_command();
        if (!(entry->flags & DB_OWN_SYNTAX))
            parse_arguments(&rq, modifiers);
        if (!(entry->flags & (DB_OWN_SYNTAX | DB_MORE_WORDS)))
            db_skip_to_eol();
        break;
    default:
        db_error("?\n");
    }

    *last = entry->flags & DB_NO_REPEAT ? last_command{} : last_command{entry, rq.count};
    // The command was recorded first because the handler may leave through db_error; an empty line
    // can still repeat it then.
    entry->handler(rq);
    if (entry->flags & DB_SET_DOT)
        db_dot = db_prev;
    else
        db_next = db_dot;
}

static void run_entry_commands()
{
    for (const char* next = db_cmd_on_enter; *next && !db_cmd_loop_done;) {
        const char* semicolon = strchr(next, ';');
        const char* end = semicolon ? semicolon : next + strlen(next);
        // Fresh for each piece, so an empty one, as in `bt;;ps`, repeats nothing. An error in one
        // piece jumps to db_command_loop and the rest are not run.
        last_command none = {};
        db_set_line(next, end);
        db_command(&none);
        next = semicolon ? end + 1 : end;
    }
}

void db_command_loop()
{
    static last_command db_last_command;

    db_prev = db_next = db_dot;
    db_cmd_loop_done = false;
    db_reset_pager();

    label_t recovery;
    // Loops can nest. The outer label is put back at the end, so that a later error returns to a
    // frame that still exists.
    label_t* const outer = std::exchange(db_recover, &recovery);
    const int spin_count = curcpu()->spin_count;
    // Returns again, with a nonzero result, after each db_error, so the entry commands are not
    // restarted; a nested loop skips them too. outer and spin_count keep their values across the
    // jump because they are not changed after setjmp.
    if (setjmp(&recovery) == 0 && !outer)
        run_entry_commands();

    while (!db_cmd_loop_done) {
        curcpu()->spin_count = spin_count; // an abandoned command may have held some
        db_reset_pager();
        if (db_print_position() != 0)
            db_printf("\n");
        db_read_line();
        db_reset_pager();
        db_command(&db_last_command);
    }
    db_recover = outer;
    db_cmd_loop_done = false; // an outer loop goes on
}

// Ways in

void console_debugger()
{
    if (db_fromconsole)
        cpu_Debugger();
}

void db_panic()
{
    static bool tracing;
    // tracing is still true if the traceback itself panicked, so the second panic skips the trace
    // instead of recursing without end.
    if (db_dumpstack > 0 && std::exchange(tracing, true)) {
        printf("Faulted in mid-traceback; aborting...\n");
    } else if (db_dumpstack > 0) {
        printf("cpu%u: Begin traceback...\n", cpu_number());
        stacktrace();
        printf("cpu%u: End traceback...\n", cpu_number());
        tracing = false;
    }
    // Until the processor is known there are no exception vectors to enter it by.
    if (db_onpanic > 0 && mips_options.cpu)
        cpu_Debugger();
}

// Commands

// kill pid[,signal]
static void db_kill_cmd(const db_request&)
{
    const pid_t pid = db_require_expression("pid?\n");
    const int signo = db_accept(',') ? db_require_expression("sig?\n") : SIGTERM;
    db_expect_eol();
    if (signo <= 0 || signo >= NSIG)
        db_error("sig?\n");
    proc* p = db_proc_find(pid);
    if (!p || !p->is_live())
        db_error("no such proc\n");

    // The holder of either lock is stopped, and cannot be waited for.
    if (!mutex_tryenter(p->lock))
        db_error("process is locked\n");
    // Unlike the process's own lock, this one may be unavailable: the signal is sent either way,
    // and proc_lock is released only if it was taken here.
    const bool took_table = mutex_tryenter(&proc_lock);
    ksiginfo ksi = ksiginfo::with_code(signo, SI_USER);
    kpsignal2(p, &ksi);
    mutex_exit(p->lock);
    if (took_table)
        mutex_exit(&proc_lock);
}

// The shutdown runs as ordinary kernel code, whatever the debugger interrupted.
[[noreturn]] static void leave_for_good(const char* reason, int howto)
{
    // Cleared so that nothing jumps back into the command loop, and so that output from the
    // shutdown does not stop at the pager.
    db_recover = nullptr;
    db_active = 0;
    // Zeroed before spl0 lets interrupts in, so that the shutdown does not seem to run inside an
    // interrupt or with spin locks held.
    curcpu()->intr_depth = curcpu()->spin_count = 0;
    lockdebug_dismiss();
    panicstr = reason;
    cnpollc(0);
    spl0();
    kern_reboot(howto, nullptr);
}

// reboot [flags]
static void db_reboot_cmd(const db_request&)
{
    db_expr_t howto = RB_AUTOBOOT;
    // Leaves howto at RB_AUTOBOOT if no flags were typed.
    db_expression(&howto);
    db_expect_eol();
    leave_for_good("reboot forced via kernel debugger", howto);
}

static void db_sync_cmd(const db_request&) { leave_for_good("dump forced via kernel debugger", RB_DUMP); }

// sifting[/F] text
static void db_sifting_cmd(const db_request&)
{
    const bool with_types = db_accept('/');
    if (with_types && !(db_accept(TOKEN_IDENTIFIER) && strcmp(db_tok_string, "F") == 0))
        db_error("Bad modifier\n");
    if (!db_accept(TOKEN_IDENTIFIER))
        db_error("Bad argument (non-string)\n");
    db_sifting(db_tok_string, with_types ? 'F' : 0);
}
