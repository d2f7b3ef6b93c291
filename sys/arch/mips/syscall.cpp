// The system-call dispatcher.
//
// The call number comes in v0 and the argument words in a0-a3 and from sp + 16 upwards. The results go back
// in v0 and v1, with a3 saying whether v0 is an error number.
//
// The frame comes without s0-s8 (see frame.h), which still hold the program's values: this file is compiled
// to keep out of them. The calls marked for it get a complete frame from here; pending work is left to the
// exception code, which completes the frame before it calls ast(). Nor does the frame hold what the
// convention of calls lets a function change (t0-t7, t9, LO and HI): the common way gives the program those
// cleared, and only the ways into this file store them, for a branch before the call, a tracer or an
// emulation that keeps them may read them.
//
// The common case, syscall() itself, lies beside the exception code: a call that needs no whole frame, of
// at most as many argument words as the pcb holds. A traced process, one with a credential update due to one
// of its threads and one whose emulation keeps every register have an entry of their own, which sends every
// call here. It finds the table's entry, marks it as the thread's current call and jumps to the handler,
// which returns its error to the exception code. That code forgets the thread's current call
// and leaves with a3 = 0, or hands the error to syscall_unsuccessful(), and makes userret()'s last steps on
// the way out. Everything else comes here, with the frame's PC already at the next instruction and its v0
// cleared for the first result, settles the outcome in the frame and leaves through the way that reloads it.
#include "kern/exec/syscall.h"

#include "arch/mips/copy.h"
#include "arch/mips/instruction.h"
#include "arch/mips/process.h"
#include "arch/mips/trap.h"
#include "kern/exec/emul.h"
#include "lib/string.h"

namespace {

constexpr unsigned ARGUMENT_REGISTERS = 4;
constexpr unsigned MAX_ARGUMENT_WORDS = 10;

// These carry the real number in their first argument, of one word and of two.
constexpr unsigned CALL_INDIRECT = 0;
constexpr unsigned CALL_INDIRECT_64 = 198;

[[gnu::always_inline]] inline syscall_result& results_in(trap_frame* frame)
{
    frame->regs[REG_V0] = 0;
    return *reinterpret_cast<syscall_result*>(&frame->regs[REG_V0]);
}

// The handler, or a tracer when the call stops, may read the registers that the frame lacks; an emulation
// that keeps every register has the frame reloaded whole, and a partial one would lose the scratch ones.
[[gnu::always_inline]] inline bool needs_whole_frame(const struct sysent* call, const proc* p)
{
    return (call->flags & SYCALL_FULL_FRAME) || p->trace_enabled || (p->emul->flags & EMUL_KEEPS_REGISTERS);
}

// For calls whose arguments do not simply lie in a0-a3: the indirect ones, whose first register or two hold
// the real number, and those with more than four words.
int call_with_gathered_arguments(lwp* l, trap_frame* frame, unsigned code)
{
    unsigned skipped = 0;
    if (code == CALL_INDIRECT || code == CALL_INDIRECT_64) {
        skipped = code == CALL_INDIRECT ? 1 : 2;
        code = frame->regs[REG_A0];
    }
    const struct sysent* call = syscall_find(l->process->emul, code);
    if (needs_whole_frame(call, l->process))
        mips_store_saved_registers(l);
    alignas(uint64_t) uint32_t args[MAX_ARGUMENT_WORDS];
    const unsigned in_registers = ARGUMENT_REGISTERS - skipped;
    // Four words whatever the number skipped, which the compiler copies without a loop: the stack's words
    // replace any beyond the registers, and a word beyond the call's own is never read.
    memcpy(args, &frame->regs[REG_A0 + skipped], ARGUMENT_REGISTERS * sizeof(*args));
    if (call->narg > in_registers) {
        KASSERT(call->narg <= MAX_ARGUMENT_WORDS);
        const user_ptr<const uint32_t> stack(frame->regs[REG_SP]);
        TRY(copyin(stack + ARGUMENT_REGISTERS, &args[in_registers],
                   (call->narg - in_registers) * sizeof(*args)));
    }
    return syscall_invoke(l, code, call, args, results_in(frame));
}

} // namespace

// The dispatcher's common case, and the entry of a traced process, in exception.S. The exception code gives
// the current thread's process and the Cause register, and leaves the call's number in v0.
int syscall(proc* p, uint32_t cause);
int syscall_all_uncommon(proc* p, uint32_t cause);

// Everything that the common case leaves: more argument words than it gathers, the need for a whole frame,
// the indirect calls, the numbers beyond the table, and every call of a process with the other entry. It
// finds what it needs from the thread, so that the common case keeps nothing for it, and keeps the number and
// the PC that the call came with for a restart, before a tracer's stop could change the frame.
static int call_uncommon(lwp* l, unsigned code, vaddr_t call_pc)
{
    l->md.call_code = code;
    l->md.call_pc = call_pc;
    user_entry(l);
    trap_frame* frame = l->md.frame;
    const struct sysent* call = syscall_find(l->process->emul, code);
    if (call->narg > ARGUMENT_REGISTERS)
        return call_with_gathered_arguments(l, frame, code);
    if (needs_whole_frame(call, l->process))
        mips_store_saved_registers(l);
    return syscall_invoke(l, code, call, &frame->regs[REG_A0], results_in(frame));
}

// The error number as the emulation gives it to the program.
static void fail(lwp* l, trap_frame* frame, int error)
{
    const int* translation = l->process->md.errno_map;
    frame->regs[REG_V0] = translation && error > 0 ? translation[error] : error;
    frame->regs[REG_A3] = 1;
}

// The frame's v0, a3 and PC as the outcome of a call that came in an uncommon way, which kept the number and
// the PC that the call came with.
static int settle(lwp* l, int error)
{
    trap_frame* frame = l->md.frame;
    if (error == ERESTART) {
        frame->regs[REG_V0] = l->md.call_code;
        frame->pc = l->md.call_pc;
    } else if (error == 0) {
        frame->regs[REG_A3] = 0;
    } else if (error != EJUSTRETURN) {
        fail(l, frame, error);
    }
    return EJUSTRETURN;
}

extern "C" int mips_syscall_uncommon(unsigned code)
{
    lwp* l = curlwp;
    return settle(l, call_uncommon(l, code, l->md.frame->pc - INSTRUCTION_SIZE));
}

// The branch may test any register, v0 and at among them. EJUSTRETURN if it has vanished: the thread then has
// its signal. A restart runs the branch again.
extern "C" int mips_syscall_in_delay_slot(unsigned code, uint32_t cause)
{
    lwp* l = curlwp;
    mips_store_saved_registers(l);
    trap_frame* frame = l->md.frame;
    const vaddr_t branch = frame->pc - INSTRUCTION_SIZE;
    frame->regs[REG_V0] = code;
    frame->pc = branch;
    const std::optional<vaddr_t> next = mips_user_next_pc(frame, cause);
    if (!next)
        return EJUSTRETURN;
    frame->pc = *next;
    return settle(l, call_uncommon(l, code, branch));
}

// Called by the exception code for a call of the common way that did not succeed, unless it was an error
// number that needs no translation or the handler has set the frame itself (EJUSTRETURN, as every call of the
// uncommon ways returns once it has settled its outcome). The call is still the thread's current one, which
// gives a restart the number, and its PC lies just before the frame's. The way out reloads the frame, whose
// scratch registers a partial one has not kept.
extern "C" void syscall_unsuccessful(lwp* l, int error)
{
    trap_frame* frame = l->md.frame;
    if (l->md.frame_partial)
        clear_call_scratch(frame);
    if (error == ERESTART) {
        const struct sysent* call = l->current_call;
        KASSERT(call);
        frame->regs[REG_V0] = call - l->process->md.calls;
        frame->pc -= INSTRUCTION_SIZE;
    } else {
        fail(l, frame, error);
    }
}

// Whatever turns the process's tracing on calls this afterwards, as does whatever changes creds_due. What
// only turns tracing off may leave the other entry in place, whose uncommon way looks at trace_enabled again.
void syscall_intern(proc* p)
{
    const bool all_uncommon = p->trace_enabled || p->creds_due || (p->emul->flags & EMUL_KEEPS_REGISTERS);
    p->md.syscall = all_uncommon ? syscall_all_uncommon : syscall;
    p->md.calls = p->emul->calls.data();
    p->md.errno_map = p->emul->errno_map;
}
