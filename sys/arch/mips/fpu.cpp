/*
 * Moves floating-point state between the coprocessor and a thread's pcb, and turns floating-point
 * exceptions into emulation or signals. The pcu layer drives the first half through mips_fpu_ops,
 * with SR_COP1_USABLE in the user Status telling whether the unit holds the thread's registers.
 * Both exception ways in read the FCSR and clear its causes at once. The trap goes straight on to
 * mips_fpu_exception(), while the interrupt parks the FCSR in the thread for ast().
 */
#include "arch/mips/fpu.h"

#include "arch/mips/copy.h"
#include "arch/mips/instruction.h"
#include "arch/mips/trap.h"
#include "kern/sched/pcu.h"

extern "C" {
uint32_t mips_fcsr_read();
void mips_fcsr_write(uint32_t fcsr);
void mips_fp_registers_save(uint32_t* registers);
void mips_fp_registers_load(const uint32_t* registers);
}

namespace {

// Lets the kernel reach the unit for a scope, undisturbed.
class fpu_access : cp0_saved<CP0_STATUS> {
public:
    fpu_access() { mips_cp0_status_write(SR_COP1_USABLE); }
};

void mips_fpu_state_save(lwp* l)
{
    if (!(l->md.frame->status & SR_COP1_USABLE))
        return;
    curcpu()->ev_fpu_saves.count++;
    fpreg& fp = lwp_getpcb(l)->fp;
    fpu_access access;
    fp.fcsr = mips_fcsr_read();
    mips_fp_registers_save(fp.regs);
    // A cause that is enabled would go on interrupting whoever runs next.
    mips_fcsr_write(fp.fcsr & ~FCSR_CAUSES);
}

void mips_fpu_state_load(lwp* l, unsigned flags)
{
    curcpu()->ev_fpu_loads.count++;
    fpreg& fp = lwp_getpcb(l)->fp;
    if (!(flags & PCU_VALID))
        fp = {};
    // This is the saved user Status, which counts on return to user mode; fpu_access below changes
    // the live one, and for its scope only.
    l->md.frame->status |= SR_COP1_USABLE;
    fpu_access access;
    mips_fp_registers_load(fp.regs);
    // Loading a cause together with its enable would raise the exception right here, in the
    // kernel.
    mips_fcsr_write(fp.fcsr & ~FCSR_CAUSES);
}

void mips_fpu_state_release(lwp* l) { l->md.frame->status &= ~SR_COP1_USABLE; }

constexpr pcu_ops mips_fpu_ops = {
    .id = PCU_FPU,
    .state_save = mips_fpu_state_save,
    .state_load = mips_fpu_state_load,
    .state_release = mips_fpu_state_release,
};

// Returns the FCSR with the exception's causes, and clears them in the unit.
uint32_t acknowledge_exception()
{
    fpu_access access;
    const uint32_t fcsr = mips_fcsr_read();
    mips_fcsr_write(fcsr & ~FCSR_CAUSES);
    return fcsr;
}

void mips_fpuexcept(const trap_frame* frame, uint32_t fcsr)
{
    static constexpr struct {
        unsigned cause;
        int code;
    } fpecodes[] = {
        {FP_INEXACT, FPE_FLTRES},        {FP_UNDERFLOW, FPE_FLTUND}, {FP_OVERFLOW, FPE_FLTOVF},
        {FP_DIVIDE_BY_ZERO, FPE_FLTDIV}, {FP_INVALID, FPE_FLTINV},
    };
    // An overflow is inexact too; the one that trapped is the one to report.
    const unsigned causes = field_get(fcsr, FCSR_CAUSES);
    // Both fields are shifted down to bit 0, so they line up. Causes 0x05 (overflow, inexact) with
    // enables 0x04 leave 0x04, hence FPE_FLTOVF; with no enable matching, the first table entry
    // among the causes wins, here FPE_FLTRES.
    const unsigned trapped = causes & field_get(fcsr, FCSR_ENABLES);
    for (auto [cause, code] : fpecodes) {
        if (cause & (trapped ? trapped : causes))
            return post_trap_signal(SIGFPE, code, frame->pc, fcsr);
    }
    post_trap_signal(SIGFPE, FPE_FLTINV, frame->pc, fcsr);
}

void mips_fpuillinst(const trap_frame* frame, uint32_t word)
{
    post_trap_signal(SIGILL, ILL_ILLOPC, frame->pc, word);
}

// What the emulation cannot do, or may not finish, is reported as the unit itself would have.
void fpemul_sigfpe(trap_frame* frame, uint32_t cause, uint32_t fcsr)
{
    frame->cause = cause_with_code(cause, T_FPE);
    mips_fpuexcept(frame, fcsr);
}

void fpemul_sigill(uint32_t word, trap_frame* frame, uint32_t cause)
{
    frame->cause = cause_with_code(cause, T_RES_INST);
    mips_fpuillinst(frame, word);
}

} // namespace

constinit const pcu_ops* const pcu_ops_md_defs[PCU_UNIT_COUNT] = {&mips_fpu_ops, nullptr};

void fpu_load() { pcu_load(&mips_fpu_ops); }
void fpu_save(lwp* l) { pcu_save(&mips_fpu_ops, l); }
void fpu_discard(lwp* l) { pcu_discard(&mips_fpu_ops, l, false); }
bool fpu_used_p(const lwp* l) { return pcu_valid_p(&mips_fpu_ops, l); }

void fpu_replace(lwp* l, const fpreg& registers)
{
    // Discarding first keeps a later save from overwriting the new registers with the unit's old
    // ones. Passing true keeps the pcb's state valid, so the next load does not zero it.
    pcu_discard(&mips_fpu_ops, l, true);
    lwp_getpcb(l)->fp = registers;
}

void mips_fpu_trap(trap_frame* frame) { mips_fpu_exception(frame, acknowledge_exception()); }

void mips_fpu_intr()
{
    curlwp->md.fp_exception = acknowledge_exception();
    curlwp->md.ast_pending = true;
}

void mips_fpu_exception(trap_frame* frame, uint32_t fcsr)
{
    if (!(field_get(fcsr, FCSR_CAUSES) & FP_UNIMPLEMENTED))
        return mips_fpuexcept(frame, fcsr);

    const instruction insn{mips_ufetch32(faulting_pc(frame->pc, frame->cause))};
    if (insn.op() != OP_COP1)
        return fpemul_sigill(insn.word, frame, frame->cause);
    // Found before emulating, so that a failure here leaves the floating-point registers
    // untouched.
    const auto next_pc = mips_user_next_pc(frame, frame->cause);
    if (!next_pc)
        return;

    // The emulator works on the pcb's copy, and since the unit is taken away, the thread's next
    // use reloads the result.
    fpu_save(curlwp);
    fpreg* fp = &lwp_getpcb(curlwp)->fp;
    switch (mips_emul_fp(insn.word, fp)) {
    case fp_outcome::done:
        frame->pc = *next_pc;
        return;
    case fp_outcome::trapped:
        return fpemul_sigfpe(frame, frame->cause, fp->fcsr);
    case fp_outcome::illegal:
        return fpemul_sigill(insn.word, frame, frame->cause);
    }
}
