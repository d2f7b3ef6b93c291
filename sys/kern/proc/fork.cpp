// Making processes.

#include "abi/ptrace.h"
#include "abi/wait.h"
#include "kern/alloc/kmem.h"
#include "kern/exec/emul.h"
#include "kern/exec/syscall.h"
#include "kern/fd/filedesc.h"
#include "kern/log/printf.h"
#include "kern/module/hook.h"
#include "kern/proc/birth.h"
#include "kern/proc/lifecycle.h"
#include "kern/proc/resource.h"
#include "kern/proc/uidinfo.h"
#include "kern/sched/cpu.h"
#include "kern/sched/sched.h"
#include "kern/security/kauth.h"
#include "kern/signal/signal.h"
#include "kern/time/time.h"
#include "kern/trace/ktrace.h"
#include "kern/tty/tty.h"
#include "kern/vfs/cwd.h"
#include "kern/vfs/vnode.h"
#include "lib/string.h"
#include "syscalls/process.h"
#include "uvm/uvm.h"

// The timeout refuse() hands to kpause(), in its units. Zero turns the pause off, and refusals
// then return at once.
int forkfsleep;

// Limits.

static int refuse(const char* wmesg, bool complain)
{
    if (complain && forkfsleep != 0)
        kpause(wmesg, false, forkfsleep, nullptr);
    return EAGAIN;
}

// Both counts are raised before they are checked, so every refusal has to take back what it added.
// On success the charge stays with the real user id of l->cred.
int proc_count_new(lwp* l, bool complain)
{
    static constexpr timeval fork_tfmrate = {10, 0, 0};
    static timeval lasttfm;

    // The new process is already in nprocs when it is compared. With maxproc at 100 and 99
    // processes counted, the sum reaches 100, is refused and drops back to 99.
    if (unlikely(++nprocs >= maxproc ||
                 kauth_authorize_process(l->cred, KAUTH_PROCESS_FORK, l->process, nprocs) != 0)) {
        nprocs--;
        // ratecheck() limits the message to one in ten seconds. The pause in refuse() is not
        // limited by it.
        if (complain && ratecheck(&lasttfm, &fork_tfmrate))
            tablefull("proc", "increase kern.maxproc or NPROC");
        return refuse("forkmx", complain);
    }
    const uid_t uid = kauth_cred_getuid(l->cred);
    if (unlikely(!proc_may_have(l->cred, l->process, RLIMIT_NPROC, chgproccnt(uid, 1)))) {
        proc_uncount(uid);
        return refuse("forkulim", complain);
    }
    return 0;
}

// The uid must be the one that proc_count_new() charged, or one user keeps a process too many and
// another loses one.
void proc_uncount(uid_t uid)
{
    chgproccnt(uid, -1);
    nprocs--;
}

// Inheritance.

static void inherit_settings(proc* child, proc* parent, unsigned flags)
{
    // Only the parent's lock is taken. With FORK_SHARESIGS the child's lock is the same mutex, and
    // entering it twice would deadlock.
    mutex_guard held(parent->lock);
    child->flags = parent->flags & (PF_SUGID | PF_NOCLDWAIT | PF_COMPAT32 | PF_CLDSIGIGN);
    // PF_NOCLDWAIT makes tell_waiting_parent() pass this process's own dead children to init, so
    // it need not wait for them.
    if (flags & FORK_SYSTEM)
        child->flags |= PF_SYSTEM | PF_NOCLDWAIT;
    // PSF_STOPFORK matters soon after this: fork1() reads it from the child to decide whether it
    // starts out stopped.
    child->state_flags = parent->state_flags & (PSF_STOPFORK | PSF_STOPEXEC | PSF_NOCLDSTOP);
    child->emul = parent->emul;
    child->execsw = parent->execsw;
    child->sigctx = parent->sigctx;
    child->nice = parent->nice;
    memcpy(child->comm, parent->comm, sizeof(child->comm));
    child->ps_strings_addr = parent->ps_strings_addr;
    child->pax_flags = parent->pax_flags;
    child->stack_base = parent->stack_base;
    child->mqueue_count = 0; // the queues it shares stay counted against their opener
    child->acct_flags = ACCT_FORKED;
    sched_proc_fork(parent, child);
}

static void inherit_files(proc* child, proc* parent, unsigned flags)
{
    // Sharing wins over FORK_CLEANFILES if both are given.
    if (flags & FORK_SHAREFILES)
        fd_share(child);
    else
        child->fd = flags & FORK_CLEANFILES ? fd_init(nullptr) : fd_copy();
    if (flags & FORK_SHARECWD)
        cwdshare(child);
    else
        child->cwdi = cwdinit();

    // The child needs its own reference to the vnode and its own copy of the path, as either
    // process may end first.
    child->text_vnode = parent->text_vnode;
    if (child->text_vnode)
        vref(child->text_vnode);
    child->path = parent->path ? kmem_strdup(parent->path) : nullptr;
}

static void inherit_trace(proc* child, const proc* parent)
{
    // The target is tested under ktrace_lock because tracing of the parent may have ended since
    // proc_inherit() looked at TRF_INHERIT.
    mutex_guard held(ktrace_lock);
    if (!parent->trace_target)
        return;
    child->trace_flags = parent->trace_flags;
    child->trace_target = parent->trace_target;
    if (child->trace_flags & trace_facility(TR_EMUL))
        child->trace_flags |= TRF_EMUL_PENDING;
    // This reference is the child's own; release_resources() drops it when the child exits.
    ktradref(child);
}

proc* proc_inherit(lwp* l, unsigned flags)
{
    proc* parent = l->process;
    proc* child = proc_alloc();

    // Two processes will now use one mutex, so the child takes a reference of its own. The signal
    // actions are shared under the same flag.
    if (flags & FORK_SHARESIGS)
        mutex_obj_hold(parent->lock);
    child->lock = flags & FORK_SHARESIGS ? parent->lock : mutex_obj_alloc(MUTEX_DEFAULT, IPL_NONE);
    inherit_settings(child, parent, flags);
    inherit_files(child, parent, flags);
    child->sigacts = sigactsinit(parent, flags & FORK_SHARESIGS);
    child->stats = pstatscopy(parent->stats);
    // With FORK_NOWAIT the child belongs to init from the start, and its ppid says so. Only
    // original_ppid still names the process that forked.
    child->parent = flags & FORK_NOWAIT ? initproc : parent;
    child->ppid = child->parent->pid;
    child->original_ppid = parent->pid;

    // The user who has been charged for the process is the one who will be credited, even if another LWP has
    // changed the parent's identity since.
    kauth_proc_fork(parent, child);
    // For example, if the caller was charged as user 100 and the process has since become user
    // 200, one process moves from 100 to 200. No limit is checked here.
    if (const uid_t charged = kauth_cred_getuid(l->cred), owner = kauth_cred_getuid(child->cred);
        unlikely(charged != owner)) {
        chgproccnt(charged, -1);
        chgproccnt(owner, 1);
    }

    // A private limit set may be changed by its owner, so the child gets a copy. Otherwise both
    // refer to one set, which the added reference keeps alive.
    if (parent->limit->is_private) {
        child->limit = lim_copy(parent->limit);
    } else {
        child->limit = parent->limit;
        lim_addref(child->limit);
    }
    if (unlikely(parent->ras_list))
        ras_fork(parent, child);
    if (unlikely(parent->trace_flags & TRF_INHERIT))
        inherit_trace(child, parent);
    return child;
}

// Coming to life.

bool proc_publish(proc* parent, proc* child, int exit_signal, uint32_t event)
{
    // The terminal flag is passed on only while the session has a terminal; end_session() clears
    // tty_vnode when the leader exits. Or-ing it in keeps the PTF_PPWAIT that fork1() has set.
    if (parent->pgrp->session->tty_vnode)
        child->tree_flags |= parent->tree_flags & PTF_CONTROLT;
    child->exit_signal = exit_signal;
    // The list is that of child->parent, which is init and not the `parent` argument after
    // FORK_NOWAIT.
    child->parent->children.push_front(child);
    {
        spin_guard held(tty_lock);
        child->pgrp = parent->pgrp;
        child->pgrp->members.insert_after(parent, child);
    }
    allproc.push_front(child);

    // The child must already be in its parent's list, since proc_reparent() removes it from there.
    // A traced parent has its debugger as parent->parent, so the child gets the same one, and
    // original_parent remembers where proc_untrace() must return it.
    const bool traced = parent->traces(event);
    if (unlikely(traced)) {
        mutex_guard held(child->lock);
        proc_changeparent(child, parent->parent);
        child->debug_flags |= PDF_TRACED_CHILD;
    }
    // Worked out only now because the debug flags have just been settled; proc_untrace() also
    // recomputes it after changing them.
    child->trace_enabled = trace_is_enabled(child);
    child->emul->syscall_intern(child);
    return traced;
}

void proc_launch(proc* child, bool stopped)
{
    mutex_guard held(child->lock);
    getmicrotime(&child->stats->start);
    lwp* l = child->lwps.first();
    lwp_lock(l);
    if (likely(!stopped)) {
        child->state = PROC_ACTIVE;
        // setrunnable() releases the LWP lock, so this path has no lwp_unlock().
        setrunnable(l);
        return;
    }
    l->state = LWP_STOPPED;
    lwp_unlock(l);
    // The first LWP is the only one and it is stopped, so none is left running when the process is
    // marked stopped.
    child->running_lwps = 0;
    proc_mark_stopped(child, SIGSTOP);
}

// proc_lock is gone on return whether or not there was anything to report, and callers may take it
// again.
void proc_report_child(bool wanted, uint32_t event, pid_t child)
{
    if (likely(!wanted)) {
        mutex_exit(&proc_lock);
        return;
    }
    mutex_enter(curproc()->lock);
    eventswitch(TRAP_CHILD, event, child);
}

// Clearing PTF_PPWAIT makes a second call return at once, so the parent is released only once.
void proc_release_vfork_parent(lwp* l)
{
    proc* p = l->process;
    if (!(p->tree_flags & PTF_PPWAIT))
        return;
    lwp* parent = std::exchange(p->vfork_lwp, nullptr);
    p->tree_flags &= ~PTF_PPWAIT;
    l->ctl_record = nullptr; // it was the parent's
    // Cleared under proc_lock, which the parent holds between testing it and going to sleep, so
    // the wakeup cannot be lost.
    parent->vfork_waiting = false;
    cv_broadcast(&parent->wait_cv);

    // Stop signals have been held back until now.
    signotify_if_pending(l);
}

void child_return(void*)
{
    constexpr int FORK_CALL_NUMBER = 2;
    lwp* l = curlwp;
    proc* p = l->process;

    // PTF_PPWAIT still tells vfork from fork here, as the child has not yet got far enough to
    // release its parent.
    if (unlikely(p->is_traced()))
        eventswitchchild(p, TRAP_CHILD, p->tree_flags & PTF_PPWAIT ? TRACE_EVENT_VFORK : TRACE_EVENT_FORK);
    md_child_return(l);
    // The child starts here and not in the system call's own return path, so its return is
    // recorded by hand, under fork's number whichever call made it.
    if (unlikely(ktrace_on))
        ktr_sysret(FORK_CALL_NUMBER, 0, nullptr);
}

// The counters overlap: __vfork14 passes both flags and adds one to all three.
static void count_fork(unsigned flags)
{
    cpu_count(CPU_COUNT_FORKS, 1);
    if (flags & FORK_PPWAIT)
        cpu_count(CPU_COUNT_FORKS_PARENT_WAITS, 1);
    if (flags & FORK_SHAREVM)
        cpu_count(CPU_COUNT_FORKS_SHARING_VM, 1);
}

static void wait_for_vfork_child(lwp* l, pid_t child)
{
    mutex_enter(&proc_lock);
    // If the child has already let go, the loop body never runs. Otherwise cv_wait() gives up
    // proc_lock while asleep, which the child needs in order to clear the flag.
    while (l->vfork_waiting)
        cv_wait(&l->wait_cv, &proc_lock);
    proc_report_child(l->process->traces(TRACE_EVENT_VFORK_DONE), TRACE_EVENT_VFORK_DONE, child);
}

// The steps that can fail come first, so the only thing to undo is the count. For a vfork this
// returns only after the child has released the caller.
int fork1(lwp* l, unsigned flags, int exit_signal, void* stack, size_t stack_size, void (*func)(void*),
          void* arg, pid_t* child_pid)
{
    proc* parent = l->process;
    const bool is_vfork = flags & FORK_PPWAIT;

    TRY(proc_count_new(l, true));
    const vaddr_t uarea = uvm_uarea_alloc();
    if (unlikely(uarea == 0)) {
        proc_uncount(kauth_cred_getuid(l->cred));
        return ENOMEM;
    }

    // Nothing can fail from here on: a process's first LWP is under no limit.
    proc* child = proc_inherit(l, flags);
    // Kept in a local because the child may run, exit and be reaped once proc_lock is dropped,
    // after which `child` must not be touched.
    const pid_t pid = child->pid;
    // Set before the child can run, since it is the child that clears it.
    l->vfork_waiting = is_vfork;
    if (is_vfork) {
        child->tree_flags = PTF_PPWAIT;
        child->vfork_lwp = l;
    }
    uvm_proc_fork(parent, child, flags & FORK_SHAREVM);
    lwp* first;
    (void)lwp_create(l, child, uarea, is_vfork ? LWP_CREATE_VFORK : 0, stack, stack_size,
                     func ? func : child_return, arg, &first, l->sched_class, &l->sigmask, &l->sigstack);
    first->private_data = l->private_data;
    if (parent->emul->proc_fork)
        parent->emul->proc_fork(child, l, flags);
    doforkhooks(child, parent);
    count_fork(flags);
    if (unlikely(!parent->knotes.empty()))
        knote_proc_fork(parent, child);
    if (unlikely(parent->stat_flags & PST_PROFILING)) {
        spin_guard held(child->stat_lock);
        startprofclock(child);
    }

    const uint32_t event = is_vfork ? TRACE_EVENT_VFORK : TRACE_EVENT_FORK;
    mutex_enter(&proc_lock);
    // Publishing and launching share one hold of proc_lock, so nobody who takes that lock finds
    // the child listed but not yet started.
    const bool traced = proc_publish(parent, child, exit_signal, event);
    proc_launch(child, child->state_flags & PSF_STOPFORK);
    proc_report_child(traced, event, pid);

    if (is_vfork)
        wait_for_vfork_child(l, pid);
    if (child_pid)
        *child_pid = pid;
    return 0;
}

// System calls.

static int fork_call(lwp* l, unsigned flags, int exit_signal, void* stack, syscall_result& result)
{
    result.second = 0; // the child sees 1
    return fork1(l, flags, exit_signal, stack, 0, nullptr, nullptr, &result.first);
}

int sys_fork(lwp* l, const sys_fork_args&, syscall_result& result)
{
    return fork_call(l, 0, SIGCHLD, nullptr, result);
}

// The parent waits, but without FORK_SHAREVM the child does not share its address space.
int sys_vfork(lwp* l, const sys_vfork_args&, syscall_result& result)
{
    return fork_call(l, FORK_PPWAIT, SIGCHLD, nullptr, result);
}

int sys___vfork14(lwp* l, const sys___vfork14_args&, syscall_result& result)
{
    return fork_call(l, FORK_PPWAIT | FORK_SHAREVM, SIGCHLD, nullptr, result);
}

int sys___clone(lwp* l, const sys___clone_args& args, syscall_result& result)
{
    static constexpr struct {
        int clone_flag;
        unsigned fork_flag;
    } sharing[] = {
        {CLONE_VM, FORK_SHAREVM},        {CLONE_FS, FORK_SHARECWD},  {CLONE_FILES, FORK_SHAREFILES},
        {CLONE_SIGHAND, FORK_SHARESIGS}, {CLONE_VFORK, FORK_PPWAIT},
    };
    const int exit_signal = args.flags & CLONE_SIGNAL_MASK;
    // Shared signal handlers need a shared address space: CLONE_SIGHAND alone is refused,
    // CLONE_SIGHAND with CLONE_VM passes. An exit signal of 0 is accepted, and exit_psignal() then
    // sends none.
    if ((args.flags & CLONE_PTRACE) || (args.flags & (CLONE_SIGHAND | CLONE_VM)) == CLONE_SIGHAND ||
        exit_signal >= NSIG)
        return EINVAL;

    unsigned flags = 0;
    for (const auto& entry : sharing)
        if (args.flags & entry.clone_flag)
            flags |= entry.fork_flag;
    return fork_call(l, flags, exit_signal, args.stack.for_user(), result);
}
