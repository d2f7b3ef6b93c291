// The signal system calls, and user contexts.

#include "arch/mips/process.h"
#include "kern/alloc/kmem.h"
#include "kern/exec/arguments.h"
#include "kern/signal/internal.h"
#include "kern/time/time.h"
#include "lib/string.h"
#include "syscalls/signal.h"
#include "uvm/uvm.h"

int sys_kill(lwp* l, const sys_kill_args& args, syscall_result&)
{
    ksiginfo ksi = ksiginfo_from(l, args.signo, SI_USER);
    return kill1(l, args.pid, &ksi);
}

int sys_sigqueueinfo(lwp* l, const sys_sigqueueinfo_args& args, syscall_result&)
{
    ksiginfo ksi;
    TRY(copyin(args.info, &ksi.info));
    return kill1(l, args.pid, &ksi);
}

int sys___sigaction_sigtramp(lwp* l, const sys___sigaction_sigtramp_args& args, syscall_result&)
{
    optional_copyin<struct sigaction> action;
    struct sigaction old_action;
    TRY(action.fetch(args.action));
    // The new action is in force before the old one is copied out, so a fault in the copy does not
    // undo it.
    TRY(sigaction1(l, args.signo, action.get(), &old_action, args.trampoline.address(), args.version));
    return copyout_if_wanted(old_action, args.old_action);
}

// Masks.

int sigprocmask1(lwp* l, int how, const sigset_t* set, sigset_t* old_set)
{
    const sigset_t old_mask = l->sigmask;
    if (set) {
        if (how != SIG_BLOCK && how != SIG_UNBLOCK && how != SIG_SETMASK)
            return EINVAL;
        // The caller holds the process's lock. Signals that cannot be masked are dropped without
        // an error: with SIGINT masked, SIG_BLOCK of SIGTERM and SIGKILL gives SIGINT and SIGTERM.
        l->sigmask = (how == SIG_BLOCK     ? old_mask | *set
                      : how == SIG_UNBLOCK ? old_mask - *set
                                           : *set) -
                     sigcantmask;
        // Only unmasking can let a pending signal through, so SIG_BLOCK needs no check.
        if (how != SIG_BLOCK)
            signotify_if_pending(l);
    }
    if (old_set)
        *old_set = old_mask;
    return 0;
}

int sys___sigprocmask14(lwp* l, const sys___sigprocmask14_args& args, syscall_result&)
{
    optional_copyin<sigset_t> set;
    sigset_t old_set;
    TRY(set.fetch(args.set));
    {
        mutex_guard held(l->process->lock);
        TRY(sigprocmask1(l, args.how, set.get(), &old_set));
    }
    return copyout_if_wanted(old_set, args.old_set);
}

void sigpending1(lwp* l, sigset_t* set)
{
    mutex_guard held(l->process->lock);
    *set = l->pending.set | l->process->pending.set;
}

int sys___sigpending14(lwp* l, const sys___sigpending14_args& args, syscall_result&)
{
    sigset_t set;
    sigpending1(l, &set);
    return copyout(set, args.set);
}

void sigsuspendsetup(lwp* l, const sigset_t* set)
{
    mutex_guard held(l->process->lock);
    // The new mask may uncover a signal that is already pending. It is looked for under the same
    // lock, before the LWP goes to sleep, so that it is not slept through.
    l->restore_sigmask = true;
    l->saved_sigmask = l->sigmask;
    l->sigmask = *set - sigcantmask;
    signotify_if_pending(l);
}

void sigsuspendteardown(lwp* l)
{
    mutex_guard held(l->process->lock);
    // Not set if sigsuspend1() was called without a set, in which case there is no mask to give
    // back.
    if (!l->restore_sigmask)
        return;
    // The handler is to run under the temporary mask; the old one comes back when it returns.
    if (sigispending(l, 0) == 0) {
        l->sigmask = l->saved_sigmask;
        l->restore_sigmask = false;
    }
    signotify_if_pending(l);
}

int sigsuspend1(lwp* l, const sigset_t* set)
{
    if (set)
        sigsuspendsetup(l, set);
    // A plain wake-up gives 0 and the LWP sleeps again, unless a reason to return to user mode
    // other than a pending signal is flagged. The result is EINTR either way.
    while (kpause("pause", true, 0, nullptr) == 0 && !(l->flags & (LWF_USERRET & ~LWF_PENDING_SIGNALS)))
        continue;
    sigsuspendteardown(l);
    return EINTR;
}

int sys___sigsuspend14(lwp* l, const sys___sigsuspend14_args& args, syscall_result&)
{
    optional_copyin<sigset_t> set;
    TRY(set.fetch(args.set));
    return sigsuspend1(l, set.get());
}

// The alternate stack.

int sigaltstack1(lwp* l, const stack_t* stack, stack_t* old_stack)
{
    mutex_guard held(l->process->lock);
    const bool on_stack = cpu_on_signal_stack(l);
    stack_t previous = l->sigstack;
    // The reported SS_ONSTACK comes from where the LWP runs now, not from the stored flag.
    previous.ss_flags = (previous.ss_flags & ~SS_ONSTACK) | (on_stack ? SS_ONSTACK : 0);
    if (stack) {
        const bool disabling = stack->ss_flags & SS_DISABLE;
        // A stack cannot be disabled while a handler runs on it. Its size is checked only when it
        // is to be used.
        if ((stack->ss_flags & ~(SS_ONSTACK | SS_DISABLE)) || (disabling && on_stack))
            return EINVAL;
        if (!disabling && stack->ss_size < MINSIGSTKSZ)
            return ENOMEM;
        l->sigstack = *stack;
        // A handler that gives a stack again while running on it is still there: a nested signal's frame
        // must go below its own, not at the top.
        if (on_stack)
            l->sigstack.ss_flags |= SS_ONSTACK;
    }
    if (old_stack)
        *old_stack = previous;
    return 0;
}

int sys___sigaltstack14(lwp* l, const sys___sigaltstack14_args& args, syscall_result&)
{
    optional_copyin<stack_t> stack;
    stack_t old_stack;
    TRY(stack.fetch(args.stack));
    TRY(sigaltstack1(l, stack.get(), &old_stack));
    return copyout_if_wanted(old_stack, args.old_stack);
}

// Waiting for a signal.

// EAGAIN: none came in time. ECANCELED or ERESTART: the wait ended early.
static int take_or_await(lwp* l, const sigset_t& set, bool may_wait, int ticks, ksiginfo* ksi)
{
    proc* p = l->process;
    mutex_guard held(p->lock);
    if (sigget(&p->pending, ksi, 0, &set) != 0 || sigget(&l->pending, ksi, 0, &set) != 0)
        return 0;
    if (!may_wait)
        return EAGAIN;

    // sigwait_info is the handshake with a sender, under p's lock, which the wait gives up while
    // asleep. If it is null afterwards, the record is filled in. Otherwise the LWP has to take
    // itself off the list: `ksi` lives on the caller's stack, and a later sender must not write
    // there.
    l->sigwait_set = set;
    l->sigwait_info = ksi;
    p->sigwaiters.push_front(l);
    const int error = cv_timedwait_sig(&l->sigwait_cv, p->lock, ticks);
    // A sender fills in the record and takes the LWP off the list.
    if (!std::exchange(l->sigwait_info, nullptr))
        return 0;
    p->sigwaiters.remove(l);
    // One that came while the process was stopped has been queued instead.
    if (sigget(&p->pending, ksi, 0, &set) != 0)
        return 0;
    // An interrupted sleep (EINTR) becomes ECANCELED and a wake-up without a signal (0) becomes
    // ERESTART. Other results, such as a timeout, pass unchanged.
    return error == EINTR ? ECANCELED : error == 0 ? ERESTART : error;
}

int sigtimedwait1(lwp* l, user_ptr<const sigset_t> user_set, user_ptr<signal_info> info,
                  user_ptr<void> user_timeout, const sigwait_timeout_ops* ops, int* signo)
{
    timespec timeout{}, start{};
    int ticks = 0;
    if (user_timeout) {
        TRY(ops->fetch(user_timeout, &timeout));
        if (timeout.tv_sec < 0 || !time_is_normal(timeout))
            return EINVAL;
        ticks = tstohz(&timeout);
        getnanouptime(&start);
    }
    sigset_t set;
    TRY(copyin(user_set, &set));

    ksiginfo ksi;
    // Without a timeout the wait has no limit; one of zero ticks only polls and gives EAGAIN.
    const int error = take_or_await(l, set - sigcantmask, !user_timeout || ticks != 0, ticks, &ksi);
    if (user_timeout && (error == ECANCELED || error == ERESTART)) {
        // So that the next try waits only for the rest.
        timespec now;
        getnanouptime(&now);
        // Of 5 s with 2 s gone, 3 s are stored. If more has gone than was given, tv_sec turns
        // negative and the call ends as timed out.
        timeout -= now - start;
        if (timeout.tv_sec < 0)
            return EAGAIN;
        TRY(ops->store(&timeout, user_timeout));
    }
    TRY(error);
    *signo = ksi.info.si_signo;
    // The signal is off its queue by now, so a fault in this copy does not bring it back.
    return copyout_if_wanted(ksi.info, info);
}

int sys_____sigtimedwait50(lwp* l, const sys_____sigtimedwait50_args& args, syscall_result& result)
{
    // sigtimedwait1() works on a kernel timespec and leaves the layout of the caller's timeout to
    // these two functions.
    static constexpr sigwait_timeout_ops native = {
        .fetch = [](user_ptr<void> from, timespec* to) { return copyin(from, to, sizeof(*to)); },
        .store = [](const timespec* from, user_ptr<void> to) { return copyout(from, to, sizeof(*from)); },
    };
    return sigtimedwait1(l, args.set, args.info, args.timeout, &native, &result.first);
}

// User contexts.

void getucontext(lwp* l, ucontext_t* context)
{
    const proc* p = l->process;
    context->uc_flags = UC_SIGMASK | UC_STACK;
    context->uc_link = l->context_link;
    context->uc_sigmask = l->sigmask;
    // Off the alternate stack, the main one is described, with its size turned from pages into
    // bytes.
    if (cpu_on_signal_stack(l))
        context->uc_stack = l->sigstack;
    else
        context->uc_stack = {
            .ss_sp = p->stack_base, .ss_size = ptoa<size_t>(p->vmspace->ssize), .ss_flags = 0};

    // The caller holds the process's lock and gets it back held; it is dropped only around the
    // machine-dependent part.
    mutex_released unlocked(p->lock);
    cpu_getmcontext(l, &context->uc_mcontext, &context->uc_flags);
}

int setucontext(lwp* l, const ucontext_t* context)
{
    if (context->uc_flags & UC_SIGMASK)
        TRY(sigprocmask1(l, SIG_SETMASK, &context->uc_sigmask, nullptr));
    {
        mutex_released unlocked(l->process->lock);
        TRY(cpu_setmcontext(l, &context->uc_mcontext, context->uc_flags));
    }
    l->context_link = context->uc_link;
    // Only whether the LWP is on the alternate stack is taken from the context; the address and
    // size stay as sigaltstack1() set them.
    if (context->uc_flags & UC_STACK)
        l->sigstack.ss_flags =
            (l->sigstack.ss_flags & ~SS_ONSTACK) | (context->uc_stack.ss_flags & SS_ONSTACK);
    return 0;
}

int sys_getcontext(lwp* l, const sys_getcontext_args& args, syscall_result&)
{
    ucontext_t context;
    // Padding and fields left unset would otherwise carry old kernel stack bytes to the user.
    zero(context);
    {
        mutex_guard held(l->process->lock);
        getucontext(l, &context);
    }
    return copyout(context, args.context);
}

int sys_setcontext(lwp* l, const sys_setcontext_args& args, syscall_result&)
{
    ucontext_t context;
    TRY(copyin(args.context, &context));
    // Without UC_CPU the context has no general registers to resume with.
    if (!(context.uc_flags & UC_CPU))
        return EINVAL;
    mutex_guard held(l->process->lock);
    TRY(setucontext(l, &context));
    // The registers have just been loaded from the context, and an ordinary return would write its
    // result over them.
    return EJUSTRETURN;
}
