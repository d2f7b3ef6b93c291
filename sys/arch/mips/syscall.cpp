// The system-call dispatcher.
//
// The call number comes in v0 and the argument words in a0-a3 and from sp + 16 upwards. The results go back
// in v0 and v1, with a3 saying whether v0 is an error number.
//
// The frame comes without s0-s8 (see frame.h), which still hold the program's values: this file is compiled
// to keep out of them. The calls marked for it get a complete frame from here; pending work is left to the
// exception code, which completes the frame before it calls ast().
#include "kern/exec/syscall.h"

#include "arch/mips/copy.h"
#include "arch/mips/process.h"
#include "arch/mips/trap.h"
#include "kern/exec/emul.h"
#include "lib/counter.h"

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
[[gnu::noinline]] int call_with_gathered_arguments(lwp* l, trap_frame* frame, unsigned code)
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

// Everything the common case needs is read before the first store to the frame, which the compiler must
// otherwise assume to change it, and the flags with the count, so that neither test waits for its load.
// Every table's indirect slots take more words than there are registers, so the one test of the count sends
// them the gathering way too.
[[gnu::always_inline]] inline int dispatch(lwp* l, trap_frame* frame, unsigned code)
{
    const proc* p = l->process;
    const struct sysent* call = syscall_find(p->emul, code);
    const bool traced = p->trace_enabled;
    const bool whole = needs_whole_frame(call, traced);
    if (unlikely(call->narg > ARGUMENT_REGISTERS))
        return call_with_gathered_arguments(l, frame, code);
    if (unlikely(whole))
        mips_store_saved_registers(l);
    syscall_result& result = results_in(frame);
    if (unlikely(traced))
        return syscall_invoke_traced(l, code, call, &frame->regs[REG_A0], result);
    // As syscall_run(), but with the thread taken afresh from its register after the handler.
    curlwp->current_call = call;
    const int error = call->call(curlwp, &frame->regs[REG_A0], result);
    curlwp->current_call = nullptr;
    return error;
}

// Out of line, so that the common path needs nothing but the thread, whose register survives every call.
[[gnu::noinline]] void finish_unsuccessful(lwp* l, int error)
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

// As userret(), but the checks that pending work calls for are made by ast(), on a complete frame.
[[gnu::always_inline]] inline void leave(lwp* l)
{
    if (likely(!l->md.ast_pending)) {
        l->kernel_pri_boost = false;
        curcpu()->data.sched.current_priority = l->priority;
    }
}

void syscall(lwp* l, uint32_t, uint32_t cause, vaddr_t pc)
{
    trap_frame* frame = l->md.frame;
    user_entry(l);
    count_event(curcpu()->nsyscall);

    if (likely(!(cause & CAUSE_BRANCH_DELAY))) {
        frame->pc = pc + sizeof(uint32_t);
    } else {
        mips_store_saved_registers(l); // the branch may test any register
        if (auto next = mips_user_next_pc(frame, cause))
            frame->pc = *next;
        else
            return leave(l);
    }

    const unsigned code = frame->regs[REG_V0];
    l->md.call_code = code;
    l->md.call_pc = pc;
    const int error = dispatch(l, frame, code);
    if (unlikely(error != 0)) {
        finish_unsuccessful(curlwp, error);
        return leave(curlwp);
    }
    // As leave(), but what it needs is read before the store to the frame, which the compiler must otherwise
    // assume to change it. Work that comes due after the look is the exception code's, which looks again.
    lwp* self = curlwp;
    const bool pending = self->md.ast_pending;
    const auto priority = self->priority;
    self->md.frame->regs[REG_A3] = 0;
    if (likely(!pending)) {
        self->kernel_pri_boost = false;
        curcpu()->data.sched.current_priority = priority;
    }
}

} // namespace

void syscall_intern(proc* p) { p->md.syscall = syscall; }
