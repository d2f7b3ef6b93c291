// Stopping and continuing a process, for job control and for a debugger.
//
// A stop begins in one LWP. The process is "stopping" until its other LWPs have come to a halt, each by
// itself at the user boundary or in an interruptible sleep; a callout looks after the stragglers.

#include "abi/ptrace.h"
#include "kern/exec/emul.h"
#include "kern/exec/sysent.h"
#include "kern/proc/lifecycle.h"
#include "kern/sched/sched.h"
#include "kern/signal/internal.h"

static constinit callout proc_stop_ch{};

void child_psignal(proc* p, unsigned unless_parent_has)
{
    ksiginfo ksi;
    ksi.info =
        child_info(p, p->xsig == SIGCONT && p->state != PROC_STOPPED ? CLD_CONTINUED : CLD_STOPPED, p->xsig);
    proc* parent = p->parent;
    cv_broadcast(&parent->wait_cv);

    mutex_released unlocked(p->lock);
    if (!(parent->state_flags & unless_parent_has))
        kpsignal(parent, &ksi, nullptr);
}

// Stopping.

void proc_mark_stopped(proc* p, int signo)
{
    if (p->state != PROC_STOPPED || p->waited)
        p->parent->stopped_children++;
    p->state = PROC_STOPPED;
    p->state_flags &= ~(PSF_STOPPING | PSF_CONTINUED);
    p->waited = false;
    p->xsig = signo;
    cv_broadcast(&p->parent->wait_cv);
}

static void finish_stop(proc* p, unsigned quiet_flag)
{
    proc_mark_stopped(p, p->xsig);
    child_psignal(p, quiet_flag);
}

// Those in an interruptible sleep stop where they are. The rest are told to look in.
static void proc_stop_lwps(proc* p)
{
    for (lwp* l : p->lwps) {
        lwp_guard held(l);
        if (lwp_sleeps_interruptibly(l)) {
            l->state = LWP_STOPPED;
            p->running_lwps--;
        } else if (l != curlwp) {
            signotify(l);
        }
    }
}

static void proc_stop_callout(void*)
{
    mutex_guard tree(proc_lock);
    for (proc* p : allproc) {
        if (!(p->state_flags & PSF_STOPPING))
            continue;
        mutex_guard held(p->lock);
        if (!(p->state_flags & PSF_STOPPING))
            continue;
        proc_stop_lwps(p);
        if (p->running_lwps == 0)
            finish_stop(p, PSF_NOCLDSTOP);
        else
            callout_schedule(&proc_stop_ch, 1);
    }
}

void sigstop_init()
{
    callout_init(&proc_stop_ch, CALLOUT_MPSAFE);
    callout_setfunc(&proc_stop_ch, proc_stop_callout, nullptr);
}

static bool is_being_killed(const proc* p) { return p->xsig == SIGKILL || p->pending.set.has(SIGKILL); }

// With the process lock, which it may have to drop to respect the order.
static void take_proc_lock(proc* p)
{
    if (mutex_tryenter(&proc_lock))
        return;
    mutex_released unlocked(p->lock);
    mutex_enter(&proc_lock);
}

void sigswitch_unlock_and_switch_away(lwp* l)
{
    proc* p = l->process;
    if (!p->is_halting() || (l->flags & LWF_WANT_EXIT)) {
        mutex_exit(p->lock);
        return;
    }
    p->running_lwps--;
    lwp_park_in_state(l, LWP_STOPPED);
}

void sigswitch(unsigned quiet_flag, int signo, bool have_proc_lock)
{
    lwp* l = curlwp;
    proc* p = l->process;
    if (!p->is_halting()) {
        p->xsig = signo;
        p->state_flags |= PSF_STOPPING;
        proc_stop_lwps(p);
    }
    if (!have_proc_lock)
        take_proc_lock(p);
    if (p->state_flags & PSF_STOPPING) {
        if (p->running_lwps == 1)
            finish_stop(p, quiet_flag);
        else
            callout_schedule(&proc_stop_ch, 1);
    }
    mutex_exit(&proc_lock);
    sigswitch_unlock_and_switch_away(l);
}

void proc_stop_self(lwp* l)
{
    proc* p = l->process;
    // A kill that came first wins: nothing would continue a process stopped with it pending.
    if (is_being_killed(p) || l->pending.set.has(SIGKILL))
        return;
    take_proc_lock(p);
    ksiginfo_queue discarded;
    sigclearall(p, &contsigmask, &discarded);
    ksiginfo_queue_drain(&discarded);
    proc_mark_stopped(p, SIGSTOP);
    mutex_exit(&proc_lock);
    sigswitch_unlock_and_switch_away(l);
    mutex_enter(p->lock);
}

// Continuing.

void proc_mark_active(proc* p)
{
    if (p->state == PROC_STOPPED && !p->waited)
        p->parent->stopped_children--;
    p->state = PROC_ACTIVE;
    p->state_flags &= ~PSF_STOPPING;
}

// A thread in sigtimedwait() waits for signals that it masks, which sigispending() leaves out. One sent while
// the process was stopped was queued, not handed to it.
static bool awaits_pending_signal(const lwp* l)
{
    return l->sigwait_info && ((l->pending.set | l->process->pending.set) & l->sigwait_set).lowest() != 0;
}

void lwp_resume(lwp* l, bool interrupt_sleep)
{
    if (!l->wchan || interrupt_sleep || sigispending(l, 0) != 0 || awaits_pending_signal(l)) {
        signotify(l);
        setrunnable(l);
        return;
    }
    l->state = LWP_SLEEPING;
    l->process->running_lwps++;
    lwp_unlock(l);
}

void proc_unstop(proc* p)
{
    proc_mark_active(p);
    const auto may_resume = [](const lwp* l) {
        return l->state == LWP_STOPPED && !(l->flags & LWF_DEBUG_SUSPEND);
    };

    // One LWP has to fetch the signal that the debugger chose: for preference the one that the stop was
    // about.
    lwp* fetcher = p->xsig != 0 ? lwp_find(p, p->sigctx.lid) : nullptr;
    if (p->xsig != 0 && !(fetcher && may_resume(fetcher)))
        fetcher = p->lwps.find(may_resume);
    if (fetcher)
        p->sigctx.lid = fetcher->lid;

    for (lwp* l : p->lwps) {
        lwp_lock(l);
        if (may_resume(l))
            lwp_resume(l, l == fetcher);
        else
            lwp_unlock(l);
    }
}

void lwp_unstop(lwp* l)
{
    lwp_lock(l);
    if (l->state != LWP_STOPPED) {
        lwp_unlock(l);
        return;
    }
    proc_mark_active(l->process);
    l->process->sigctx.lid = l->lid;
    lwp_resume(l, l->process->xsig != 0);
}

void release_stopped_callers(const void* device)
{
    mutex_guard tree(proc_lock);
    for (lwp* l : alllwp) {
        // A stopped LWP does not change its call: a glance before the locks is enough to pass the others by.
        if (l->device_call != device)
            continue;
        proc* p = l->process;
        mutex_guard held(p->lock);
        lwp_lock(l);
        if (l->state != LWP_STOPPED || l->device_call != device || (l->flags & LWF_DEBUG_SUSPEND) ||
            p->is_traced()) {
            lwp_unlock(l);
            continue;
        }
        l->flags |= LWF_CALL_ENDED;
        signotify(l);
        setrunnable(l);
    }
}

// Stops for the debugger.

bool stop_for_debugger(lwp* l, const ksiginfo* ksi)
{
    proc* p = l->process;
    // Another LWP's event comes first.
    while (p->is_halting() && !lwp_is_doomed(l)) {
        mutex_exit(&proc_lock);
        sigswitch_unlock_and_switch_away(l);
        mutex_enter(&proc_lock);
        mutex_enter(p->lock);
    }
    if (!debugger_intercepts(p) || is_being_killed(p) || lwp_is_doomed(l) || (p->state_flags & PSF_EXITING))
        return false;

    const int signo = ksi->info.si_signo;
    p->sigctx.info = ksi->info;
    p->sigctx.lid = l->lid;
    p->sigctx.faked = true;
    sigswitch(0, signo, true);

    mutex_guard held(p->lock);
    trace_signal(l, p->sigacts->slots[signo].action.sa_handler, &l->sigmask, ksi);
    return true;
}

// With both locks, which it releases.
static void report_event(const ksiginfo* ksi)
{
    if (stop_for_debugger(curlwp, ksi))
        return;
    mutex_exit(curproc()->lock);
    mutex_exit(&proc_lock);
}

void eventswitch(int code, int event, int entity)
{
    ksiginfo ksi = ksiginfo::with_code(SIGTRAP, code);
    ksi.info.trace = {.event = event, .other = entity};
    report_event(&ksi);
}

void eventswitchchild(proc* p, int code, int event)
{
    if (!p->traces(PDF_TRACED_CHILD))
        return;
    mutex_enter(&proc_lock);
    mutex_enter(p->lock);
    eventswitch(code, event, p->original_ppid);
}

void proc_stoptrace(int trapno, int sysnum, const register_t* args, const register_t* results, int error)
{
    proc* p = curproc();
    ksiginfo ksi = ksiginfo::with_code(SIGTRAP, trapno);
    auto& call = ksi.info.call;
    call.number = sysnum;
    const unsigned count = unsigned(sysnum) < p->emul->calls.size() ? p->emul->calls[sysnum].narg : 0;
    for (unsigned i = 0; i < min<unsigned>(count, countof(call.args)); i++)
        call.args[i] = uint32_t(args[i]);
    if (trapno == TRAP_SYSCALL_EXIT) {
        call.results[0] = results[0];
        call.results[1] = results[1];
        call.error = error;
    }
    mutex_enter(&proc_lock);
    mutex_enter(p->lock);
    report_event(&ksi);
}
