// What the debugger's own sources share.
//
// All of it runs with the machine stopped and takes no lock. db_error() and faults return to the prompt by
// longjmp(), so nothing here may rely on a destructor. That also makes it safe to follow any pointer.
#pragma once

#include "arch/mips/pcb.h"
#include "kern/debugger/command.h"

struct lwp;
struct proc;

// Settings
extern int db_maxoff, db_max_width, db_max_line, db_radix, db_tab_stop_width;
extern int db_dumpstack, db_panicstackframes;

inline constexpr size_t DB_LINE_MAX = 120;
extern char db_cmd_on_enter[DB_LINE_MAX + 1];

// The command loop
extern db_addr_t db_dot;       // the current address
extern db_addr_t db_prev;      // the last one shown
extern db_addr_t db_next;      // the one after that
extern db_addr_t db_last_addr; // the last one typed
extern bool db_cmd_loop_done;
extern label_t* db_recover; // null unless a command is running

void db_command_loop();
[[noreturn]] void db_error(const char* message);

// The console
void db_read_line(); // prompts, and hands the line to the lexer
void db_force_whitespace();
int db_print_position();
void db_end_line();
void db_reset_pager();

// The lexer. An operator of one character is that character.
enum db_token : int {
    TOKEN_BAD = -1,
    TOKEN_NONE = 0,
    TOKEN_EOL = '\n',
    TOKEN_NUMBER = 0x100,
    TOKEN_IDENTIFIER,
    TOKEN_SHIFT_LEFT,
    TOKEN_SHIFT_RIGHT,
    TOKEN_DOT_DOT,
};

extern char db_tok_string[DB_LINE_MAX];
extern db_expr_t db_tok_number;

void db_set_line(const char* start, const char* end);
void db_flush_lex();
int db_read_token();
void db_unread_token(int token);
bool db_accept(int token); // reads it, if it comes next
void db_skip_to_eol();
void db_expect_eol();

// False, with nothing read, if no expression begins here.
bool db_expression(db_expr_t* value);
db_expr_t db_require_expression(const char* complaint);

// Variables, after their '$'.
int* db_find_variable(const char** name);

// Symbols and numbers
bool db_value_of_name(const char* name, db_expr_t* value);
void db_sifting(char* text, bool with_types);

struct db_number_text {
    char text[25];
};

db_number_text db_num_to_str(db_expr_t value); // unsigned, in the current radix
db_number_text db_format_radix(int64_t value, bool with_prefix, int radix = db_radix);

// Memory, little-endian, in units of up to 8 bytes.
int64_t db_get_value(db_addr_t address, size_t size, bool is_signed);
void db_put_value(db_addr_t address, size_t size, db_expr_t value);

void db_print_loc_and_inst(db_addr_t address);

// Run control. After db_stop_at_pc() no breakpoint is in memory; db_restart_at_pc() plants what is needed.
bool db_stop_at_pc(bool* is_breakpoint);
void db_talk(bool is_breakpoint);
void db_restart_at_pc();

db_handler db_breakpoint_cmd, db_delete_cmd, db_listbreak_cmd;
db_handler db_watchpoint_cmd, db_deletewatch_cmd, db_listwatch_cmd;
db_handler db_single_step_cmd, db_trace_until_call_cmd, db_trace_until_matching_cmd, db_continue_cmd;
db_handler db_examine_cmd, db_print_cmd, db_search_cmd, db_write_cmd, db_fncall, db_set_cmd;
db_handler db_show_all_procs, db_show_callout_cmd, db_dmesg_cmd, db_whatis_cmd, db_stack_trace_cmd;

extern const db_cmd_entry db_show_cmds[];

proc* db_proc_find(pid_t pid);

// Supplied by the processor code.

extern trap_frame* ddb_regs; // the stopped code's registers; it resumes with them

struct db_register {
    const char* name;
    unsigned word; // of the trap frame
};

inline constexpr unsigned DB_REGISTER_COUNT = 37;
extern const db_register db_regs[DB_REGISTER_COUNT];

inline int* db_register_value(const db_register& r) { return reinterpret_cast<int*>(ddb_regs) + r.word; }

extern const db_cmd_entry db_machine_command_table[];

inline constexpr uint32_t BKPT_INST = 0x0001000d;

bool inst_branch(uint32_t word);
bool inst_call(uint32_t word);
bool inst_links(uint32_t word); // a call that will return here, unlike a jump through a register
bool inst_return(uint32_t word);
bool inst_break(uint32_t word);
bool inst_unconditional_flow_transfer(uint32_t word);
bool inst_load(uint32_t word);
bool inst_store(uint32_t word);
db_addr_t branch_taken(uint32_t word, db_addr_t pc);

// Prints an instruction, with its delay slot if it has one, and returns the address that follows.
db_addr_t db_disasm(db_addr_t address);

// Of the stopped code if `l` is null.
void db_stack_trace_print(const lwp* l, print_function print);
