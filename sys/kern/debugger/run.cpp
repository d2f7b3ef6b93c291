// Breakpoints, watchpoints and stepping.
//
// The processor cannot single-step, so a step is a breakpoint on each instruction that may come next.
#include "arch/mips/cp0.h"
#include "arch/mips/instruction.h"
#include "arch/mips/pmap.h"
#include "arch/mips/trap.h"
#include "kern/debugger/private.h"
#include "kern/proc/proc.h"
#include "kern/tty/cons.h"
#include "uvm/uvm.h"

#include <array>

namespace {

uint32_t instruction_at(db_addr_t address) { return db_get_value(address, INSTRUCTION_SIZE, false); }

} // namespace

// Breakpoints. The records of a table are handed out in order and come back through a free list; the set
// ones are on a list, newest first.
struct db_breakpoint_rec {
    vm_map* map; // null or the kernel map: the kernel
    db_addr_t address;
    int init_count, count; // it stops at every so many hits
    int flags;
    uint32_t bkpt_inst; // the instruction it displaces
    db_breakpoint_rec* link;
};

static constexpr size_t NBREAKPOINTS = 100;
static db_breakpoint_rec db_break_table[NBREAKPOINTS];
static db_breakpoint_rec* db_next_free_breakpoint = db_break_table;
static db_breakpoint_rec* db_free_breakpoints;
static db_breakpoint_rec* db_breakpoint_list;
static bool db_breakpoints_inserted;

// Stepping plants these, at a branch's target and at the instruction that follows in sequence.
static db_breakpoint_rec db_taken_bkpt, db_not_taken_bkpt;

// A "next" follows one flow of control: its thread, at the interrupt depth it began at, with the stack
// pointer that its last step leaves. Other code may meet that step's breakpoints: an interrupt handler that
// calls the same routines, or other threads once the followed one has switched away. Such code runs free,
// stepped only over the breakpoints that wait for the followed flow: where its step leads, and where a thread
// that gave the processor away carries on.
enum class follow_phase {
    following, // the step breakpoints are the followed flow's
    away,      // other code runs, with the resume breakpoints in memory
    passing,   // other code steps over one of them, the others in memory
};
struct followed_flow {
    lwp* thread = nullptr;
    int intr_depth = 0;
    std::optional<db_addr_t> sp; // after its step, where that can be told
    follow_phase phase = follow_phase::following;
    db_addr_t steps[2] = {}; // the addresses of its step, kept while other code runs
};
constinit static followed_flow db_followed;
static constexpr size_t NRESUME_BKPTS = 4; // its two steps and the places where a thread comes back
static db_breakpoint_rec db_resume_bkpts[NRESUME_BKPTS];

static auto step_records()
{
    return std::array{&db_taken_bkpt,      &db_not_taken_bkpt,  &db_resume_bkpts[0],
                      &db_resume_bkpts[1], &db_resume_bkpts[2], &db_resume_bkpts[3]};
}

struct db_watchpoint {
    vm_map* map;
    db_addr_t loaddr, hiaddr; // the end is not watched
    db_watchpoint* link;
};

static db_watchpoint db_watch_table[NBREAKPOINTS];
static db_watchpoint* db_next_free_watchpoint = db_watch_table;
static db_watchpoint* db_free_watchpoints;
static db_watchpoint* db_watchpoint_list;
static bool db_watchpoints_inserted;

// The debugger looks at the kernel's memory only.
vm_map* db_map_addr(db_addr_t) { return kernel_map; }
bool db_map_current(vm_map*) { return true; }
bool db_map_equal(vm_map* a, vm_map* b)
{
    return a == b || (!a && b == kernel_map) || (!b && a == kernel_map);
}

enum db_run_mode_t {
    STEP_NONE,
    STEP_ONCE,      // db_loop_count instructions
    STEP_RETURN,    // until the return of the function db_call_depth levels up
    STEP_CALLT,     // until a call or a return
    STEP_CONTINUE,  // with the breakpoints and watchpoints in memory
    STEP_INVISIBLE, // over a breakpoint, and then continue
    STEP_COUNT,     // continue by stepping, to count the instructions
};
static db_run_mode_t db_run_mode;
static int db_loop_count, db_call_depth;
static bool db_sstep_print;
static int db_inst_count, db_load_count, db_store_count;

int db_trap_type;
void (*db_trap_callback)(int entering);

static void plant(db_breakpoint_rec* bkpt)
{
    bkpt->bkpt_inst = instruction_at(bkpt->address);
    db_put_value(bkpt->address, INSTRUCTION_SIZE, BKPT_INST);
}

static void lift(const db_breakpoint_rec* bkpt)
{
    db_put_value(bkpt->address, INSTRUCTION_SIZE, bkpt->bkpt_inst);
}

db_breakpoint_rec* db_find_breakpoint_here(db_addr_t address)
{
    for (db_breakpoint_rec* bkpt = db_breakpoint_list; bkpt; bkpt = bkpt->link) {
        if (db_map_equal(bkpt->map, db_map_addr(address)) && bkpt->address == address)
            return bkpt;
    }
    return nullptr;
}

void db_set_breakpoints()
{
    if (std::exchange(db_breakpoints_inserted, true))
        return;
    for (db_breakpoint_rec* bkpt = db_breakpoint_list; bkpt; bkpt = bkpt->link)
        plant(bkpt);
}

void db_clear_breakpoints()
{
    if (!std::exchange(db_breakpoints_inserted, false))
        return;
    for (const db_breakpoint_rec* bkpt = db_breakpoint_list; bkpt; bkpt = bkpt->link)
        lift(bkpt);
}

// Only mapped kernel pages can be protected. A store to one is then a fault, and enters the debugger as such.
static bool protects(const db_watchpoint* w) { return w->loaddr >= VM_MIN_KERNEL_ADDRESS; }

// The watched pages that the kernel itself maps read-only, found as the watchpoints go in: lifting the
// watchpoints leaves them read-only.
static constexpr size_t MAX_READ_ONLY_PAGES = 256;
static vaddr_t db_read_only_pages[MAX_READ_ONLY_PAGES];
static size_t db_read_only_count;

static bool kept_read_only(vaddr_t page)
{
    for (size_t i = 0; i < db_read_only_count; i++) {
        if (db_read_only_pages[i] == page)
            return true;
    }
    return false;
}

template <typename Visit>
static bool for_each_watched_page(Visit visit)
{
    for (const db_watchpoint* w = db_watchpoint_list; w; w = w->link) {
        const vaddr_t end = protects(w) ? round_page(w->hiaddr) : 0;
        for (vaddr_t page = trunc_page(w->loaddr); page < end; page += PAGE_SIZE) {
            if (!visit(page))
                return false;
        }
    }
    return true;
}

static bool note_read_only_pages()
{
    db_read_only_count = 0;
    return for_each_watched_page([](vaddr_t page) {
        if (!pmap_kernel_read_only_p(page) || kept_read_only(page))
            return true;
        if (db_read_only_count == MAX_READ_ONLY_PAGES)
            return false;
        db_read_only_pages[db_read_only_count++] = page;
        return true;
    });
}

static void protect_watched(vm_prot_t protection)
{
    for_each_watched_page([=](vaddr_t page) {
        if (protection == VM_PROT_READ || !kept_read_only(page))
            pmap_protect(pmap_kernel(), page, page + PAGE_SIZE, protection);
        return true;
    });
    pmap_update(pmap_kernel());
}

bool db_watched_page(vaddr_t address)
{
    if (!db_watchpoints_inserted)
        return false;
    for (const db_watchpoint* w = db_watchpoint_list; w; w = w->link) {
        if (protects(w) && address >= trunc_page(w->loaddr) && address < round_page(w->hiaddr))
            return true;
    }
    return false;
}

static bool watched(vaddr_t address)
{
    for (const db_watchpoint* w = db_watchpoint_list; w; w = w->link) {
        if (address >= w->loaddr && address < w->hiaddr)
            return true;
    }
    return false;
}

void db_set_watchpoints()
{
    if (db_watchpoints_inserted)
        return;
    if (!note_read_only_pages())
        return db_printf("The watched ranges hold too many read-only pages: watchpoints not set.\n");
    db_watchpoints_inserted = true;
    protect_watched(VM_PROT_READ);
}

void db_clear_watchpoints()
{
    if (std::exchange(db_watchpoints_inserted, false))
        protect_watched(VM_PROT_RW);
}

// The instruction that trapped, which may be the delay slot of the one at the PC.
static db_addr_t trapped_address() { return faulting_pc(ddb_regs->pc, ddb_regs->cause); }

static bool has_delay_slot(uint32_t word)
{
    return inst_branch(word) || inst_call(word) || inst_return(word);
}

static void plant_step(db_breakpoint_rec* step, db_addr_t address)
{
    *step = {.address = address, .init_count = 1, .count = 1};
    plant(step);
}

// Where a step that runs a piece of code whole (a restartable sequence, or a routine that the debugger runs
// itself) leaves for, when that piece returns: the step then stands for that return.
static db_addr_t db_sequence_return;

static bool always_taken(uint32_t word)
{
    const instruction insn{word};
    return inst_unconditional_flow_transfer(word) ||
           (insn.op() == OP_BEQ && insn.rs() == 0 && insn.rt() == 0);
}

// A step into a restartable sequence runs all of it: stopped inside, it would go back to its load each time.
// Its branches are read as they stand, for what it loads is not known yet; its jumps through a register keep
// their registers.
static void step_over_sequence(db_addr_t load)
{
    db_breakpoint_rec* const steps[] = {&db_taken_bkpt, &db_not_taken_bkpt};
    size_t planted = 0;
    auto leave_at = [&](db_addr_t address) {
        for (size_t i = 0; i < planted; i++) {
            if (steps[i]->address == address)
                return;
        }
        if (planted < std::extent_v<decltype(steps)>)
            plant_step(steps[planted++], address);
    };
    for (db_addr_t pc = load; pc < load + DB_SEQUENCE_LENGTH; pc += INSTRUCTION_SIZE) {
        const uint32_t word = instruction_at(pc);
        if (!has_delay_slot(word))
            continue;
        if (instruction{word}.is_register_jump()) {
            const db_addr_t destination = branch_taken(word, pc);
            if (inst_return(word))
                db_sequence_return = destination;
            leave_at(destination);
        } else if (instruction{word}.op() == OP_J || instruction{word}.op() == OP_JAL) {
            leave_at(branch_taken(word, pc));
        } else {
            leave_at(instruction{word}.branch_target(pc));
        }
        if (always_taken(word))
            return;
    }
    leave_at(load + DB_SEQUENCE_LENGTH);
}

// A call or jump into a routine that the debugger runs to plant breakpoints steps to where it returns to.
static void step_over_own_routine(uint32_t word, db_addr_t pc)
{
    db_sequence_return = inst_links(word) ? pc + 2 * INSTRUCTION_SIZE : ddb_regs->regs[REG_RA];
    plant_step(&db_taken_bkpt, db_sequence_return);
}

void db_set_single_step(trap_frame* regs)
{
    const db_addr_t pc = regs->pc;
    db_sequence_return = 0;
    if (const auto load = db_restartable_sequence(pc))
        return step_over_sequence(*load);
    const uint32_t word = instruction_at(pc);
    db_addr_t next = pc;
    db_addr_t destination = 0;
    if (has_delay_slot(word)) {
        destination = branch_taken(word, pc);
        if ((inst_links(word) || inst_unconditional_flow_transfer(word)) && db_enters_own_writes(destination))
            return step_over_own_routine(word, pc);
        if (destination != pc)
            plant_step(&db_taken_bkpt, destination);
        next = pc + INSTRUCTION_SIZE;
    }
    // Even where a breakpoint is set: while stepping it is not in memory, and the step would run away.
    next = next_instr_address(next, false);
    if (!inst_unconditional_flow_transfer(word) && !(db_taken_bkpt.address != 0 && destination == next))
        plant_step(&db_not_taken_bkpt, next);
}

void db_clear_single_step(trap_frame*)
{
    for (db_breakpoint_rec* step : step_records()) {
        if (step->address != 0)
            lift(step);
        step->address = 0;
    }
}

static bool step_planted_at(db_addr_t address)
{
    for (const db_breakpoint_rec* step : step_records()) {
        if (step->address != 0 && step->address == address)
            return true;
    }
    return false;
}

static bool awaits_followed_flow(db_addr_t address)
{
    for (db_addr_t step : db_followed.steps) {
        if (step != 0 && step == address)
            return true;
    }
    for (db_addr_t resume : db_thread_resume_points()) {
        if (resume == address)
            return true;
    }
    return false;
}

static bool in_followed_flow()
{
    return curlwp == db_followed.thread && curcpu()->intr_depth == db_followed.intr_depth &&
           (!db_followed.sp || *db_followed.sp == ddb_regs->regs[REG_SP]);
}

// While other code runs, the breakpoints wait for the followed flow; one that the other code stands on is
// left out while it steps over it. A switch back to the followed thread goes through a resume point, and an
// interrupt returns to the followed code before its step: either way it comes back on one of them.
static void let_other_code_run(trap_frame* regs)
{
    const bool passing = db_followed.phase == follow_phase::passing;
    if (passing) {
        const db_addr_t kept = db_sequence_return;
        db_set_single_step(regs);
        db_sequence_return = kept;
    }
    size_t used = 0;
    auto wait_at = [&](db_addr_t address) {
        if (address != 0 && !step_planted_at(address) && !(passing && address == regs->pc))
            plant_step(&db_resume_bkpts[used++], address);
    };
    for (db_addr_t step : db_followed.steps)
        wait_at(step);
    for (db_addr_t resume : db_thread_resume_points())
        wait_at(resume);
}

// Nothing calls this: a machine with a step mode of its own would.
void db_single_step(trap_frame* regs)
{
    if (db_run_mode == STEP_CONTINUE) {
        db_run_mode = STEP_INVISIBLE;
        db_set_single_step(regs);
    }
}

static void count_instruction(uint32_t word)
{
    db_inst_count++;
    db_load_count += inst_load(word);
    db_store_count += inst_store(word);
}

static bool function_entry(db_addr_t address)
{
    db_expr_t offset;
    return db_search_symbol(address, DB_STGY_PROC, &offset) != 0 && offset == 0;
}

// A return is a jump through a register to just past a call: the compiler's, through ra, and that of the
// routines that keep the return address elsewhere, as the copy routines do in t7. A jump to a function's
// first instruction is a tail call, even where the function before it ends in a call that never returns.
static bool returns(uint32_t word, db_addr_t pc)
{
    if (inst_return(word))
        return true;
    if (!instruction{word}.is_special(SPECIAL_JR))
        return false;
    const db_addr_t destination = branch_taken(word, pc);
    return !mips_user_address_p(destination) && destination % INSTRUCTION_SIZE == 0 &&
           inst_links(instruction_at(destination - 2 * INSTRUCTION_SIZE)) && !function_entry(destination);
}

static bool matching_return_reached(db_addr_t pc, uint32_t word)
{
    // A restartable sequence that has just returned, stepped as one.
    if (db_sequence_return != 0 && pc == db_sequence_return && --db_call_depth == 0)
        return true;
    if (returns(word, pc) && --db_call_depth == 0)
        return true;
    if (db_sstep_print && (inst_call(word) || inst_return(word))) {
        db_printf("[after %6d]     %*s", db_inst_count, 2 * max(db_call_depth - 1, 0), "");
        db_print_loc_and_inst(pc);
    }
    db_call_depth += inst_links(word);
    return false;
}

// At one of the breakpoints of a "next": what other code meets, it is stepped over, and the followed flow's
// count goes on once that flow is back.
static bool followed_step_completes(db_addr_t pc, uint32_t word)
{
    const bool awaited = db_followed.phase == follow_phase::following || awaits_followed_flow(pc);
    if (awaited && in_followed_flow()) {
        db_followed.phase = follow_phase::following;
        return matching_return_reached(pc, word);
    }
    db_followed.phase = awaited ? follow_phase::passing : follow_phase::away;
    return false;
}

static bool step_completes_command()
{
    const db_addr_t pc = ddb_regs->pc;
    const uint32_t word = instruction_at(pc);
    switch (db_run_mode) {
    case STEP_ONCE:
        if (--db_loop_count > 0 && db_sstep_print) {
            db_printf("\t\t");
            db_print_loc_and_inst(pc);
        }
        return db_loop_count <= 0;
    case STEP_RETURN:
        return followed_step_completes(pc, word);
    case STEP_CALLT:
        return inst_call(word) || inst_return(word);
    case STEP_INVISIBLE:
        db_run_mode = STEP_CONTINUE;
        return false;
    case STEP_COUNT:
        return false;
    default:
        return true;
    }
}

static void resume(db_run_mode_t mode, const db_request& rq)
{
    db_run_mode = mode;
    db_sstep_print = rq.has('p');
    db_inst_count = db_load_count = db_store_count = 0;
    db_cmd_loop_done = true;
}

bool db_stop_at_pc(trap_frame* regs, bool* is_breakpoint)
{
    const bool by_break = std::exchange(*is_breakpoint, false);
    const db_addr_t address = trapped_address();
    auto is_here = [=](const db_breakpoint_rec& b) {
        return by_break && b.address != 0 && b.address == address;
    };
    bool stepped = false;
    for (const db_breakpoint_rec* step : step_records())
        stepped = stepped || is_here(*step);
    if (db_followed.phase == follow_phase::following)
        db_followed.steps[0] = db_taken_bkpt.address, db_followed.steps[1] = db_not_taken_bkpt.address;

    db_clear_single_step(regs);
    db_clear_breakpoints();
    db_clear_watchpoints();

    db_breakpoint_rec* hit = by_break ? db_find_breakpoint_here(address) : nullptr;
    if (hit && --hit->count <= 0) {
        hit->count = hit->init_count;
        *is_breakpoint = true;
        db_run_mode = STEP_NONE;
        return true;
    }
    bool stop;
    if (stepped)
        stop = step_completes_command();
    else if (hit) // a breakpoint that counts down resumes silently
        stop = false;
    else if (db_trap_type == T_WATCH && !watched(regs->badvaddr)) // elsewhere in a watched page
        stop = false;
    else {
        // A break that is part of the kernel is not to be executed again.
        if (by_break && address == regs->pc && inst_break(instruction_at(address)))
            regs->pc += INSTRUCTION_SIZE;
        stop = true;
    }
    if (stop)
        db_run_mode = STEP_NONE;
    return stop;
}

void db_restart_at_pc(trap_frame* regs, bool watchpoint)
{
    if (db_run_mode == STEP_RETURN && db_followed.phase != follow_phase::following)
        return let_other_code_run(regs);

    const db_addr_t pc = regs->pc;
    if (db_run_mode == STEP_COUNT || db_run_mode == STEP_RETURN || db_run_mode == STEP_CALLT) {
        const uint32_t word = instruction_at(pc);
        count_instruction(word);
        if (has_delay_slot(word))
            count_instruction(instruction_at(pc + INSTRUCTION_SIZE));
    }
    if (db_run_mode == STEP_CONTINUE &&
        (watchpoint || db_find_breakpoint_here(pc) || db_find_breakpoint_here(trapped_address())))
        db_run_mode = STEP_INVISIBLE;
    if (db_run_mode != STEP_CONTINUE) {
        if (db_run_mode == STEP_RETURN)
            db_followed.sp = db_stack_after_step(pc);
        return db_set_single_step(regs);
    }
    db_set_watchpoints();
    db_set_breakpoints();
}

void db_trap(int type, int)
{
    db_trap_type = type;
    bool is_breakpoint = type == T_BREAK;
    if (db_trap_callback)
        db_trap_callback(1);
    if (db_stop_at_pc(ddb_regs, &is_breakpoint)) {
        // Only now that no breakpoint is in memory may the console's code run.
        cnpollc(1);
        db_print_trap(type);
        if (db_inst_count != 0)
            db_printf("After %d instructions (%d loads, %d stores),\n", db_inst_count, db_load_count,
                      db_store_count);
        db_printf("%s in pid %d.%d (%s) at\t", is_breakpoint ? "Breakpoint" : "Stopped", curproc()->pid,
                  curlwp->lid, curproc()->comm);
        db_dot = ddb_regs->pc;
        db_print_loc_and_inst(db_dot);
        db_command_loop();
        cnpollc(0);
    }
    // A nested entry returns into a command, which expects memory as it really is. The store that met a
    // watchpoint is stepped over with the watchpoints out of memory.
    if (db_active == 1)
        db_restart_at_pc(ddb_regs, type == T_WATCH);
    if (db_trap_callback)
        db_trap_callback(0);
}

// Commands

// From the free list, else the next record never used; null when the table is spent.
template <typename Record, size_t N>
static Record* take_record(Record** free_list, Record** next_unused, Record (&table)[N])
{
    if (Record* record = *free_list) {
        *free_list = record->link;
        return record;
    }
    return *next_unused < table + N ? (*next_unused)++ : nullptr;
}

void db_breakpoint_cmd(const db_request& rq)
{
    const int count = rq.count == -1 ? 1 : rq.count;
    if (rq.address % INSTRUCTION_SIZE != 0)
        db_error("Address is not aligned.\n");
    // Breakpoints go in and out of whatever process is current at the time, which need not be the same one.
    if (mips_user_address_p(rq.address))
        db_error("Address is not in the kernel.\n");
    instruction_at(rq.address); // so that a bad address faults now, and not on the way out
    if (db_find_breakpoint_here(rq.address))
        return db_printf("Already set.\n");

    db_breakpoint_rec* bkpt = take_record(&db_free_breakpoints, &db_next_free_breakpoint, db_break_table);
    if (!bkpt)
        return db_printf("All breakpoints used.\nToo many breakpoints.\n");
    *bkpt = {.map = kernel_map,
             .address = db_addr_t(rq.address),
             .init_count = count,
             .count = count,
             .link = db_breakpoint_list};
    db_breakpoint_list = bkpt;
}

void db_delete_cmd(const db_request& rq)
{
    for (db_breakpoint_rec** at = &db_breakpoint_list; *at; at = &(*at)->link) {
        if (db_map_equal((*at)->map, db_map_addr(rq.address)) && (*at)->address == db_addr_t(rq.address)) {
            db_breakpoint_rec* bkpt = *at;
            *at = bkpt->link;
            bkpt->link = db_free_breakpoints;
            db_free_breakpoints = bkpt;
            return;
        }
    }
    db_printf("Not set.\n");
}

void db_listbreak_cmd(const db_request&)
{
    if (!db_breakpoint_list)
        return db_printf("No breakpoints set\n");
    db_printf(" Map      Count    Address\n");
    for (const db_breakpoint_rec* bkpt = db_breakpoint_list; bkpt; bkpt = bkpt->link) {
        db_printf("%s%p %5d    ", db_map_current(bkpt->map) ? "*" : " ", bkpt->map, bkpt->init_count);
        db_printsym(bkpt->address, DB_STGY_PROC, db_printf);
        db_printf("\n");
    }
}

// watch address [size]
void db_watchpoint_cmd(const db_request& rq)
{
    db_expr_t size = sizeof(int);
    db_expression(&size);
    db_skip_to_eol();

    vm_map* map = db_map_addr(rq.address);
    const db_addr_t start = rq.address, end = rq.address + size;
    // The end is not watched, so a range must end above its start, below the top of memory.
    if (size <= 0 || end <= start)
        return db_printf("Bad watch range.\n");
    if (!map)
        return db_printf("No map.\n");
    for (const db_watchpoint* w = db_watchpoint_list; w; w = w->link) {
        if (db_map_equal(w->map, map) && w->loaddr == start && w->hiaddr == end)
            return db_printf("Already set.\n");
    }
    db_watchpoint* w = take_record(&db_free_watchpoints, &db_next_free_watchpoint, db_watch_table);
    if (!w)
        return db_printf("All watchpoints used.\nToo many watchpoints.\n");
    *w = {map, start, end, db_watchpoint_list};
    db_watchpoint_list = w;
    db_watchpoints_inserted = false;
}

void db_deletewatch_cmd(const db_request& rq)
{
    const db_addr_t address = rq.address;
    for (db_watchpoint** at = &db_watchpoint_list; *at; at = &(*at)->link) {
        db_watchpoint* w = *at;
        if (db_map_equal(w->map, db_map_addr(address)) && w->loaddr <= address && address < w->hiaddr) {
            *at = w->link;
            w->link = db_free_watchpoints;
            db_free_watchpoints = w;
            return;
        }
    }
    db_printf("Not set.\n");
}

void db_listwatch_cmd(const db_request&)
{
    if (!db_watchpoint_list)
        return db_printf("No watchpoints set\n");
    db_printf(" Map        Address  Size\n");
    for (const db_watchpoint* w = db_watchpoint_list; w; w = w->link)
        db_printf("%s%p  %8lx  %lx\n", db_map_current(w->map) ? "*" : " ", w->map, long(w->loaddr),
                  long(w->hiaddr - w->loaddr));
}

void db_single_step_cmd(const db_request& rq)
{
    db_loop_count = rq.count == -1 ? 1 : rq.count;
    resume(STEP_ONCE, rq);
}

void db_trace_until_call_cmd(const db_request& rq) { resume(STEP_CALLT, rq); }

void db_trace_until_matching_cmd(const db_request& rq)
{
    db_call_depth = 1 + inst_links(instruction_at(ddb_regs->pc));
    db_followed = {.thread = curlwp, .intr_depth = curcpu()->intr_depth, .phase = follow_phase::following};
    resume(STEP_RETURN, rq);
}

void db_continue_cmd(const db_request& rq) { resume(rq.has('c') ? STEP_COUNT : STEP_CONTINUE, rq); }
