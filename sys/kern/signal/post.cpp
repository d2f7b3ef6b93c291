// Posting signals: deciding whether a signal matters, queuing it, and finding an LWP to take it.

#include "kern/exec/emul.h"
#include "kern/fd/filedesc.h"
#include "kern/log/printf.h"
#include "kern/sched/sched.h"
#include "kern/security/kauth.h"
#include "kern/signal/internal.h"

// A debugger sees every signal, whatever the process has asked for, unless it passes it on.
static bool is_traced_for(const proc* p, int signo)
{
    return p->is_traced() && !p->sigctx.sigpass.has(signo);
}

// Whether the signal, once taken, kills the process: SIGKILL, or one that kills by default and is neither
// caught nor shown to a debugger.
static bool is_fatal_to(const proc* p, int signo)
{
    // The signal mask plays no part here: sigpost() tests it for each LWP. SIGKILL comes first
    // because neither a debugger nor a handler can hold it back.
    return signo == SIGKILL ||
           (!is_traced_for(p, signo) && !p->sigctx.caught.has(signo) && (sigprop[signo] & SIGPROP_KILL));
}

// Offers a signal to an LWP. Returns whether that will take it soon.
static bool sigpost(lwp* l, int signo, bool is_fatal)
{
    if (l->state == LWP_ZOMBIE)
        return false;
    lwp_lock(l);
    // This must come before the test below, or an LWP that the debugger suspended would refuse
    // even SIGKILL.
    if (is_fatal)
        l->flags &= ~LWF_DEBUG_SUSPEND;
    if (l->flags & LWF_DEBUG_SUSPEND) {
        lwp_unlock(l);
        return false;
    }
    // The LWP is flagged even if it blocks the signal. issignal() then finds nothing to take,
    // clears the flag and calls sigpass_blocked().
    signotify(l);

    const bool accepts = !l->sigmask.has(signo);
    if (accepts && is_fatal && l->priority < MAXPRI_USER)
        lwp_changepri(l, MAXPRI_USER);

    // A stopped LWP waits for its process to be continued. A suspended one wakes only to die.
    if (l->state == LWP_STOPPED && !l->process->is_halting() && (accepts || signo == SIGCONT)) {
        lwp_resume(l, false);
        return true;
    }
    if (accepts && lwp_sleeps_interruptibly(l)) {
        setrunnable(l);
        return true;
    }
    if (accepts && is_fatal && l->state == LWP_SUSPENDED && !(l->flags & LWF_WANT_CORE)) {
        lwp_continue(l);
        return true;
    }
    // A running LWP needs no waking, as signotify() makes it look before it returns to user code.
    // One in an uninterruptible sleep stays flagged but counts as a refusal, so the caller tries
    // the next.
    const bool running = l->state == LWP_RUNNABLE || l->state == LWP_ONCPU;
    lwp_unlock(l);
    return accepts && running;
}

static bool hand_to_waiter(proc* p, const ksiginfo* ksi, lwpid_t lid)
{
    lwp* waiter = p->sigwaiters.find(
        [&](const lwp* l) { return l->sigwait_set.has(ksi->info.si_signo) && (lid == 0 || lid == l->lid); });
    if (!waiter)
        return false;
    // Off the list before it wakes, so that a second signal cannot pick the same waiter and
    // overwrite the information. The signal itself is never queued.
    p->sigwaiters.remove(waiter);
    std::exchange(waiter->sigwait_info, nullptr)->info = ksi->info;
    cv_signal(&waiter->sigwait_cv);
    return true;
}

// Stopping and continuing cancel each other.
static void cancel_opposites(proc* p, unsigned properties)
{
    ksiginfo_queue cancelled;
    // Covers the process's set and that of each LWP. A SIGTSTP drops a pending SIGCONT; a SIGCONT
    // drops pending SIGSTOP, SIGTSTP, SIGTTIN and SIGTTOU.
    sigclearall(p, properties & SIGPROP_CONT ? &stopsigmask : &contsigmask, &cancelled);
    ksiginfo_queue_drain(&cancelled);
}

static void continue_process(proc* p)
{
    // Only the process's state changes here. Its LWPs still stand until kpsignal2() offers them
    // the signal, and sigpost() resumes them only if the process no longer counts as halting.
    proc_mark_active(p);
    p->xsig = SIGCONT;
    p->state_flags |= PSF_CONTINUED;
    child_psignal(p, 0);
}

int kpsignal2(proc* p, ksiginfo* ksi)
{
    if (!p->is_live())
        return 0;
    const int signo = ksi->info.si_signo;
    if (!p->knotes.empty())
        knote(&p->knotes, NOTE_SIGNAL | signo);

    const unsigned properties = sigprop[signo];
    const lwpid_t lid = properties & SIGPROP_TOALL ? 0 : ksi->lid;
    const bool traced = is_traced_for(p, signo);
    const bool by_default = !traced && !p->sigctx.caught.has(signo);
    const bool is_fatal = is_fatal_to(p, signo);

    // Knotes have been told by now, so they see ignored signals too.
    if (!traced && p->sigctx.ignored.has(signo))
        return 0;
    if (by_default && (properties & SIGPROP_TTYSTOP) && p->pgrp->job_count == 0)
        return 0;
    // A process niced above NZERO is brought back to it, so that it does not die slowly. A lower
    // value is kept.
    if (is_fatal)
        p->nice = min<uint8_t>(p->nice, NZERO);
    if (properties & (SIGPROP_CONT | SIGPROP_STOP))
        cancel_opposites(p, properties);

    // Kept from before the stop is ended below, because later tests ask how the process was when
    // the signal came.
    const bool halting = p->is_halting();
    if (!halting && hand_to_waiter(p, ksi, lid))
        return 0;
    if (lid != 0) {
        lwp* l = lwp_find(p, lid);
        if (!l)
            return 0;
        // With a full queue sigput() returns EAGAIN but has already marked the signal pending, so
        // the LWP is offered it all the same.
        const int error = sigput(&l->pending, ksi);
        sigpost(l, signo, is_fatal);
        return error;
    }

    const bool only_continues = by_default && (properties & SIGPROP_CONT);
    // A stopped process needs no second stop, and a running one nothing from a default SIGCONT. A
    // stopped process with a SIGCONT handler both continues and gets the signal queued; without
    // the handler it only continues. If a debugger is to see the SIGCONT, it is queued and the
    // stop stands.
    if (halting ? !traced && (properties & SIGPROP_STOP) : only_continues)
        return 0;
    const int error = only_continues ? 0 : sigput(&p->pending, ksi);
    if (halting && signo == SIGKILL)
        proc_mark_active(p);
    else if (halting && !traced && (properties & SIGPROP_CONT))
        continue_process(p);

    // The first LWP that will take the signal soon ends the search, unless it is meant for all. If
    // none will, it stays pending on the process for whichever LWP can take it first.
    for (lwp* l : p->lwps)
        if (sigpost(l, signo, is_fatal) && !(properties & SIGPROP_TOALL))
            break;
    return error;
}

void sigpass_blocked(lwp* l)
{
    proc* p = l->process;
    // Works through a copy: the signals stay pending on the process, and are only offered again.
    for (sigset_t blocked = p->pending.set & l->sigmask; const int signo = blocked.lowest();
         blocked.remove(signo)) {
        const bool is_fatal = is_fatal_to(p, signo);
        for (lwp* other : p->lwps)
            if (other != l && !other->sigmask.has(signo) && sigpost(other, signo, is_fatal))
                break;
    }
}

void kpsignal(proc* p, ksiginfo* ksi, void* file_data)
{
    mutex_guard held(p->lock);
    // Descriptor numbers belong to a process, so this is looked up anew for each member when
    // kpgsignal() passes one record round a group.
    if (file_data && !(p->state_flags & PSF_EXITING))
        ksi->info.io.fd = fd_find_data(p, file_data);
    kpsignal2(p, ksi);
}

void psignal(proc* p, int signo)
{
    ksiginfo ksi = ksiginfo::empty(signo);
    kpsignal(p, &ksi, nullptr);
}

void kpgsignal(pgrp* group, ksiginfo* ksi, void* file_data, bool only_with_terminal)
{
    if (!group)
        return;
    for (proc* p : group->members)
        if (!only_with_terminal || (p->tree_flags & PTF_CONTROLT))
            kpsignal(p, ksi, file_data);
}

void pgsignal(pgrp* group, int signo, bool only_with_terminal)
{
    ksiginfo ksi = ksiginfo::empty(signo);
    kpgsignal(group, &ksi, nullptr, only_with_terminal);
}

void killproc(proc* p, const char* why)
{
    log(LOG_ERR, "pid %d was killed: %s\n", p->pid, why);
    uprintf_locked("sorry, pid %d was killed: %s\n", p->pid, why);
    psignal(p, SIGKILL);
}

// Signals that programs send. Signal 0 only asks for permission.

static int send_if_permitted(lwp* l, proc* p, ksiginfo* ksi, int* queuing_error)
{
    const int signo = ksi->info.si_signo;
    mutex_guard held(p->lock);
    TRY(kauth_authorize_process(l->cred, KAUTH_PROCESS_SIGNAL, p, signo));
    *queuing_error = signo == 0 ? 0 : kpsignal2(p, ksi);
    return 0;
}

int killpg1(lwp* l, ksiginfo* ksi, pid_t pgid, bool all)
{
    // Stays ESRCH unless at least one process may be signalled, so refusals alone also give ESRCH.
    int result = ESRCH;
    const auto offer = [&](proc* p) {
        int ignored;
        if (p != initproc && !(p->flags & (PF_SYSTEM | PF_MARKER)) &&
            send_if_permitted(l, p, ksi, &ignored) == 0)
            result = 0;
    };

    mutex_guard held(proc_lock);
    if (all) {
        for (proc* p : allproc)
            if (p != l->process)
                offer(p);
    } else if (const pgrp* group = pgid == 0 ? l->process->pgrp : pgrp_find(pgid)) {
        for (proc* p : group->members)
            offer(p);
    }
    return result;
}

// A program may hand any information it likes only to itself.
static bool is_honest(const lwp* sender, const signal_info& info)
{
    return (info.si_code == SI_USER || info.si_code == SI_QUEUE) && info.sender.pid == sender->process->pid &&
           info.sender.uid == kauth_cred_geteuid(sender->cred);
}

int kill1(lwp* l, pid_t pid, ksiginfo* ksi)
{
    constexpr pid_t EVERYBODY = -1;
    // The cast turns a negative number into a huge one, so one comparison checks both ends.
    if (unsigned(ksi->info.si_signo) >= NSIG)
        return EINVAL;
    if (pid != l->process->pid && !is_honest(l, ksi->info))
        return EPERM;
    // A pid of -5 means group 5, and 0 the caller's own group. Negating as unsigned avoids
    // overflow for the lowest pid_t.
    if (pid <= 0)
        return killpg1(l, ksi, -unsigned(pid), pid == EVERYBODY);

    mutex_guard held(proc_lock);
    proc* p = proc_find_raw(pid);
    if (!p)
        return ESRCH;
    int queuing_error = 0;
    if (p->is_live())
        TRY(send_if_permitted(l, p, ksi, &queuing_error));
    return queuing_error;
}

// Faults.

void trapsignal(lwp* l, ksiginfo* ksi)
{
    proc* p = l->process;
    const int signo = ksi->info.si_signo;
    // A fault belongs to the LWP that caused it, so kpsignal2() must not offer it to another.
    ksi->lid = l->lid;

    mutex_enter(&proc_lock);
    mutex_enter(p->lock);
    // When this returns true, both locks are already released.
    if (unlikely(p->is_traced()) && stop_for_debugger(l, ksi))
        return;

    if (p->sigctx.caught.has(signo) && !l->sigmask.has(signo)) {
        // The handler is entered directly, without queuing, so the count, the knotes and the trace
        // record that postsig() and kpsignal2() would see to are done here.
        mutex_exit(&proc_lock);
        l->rusage.ru_nsignals++;
        if (!p->knotes.empty())
            knote(&p->knotes, NOTE_SIGNAL | signo);
        const sigset_t mask = l->sigmask;
        trace_signal(l, p->sigacts->slots[signo].action.sa_handler, &mask, ksi);
        kpsendsig(l, ksi, &mask);
    } else {
        // The instruction would only fault again, for ever.
        if (sigismasked(l, signo)) {
            // Before posting, since kpsignal2() would drop an ignored signal and leave a blocked
            // one pending. A blocked SIGSEGV is thus unblocked, set to its default and kills the
            // process.
            l->sigmask.remove(signo);
            p->sigacts->slots[signo].action.sa_mask.remove(signo);
            sigaction_reset(p, signo);
        }
        kpsignal2(p, ksi);
        mutex_exit(&proc_lock);
    }
    mutex_exit(p->lock);
}
