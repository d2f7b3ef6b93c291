// The system calls for a thread's scheduling class, priority and affinity.
#include "arch/mips/copy.h"
#include "kern/proc/proc.h"
#include "kern/sched/internal.h"
#include "kern/sched/kcpuset.h"
#include "kern/sched/targets.h"
#include "kern/security/kauth.h"
#include "kern/sysctl/sysctl.h"
#include "syscalls/sched.h"

// Reads and changes how threads are scheduled. POSIX real-time priorities count from 0 at the
// interface and from PRI_USER_RT inside, so setting adds that offset and getting subtracts it.
// Changes visit their targets through for_each_target(), reads go through inspect(), and both ask
// kauth about the target's process. The listener registered by sched_init() grants the ordinary
// cases. sys__sched_protect() stands apart: it acts on the calling thread alone, under that
// thread's lock.
static bool is_realtime(int sched_class) { return sched_class == SCHED_FIFO || sched_class == SCHED_RR; }

// Anybody may give up urgency, but not gain it.
static bool is_modest(const lwp* l, int sched_class, int priority)
{
    // A time-sharing thread at 40 may go to 30 but not to 41. Leaving a real-time class is
    // allowed, but not changing from one real-time class to the other.
    return (sched_class == l->sched_class || !is_realtime(sched_class)) && priority <= l->priority;
}

static kauth_result sched_listener_cb(const kauth_request& rq)
{
    const proc* const p = rq.arg0.as<proc*>();
    switch (rq.action) {
    case KAUTH_PROCESS_SCHED_GETPARAM:
        return kauth_allow_if(kauth_cred_uidmatch(rq.cred, p->cred));
    case KAUTH_PROCESS_SCHED_SETPARAM:
        return kauth_allow_if(kauth_cred_uidmatch(rq.cred, p->cred) &&
                              is_modest(rq.arg1.as<lwp*>(), rq.arg2.as<int>(), rq.arg3.as<int>()));
    default:
        // Reading affinity is open to all; setting it is not granted here.
        return kauth_allow_if(rq.action == KAUTH_PROCESS_SCHED_GETAFFINITY);
    }
}

void sched_init()
{
    const auto sched = sysctl_dir(nullptr, {CTL_KERN}).node("sched", "Scheduler options");
    sched.constant("pri_min", "Minimal POSIX real-time priority", SCHED_PRI_MIN);
    sched.constant("pri_max", "Maximal POSIX real-time priority", SCHED_PRI_MAX);
    kauth_listen_scope(KAUTH_SCOPE_PROCESS, sched_listener_cb);
}

// Finds the priority when the caller names none. Within the same kind of class it stays. Entering
// real time starts at PRI_USER_RT; leaving it takes the offset off, so 138 becomes 10.
static int priority_in_class(const lwp* l, int sched_class)
{
    if (is_realtime(sched_class) == is_realtime(l->sched_class))
        return l->priority;
    return is_realtime(sched_class) ? PRI_USER_RT : l->priority - PRI_USER_RT;
}

static int set_parameters(lwp* l, int policy, int posix_priority)
{
    const int sched_class = policy == SCHED_NONE ? l->sched_class : policy;
    // A time-sharing thread takes no explicit priority.
    if (posix_priority != PRI_NONE && !is_realtime(sched_class))
        return EINVAL;

    const int priority =
        posix_priority == PRI_NONE ? priority_in_class(l, sched_class) : PRI_USER_RT + posix_priority;
    // The listener compares with l->priority, so it is given the internal value: POSIX 10 is
    // passed as 138.
    TRY(kauth_authorize_process(kauth_cred_get(), KAUTH_PROCESS_SCHED_SETPARAM, l->process, l, sched_class,
                                priority));

    // The priority changes while the class is real-time, so that a running thread gives way at once.
    lwp_guard held(l);
    if (is_realtime(sched_class))
        l->sched_class = sched_class;
    lwp_changepri(l, priority);
    // A thread leaving real time keeps its old class up to this point.
    l->sched_class = sched_class;
    return 0;
}

int do_sched_setparam(pid_t pid, lwpid_t lid, int policy, const sched_param* params)
{
    const int priority = params->sched_priority;
    // Nothing is to change, so the target is not even looked up.
    if (priority == PRI_NONE && policy == SCHED_NONE)
        return 0;
    if (policy < SCHED_NONE || policy > SCHED_RR || priority < PRI_NONE || priority > SCHED_PRI_MAX)
        return EINVAL;
    return for_each_target(pid, lid, [=](lwp* l) { return set_parameters(l, policy, priority); });
}

// Calls read with one thread, if the caller may.
template <typename Read>
static int inspect(pid_t pid, lwpid_t lid, kauth_process_action action, Read read)
{
    if (pid < 0 || lid < 0)
        return EINVAL;
    const lwp* const l = lwp_find2(pid, lid);
    if (!l)
        return ESRCH;
    // lwp_find2() leaves the process locked when it finds the thread. The guard unlocks on refusal
    // as well as after read(), so read() must take what it needs from l before returning; callers
    // copy out to user space afterwards.
    scope_exit unlock([=] { mutex_exit(l->process->lock); });
    TRY(kauth_authorize_process(kauth_cred_get(), action, l->process));
    read(l);
    return 0;
}

int do_sched_getparam(pid_t pid, lwpid_t lid, int* policy, sched_param* params)
{
    return inspect(pid, lid, KAUTH_PROCESS_SCHED_GETPARAM, [=](const lwp* l) {
        *policy = l->sched_class;
        params->sched_priority = l->priority - (is_realtime(l->sched_class) ? PRI_USER_RT : 0);
    });
}

int sys__sched_setparam(lwp*, const sys__sched_setparam_args& args, syscall_result&)
{
    sched_param params;
    TRY(copyin(args.params, &params));
    return do_sched_setparam(args.pid, args.lid, args.policy, &params);
}

int sys__sched_getparam(lwp*, const sys__sched_getparam_args& args, syscall_result&)
{
    int policy;
    sched_param params;
    TRY(do_sched_getparam(args.pid, args.lid, &policy, &params));
    TRY(copyout(params, args.params));
    return args.policy ? copyout(policy, args.policy) : 0;
}

// Every thread is on the one processor already, so the set is only recorded.
static int set_affinity(lwp* l, kcpuset* set)
{
    TRY(kauth_authorize_process(kauth_cred_get(), KAUTH_PROCESS_SCHED_SETAFFINITY, l->process));
    if (l->state == LWP_ZOMBIE)
        return 0;
    // All targets share one set, so each takes its own use of it before the caller's
    // scoped_kcpuset goes away.
    if (set)
        kcpuset_use(set);
    if (kcpuset* old = std::exchange(l->affinity, set))
        kcpuset_unuse(old, nullptr);
    return 0;
}

int sys__sched_setaffinity(lwp*, const sys__sched_setaffinity_args& args, syscall_result&)
{
    const scoped_kcpuset wanted;
    TRY(kcpuset_copyin(args.set, wanted, args.size));
    // A set that names no attached processor is passed on as null, which clears the affinity.
    kcpuset* const set =
        kcpuset_intersecting_p(wanted, kcpuset_attached) ? static_cast<kcpuset*>(wanted) : nullptr;
    return for_each_target(args.pid, args.lid, [=](lwp* l) { return set_affinity(l, set); });
}

int sys__sched_getaffinity(lwp*, const sys__sched_getaffinity_args& args, syscall_result&)
{
    const scoped_kcpuset set;
    TRY(inspect(args.pid, args.lid, KAUTH_PROCESS_SCHED_GETAFFINITY, [&](const lwp* l) {
        if (l->affinity)
            kcpuset_copy(set, l->affinity);
    }));
    return kcpuset_copyout(set, args.set, args.size);
}

static void set_protection(lwp* l, int priority)
{
    l->protect_pri = priority;
    l->sleep_obj->lendpri(l, l->inherited_pri);
}

// For user-level mutexes with a priority ceiling. The highest ceiling holds until the last one is left.
int sys__sched_protect(lwp* l, const sys__sched_protect_args& args, syscall_result& result)
{
    lwp_guard held(l);
    if (args.priority == SCHED_PROTECT_LEAVE) {
        if (l->protect_depth == 0)
            return EINVAL;
        if (--l->protect_depth == 0)
            set_protection(l, PRI_NONE);
        return 0;
    }
    if (args.priority < 0) {
        // A ceiling stored as 138 is reported as 10. With none in force the call fails with
        // ENOENT.
        result = l->protect_pri - PRI_USER_RT;
        return l->protect_pri == PRI_NONE ? ENOENT : 0;
    }

    // A ceiling below the thread's own priority is refused: for a thread at 140, POSIX 10 gives
    // 138 and EPERM.
    if (args.priority > SCHED_PRI_MAX || PRI_USER_RT + args.priority < l->priority)
        return EPERM;
    // Stops at INT32_MAX instead of overflowing. Time-sharing threads are counted too, so that
    // their leaves balance, but get no ceiling.
    l->protect_depth += l->protect_depth < INT32_MAX;
    if (is_realtime(l->sched_class))
        set_protection(l, max(l->protect_pri, PRI_USER_RT + args.priority));
    return 0;
}

int sys_sched_yield(lwp*, const sys_sched_yield_args&, syscall_result&)
{
    yield();
    return 0;
}
