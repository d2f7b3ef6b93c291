// Stack traces. There are no frame pointers: each function's prologue tells how large its frame is and where
// it put its return address.
#include "arch/mips/instruction.h"
#include "arch/mips/trap.h"
#include "kern/debugger/ksyms.h"
#include "kern/debugger/private.h"
#include "kern/proc/proc.h"
#include "kern/sync/pserialize.h"
#include "lib/string.h"

// The routines of exception.S, in the order in which they lie. The scan for a function's start cannot tell
// them apart, and the stack does not go on through them in the usual way.
#define EXCEPTION_ROUTINES(X, level)                                                                         \
    X(mips##level##_kern_gen_exception, true)                                                                \
    X(mips##level##_kern_intr, true)                                                                         \
    X(mips##level##_user_gen_exception, false)                                                               \
    X(mips##level##_user_tlb_fault, false)                                                                   \
    X(mips##level##_user_intr, false)                                                                        \
    X(mips##level##_lwp_trampoline, false)                                                                   \
    X(mips##level##_systemcall, false)
#define DECLARE_ROUTINE(name, from_kernel) extern const uint32_t name[];
#define DESCRIBE_ROUTINE(name, from_kernel) {name, #name, from_kernel},

extern "C" {
EXCEPTION_ROUTINES(DECLARE_ROUTINE, 1)
EXCEPTION_ROUTINES(DECLARE_ROUTINE, 3)
extern const uint32_t mips1_utlb_miss[]; // follows them
extern const uint32_t start[], _etext[], softint_fast_dispatch[];
}

namespace {

struct exception_routine {
    const uint32_t* start;
    const char* name;
    bool
        from_kernel; // its frame holds the interrupted kernel code's registers; otherwise the stack ends here
};

constexpr exception_routine exception_routines[] = {EXCEPTION_ROUTINES(DESCRIBE_ROUTINE, 1)
                                                        EXCEPTION_ROUTINES(DESCRIBE_ROUTINE, 3)};

const exception_routine* exception_routine_at(const uint32_t* pc)
{
    const exception_routine* found = nullptr;
    for (const exception_routine& routine : exception_routines) {
        if (routine.start <= pc && pc < mips1_utlb_miss)
            found = &routine;
    }
    return found;
}

// Without symbols: a function begins after the return before it, and after any padding.
const uint32_t* scan_for_start(const uint32_t* at)
{
    while (at > start + 2 && !inst_return(at[-2]))
        at--;
    while (*at == 0)
        at++;
    return at;
}

struct stack_frame {
    vaddr_t pc, sp, ra;
    uint32_t args[4];
    bool called; // pc is a return address, which may lie just past the function that made the call

    const uint32_t* function = nullptr;
    const char* name = nullptr;
    int size = 0;
    vaddr_t saved_at[CALLEE_SAVED_COUNT] = {}; // where the prologue put its caller's s0-s8; 0 if nowhere
};

constexpr int callee_saved_index(unsigned reg)
{
    if (reg >= REG_S0 && reg <= REG_S7)
        return reg - REG_S0;
    return reg == REG_S8 ? CALLEE_SAVED_COUNT - 1 : -1;
}

void find_function(stack_frame* frame)
{
    const vaddr_t inside = frame->pc - (frame->called ? INSTRUCTION_SIZE : 0);
    db_expr_t offset;
    if ((frame->name = db_symbol_name(inside, DB_STGY_PROC, &offset)))
        frame->function = reinterpret_cast<const uint32_t*>(inside - offset);
    else
        frame->function = scan_for_start(reinterpret_cast<const uint32_t*>(inside));
}

uint32_t stack_word(vaddr_t address) { return db_get_value(address, sizeof(uint32_t), false); }

// As far as the prologue has run, and no further than its first branch with the delay slot.
void read_prologue(stack_frame* frame)
{
    const auto* end = reinterpret_cast<const uint32_t*>(frame->pc);
    for (const uint32_t* at = frame->function; at < end; at++) {
        const instruction insn{*at};
        if (inst_branch(insn.word) || insn.is_register_jump())
            end = min(end, at + 2);
        else if (insn.is_special(SPECIAL_SYSCALL) || insn.is_special(SPECIAL_BREAK))
            break;
        if (insn.rs() != REG_SP)
            continue;
        if ((insn.op() == OP_ADDI || insn.op() == OP_ADDIU) && insn.rt() == REG_SP && frame->size == 0)
            frame->size = -insn.immediate();
        else if (insn.op() == OP_SW && insn.rt() == REG_RA)
            frame->ra = stack_word(frame->sp + insn.immediate());
        else if (insn.op() == OP_SW && insn.rt() >= REG_A0 && insn.rt() <= REG_A3)
            frame->args[insn.rt() - REG_A0] = stack_word(frame->sp + insn.immediate());
        else if (const int saved = callee_saved_index(insn.rt()); insn.op() == OP_SW && saved >= 0)
            frame->saved_at[saved] = frame->saved_at[saved] ?: frame->sp + insn.immediate();
    }
}

stack_frame frame_of(const trap_frame* registers, vaddr_t sp)
{
    const uint32_t* r = registers->regs;
    return {registers->pc, sp, r[REG_RA], {r[REG_A0], r[REG_A1], r[REG_A2], r[REG_A3]}, false};
}

// Fills in the frame and returns its caller's; one whose pc is 0 at the end of the stack.
stack_frame analyse(stack_frame* frame, print_function print)
{
    const auto* pc = reinterpret_cast<const uint32_t*>(frame->pc);
    if (frame->sp % sizeof(uint32_t) != 0 || mips_user_address_p(frame->sp)) {
        print("SP 0x%x: not in kernel\n", frame->sp);
        return {};
    }
    if (frame->pc % INSTRUCTION_SIZE != 0 || pc < start || pc >= _etext) {
        // After a wild jump, the return address still says who made it.
        print("PC 0x%x: not in kernel space\n", frame->pc);
        return {frame->called ? 0 : frame->ra, frame->sp, 0, {}, true};
    }

    if (const exception_routine* routine = exception_routine_at(pc)) {
        frame->function = routine->start;
        frame->name = routine->name;
        frame->ra = 0;
        if (!routine->from_kernel)
            return {};
        const auto* interrupted = reinterpret_cast<const trap_frame*>(frame->sp + KERNEL_FRAME_OFFSET);
        frame->size = KERNEL_FRAME_SIZE;
        frame->ra = interrupted->pc;
        return frame_of(interrupted, frame->sp + KERNEL_FRAME_SIZE);
    }

    find_function(frame);
    read_prologue(frame);
    if (frame->function <= start + 2 || frame->function == softint_fast_dispatch)
        frame->ra = 0;
    return {frame->ra, frame->sp + frame->size, frame->ra, {}, true};
}

void walk_stack(stack_frame frame, const lwp* l, print_function print)
{
    constexpr int MOST_FRAMES = 101;
    for (int count = 0; count < MOST_FRAMES; count++) {
        const stack_frame caller = analyse(&frame, print);
        const auto function = reinterpret_cast<vaddr_t>(frame.function);
        print("%#x: ", frame.sp);
        frame.name ? print("%s", frame.name) : print("%#x", function);
        print("+%#x (%#x,%#x,%#x,%#x) ra %#x sz %d\n", frame.pc - function, frame.args[0], frame.args[1],
              frame.args[2], frame.args[3], frame.ra, frame.size);

        // A null PC that was interrupted is a jump through a null pointer, not the end.
        if (caller.pc == 0 && caller.ra == 0)
            return print("User-level: pid %d.%d\n", l->process->pid, l->lid);
        if (caller.pc == frame.pc && frame.size == 0)
            return print("stacktrace: loop!\n");
        frame = caller;
    }
    print("\nstackframe count exceeded\n");
}

void print_nothing(const char*, ...) {}

bool is_routine(const exception_routine* routine, const uint32_t* level1, const uint32_t* level3)
{
    return routine->start == level1 || routine->start == level3;
}

// Walks up from `frame`, with the saved registers' values there, to the system-call or TLB exception.
partial_entry find_user_saved_registers(stack_frame frame, uint32_t (&values)[CALLEE_SAVED_COUNT])
{
    constexpr int MOST_FRAMES = 101;
    pserialize_read_guard reading; // the symbol tables
    for (int count = 0; count < MOST_FRAMES; count++) {
        const auto* pc = reinterpret_cast<const uint32_t*>(frame.pc);
        if (const exception_routine* routine = exception_routine_at(pc)) {
            if (is_routine(routine, mips1_systemcall, mips3_systemcall))
                return partial_entry::system_call;
            if (is_routine(routine, mips1_user_tlb_fault, mips3_user_tlb_fault))
                return partial_entry::tlb_fault;
            if (!routine->from_kernel)
                return partial_entry::not_found;
            // The exceptions in the kernel keep what they use in their frame; the rest is as it was.
            const auto* interrupted = reinterpret_cast<const trap_frame*>(frame.sp + KERNEL_FRAME_OFFSET);
            const bool whole = is_routine(routine, mips1_kern_gen_exception, mips3_kern_gen_exception);
            for (unsigned reg = REG_S0; reg <= REG_S8; reg++) {
                const int saved = callee_saved_index(reg);
                if (saved >= 0 && (whole || reg <= REG_S2))
                    values[saved] = stack_word(reinterpret_cast<vaddr_t>(&interrupted->regs[reg]));
            }
        }
        const stack_frame caller = analyse(&frame, print_nothing);
        for (int saved = 0; saved < CALLEE_SAVED_COUNT; saved++) {
            if (frame.saved_at[saved])
                values[saved] = stack_word(frame.saved_at[saved]);
        }
        if (caller.pc == 0 || (caller.pc == frame.pc && frame.size == 0))
            return partial_entry::not_found;
        frame = caller;
    }
    return partial_entry::not_found;
}

} // namespace

partial_entry mips_user_saved_registers(const lwp* l, uint32_t (&values)[CALLEE_SAVED_COUNT])
{
    label_t here;
    stack_frame frame;
    if (l == curlwp) {
        setjmp(&here);
        frame = {here.ra, here.sp, 0, {}, true};
    } else {
        here = lwp_getpcb(l)->context;
        frame = {reinterpret_cast<vaddr_t>(cpu_switchto), here.sp, here.ra, {}, false};
    }
    static_assert(countof(here.s) == CALLEE_SAVED_COUNT - 1);
    for (int saved = 0; saved < CALLEE_SAVED_COUNT - 1; saved++)
        values[saved] = here.s[saved];
    values[CALLEE_SAVED_COUNT - 1] = here.s8;
    return find_user_saved_registers(frame, values);
}

void db_stack_trace_print(const lwp* l, print_function print)
{
    if (!l || l == curlwp)
        return walk_stack(frame_of(ddb_regs, ddb_regs->regs[REG_SP]), curlwp, print);
    const label_t& context = lwp_getpcb(l)->context;
    walk_stack({reinterpret_cast<vaddr_t>(cpu_switchto), context.sp, context.ra, {}, false}, l, print);
}

void stacktrace_subr(uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3, vaddr_t pc, vaddr_t sp, vaddr_t,
                     vaddr_t ra, print_function print)
{
    walk_stack({pc, sp, ra, {a0, a1, a2, a3}, false}, curlwp, print);
}

// From the caller's own call: its return address follows the call and the delay slot.
void db_mips_stack_trace(vaddr_t ra, vaddr_t sp, print_function print)
{
    walk_stack({ra - 2 * INSTRUCTION_SIZE, sp, ra, {}, false}, curlwp, print);
}

void stacktrace()
{
    label_t here;
    setjmp(&here);
    walk_stack({here.ra, here.sp, 0, {}, true}, curlwp, printf);
}

bool kdbpeek(vaddr_t address, uint32_t* word)
{
    if (address % sizeof(uint32_t) != 0) {
        printf("kdbpeek: unaligned address %#x\n", address);
        return false;
    }
    if (address == 0) {
        printf("kdbpeek: NULL\n");
        return false;
    }
    *word = *reinterpret_cast<const uint32_t*>(address);
    return true;
}

uint32_t kdbrpeek(vaddr_t address, size_t size)
{
    if (address % size != 0) {
        printf("kdbrpeek: unaligned address %#x\n", address);
        stacktrace();
        return ~0u;
    }
    if (address == 0) {
        printf("kdbrpeek: NULL\n");
        return 0xdeadfeed;
    }
    uint32_t word = 0;
    memcpy(&word, reinterpret_cast<const void*>(address), min(size, sizeof(word)));
    return word;
}
