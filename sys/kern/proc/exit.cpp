// The end of a process: from exit to zombie. Its parent does the rest, in wait.cpp.

#include "kern/exec/emul.h"
#include "kern/exec/syscall.h"
#include "kern/fd/filedesc.h"
#include "kern/module/hook.h"
#include "kern/proc/acct.h"
#include "kern/proc/birth.h"
#include "kern/proc/lifecycle.h"
#include "kern/proc/resource.h"
#include "kern/sched/pcu.h"
#include "kern/sched/sched.h"
#include "kern/signal/signal.h"
#include "kern/time/time.h"
#include "kern/time/timer.h"
#include "kern/trace/ktrace.h"
#include "kern/tty/tty.h"
#include "kern/vfs/cwd.h"
#include "kern/vfs/fstrans.h"
#include "kern/vfs/vnode_ops.h"
#include "syscalls/process.h"
#include "uvm/uvm.h"

// The family.

void proc_reparent(proc* child, proc* parent)
{
    proc* old_parent = child->parent;
    if (old_parent == parent)
        return;
    if (child->state == PROC_ZOMBIE || child->state == PROC_DEAD ||
        (child->state == PROC_STOPPED && !child->waited)) {
        old_parent->stopped_children--;
        parent->stopped_children++;
        cv_broadcast(&parent->wait_cv);
    }
    if (parent == initproc) {
        child->exit_signal = SIGCHLD;
        child->ppid = parent->pid;
    }
    old_parent->children.remove(child);
    parent->children.push_front(child);
    child->parent = parent;
}

void proc_changeparent(proc* traced, proc* debugger)
{
    traced->debug_flags |= PDF_TRACED;
    traced->original_parent = traced->parent;
    if (traced->parent != debugger) {
        traced->parent->debug_flags |= PDF_CHILD_TRACED;
        proc_reparent(traced, debugger);
    }
}

void proc_untrace(proc* p)
{
    p->debug_flags &= ~(PDF_TRACED | PDF_TRACED_CHILD | PDF_SYSCALL | PDF_SYSCALL_EMU);
    p->trace_enabled = trace_is_enabled(p);
    proc* original = std::exchange(p->original_parent, nullptr);
    proc_reparent(p, original ? original : initproc);
}

void exit_psignal(proc* p)
{
    const int signo = p->is_traced() ? SIGCHLD : p->exit_signal;
    if (signo != 0) {
        ksiginfo ksi;
        ksi.info = child_exit_info(p);
        ksi.info.si_signo = signo;
        if (signo != SIGCHLD) {
            ksi.info.si_code = SI_USER;
            ksi.info.child.status = p->xsig;
        }
        kpsignal(p->parent, &ksi, nullptr);
    }
    cv_broadcast(&p->parent->wait_cv);
}

// A parent that never waits leaves its zombies to init.
static void tell_waiting_parent(proc* p)
{
    proc* parent = p->parent;
    if (parent->flags & (PF_NOCLDWAIT | PF_CLDSIGIGN)) {
        proc_reparent(p, initproc);
        // A wait that is under way must learn if there is nobody left to wait for.
        cv_broadcast(&parent->wait_cv);
    }
    exit_psignal(p);
}

void proc_return_zombie(proc* p)
{
    proc_untrace(p);
    tell_waiting_parent(p);
}

static void abandon_children(proc* p)
{
    if (unlikely(p->debug_flags & PDF_CHILD_TRACED))
        for (proclist* const* processes = proclists; *processes; processes++)
            for (proc* other : **processes)
                if (other->original_parent == p)
                    other->original_parent = nullptr;

    while (proc* child = p->children.first()) {
        if (unlikely(child->is_traced())) {
            {
                mutex_guard held(child->lock);
                if (child->original_parent == p)
                    child->original_parent = nullptr;
                proc_untrace(child);
            }
            if (child->is_live())
                killproc(child, "orphaned traced process");
            else if (child->state == PROC_ZOMBIE)
                tell_waiting_parent(child); // only we were told of its end
        } else {
            proc_reparent(child, initproc);
        }
    }
}

static void notify_parent(proc* p)
{
    // In front, where wait looks first.
    proc* parent = p->parent;
    parent->stopped_children++;
    parent->children.remove(p);
    parent->children.push_front(p);
    tell_waiting_parent(p);
}

// The other LWPs.

void exit_lwps(lwp* l)
{
    proc* p = l->process;
    while (p->lwp_count > 1) {
        for (lwp* other : p->lwps) {
            if (other == l)
                continue;
            lwp_lock(other);
            other->flags |= LWF_WANT_EXIT;
            lwp_need_userret(other);
            if (lwp_sleeps_interruptibly(other) || other->state == LWP_SUSPENDED ||
                other->state == LWP_STOPPED) {
                other->flags &= ~LWF_DEBUG_SUSPEND;
                setrunnable(other);
            } else {
                lwp_unlock(other);
            }
        }
        while (p->lwp_count > 1 && lwp_wait(l, 0, nullptr, true) == 0)
            continue;
    }
}

// Giving everything back.

// With the process lock, which it releases.
static void become_dying(lwp* l)
{
    proc* p = l->process;
    ksiginfo_queue discarded;
    p->sigctx.ignored = sigset_t::all();
    sigclearall(p, nullptr, &discarded);
    p->state_flags &= ~PSF_STOPPING;
    p->state = PROC_DYING;
    lwp_thread_cleanup(l);
    ksiginfo_queue_drain(&discarded);
}

static void release_resources(lwp* l)
{
    proc* p = l->process;
    ptimers_free(p, TIMERS_ALL);
    ras_purgeall();
    fd_drop_record_locks(p);
    fd_free();
    p->fd = l->fd = nullptr;
    cwdfree(std::exchange(p->cwdi, nullptr));
    doexithooks(p);
    sigactsfree(std::exchange(p->sigacts, nullptr));
    acct_process(l);
    if (unlikely(p->trace_target)) {
        mutex_guard held(ktrace_lock);
        ktrderef(p);
    }
    if (p->emul->proc_exit)
        p->emul->proc_exit(p);
    ruspace(p);
    uvm_proc_exit(p);
    if (unlikely(p->stat_flags & PST_PROFILING)) {
        spin_guard held(p->stat_lock);
        stopprofclock(p);
    }
}

// With proc_lock, which it may drop: the session's leader is leaving, and takes the terminal from the rest.
static void end_session(session* s)
{
    bool owns_terminal = false;
    if (s->tty_vnode) {
        tty* tp = s->tty;
        pgrp* foreground = nullptr;
        mutex_spin_enter(&tty_lock);
        owns_terminal = tp && tp->session == s;
        if (owns_terminal) {
            foreground = std::exchange(tp->pgrp, nullptr);
            tp->session = nullptr;
            tty_acquire(tp); // the terminal may be closed and freed while its output drains
        }
        mutex_spin_exit(&tty_lock);

        if (foreground)
            pgsignal(foreground, SIGHUP, true);
        if (owns_terminal) {
            proc_sessrele(s); // the terminal's reference
            (void)ttywait(tp);
            tty_release(tp);
            mutex_enter(&proc_lock);
        }
    }
    s->leader = nullptr;
    if (vnode* vp = std::exchange(s->tty_vnode, nullptr)) {
        mutex_released unlocked(proc_lock);
        if (owns_terminal)
            (void)VOP_REVOKE(vp, REVOKEALL);
        vrele(vp);
    }
}

// With proc_lock, which it releases, as it does the reference lock.
[[noreturn]] static void become_zombie(lwp* l)
{
    proc* p = l->process;
    alllwp.remove(l);
    allproc.remove(p);
    zombproc.push_front(p);
    p->state = PROC_DEAD;
    {
        mutex_guard held(p->lock);
        calcru(p, &p->stats->own.ru_utime, &p->stats->own.ru_stime, nullptr, nullptr);
    }
    notify_parent(p);
    callout_destroy(&l->timeout);
    pcu_discard_all(l);

    mutex_enter(p->lock);
    knote_proc_exit(p);
    proc_free_lwpid(p, l->lid);
    lwp_drainrefs(l);

    // From here on this LWP must not sleep: nothing would wake a zombie.
    {
        lwp_guard held(l);
        l->state = LWP_ZOMBIE;
    }
    p->running_lwps--;
    p->zombie_lwps++;
    p->detached_lwps = 0;
    p->state = PROC_ZOMBIE;
    mutex_exit(p->lock);
    rw_exit(&p->ref_lock);
    mutex_exit(&proc_lock);

    cpu_lwp_free(l, 1);
    lwp_lock(l);
    lwp_switch_away(l);
    panic("exit1");
}

void exit1(lwp* l, int exit_code, int signo)
{
    proc* p = l->process;
    if (unlikely(p == initproc))
        panic("init died (signal %d, exit %d)", signo, exit_code);

    p->state_flags |= PSF_EXITING;
    exit_lwps(l);
    if (unlikely(p->state_flags & PSF_STOPEXIT))
        proc_stop_self(l);
    become_dying(l);
    if (unlikely(p->ctl_area))
        lwp_ctl_exit();

    rw_enter(&p->ref_lock, RW_WRITER);
    p->exit_code = exit_code;
    p->xsig = signo;
    release_resources(l);

    mutex_enter(&proc_lock);
    proc_release_vfork_parent(l);
    // The groups this exit orphans are continued before the leader takes the terminal, whose revoke waits
    // for a stopped job's read to leave. The children go to init under the same hold of proc_lock, so a
    // child that changes group while end_session() drops it is counted against init, not against us.
    fixjobc(p, p->pgrp, false);
    p->tree_flags |= PTF_UNCOUNTED;
    abandon_children(p);
    if (is_session_leader(p))
        end_session(p->pgrp->session);
    fstrans_lwp_dtor(l);
    lwp_finispecific(l);
    proc_finispecific(p);
    become_zombie(l);
}

int sys_exit(lwp* l, const sys_exit_args& args, syscall_result&)
{
    mutex_enter(l->process->lock);
    lwp_yield_to_exit(l);
    exit1(l, args.status, 0);
}
