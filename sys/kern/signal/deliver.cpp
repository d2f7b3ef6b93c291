// Taking signals: choosing the next one, and running its handler or its default action.

#include "arch/mips/process.h"
#include "kern/exec/coredump.h"
#include "kern/exec/exec.h"
#include "kern/log/printf.h"
#include "kern/module/compat_hooks.h"
#include "kern/proc/lifecycle.h"
#include "kern/security/kauth.h"
#include "kern/security/pax.h"
#include "kern/signal/internal.h"
#include "kern/trace/ktrace.h"

int kern_logsigexit;

// Choosing.

int sigchecktrace()
{
    const lwp* l = curlwp;
    proc* p = l->process;
    if (likely(!p->is_traced()) || p->xsig == 0 || p->state != PROC_ACTIVE || p->is_halting() ||
        p->pending.set.has(SIGKILL))
        return 0;
    if (p->sigctx.lid != 0 && p->sigctx.lid != l->lid)
        return 0;
    const int signo = std::exchange(p->xsig, 0);
    return l->sigmask.has(signo) ? 0 : signo;
}

// The lowest signal that the LWP does not block, its own before the process's, and where it lies.
static int next_pending(lwp* l, sigpend** source)
{
    proc* p = l->process;
    const sigset_t blocked = p->tree_flags & PTF_PPWAIT ? l->sigmask | vforksigmask : l->sigmask;
    *source = &p->pending;
    if (p->pending.set.has(SIGKILL))
        return SIGKILL;
    if (const int signo = (l->pending.set - blocked).lowest()) {
        *source = &l->pending;
        return signo;
    }
    return (p->pending.set - blocked).lowest();
}

// The signal leaves its queue. It is delivered only if the debugger hands it back.
static void show_to_debugger(lwp* l, sigpend* source, int signo)
{
    proc* p = l->process;
    ksiginfo ksi;
    sigget(source, &ksi, signo, nullptr);
    p->sigctx.info = ksi.info;
    p->sigctx.lid = source == &l->pending ? l->lid : 0;
    p->sigctx.faked = true;
    sigswitch(0, signo, false);
    mutex_enter(p->lock);
}

namespace {
enum class verdict { deliver, discard, stop };
}

static verdict judge(const proc* p, int signo)
{
    const vaddr_t handler = p->sigacts->slots[signo].action.sa_handler;
    if (handler != SIG_DFL)
        return handler == SIG_IGN ? verdict::discard : verdict::deliver;

    const unsigned properties = sigprop[signo];
    if (p == &proc0 || p == initproc || (properties & SIGPROP_IGNORE))
        return verdict::discard;
    if (!(properties & SIGPROP_STOP))
        return verdict::deliver;
    // Nobody would continue a member of an orphaned group. The group may have been orphaned, or the stop
    // defaulted, since the signal was sent.
    const bool orphaned =
        (properties & SIGPROP_TTYSTOP) && ((p->tree_flags & PTF_ORPHANED) || p->pgrp->job_count == 0);
    return debugger_intercepts(p) || orphaned ? verdict::discard : verdict::stop;
}

int issignal(lwp* l)
{
    proc* p = l->process;
    // A signal that ended a sleep stays where it is, to be found again on the way to user mode.
    while (!lwp_is_doomed(l)) {
        if (unlikely(p->is_halting())) {
            // Let out of a call whose device has gone: it stops again on its way to user mode.
            if (l->flags & LWF_CALL_ENDED)
                return 0;
            sigswitch_unlock_and_switch_away(l);
            mutex_enter(p->lock);
            continue;
        }

        sigpend* source = nullptr;
        int signo = sigchecktrace();
        if (likely(signo == 0))
            signo = next_pending(l, &source);
        if (signo == 0) {
            {
                lwp_guard held(l);
                l->flags &= ~LWF_PENDING_SIGNALS;
            }
            if (p->pending.set.lowest() != 0)
                sigpass_blocked(l);
            return 0;
        }
        if (unlikely(source && debugger_intercepts(p)) && signo != SIGKILL && !p->sigctx.sigpass.has(signo)) {
            show_to_debugger(l, source, signo);
            continue;
        }

        const verdict outcome = judge(p, signo);
        if (outcome == verdict::deliver) {
            if (!source) {
                p->xsig = signo;
                p->sigctx.lid = l->lid;
            }
            l->taken_from = source;
            return signo;
        }
        sigget(source, nullptr, signo, nullptr);
        if (outcome == verdict::stop) {
            sigswitch(PSF_NOCLDSTOP, signo, false);
            mutex_enter(p->lock);
        }
    }
    return 0;
}

// Acting.

void trace_signal(lwp* l, vaddr_t handler, const sigset_t* mask, const ksiginfo* ksi)
{
    if (likely(!ktrace_on) || !ktr_point(trace_facility(TR_PSIG)))
        return;
    proc* p = l->process;
    const sigset_t mask_now = *mask;
    mutex_released unlocked(p->lock);
    (p->emul->trace_signal ? p->emul->trace_signal : ktr_psig)(ksi->info.si_signo, handler, &mask_now, ksi);
}

static void take_record(lwp* l, int signo, ksiginfo* ksi)
{
    proc* p = l->process;
    sigget(l->taken_from, ksi, signo, nullptr);
    if (l->taken_from)
        return;
    // The debugger's choice. It comes with information if that is what the stop was about.
    p->xsig = 0;
    if (std::exchange(p->sigctx.faked, false) && p->sigctx.info.si_signo == signo) {
        ksi->flags = 0;
        ksi->info = p->sigctx.info;
    }
}

void postsig(int signo)
{
    lwp* l = curlwp;
    proc* p = l->process;
    const sigset_t mask = std::exchange(l->restore_sigmask, false) ? l->saved_sigmask : l->sigmask;
    ksiginfo ksi;
    take_record(l, signo, &ksi);
    l->rusage.ru_nsignals++;
    trace_signal(l, p->sigacts->slots[signo].action.sa_handler, &mask, &ksi);

    // Read again: writing the trace record lets another LWP change it.
    if (judge(p, signo) != verdict::deliver) {
        l->sigmask = mask;
    } else if (p->sigacts->slots[signo].action.sa_handler == SIG_DFL) {
        p->sigctx.info = ksi.info;
        sigexit(l, signo);
    } else {
        kpsendsig(l, &ksi, &mask);
    }
}

void kpsendsig(lwp* l, const ksiginfo* ksi, const sigset_t* mask) { l->process->emul->sendsig(ksi, mask); }

void sendsig(const ksiginfo* ksi, const sigset_t* mask)
{
    const int version = curproc()->sigacts->slots[ksi->info.si_signo].version;
    switch (version) {
    case SIGTRAMP_KERNEL:
    case SIGTRAMP_SIGCONTEXT:
        sendsig_sigcontext_16_hook.call(ksi, mask);
        return;
    case SIGTRAMP_SIGINFO:
        sendsig_siginfo(ksi, mask);
        return;
    default:
        printf("sendsig: bad version %d\n", version);
        sigexit(curlwp, SIGILL);
    }
}

void sendsig_reset(lwp* l, int signo)
{
    proc* p = l->process;
    p->sigctx.info.si_signo = 0;
    p->sigctx.faked = false;
    if (p->xsig == 0)
        p->sigctx.lid = 0;

    spin_guard held(p->sigacts->lock);
    const struct sigaction& action = p->sigacts->slots[signo].action;
    l->sigmask |= action.sa_mask;
    if (action.sa_flags & SA_RESETHAND)
        sigaction_reset(p, signo);
}

// Dying of a signal.

static void suspend_other_lwps(lwp* l)
{
    proc* p = l->process;
    while (p->running_lwps > 1) {
        for (lwp* other : p->lwps) {
            if (other == l)
                continue;
            lwp_lock(other);
            other->flags |= LWF_WANT_CORE;
            lwp_need_userret(other);
            lwp_suspend(l, other);
        }
        // Briefly, because an LWP that has gone to sleep meanwhile must be woken again.
        if (p->running_lwps > 1)
            cv_timedwait(&p->lwp_cv, p->lock, 1);
    }
    // Those that were standing still already must not start to run.
    for (lwp* other : p->lwps) {
        lwp_guard held(other);
        if (other != l) {
            other->flags |= LWF_WANT_CORE;
            lwp_need_userret(other);
        }
    }
}

static void log_exit(const lwp* l, int signo, int error)
{
    const proc* p = l->process;
    const int uid = kauth_cred_geteuid(l->cred);
    if (error == 0)
        log(LOG_INFO, "pid %d (%s), uid %d: exited on signal %d (core dumped)\n", p->pid, p->comm, uid,
            signo);
    else
        log(LOG_INFO, "pid %d (%s), uid %d: exited on signal %d (core not dumped, err = %d)\n", p->pid,
            p->comm, uid, signo, error);
}

static void dump_core(lwp* l, int signo)
{
    proc* p = l->process;
    p->state_flags |= PSF_DUMPING;
    suspend_other_lwps(l);

    int error;
    {
        mutex_released unlocked(p->lock);
        error = coredump_hook.call_or(ENOSYS, l, nullptr);
        if (kern_logsigexit)
            log_exit(l, signo, error);
        if (p->text_vnode) {
            rw_guard held(exec_lock, RW_READER);
            (void)pax_segvguard(l, p->text_vnode, p->comm, true);
        }
    }
    if (error == 0)
        p->state_flags |= PSF_COREDUMPED;
    p->state_flags &= ~PSF_DUMPING;
}

void sigexit(lwp* l, int signo)
{
    proc* p = l->process;
    lwp_yield_to_exit(l);

    p->acct_flags |= ACCT_SIGNALLED;
    if (p->sigctx.info.si_signo != signo)
        p->sigctx.info = ksiginfo::empty(signo).info;
    p->sigctx.lid = l->lid;
    if (sigprop[signo] & SIGPROP_CORE)
        dump_core(l, signo);
    exit1(l, 0, signo);
}
