// The system-call dispatcher.
//
// The call number comes in v0 and the argument words in a0-a3 and from sp + 16 upwards. The results go back
// in v0 and v1, with a3 saying whether v0 is an error number.
//
// The frame comes without s0-s8 (see frame.h), which still hold the program's values: this file is compiled
// to keep out of them. The calls marked for it get a complete frame from here; pending work is left to the
// exception code, which completes the frame before it calls ast().
//
// syscall() ends by jumping to the handler, which returns its error to the exception code. That code forgets
// the thread's current call, marks success in the frame's a3 or hands the error to syscall_unsuccessful(),
// and makes userret()'s last steps on the way out.
#include "kern/exec/syscall.h"

#include "arch/mips/copy.h"
#include "arch/mips/process.h"
#include "arch/mips/trap.h"
#include "kern/exec/emul.h"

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

// The handler, or a tracer when the call stops, may read the registers that the frame lacks.
[[gnu::always_inline]] inline bool needs_whole_frame(const struct sysent* call, bool traced)
{
    return (call->flags & SYCALL_FULL_FRAME) || traced;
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
    if (needs_whole_frame(call, l->process->trace_enabled))
        mips_store_saved_registers(l);
    alignas(uint64_t) uint32_t args[MAX_ARGUMENT_WORDS];
    const unsigned in_registers = ARGUMENT_REGISTERS - skipped;
    for (unsigned i = 0; i < in_registers; i++)
        args[i] = frame->regs[REG_A0 + skipped + i];
    if (call->narg > in_registers) {
        KASSERT(call->narg <= MAX_ARGUMENT_WORDS);
        const user_ptr<const uint32_t> stack(frame->regs[REG_SP]);
        TRY(copyin(stack + ARGUMENT_REGISTERS, &args[in_registers],
                   (call->narg - in_registers) * sizeof(*args)));
    }
    return syscall_invoke(l, code, call, args, results_in(frame));
}

// Everything that the common case leaves: a change of credentials, more argument words than registers, the
// need for a whole frame and the tracing hooks. It finds what it needs from the thread, so that the common
// case keeps nothing for it.
[[gnu::noinline]] int call_the_uncommon_way()
{
    lwp* l = curlwp;
    user_entry(l);
    trap_frame* frame = l->md.frame;
    const unsigned code = l->md.call_code;
    const struct sysent* call = syscall_find(l->process->emul, code);
    if (call->narg > ARGUMENT_REGISTERS)
        return call_with_gathered_arguments(l, frame, code);
    if (needs_whole_frame(call, l->process->trace_enabled))
        mips_store_saved_registers(l);
    return syscall_invoke(l, code, call, &frame->regs[REG_A0], results_in(frame));
}

// Everything the common case needs is read before the first store to the frame, which the compiler must
// otherwise assume to change it. One bit of the flags sends the calls of more words than there are registers
// (every table's indirect slots among them) and those that need the whole frame out of the common case, which
// has no stack frame of its own: it jumps to the handler, which returns to the exception code. The test of
// the credentials is user_entry()'s.
[[gnu::always_inline]] inline int dispatch(lwp* l, const proc* p, trap_frame* frame, unsigned code)
{
    const struct sysent* call = syscall_find(p->emul, code);
    const bool uncommon = call->flags & SYCALL_UNCOMMON;
    const bool traced = p->trace_enabled;
    const bool new_credentials = l->process_flags & LRF_CRED_CHANGED;
    if (unlikely(uncommon || traced || new_credentials))
        return call_the_uncommon_way();
    syscall_result& result = results_in(frame);
    l->current_call = call;
    return call->call(l, &frame->regs[REG_A0], result);
}

[[gnu::always_inline]] inline int start(const proc* p, trap_frame* frame, vaddr_t pc, vaddr_t next)
{
    frame->pc = next;
    const unsigned code = frame->regs[REG_V0];
    lwp* l = curlwp;
    l->md.call_code = code;
    l->md.call_pc = pc;
    return dispatch(l, p, frame, code);
}

// The branch may test any register. EJUSTRETURN if it has vanished: the thread then has its signal.
[[gnu::noinline]] int call_in_delay_slot(trap_frame* frame, const proc* p, uint32_t cause, vaddr_t pc)
{
    mips_store_saved_registers(curlwp);
    const std::optional<vaddr_t> next = mips_user_next_pc(frame, cause);
    return next ? start(p, frame, pc, *next) : EJUSTRETURN;
}

// The exception code gives the current thread's frame and process.
int syscall(trap_frame* frame, proc* p, uint32_t cause, vaddr_t pc)
{
    if (unlikely(cause & CAUSE_BRANCH_DELAY))
        return call_in_delay_slot(frame, p, cause, pc);
    return start(p, frame, pc, pc + sizeof(uint32_t));
}

} // namespace

// Called by the exception code for a call that did not succeed.
extern "C" void syscall_unsuccessful(lwp* l, int error)
{
    trap_frame* frame = l->md.frame;
    if (error == ERESTART) {
        frame->regs[REG_V0] = l->md.call_code;
        frame->pc = l->md.call_pc;
    } else if (error != EJUSTRETURN) {
        const int* translation = l->process->emul->errno_map;
        frame->regs[REG_V0] = translation && error > 0 ? translation[error] : error;
        frame->regs[REG_A3] = 1;
    }
}

void syscall_intern(proc* p) { p->md.syscall = syscall; }
