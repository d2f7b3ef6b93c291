// Signal frames and user contexts.
#include "kern/signal/signal.h"
#include "arch/mips/copy.h"
#include "arch/mips/fpu.h"
#include "arch/mips/process.h"
#include "arch/mips/trap.h"
#include "kern/proc/proc.h"
#include "lib/string.h"

namespace {

struct signal_frame {
    signal_info info;
    uint8_t padding[128 - sizeof(signal_info)];
    ucontext_t context;
};
static_assert(sizeof(signal_frame) == 520);

// The three records name these registers alike. Register zero's slot is not part of it, nor is Status.
template <typename To, typename From>
void copy_registers(To* to, const From& from)
{
    memcpy(&to->regs[REG_AT], &from.regs[REG_AT], sizeof(to->regs) - sizeof(to->regs[REG_ZERO]));
    to->lo = from.lo;
    to->hi = from.hi;
    to->pc = from.pc;
}

// What an interrupted restartable sequence has done so far will be stale when the context is resumed.
vaddr_t resumable_pc(lwp* l)
{
    const vaddr_t pc = l->md.frame->pc;
    const vaddr_t start = l->process->ras_list ? ras_lookup(l->process, pc) : RAS_NONE;
    return start == RAS_NONE ? pc : start;
}

// Whether the thread has any.
bool get_fp_state(lwp* l, fpreg* fp)
{
    if (!fpu_used_p(l))
        return false;
    fpu_save(l);
    *fp = lwp_getpcb(l)->fp;
    return true;
}

// With the process lock.
void set_on_signal_stack(lwp* l, bool on)
{
    l->sigstack.ss_flags = (l->sigstack.ss_flags & ~SS_ONSTACK) | (on ? SS_ONSTACK : 0);
}

// Takes the signal's action, fills the record and puts it on the user's stack, and points the thread at the
// handler. Returns the record's address. A stack that cannot take it ends the process.
template <typename Record, typename Fill>
vaddr_t push_frame(lwp* l, int signo, Record* record, Fill fill)
{
    proc* p = l->process;
    const vaddr_t handler = p->sigacts->slots[signo].action.sa_handler;
    bool onstack;
    const vaddr_t address = rounddown2(getframe(l, signo, &onstack) - sizeof(Record), STACK_ALIGNBYTES + 1);

    // The mask may be the thread's own, which is about to change.
    zero(*record);
    fill(cpu_on_signal_stack(l));
    sendsig_reset(l, signo);
    int error;
    {
        mutex_released unlocked(p->lock);
        error = copyout(*record, user_ptr<Record>(address));
    }
    if (error)
        sigexit(l, SIGILL);

    trap_frame* frame = l->md.frame;
    frame->regs[REG_A0] = signo;
    frame->regs[REG_SP] = address;
    frame->pc = frame->regs[REG_T9] = handler;
    if (onstack)
        set_on_signal_stack(l, true);
    return address;
}

int restore_sigcontext(lwp* l, const sigcontext13& context, const sigset_t& mask)
{
    if (context.regs[REG_ZERO] != SIGCONTEXT_MAGIC)
        return EINVAL;
    copy_registers(l->md.frame, context);
    user_frame_replaced(l);
    if (context.fp_used)
        fpu_replace(l, context.fp);

    mutex_guard held(l->process->lock);
    set_on_signal_stack(l, context.onstack & SS_ONSTACK);
    TRY(sigprocmask1(l, SIG_SETMASK, &mask, nullptr));
    return EJUSTRETURN;
}

} // namespace

vaddr_t getframe(lwp* l, int signo, bool* onstack)
{
    const stack_t& alternate = l->sigstack;
    *onstack = !(alternate.ss_flags & SS_DISABLE) && !cpu_on_signal_stack(l) &&
               (l->process->sigacts->slots[signo].action.sa_flags & SA_ONSTACK);
    return *onstack ? alternate.ss_sp + alternate.ss_size : l->md.frame->regs[REG_SP];
}

bool cpu_runs_on_stack(const lwp* l, const stack_t& stack)
{
    return l->md.frame->regs[REG_SP] - stack.ss_sp < stack.ss_size;
}

bool cpu_on_signal_stack(const lwp* l)
{
    return (l->sigstack.ss_flags & SS_ONSTACK) && cpu_runs_on_stack(l, l->sigstack);
}

void sendsig_siginfo(const ksiginfo* ksi, const sigset_t* mask)
{
    lwp* l = curlwp;
    const int signo = ksi->info.si_signo;
    const vaddr_t trampoline = l->process->sigacts->slots[signo].trampoline;

    signal_frame record;
    const vaddr_t address = push_frame(l, signo, &record, [&](bool was_on_signal_stack) {
        record.info = ksi->info;
        ucontext_t& context = record.context;
        context.uc_flags = UC_SIGMASK | (was_on_signal_stack ? UC_SETSTACK : UC_CLRSTACK);
        context.uc_link = l->context_link;
        context.uc_sigmask = *mask;
        cpu_getmcontext(l, &context.uc_mcontext, &context.uc_flags);
    });

    uint32_t* regs = l->md.frame->regs;
    regs[REG_A1] = address + offsetof(signal_frame, info);
    regs[REG_A2] = address + offsetof(signal_frame, context);
    regs[REG_RA] = trampoline;
}

void sendsig_sigcontext(const ksiginfo* ksi, const sigset_t* mask)
{
    lwp* l = curlwp;
    const int signo = ksi->info.si_signo;
    const sigaction_slot& slot = l->process->sigacts->slots[signo];
    if (slot.version != SIGTRAMP_KERNEL && slot.version != SIGTRAMP_SIGCONTEXT)
        sigexit(l, SIGILL);
    const vaddr_t trampoline = slot.version == SIGTRAMP_KERNEL ? l->process->sigctx.sigcode : slot.trampoline;

    if (user_frame_complete(l) != 0)
        sigexit(l, SIGILL);
    sigcontext record;
    const vaddr_t address = push_frame(l, signo, &record, [&](bool was_on_signal_stack) {
        record.onstack = was_on_signal_stack;
        record.mask13 = mask->bits[0];
        memcpy(record.mask, mask, sizeof(record.mask));
        copy_registers(&record, *l->md.frame);
        record.pc = resumable_pc(l);
        record.regs[REG_ZERO] = SIGCONTEXT_MAGIC;
        record.fp_used = get_fp_state(l, &record.fp);
    });

    trap_frame* frame = l->md.frame;
    frame->regs[REG_A1] = ksi->trap_code();
    frame->regs[REG_A2] = address;
    frame->regs[REG_A3] = frame->pc;
    frame->regs[REG_RA] = trampoline;
}

int cpu_sigreturn14(lwp* l, vaddr_t address)
{
    sigcontext context;
    TRY(copyin(user_ptr<const sigcontext>(address), &context));
    sigset_t mask;
    memcpy(&mask, context.mask, sizeof(mask));
    return restore_sigcontext(l, context, mask);
}

int cpu_sigreturn13(lwp* l, vaddr_t address)
{
    sigcontext13 context;
    TRY(copyin(user_ptr<const sigcontext13>(address), &context));
    return restore_sigcontext(l, context, {{context.mask13}});
}

// Without the processor's registers where they cannot be found, which the flags then say.
void cpu_getmcontext(lwp* l, mcontext_t* mc, uint32_t* flags)
{
    if (user_frame_complete(l) == 0) {
        const trap_frame& frame = *l->md.frame;
        copy_registers(mc, frame);
        mc->pc = resumable_pc(l);
        mc->cause = frame.cause;
        mc->status = frame.status;
        *flags |= UC_CPU;
    }
    mc->tls_base = reinterpret_cast<vaddr_t>(l->private_data);
    *flags |= UC_TLSBASE;
    if (get_fp_state(l, &mc->fp))
        *flags |= UC_FPU;
}

int cpu_setmcontext(lwp* l, const mcontext_t* mc, uint32_t flags)
{
    if (flags & UC_CPU) {
        copy_registers(l->md.frame, *mc);
        user_frame_replaced(l);
        l->md.frame->cause = mc->cause;
    }
    if (flags & UC_TLSBASE)
        lwp_setprivate(l, mc->tls_base);
    if (flags & UC_FPU)
        fpu_replace(l, mc->fp);
    if (flags & (UC_SETSTACK | UC_CLRSTACK)) {
        mutex_guard held(l->process->lock);
        set_on_signal_stack(l, !(flags & UC_CLRSTACK));
    }
    return 0;
}
