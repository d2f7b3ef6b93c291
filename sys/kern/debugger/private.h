// What the debugger's own sources share.
//
// All of it runs with the machine stopped and takes no lock. db_error() and faults return to the prompt by
// longjmp(), so nothing here may rely on a destructor. That also makes it safe to follow any pointer.
#pragma once

#include "arch/mips/pcb.h"
#include "kern/debugger/command.h"

#include <optional>
#include <span>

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
// Edits a line; returns its length with the newline that ends it, and a NUL follows.
size_t db_readline(char* buffer, size_t size);
void db_check_interrupt();

// Sleeping allocations, for what commands register.
void* db_alloc(size_t size);
void* db_zalloc(size_t size);
void db_free(void* block, size_t size);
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
void db_get_line(const char** position, const char** end);
void db_flush_lex();
int db_read_token();
void db_unread_token(int token);
bool db_accept(int token); // reads it, if it comes next
void db_skip_to_eol();
void db_expect_eol();

// False, with nothing read, if no expression begins here.
bool db_expression(db_expr_t* value);
db_expr_t db_require_expression(const char* complaint);

// Variables. An access function moves the value between the variable and `value`; without one the value
// is read and written where it lies.
struct db_var_entry;
enum db_var_op : int { DB_VAR_GET, DB_VAR_SET };
using db_var_function = int(const db_var_entry* variable, db_expr_t* value, db_var_op op);

struct db_var_entry {
    const char* name;
    int* value;
    db_var_function* fcn;
    uintptr_t offset; // a register's, in the trap frame
};
static_assert(sizeof(db_var_entry) == 16);

extern const db_var_entry db_vars[];
extern const db_var_entry* const db_evars;

// Reads the identifier that names one; "Unknown variable" if none does.
bool db_find_variable(const db_var_entry** variable);
bool db_get_variable(db_expr_t* value); // of the one named next on the line
bool db_set_variable(db_expr_t value);
void db_read_variable(const db_var_entry* variable, db_expr_t* value);
void db_write_variable(const db_var_entry* variable, db_expr_t* value);
db_var_function db_rw_internal_variable;

// Symbols and numbers
bool db_value_of_name(const char* name, db_expr_t* value);
void db_sifting(char* text, int mode);

struct db_number_text {
    char text[25];
};

db_number_text db_num_to_str(db_expr_t value); // unsigned, in the current radix
void db_num_to_strbuf(db_expr_t value, char* buffer, size_t size);
db_number_text db_format_radix(int64_t value, bool with_prefix, int radix = db_radix);
void db_format_radix(char* buffer, size_t size, int64_t value, bool with_prefix, int radix = db_radix);
db_number_text db_format_hex(int64_t value, bool with_prefix);

// Memory, little-endian: words of up to 4 bytes, or 8 for the quad form.
db_expr_t db_get_value(db_addr_t address, size_t size, bool is_signed);
int64_t db_get_qvalue(db_addr_t address, size_t size, bool is_signed);
void db_put_value(db_addr_t address, size_t size, db_expr_t value);

// The word stored at a kernel global, found by its symbol.
void* db_read_ptr(const char* name);
int db_read_int(const char* name);

void db_print_loc_and_inst(db_addr_t address);

// Run control. After db_stop_at_pc() no breakpoint is in memory; db_restart_at_pc() plants what is needed.
struct vm_map;
bool db_stop_at_pc(trap_frame* regs, bool* is_breakpoint);
void db_restart_at_pc(trap_frame* regs, bool watchpoint);
void db_set_single_step(trap_frame* regs);
void db_clear_single_step(trap_frame* regs);
void db_single_step(trap_frame* regs);
void db_set_breakpoints();
void db_clear_breakpoints();
void db_set_watchpoints();
void db_clear_watchpoints();
vm_map* db_map_addr(db_addr_t address);
bool db_map_equal(vm_map* a, vm_map* b);
bool db_map_current(vm_map* map);

// Entered from the trap handler with ddb_regs set; talks to the user if this trap is to stop.
void db_trap(int type, int code);
extern int db_trap_type;
extern void (*db_trap_callback)(int entering); // none is installed
void db_print_trap(int type);                  // the trap's name, as the processor knows it

db_handler db_breakpoint_cmd, db_delete_cmd, db_listbreak_cmd;
db_handler db_watchpoint_cmd, db_deletewatch_cmd, db_listwatch_cmd;
db_handler db_single_step_cmd, db_trace_until_call_cmd, db_trace_until_matching_cmd, db_continue_cmd;
db_handler db_examine_cmd, db_print_cmd, db_search_cmd, db_write_cmd, db_fncall, db_set_cmd;
db_handler db_show_all_procs, db_show_callout_cmd, db_dmesg_cmd, db_whatis_cmd, db_stack_trace_cmd;

extern const db_cmd_entry db_show_cmds[];

proc* db_proc_find(pid_t pid);

// Supplied by the processor code.

extern trap_frame* ddb_regs; // the stopped code's registers; it resumes with them

inline constexpr unsigned DB_REGISTER_COUNT = 37;
extern const db_var_entry db_regs[DB_REGISTER_COUNT];
extern const db_var_entry* const db_eregs;
db_var_function db_mips_variable_func;

extern const db_cmd_entry db_machine_command_table[];

inline constexpr uint32_t BKPT_INST = 0x0001000d;

bool inst_branch(uint32_t word);
bool inst_call(uint32_t word);
bool inst_links(uint32_t word); // a call that will return here, unlike a jump through a register
bool inst_return(uint32_t word);
bool inst_break(uint32_t word);
bool inst_unconditional_flow_transfer(uint32_t word);
// The address after this one, or after its delay slot.
db_addr_t next_instr_address(db_addr_t address, bool in_delay_slot);
bool inst_load(uint32_t word);
bool inst_store(uint32_t word);
db_addr_t branch_taken(uint32_t word, db_addr_t pc);
// The first instruction (the load) of the restartable sequence that the instruction at `address` begins or
// lies in. Inside one, a trap sends the code back to the load on its way out, so a step must not stop there.
std::optional<db_addr_t> db_restartable_sequence(db_addr_t address);
inline constexpr db_addr_t DB_SEQUENCE_LENGTH = 20; // the load and the 16-byte cell after it
// Whether the address is the entry of a routine that db_write_bytes() runs: stepping goes over those whole.
bool db_enters_own_writes(db_addr_t address);
// Where a thread that switched away carries on once it runs again.
std::span<const db_addr_t> db_thread_resume_points();
// The stack pointer after the instruction at `address` (and its delay slot) has run from the stopped
// registers; none where that cannot be told, as after a load.
std::optional<db_addr_t> db_stack_after_step(db_addr_t address);

// Prints an instruction, with its delay slot if it has one, and returns the address that follows.
db_addr_t db_disasm(db_addr_t address);

// Of the stopped code if `l` is null.
void db_stack_trace_print(const lwp* l, print_function print);
void stacktrace_subr(uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3, vaddr_t pc, vaddr_t sp, vaddr_t fp,
                     vaddr_t ra, print_function print);
void db_mips_stack_trace(vaddr_t ra, vaddr_t sp, print_function print);

// Guarded reads of a word, for walkers that do without the debugger's recovery.
bool kdbpeek(vaddr_t address, uint32_t* word);
uint32_t kdbrpeek(vaddr_t address, size_t size);
