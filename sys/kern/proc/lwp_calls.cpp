// The system calls with which a threads library creates, controls, names and synchronises its LWPs.

#include "abi/ptrace.h"
#include "arch/mips/process.h"
#include "kern/alloc/scratch.h"
#include "kern/exec/arguments.h"
#include "kern/exec/emul.h"
#include "kern/proc/proc.h"
#include "kern/security/kauth.h"
#include "kern/signal/signal.h"
#include "kern/time/time.h"
#include "lib/string.h"
#include "syscalls/lwp.h"
#include "uvm/uvm.h"

// Creation and exit.

static void mi_startlwp(void* context)
{
    proc* p = curproc();
    p->emul->startlwp(context);
    // The locks go proc_lock first, then the process's own, the same order as in sys__lwp_kill().
    // Taking them the other way round here could deadlock against that call.
    if (p->traces(TRACE_EVENT_LWP_CREATE)) {
        mutex_enter(&proc_lock);
        mutex_enter(p->lock);
        eventswitch(TRAP_LWP, TRACE_EVENT_LWP_CREATE, curlwp->lid);
    }
}

// The uarea belongs to this function until lwp_create() succeeds, so a failure frees it here. Of
// the flags, only LWP_CREATE_DETACHED matters at this stage; the system call hands the full set to
// lwp_start() later.
int do_lwp_create(lwp* creator, void* context, unsigned flags, lwp** result, const sigset_t* sigmask)
{
    const vaddr_t uarea = uvm_uarea_alloc();
    if (uarea == 0)
        return ENOMEM;
    const int error = lwp_create(creator, creator->process, uarea, flags & LWP_CREATE_DETACHED, nullptr, 0,
                                 mi_startlwp, context, result, creator->sched_class, sigmask, &lwp_ss_init);
    if (error != 0)
        uvm_uarea_free(uarea);
    return error;
}

int sys__lwp_create(lwp* l, const sys__lwp_create_args& args, syscall_result&)
{
    kmem_ptr<ucontext_t> context;
    TRY(copyin(args.context, context.get(), l->process->emul->ucontext_size));
    // Without UC_CPU the context holds no registers for the new LWP to start from.
    if (!(context->uc_flags & UC_CPU))
        return EINVAL;
    TRY(cpu_mcontext_validate(l, &context->uc_mcontext));

    // Signals that may not be blocked are taken out of a mask that the program supplies. Without
    // UC_SIGMASK the new LWP inherits its creator's mask.
    const sigset_t mask = context->uc_flags & UC_SIGMASK ? context->uc_sigmask - sigcantmask : l->sigmask;
    lwp* created;
    TRY(do_lwp_create(l, context.get(), args.flags, &created, &mask));
    // The id is copied out before lwp_start(), while the new LWP has not yet run and can still be
    // abandoned.
    if (int error = copyout(created->lid, args.lid)) {
        // Nobody knows its id, so nobody could collect it.
        {
            mutex_guard held(l->process->lock);
            // The counter goes up only if the flag was clear, so an LWP created detached is not
            // counted a second time.
            if (!(created->process_flags & LRF_DETACHED))
                l->process->detached_lwps++;
            created->process_flags |= LRF_DETACHED;
        }
        lwp_exit(created);
        return error;
    }
    // From here the context is the new LWP's, which picks it up through mi_startlwp(). Without the
    // release it would be freed on return, perhaps before it had been loaded.
    context.release();
    lwp_start(created, args.flags);
    return 0;
}

int sys__lwp_exit(lwp* l, const sys__lwp_exit_args&, syscall_result&)
{
    lwp_exit(l);
    return 0;
}

int sys__lwp_wait(lwp* l, const sys__lwp_wait_args& args, syscall_result&)
{
    lwpid_t departed;
    {
        mutex_guard held(l->process->lock);
        TRY(lwp_wait(l, args.lid, &departed, false));
    }
    // The copy waits until the process lock is dropped, because touching user memory can fault and
    // sleep.
    return copyout_if_wanted(departed, args.departed);
}

int sys__lwp_detach(lwp* l, const sys__lwp_detach_args& args, syscall_result&)
{
    proc* p = l->process;
    mutex_guard held(p->lock);
    lwp* target = proc_find_lwp(p, args.lid);
    if (!target)
        return ESRCH;
    if (target->process_flags & LRF_DETACHED)
        return EINVAL;
    target->process_flags |= LRF_DETACHED;
    p->detached_lwps++;
    cv_broadcast(&p->lwp_cv);
    // A zombie has already finished exiting and, once detached, has nobody to collect it, so it is
    // freed here. lwp_free() gives up the process lock; it is taken again so that the guard has
    // something to release.
    if (target->state == LWP_ZOMBIE) {
        lwp_free(target, false, false);
        mutex_enter(p->lock);
    }
    return 0;
}

// Control.

int sys__lwp_suspend(lwp* l, const sys__lwp_suspend_args& args, syscall_result&)
{
    proc* p = l->process;
    mutex_guard held(p->lock);
    lwp* target = lwp_find(p, args.lid);
    if (!target)
        return ESRCH;
    // With no other LWP running, nobody would be left to continue the caller.
    if (target == l && p->running_lwps == 1)
        return EDEADLK;
    // lwp_suspend() disposes of this lock on success and on error alike, so no path below unlocks
    // the target.
    lwp_lock(target);
    TRY(lwp_suspend(l, target));
    // The caller suspends itself on its way out.
    if (target == l)
        return 0;

    // lwp_suspend() may only have posted a request, which the target carries out in lwp_userret()
    // before broadcasting lwp_cv. The loop also ends, with success, if lwp_continue() withdraws
    // the request by clearing LWF_WANT_SUSPEND.
    while (target->state != LWP_SUSPENDED && (target->flags & LWF_WANT_SUSPEND)) {
        // An LWP that is itself to be suspended must get to the user boundary, or two could wait for each
        // other.
        if (lwp_is_doomed(l) || lwp_is_doomed(target) || (l->flags & LWF_WANT_SUSPEND) ||
            cv_wait_sig(&p->lwp_cv, p->lock) != 0)
            return ERESTART;
        // The wait dropped the process lock, so the target may have exited and the old pointer may
        // be stale.
        target = lwp_find(p, args.lid);
        if (!target)
            return ESRCH;
    }
    return 0;
}

int sys__lwp_continue(lwp* l, const sys__lwp_continue_args& args, syscall_result&)
{
    proc* p = l->process;
    mutex_guard held(p->lock);
    lwp* target = lwp_find(p, args.lid);
    if (!target)
        return ESRCH;
    lwp_lock(target);
    lwp_continue(target);
    cv_broadcast(&p->lwp_cv); // somebody may be waiting for the suspension
    return 0;
}

int sys__lwp_wakeup(lwp* l, const sys__lwp_wakeup_args& args, syscall_result&)
{
    mutex_guard held(l->process->lock);
    lwp* target = lwp_find(l->process, args.lid);
    if (!target)
        return ESRCH;
    lwp_lock(target);
    // The flags are set whatever the target is doing. If it is not asleep yet, its next lwp_park()
    // finds them and returns EALREADY instead of sleeping.
    target->flags |= LWF_CANCELLED | LWF_UNPARKED;
    if (lwp_sleeps_interruptibly(target)) {
        lwp_unsleep(target, true);
        return 0;
    }
    const int error = target->state == LWP_SLEEPING ? EBUSY : ENODEV;
    lwp_unlock(target);
    return error;
}

int sys__lwp_kill(lwp* l, const sys__lwp_kill_args& args, syscall_result&)
{
    // The cast rejects negative numbers too: -1 becomes 4294967295, far above NSIG.
    if (unsigned(args.signo) >= NSIG)
        return EINVAL;
    proc* p = l->process;
    ksiginfo ksi = ksiginfo_from(l, args.signo, SI_LWP);
    ksi.lid = args.lid;

    mutex_guard tree(proc_lock);
    mutex_guard held(p->lock);
    if (!lwp_find(p, args.lid))
        return ESRCH;
    // Signal 0 sends nothing and only reports whether the LWP exists.
    return args.signo == 0 ? 0 : kpsignal2(p, &ksi);
}

// Parking.

constinit const syncobj lwp_park_syncobj = {
    .flags = SOBJ_SLEEPQ_NONE,
    .unsleep = sleepq_unsleep,
    .changepri = sleepq_changepri,
    .lendpri = sleepq_lendpri,
    .owner = syncobj_noowner,
};

int lwp_park(clockid_t clock, int flags, timespec* timeout)
{
    lwp* l = curlwp;
    // Only a relative timeout needs its starting time, to work out what is left of it. An absolute
    // deadline stays correct however often the call is repeated.
    const bool relative = timeout && !(flags & TIMER_ABSTIME);
    int ticks = 0;
    timespec start;
    if (timeout)
        TRY(ts2timo(clock, flags, timeout, &ticks, relative ? &start : nullptr));

    lwp_lock(l); // released by sleepq_block()
    // An unpark that came first is consumed here. unpark_one() sets the flag under this same LWP
    // lock, so it either finds the LWP asleep or leaves a flag that is seen here. Flags do not add
    // up: three early unparks make one park return EALREADY, and the next one sleeps.
    if (l->flags & (LWF_CANCELLED | LWF_UNPARKED)) {
        l->flags &= ~(LWF_CANCELLED | LWF_UNPARKED);
        lwp_unlock(l);
        return EALREADY;
    }
    sleepq_enqueue(nullptr, l, "parked", &lwp_park_syncobj, true);
    const int error = sleepq_block(ticks, true, &lwp_park_syncobj);

    if (relative && error == EWOULDBLOCK)
        *timeout = {};
    else if (relative)
        clock_timeleft(clock, timeout, &start);
    // ERESTART becomes EINTR so that an interrupted park goes back to the library instead of being
    // restarted.
    return error == EWOULDBLOCK ? ETIMEDOUT : error == ERESTART ? EINTR : error;
}

static bool unpark_one(lwpid_t lid)
{
    // The target comes back locked; lwp_unsleep() or lwp_unlock() releases it.
    lwp* target = proc_find_lwp_unlocked(curproc(), lid);
    if (!target)
        return false;
    // Only a sleep begun by lwp_park() is ended. An LWP asleep on anything else just gets the
    // flag.
    if (target->sleep_obj == &lwp_park_syncobj && target->wchan) {
        lwp_unsleep(target, true);
        return true;
    }
    // It has not got as far as parking; the flag keeps it from doing so.
    const bool alive = lwp_alive(target);
    target->flags |= LWF_UNPARKED;
    lwp_unlock(target);
    return alive;
}

int lwp_unpark(const lwpid_t* ids, size_t count)
{
    // A missing LWP does not stop the loop. For ids 5, 99 and 7 with no LWP 99, both 5 and 7 are
    // unparked and the result is ESRCH.
    int error = 0;
    for (size_t i = 0; i < count; i++)
        if (!unpark_one(ids[i]))
            error = ESRCH;
    return error;
}

int sys____lwp_park60(lwp*, const sys____lwp_park60_args& args, syscall_result&)
{
    optional_copyin<timespec> timeout;
    TRY(timeout.fetch(args.timeout));
    // The other LWP is woken before the caller sleeps. If that fails, the caller does not park at
    // all.
    if (args.unpark != 0)
        TRY(lwp_unpark(&args.unpark, 1));
    const int error = lwp_park(args.clock, args.flags, timeout.get());
    if (args.timeout && !(args.flags & TIMER_ABSTIME))
        (void)copyout(*timeout.get(), args.timeout);
    return error;
}

int sys__lwp_unpark(lwp*, const sys__lwp_unpark_args& args, syscall_result&)
{
    return lwp_unpark(&args.lid, 1);
}

int sys__lwp_unpark_all(lwp*, const sys__lwp_unpark_all_args& args, syscall_result& result)
{
    constexpr size_t STACK_IDS = 32;
    if (!args.lids) {
        result = LWP_UNPARK_MAX;
        return 0;
    }
    // The count is bounded before it is multiplied into a size and used for the buffer.
    if (args.count == 0 || args.count > LWP_UNPARK_MAX)
        return EINVAL;
    const size_t size = args.count * sizeof(lwpid_t);
    scratch_buffer<STACK_IDS * sizeof(lwpid_t)> ids(size);
    TRY(copyin(args.lids, ids.data(), size));
    return lwp_unpark(ids.as<lwpid_t>(), args.count);
}

// An LWP's own data.

int sys__lwp_self(lwp* l, const sys__lwp_self_args&, syscall_result& result)
{
    result = l->lid;
    return 0;
}

int sys__lwp_getprivate(lwp* l, const sys__lwp_getprivate_args&, syscall_result& result)
{
    result = reinterpret_cast<vaddr_t>(l->private_data);
    return 0;
}

int sys__lwp_setprivate(lwp* l, const sys__lwp_setprivate_args& args, syscall_result&)
{
    return lwp_setprivate(l, args.pointer);
}

int sys__lwp_setname(lwp* l, const sys__lwp_setname_args& args, syscall_result&)
{
    // The name is fetched before any lock is taken, as the copy may sleep. Being declared before
    // the guards, the buffer is also freed after they let go.
    kmem_buffer name(LWP_NAME_MAX);
    if (int error = copyinstr(args.name, name.data(), LWP_NAME_MAX, nullptr);
        error != 0 && error != ENAMETOOLONG)
        return error;
    // A name that is too long is cut short rather than refused, and then it arrives without a
    // terminator.
    name[LWP_NAME_MAX - 1] = '\0';

    mutex_guard held(l->process->lock);
    lwp* target = args.lid == 0 ? l : lwp_find(l->process, args.lid);
    if (!target)
        return ESRCH;
    lwp_guard target_held(target);
    // The first name hands its buffer over to the LWP. Later names are copied into that buffer,
    // and the new one is freed on return.
    if (target->name)
        memcpy(target->name, name.data(), LWP_NAME_MAX);
    else
        target->name = name.release();
    return 0;
}

int sys__lwp_getname(lwp* l, const sys__lwp_getname_args& args, syscall_result&)
{
    // The name is copied under the process lock that sys__lwp_setname() also holds, and goes out
    // to user memory once the lock is free.
    char name[LWP_NAME_MAX];
    {
        mutex_guard held(l->process->lock);
        const lwp* target = args.lid == 0 ? l : lwp_find(l->process, args.lid);
        if (!target)
            return ESRCH;
        strlcpy(name, target->name ? target->name : "", sizeof(name));
    }
    return copyoutstr(name, args.buffer, min(args.length, sizeof(name)), nullptr);
}

int sys__lwp_ctl(lwp*, const sys__lwp_ctl_args& args, syscall_result&)
{
    if (args.features & ~(LWP_CTL_FEATURE_CURCPU | LWP_CTL_FEATURE_PCTR))
        return ENODEV;
    vaddr_t address;
    // An LWP that already has a record gets the same address again.
    TRY(lwp_ctl_alloc(&address));
    return copyout(address, args.address);
}
