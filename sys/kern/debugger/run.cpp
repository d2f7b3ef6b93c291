// Breakpoints, watchpoints and stepping.
//
// The processor cannot single-step, so a step is a breakpoint on each instruction that may come next.
#include "arch/mips/cp0.h"
#include "arch/mips/instruction.h"
#include "arch/mips/pmap.h"
#include "kern/debugger/private.h"
#include "kern/proc/proc.h"
#include "uvm/uvm.h"

namespace {

// Records in the order in which they were added.
template <typename Record>
class point_table {
public:
    Record* begin() { return records; }
    Record* end() { return records + used; }
    bool empty() const { return used == 0; }

    bool add(const Record& record)
    {
        if (used == countof(records))
            return false;
        records[used++] = record;
        return true;
    }

    void remove(Record* record)
    {
        for (used--; record < end(); record++)
            record[0] = record[1];
    }

    template <typename Predicate>
    Record* find(Predicate wanted)
    {
        for (Record* record = end(); record-- != begin();) {
            if (wanted(*record))
                return record;
        }
        return nullptr;
    }

    template <typename Visit>
    void newest_first(Visit visit)
    {
        find([&](Record& record) { return visit(record), false; });
    }

private:
    Record records[100];
    size_t used;
};

uint32_t instruction_at(db_addr_t address) { return db_get_value(address, INSTRUCTION_SIZE, false); }

struct breakpoint {
    db_addr_t address;
    int initial_count, count; // it stops at every so many hits
    uint32_t displaced;
    bool planted;

    void plant()
    {
        displaced = instruction_at(address);
        db_put_value(address, INSTRUCTION_SIZE, BKPT_INST);
        planted = true;
    }

    void lift()
    {
        if (std::exchange(planted, false))
            db_put_value(address, INSTRUCTION_SIZE, displaced);
    }
};

struct watchpoint {
    db_addr_t start, end;
};

point_table<breakpoint> breakpoints;
point_table<watchpoint> watchpoints;
breakpoint db_taken_bkpt, db_not_taken_bkpt;

enum class run_mode {
    stopped,
    step,         // db_loop_count instructions
    until_return, // of the function db_call_depth levels up
    until_call,   // or return
    run,
    step_over_breakpoint, // and then run
    count,                // run by stepping
} db_run_mode;

int db_loop_count, db_call_depth;
bool db_sstep_print;
int db_inst_count, db_load_count, db_store_count;

breakpoint* db_find_breakpoint_here(db_addr_t address)
{
    return breakpoints.find([=](const breakpoint& b) { return b.address == address; });
}

// The instruction that trapped, which may be the delay slot of the one at the PC.
db_addr_t trapped_address() { return faulting_pc(ddb_regs->pc, ddb_regs->cause); }

bool has_delay_slot(uint32_t word) { return inst_branch(word) || inst_call(word) || inst_return(word); }

void plant_step(breakpoint* step, db_addr_t address)
{
    step->address = address;
    step->plant();
}

void db_set_single_step()
{
    const db_addr_t pc = ddb_regs->pc;
    const uint32_t word = instruction_at(pc);
    db_addr_t next = pc + INSTRUCTION_SIZE;
    if (has_delay_slot(word)) {
        next += INSTRUCTION_SIZE;
        const db_addr_t destination = branch_taken(word, pc);
        if (destination != pc)
            plant_step(&db_taken_bkpt, destination);
        if (inst_unconditional_flow_transfer(word) || destination == next)
            return;
    }
    plant_step(&db_not_taken_bkpt, next);
}

// Only mapped kernel pages can be protected. A store to one is then a fault, and enters the debugger as such.
void db_set_watchpoints()
{
    for (const watchpoint& w : watchpoints) {
        if (w.start >= VM_MIN_KERNEL_ADDRESS)
            pmap_protect(pmap_kernel(), trunc_page(w.start), round_page(w.end), VM_PROT_READ);
    }
}

void db_clear_watchpoints()
{
    for (const watchpoint& w : watchpoints) {
        if (w.start >= VM_MIN_KERNEL_ADDRESS)
            pmap_protect(pmap_kernel(), trunc_page(w.start), round_page(w.end), VM_PROT_RW);
    }
}

void count_instruction(uint32_t word)
{
    db_inst_count++;
    db_load_count += inst_load(word);
    db_store_count += inst_store(word);
}

bool matching_return_reached(db_addr_t pc, uint32_t word)
{
    if (inst_return(word) && --db_call_depth == 0)
        return true;
    if (db_sstep_print && (inst_call(word) || inst_return(word))) {
        db_printf("[after %6d]     %*s", db_inst_count, 2 * (db_call_depth - 1), "");
        db_print_loc_and_inst(pc);
    }
    db_call_depth += inst_links(word);
    return false;
}

bool step_completes_command()
{
    const db_addr_t pc = ddb_regs->pc;
    const uint32_t word = instruction_at(pc);
    switch (db_run_mode) {
    case run_mode::step:
        if (--db_loop_count > 0 && db_sstep_print) {
            db_printf("\t\t");
            db_print_loc_and_inst(pc);
        }
        return db_loop_count <= 0;
    case run_mode::until_return:
        return matching_return_reached(pc, word);
    case run_mode::until_call:
        return inst_call(word) || inst_return(word);
    case run_mode::step_over_breakpoint:
        db_run_mode = run_mode::run;
        return false;
    default:
        return false;
    }
}

void resume(run_mode mode, const db_request& rq)
{
    db_run_mode = mode;
    db_sstep_print = rq.has('p');
    db_inst_count = db_load_count = db_store_count = 0;
    db_cmd_loop_done = true;
}

} // namespace

bool db_stop_at_pc(bool* is_breakpoint)
{
    const bool by_break = std::exchange(*is_breakpoint, false);
    const db_addr_t address = trapped_address();
    auto is_here = [=](const breakpoint& b) { return by_break && b.planted && b.address == address; };
    const bool stepped = is_here(db_taken_bkpt) || is_here(db_not_taken_bkpt);

    db_taken_bkpt.lift();
    db_not_taken_bkpt.lift();
    for (breakpoint& b : breakpoints)
        b.lift();
    db_clear_watchpoints();

    breakpoint* hit = by_break ? db_find_breakpoint_here(address) : nullptr;
    if (hit && --hit->count <= 0) {
        hit->count = hit->initial_count;
        *is_breakpoint = true;
        return true;
    }
    if (stepped)
        return step_completes_command();
    if (hit)
        return false;
    // A break that is part of the kernel is not to be executed again.
    if (by_break && address == ddb_regs->pc && inst_break(instruction_at(address)))
        ddb_regs->pc += INSTRUCTION_SIZE;
    return true;
}

void db_talk(bool is_breakpoint)
{
    db_run_mode = run_mode::stopped;
    if (db_inst_count != 0)
        db_printf("After %d instructions (%d loads, %d stores),\n", db_inst_count, db_load_count,
                  db_store_count);
    db_printf("%s in pid %d.%d (%s) at\t", is_breakpoint ? "Breakpoint" : "Stopped", curproc()->pid,
              curlwp->lid, curproc()->comm);
    db_dot = ddb_regs->pc;
    db_print_loc_and_inst(db_dot);
    db_command_loop();
}

void db_restart_at_pc()
{
    const db_addr_t pc = ddb_regs->pc;
    if (db_run_mode == run_mode::count || db_run_mode == run_mode::until_return ||
        db_run_mode == run_mode::until_call) {
        count_instruction(instruction_at(pc));
        if (has_delay_slot(instruction_at(pc)))
            count_instruction(instruction_at(pc + INSTRUCTION_SIZE));
    }
    if (db_run_mode == run_mode::run &&
        (db_find_breakpoint_here(pc) || db_find_breakpoint_here(trapped_address())))
        db_run_mode = run_mode::step_over_breakpoint;
    if (db_run_mode != run_mode::run)
        return db_set_single_step();

    db_set_watchpoints();
    for (breakpoint& b : breakpoints)
        b.plant();
}

// Commands

void db_breakpoint_cmd(const db_request& rq)
{
    const int count = rq.count == -1 ? 1 : rq.count;
    if (rq.address % INSTRUCTION_SIZE != 0)
        db_error("Address is not aligned.\n");
    instruction_at(rq.address); // so that a bad address faults now, and not on the way out
    if (db_find_breakpoint_here(rq.address))
        db_printf("Already set.\n");
    else if (!breakpoints.add({db_addr_t(rq.address), count, count}))
        db_printf("All breakpoints used.\nToo many breakpoints.\n");
}

void db_delete_cmd(const db_request& rq)
{
    if (breakpoint* b = db_find_breakpoint_here(rq.address))
        breakpoints.remove(b);
    else
        db_printf("Not set.\n");
}

void db_listbreak_cmd(const db_request&)
{
    if (breakpoints.empty())
        return db_printf("No breakpoints set\n");
    db_printf(" Map      Count    Address\n");
    breakpoints.newest_first([](const breakpoint& b) {
        db_printf("%s%p %5d    ", "*", kernel_map, b.initial_count);
        db_printsym(b.address, DB_STGY_PROC, db_printf);
        db_printf("\n");
    });
}

// watch address [size]
void db_watchpoint_cmd(const db_request& rq)
{
    db_expr_t size = sizeof(int);
    db_expression(&size);
    db_skip_to_eol();

    const watchpoint wanted = {db_addr_t(rq.address), db_addr_t(rq.address + size)};
    if (!kernel_map)
        db_printf("No map.\n");
    else if (watchpoints.find(
                 [&](const watchpoint& w) { return w.start == wanted.start && w.end == wanted.end; }))
        db_printf("Already set.\n");
    else if (!watchpoints.add(wanted))
        db_printf("All watchpoints used.\nToo many watchpoints.\n");
}

void db_deletewatch_cmd(const db_request& rq)
{
    const db_addr_t address = rq.address;
    if (watchpoint* w =
            watchpoints.find([=](const watchpoint& w) { return w.start <= address && address < w.end; }))
        watchpoints.remove(w);
    else
        db_printf("Not set.\n");
}

void db_listwatch_cmd(const db_request&)
{
    if (watchpoints.empty())
        return db_printf("No watchpoints set\n");
    db_printf(" Map        Address  Size\n");
    watchpoints.newest_first([](const watchpoint& w) {
        db_printf("%s%p  %8lx  %lx\n", "*", kernel_map, long(w.start), long(w.end - w.start));
    });
}

void db_single_step_cmd(const db_request& rq)
{
    db_loop_count = rq.count == -1 ? 1 : rq.count;
    resume(run_mode::step, rq);
}

void db_trace_until_call_cmd(const db_request& rq) { resume(run_mode::until_call, rq); }

void db_trace_until_matching_cmd(const db_request& rq)
{
    db_call_depth = 1 + inst_links(instruction_at(ddb_regs->pc));
    resume(run_mode::until_return, rq);
}

void db_continue_cmd(const db_request& rq) { resume(rq.has('c') ? run_mode::count : run_mode::run, rq); }
