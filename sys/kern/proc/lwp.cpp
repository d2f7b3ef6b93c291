// LWP records and their life: creation, exit, collection and freeing.

#include "kern/proc/lwp.h"

#include "abi/ptrace.h"
#include "arch/mips/pmap.h"
#include "kern/alloc/kmem.h"
#include "kern/alloc/pool.h"
#include "kern/device/configuration.h"
#include "kern/exec/emul.h"
#include "kern/fd/filedesc.h"
#include "kern/proc/lifecycle.h"
#include "kern/proc/resource.h"
#include "kern/proc/uidinfo.h"
#include "kern/sched/cpu.h"
#include "kern/sched/kcpuset.h"
#include "kern/sched/pcu.h"
#include "kern/sched/sched.h"
#include "kern/security/kauth.h"
#include "kern/signal/signal.h"
#include "kern/sync/futex.h"
#include "kern/sync/turnstile.h"
#include "kern/sysctl/sysctl.h"
#include "kern/time/time.h"
#include "kern/vfs/fstrans.h"
#include "lib/string.h"
#include "uvm/uvm.h"

// Takes LWPs from creation to the reuse of their records. lwp_create() builds a larval LWP and
// adds it to its process, lwp_start() lets it run, and lwp_exit() makes it a zombie. A joinable
// zombie is freed through lwp_wait(); a detached one is parked in the process's zombie_lwp slot
// until the next LWP to exit, wait or be created there disposes of it. The process lock guards the
// slot and the LWP counts, and several functions release it on the way, so callers must take it
// again and recheck.
constinit list<lwp, &lwp::all_link> alllwp;
int maxlwp;

constinit const stack_t lwp_ss_init = {.ss_sp = 0, .ss_size = 0, .ss_flags = SS_DISABLE};

static char swapper_name[LWP_NAME_MAX] = "swapper";

// The boot thread. Its lock is set when the processor attaches.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
constinit lwp lwp0 = {
    .cpu = &cpu_info_store,
    .own_turnstile = &turnstile0,
    .state = LWP_ONCPU,
    .flags = LWF_SYSTEM,
    .kernel_pri_base = PRI_KERNEL,
    .priority = MAXPRI_USER,
    .inherited_pri = PRI_NONE,
    .protect_pri = PRI_NONE,
    .aux_pri = PRI_NONE,
    .sleep_obj = &sched_syncobj,
    .process = &proc0,
    .name = swapper_name,
    .fd = &filedesc0,
};
#pragma GCC diagnostic pop

static constinit object_cache<lwp> lwp_cache{};
static specificdata_domain* lwp_specificdata_domain;

// Sets up the fields ahead of runq_link, which take_record() does not clear. lwp_free() puts state
// and lock back in this form, so a recycled record looks like a new one.
static int lwp_ctor(void*, void* object, int flags)
{
    auto* l = static_cast<lwp*>(object);
    l->own_turnstile = pool_get<turnstile>(&turnstile_pool, flags);
    if (!l->own_turnstile)
        return ENOMEM;
    turnstile_ctor(l->own_turnstile);
    l->state = LWP_LARVAL;
    l->cpu = curcpu();
    l->lock = curcpu()->data.sched.lwp_lock;
    return 0;
}

static void lwp_dtor(void*, void* object)
{
    // Turnstiles change hands, so any LWP may have ended up with the static one.
    if (turnstile* ts = static_cast<lwp*>(object)->own_turnstile; ts != &turnstile0)
        pool_put(&turnstile_pool, ts);
}

static int sysctl_kern_maxlwp(const sysctl_request& rq)
{
    int limit = maxlwp;
    TRY(sysctl_exchange(rq, &limit));
    if (limit < 0 || limit > configured_limits.maxlwp)
        return EINVAL;
    maxlwp = limit;
    return 0;
}

void lwpinit()
{
    lwp_specificdata_domain = specificdata_domain_create();
    lwp_cache.init("lwppl", IPL_NONE, 0, lwp_ctor, lwp_dtor);
    sysctl_dir(nullptr, {CTL_KERN})
        .computed<int>("maxlwp", "Maximum number of simultaneous threads", sysctl_kern_maxlwp,
                       {.flags = SYSCTL_F_READWRITE});
}

void lwp_initspecific(lwp* l) { specificdata_init(lwp_specificdata_domain, &l->specific); }

void lwp_finispecific(lwp* l) { specificdata_fini(lwp_specificdata_domain, &l->specific); }

int lwp_specific_key_create(specificdata_key* key, void (*destructor)(void*))
{
    return specificdata_key_create(lwp_specificdata_domain, key, destructor);
}

void lwp_specific_key_delete(specificdata_key key) { specificdata_key_delete(lwp_specificdata_domain, key); }

void* lwp_getspecific(specificdata_key key)
{
    return specificdata_getspecific(lwp_specificdata_domain, &curlwp->specific, key);
}

void lwp_setspecific(specificdata_key key, void* value)
{
    specificdata_setspecific(lwp_specificdata_domain, &curlwp->specific, key, value);
}

// Needs l->process set and the process lock free, since lwp_update_creds() takes it. A new
// record's cred is null, so there is no old credential to release.
static void init_members(lwp* l)
{
    callout_init(&l->timeout, CALLOUT_MPSAFE);
    callout_setfunc(&l->timeout, sleepq_timeout, l);
    cv_init(&l->sigwait_cv, "sigwait");
    cv_init(&l->wait_cv, "vfork");
    lwp_initspecific(l);
    lwp_update_creds(l);
}

void lwp0_init()
{
    alllwp.push_front(&lwp0);
    init_members(&lwp0);
}

// Lookup and holds.

lwp* lwp_find(proc* p, lwpid_t lid)
{
    lwp* l = proc_find_lwp(p, lid);
    return l && lwp_alive(l) ? l : nullptr;
}

lwp* lwp_find_first(proc* p) { return p->lwps.find(lwp_alive); }

// The process lock is held on return only if an LWP was found. For lid 0, proc_lock stays held
// until the process lock is taken, so the process cannot go away between the two.
lwp* lwp_find2(pid_t pid, lwpid_t lid)
{
    proc* p;
    lwp* l;
    if (lid != 0) {
        l = proc_find_lwp_acquire_proc(lid, &p);
        if (!l)
            return nullptr;
        if (!lwp_alive(l) || (pid != -1 && p->pid != (pid == 0 ? curproc()->pid : pid)))
            l = nullptr;
    } else {
        mutex_guard held(proc_lock);
        p = pid == 0 ? curproc() : proc_find(pid);
        if (!p)
            return nullptr;
        mutex_enter(p->lock);
        l = lwp_find_first(p);
    }
    if (!l)
        mutex_exit(p->lock);
    return l;
}

void lwp_addref(lwp* l) { l->holds++; }

void lwp_delref2(lwp* l)
{
    KASSERT(l->holds > 0);
    if (--l->holds == 0)
        cv_broadcast(&l->process->lwp_cv);
}

void lwp_delref(lwp* l)
{
    mutex_guard held(l->process->lock);
    lwp_delref2(l);
}

// The wait gives up the process lock, so after a return of true the caller must look again at
// whatever that lock guards.
bool lwp_drainrefs(lwp* l)
{
    l->process_flags |= LRF_DRAINING;
    const bool must_wait = l->holds != 0;
    while (l->holds != 0)
        cv_wait(&l->process->lwp_cv, l->process->lock);
    return must_wait;
}

void lwp_update_creds(lwp* l)
{
    kauth_cred* old;
    {
        mutex_guard held(l->process->lock);
        kauth_cred_hold(l->process->cred);
        old = std::exchange(l->cred, l->process->cred);
        if (l->process_flags & LRF_CRED_CHANGED) {
            l->process_flags &= ~LRF_CRED_CHANGED;
            lwp_note_cred_updates(l->process);
        }
    }
    if (old)
        kauth_cred_free(old);
}

// The system-call entry is changed only when the answer flips. With two LWPs marked, clearing the
// first leaves creds_due true and does nothing; clearing the second makes it false and calls
// syscall_intern().
void lwp_note_cred_updates(proc* p)
{
    bool due = false;
    for (const lwp* l : p->lwps)
        due |= (l->process_flags & LRF_CRED_CHANGED) != 0;
    if (due != p->creds_due) {
        p->creds_due = due;
        p->emul->syscall_intern(p);
    }
}

int lwp_setprivate(lwp* l, vaddr_t pointer)
{
    l->private_data = reinterpret_cast<void*>(pointer);
    return cpu_lwp_setprivate(l, pointer);
}

// Creation.

// A user is charged for every LWP but a process's first. Needs the process lock.
static int charge_user(proc* p, int diff)
{
    // Kernel threads are free. A process with three LWPs is charged for two, and leave_process()
    // gives back one for each LWP freed except the last, so it does not matter which of them goes
    // first.
    return p == &proc0 ? 0 : chglwpcnt(kauth_cred_getuid(p->cred), diff);
}

// With the process lock, which it releases.
static lwp* take_record(proc* p)
{
    lwp* l = std::exchange(p->zombie_lwp, nullptr);
    if (l) {
        // The parked zombie's record is reused. This call releases the process lock, just as the
        // other branch does before an allocation that may sleep.
        lwp_free(l, true, false);
    } else {
        mutex_exit(p->lock);
        l = lwp_cache.get();
    }
    constexpr size_t kept = offsetof(lwp, runq_link);
    memset(reinterpret_cast<char*>(l) + kept, 0, sizeof(lwp) - kept);
    return l;
}

static void inherit_scheduling(lwp* l, lwp* creator, unsigned flags, int sched_class)
{
    l->sched_class = sched_class;
    l->kernel_pri_boost = flags & LWP_CREATE_VFORK;
    l->kernel_pri_base = PRI_KERNEL;
    l->priority = creator->priority;
    l->inherited_pri = l->protect_pri = l->aux_pri = PRI_NONE;
    l->sleep_obj = &sched_syncobj;
    l->private_flags = LPF_MPSAFE;
    sched_lwp_fork(creator, l);

    // The lock keeps the creator's set from being replaced between the test and the added
    // reference. The set is shared, and lwp_free() drops this reference.
    lwp_guard held(creator);
    if (creator->affinity) {
        kcpuset_use(creator->affinity);
        l->affinity = creator->affinity;
    }
}

// With the process lock.
static void join_process(lwp* l, const lwp* creator, unsigned flags)
{
    proc* p = l->process;
    if (flags & LWP_CREATE_DETACHED) {
        l->process_flags |= LRF_DETACHED;
        p->detached_lwps++;
    }
    // A new LWP of the same process must obey an order to exit or dump that was given before it
    // joined. The first LWP of another process must not inherit it.
    l->flags |= creator->flags &
                (creator->process == p ? LWF_REBOOTING | LWF_WANT_EXIT | LWF_WANT_CORE : LWF_REBOOTING);
    p->lwps.push_front(l);
    p->lwp_count++;
    p->running_lwps++;
    // Whoever changed the credential, or told the LWPs to go, has missed this one.
    if (l->cred != p->cred) {
        // init_members() took the credential under an earlier hold of the process lock, so it may
        // have been replaced since.
        l->process_flags |= LRF_CRED_CHANGED;
        lwp_note_cred_updates(p);
    }
}

int lwp_create(lwp* creator, proc* p, vaddr_t uarea, unsigned flags, void* stack, size_t stack_size,
               void (*func)(void*), void* arg, lwp** result, int sched_class, const sigset_t* sigmask,
               const stack_t* sigstack)
{
    mutex_enter(p->lock);
    const bool is_first = p->lwp_count == 0;
    // The user is charged first and the resulting total is tested, so LWPs being created at the
    // same time count against each other. A refusal takes the charge back.
    if (!is_first && p != &proc0 && !proc_may_have(creator->cred, p, RLIMIT_NTHR, charge_user(p, 1))) {
        charge_user(p, -1);
        mutex_exit(p->lock);
        return EAGAIN;
    }
    lwp* l = take_record(p);
    l->process = p;
    proc_alloc_lwpid(p, l);

    inherit_scheduling(l, creator, flags, sched_class);
    init_members(l);
    if (p->flags & PF_SYSTEM)
        l->flags |= LWF_SYSTEM;
    if ((flags & LWP_CREATE_VFORK) && creator->ctl_record) {
        l->ctl_record = creator->ctl_record;
        l->flags |= LWF_LWPCTL_UPDATE;
    }
    l->fd = p->fd;
    // Each exit calls fd_free(), so every LWP after the first needs a hold of its own on the
    // shared table.
    if (!is_first)
        fd_hold(l);
    l->sigmask = *sigmask;
    l->sigstack = *sigstack;
    if (result)
        *result = l;

    // The creator's unit state may still be in a CPU's registers. It must be in memory before
    // uvm_lwp_fork() copies from the creator.
    pcu_save_all(creator);
    l->valid_unit_state = creator->valid_unit_state;
    uvm_lwp_setuarea(l, uarea);
    uvm_lwp_fork(creator, l, reinterpret_cast<vaddr_t>(stack), stack_size, func, arg ? arg : l);
    {
        mutex_guard tree(proc_lock);
        alllwp.push_front(l);
        l->pset_id = creator->pset_id;
        mutex_guard held(p->lock);
        join_process(l, creator, flags);
    }
    if (p->emul->lwp_fork)
        p->emul->lwp_fork(creator, l);
    return 0;
}

void lwp_start(lwp* l, unsigned flags)
{
    proc* p = l->process;
    mutex_guard held(p->lock);
    lwp_lock(l);
    if (flags & LWP_CREATE_SUSPENDED)
        l->flags |= LWF_WANT_SUSPEND;
    // In a process that is halting, the LWP starts out stopped, and the count that join_process()
    // added to running_lwps is taken back. Otherwise setrunnable() releases the LWP's lock.
    if (!p->is_halting()) {
        setrunnable(l);
        return;
    }
    l->state = LWP_STOPPED;
    p->running_lwps--;
    lwp_unlock(l);
}

void lwp_startup(lwp* previous, lwp*) { sched_first_switch(previous); }

// Exit.

static void release_robust_futexes(lwp* l)
{
    if (l->robust_futex_list != 0)
        futex_release_all_lwp(l);
    l->robust_futex_list = 0;
}

void lwp_thread_cleanup(lwp* l)
{
    mutex_exit(l->process->lock);
    release_robust_futexes(l);
}

static void report_exit_and_unlist(lwp* l)
{
    proc* p = l->process;
    mutex_enter(&proc_lock);
    if (l == curlwp && p->traces(TRACE_EVENT_LWP_EXIT)) {
        mutex_enter(p->lock);
        // This gives up both locks while the LWP is stopped for its debugger, so proc_lock is
        // taken again for the removal.
        eventswitch(TRAP_LWP, TRACE_EVENT_LWP_EXIT, l->lid);
        mutex_enter(&proc_lock);
    }
    alllwp.remove(l);
    mutex_exit(&proc_lock);
}

// With the process lock. A detached LWP cannot free the stack it runs on, so it leaves that to the next.
static void wait_until_removable(lwp* l)
{
    proc* p = l->process;
    for (;;) {
        lwp_drainrefs(l);
        if (!(l->process_flags & LRF_DETACHED))
            return;
        if (!p->zombie_lwp) {
            p->zombie_lwp = l;
            return;
        }
        // The slot holds one LWP, so its occupant is freed first. That drops the process lock, and
        // another exiting LWP may fill the slot meanwhile, hence the loop.
        lwp_free(std::exchange(p->zombie_lwp, nullptr), false, false);
        mutex_enter(p->lock);
    }
}

// The process's signals may have been offered to this LWP alone.
static void pass_signals_on(const lwp* l)
{
    if (!(l->flags & LWF_PENDING_SIGNALS) || l->process->pending.set.lowest() == 0)
        return;
    for (lwp* other : l->process->lwps) {
        lwp_lock(other);
        signotify(other);
        if (lwp_sleeps_interruptibly(other) && sigispending(other, 0) != 0)
            setrunnable(other);
        else
            lwp_unlock(other);
    }
}

void lwp_exit(lwp* l)
{
    proc* p = l->process;
    mutex_enter(p->lock);
    // With three LWPs of which two are zombies, 3 - 1 equals 2: this is the last one, and exit1()
    // ends the whole process without returning.
    if (p->lwp_count - 1 == p->zombie_lwps)
        exit1(l, 0, 0);
    // Counted long before the state changes, because the lock is about to be dropped. If both LWPs
    // of a process exit together, the second sees 2 - 1 equal to 1 and ends the process, instead
    // of each leaving it to the other.
    p->zombie_lwps++;
    lwp_thread_cleanup(l);

    if (p->emul->lwp_exit)
        p->emul->lwp_exit(l);
    report_exit_and_unlist(l);
    // Work that may sleep belongs above the change to LWP_ZOMBIE, since a zombie must not sleep
    // again.
    fd_free();
    fstrans_lwp_dtor(l);
    lwp_finispecific(l);

    mutex_enter(p->lock);
    wait_until_removable(l);
    pass_signals_on(l);
    pcu_discard_all(l);
    callout_destroy(&l->timeout);
    if (l->ctl_record)
        l->ctl_record->cur_cpu = LWP_CTL_CPU_EXITED;
    if (l->name)
        strlcpy(l->name, "(zombie)", LWP_NAME_MAX);
    {
        lwp_guard held(l);
        // find_zombie() goes by this state, so it is set before the broadcast that wakes the
        // waiters.
        l->state = LWP_ZOMBIE;
    }
    p->running_lwps--;
    cv_broadcast(&p->lwp_cv);
    mutex_exit(p->lock);
    cpu_lwp_free(l, 0);

    // An LWP ended by another returns to its caller here. The current one switches away for good,
    // as a zombie is not made runnable again.
    if (l == curlwp) {
        lwp_lock(l);
        lwp_switch_away(l);
        panic("lwp_exit");
    }
}

// With the process lock, which it releases.
static void leave_process(lwp* l)
{
    proc* p = l->process;
    charge_user(p, -1);
    p->run_time += l->run_time;
    p->cpu_share += l->cpu_share;
    ruadd_lwp(&p->stats->own, l);

    p->lwps.remove(l);
    p->lwp_count--;
    p->zombie_lwps--;
    if (l->process_flags & LRF_DETACHED)
        p->detached_lwps--;
    // This may have been the last LWP marked. It is already off the list, so the recount leaves it
    // out.
    if (l->process_flags & LRF_CRED_CHANGED)
        lwp_note_cred_updates(p);
    cv_broadcast(&p->lwp_cv);
    // proc_lock comes before the process lock in the lock order, so this one must be released
    // before the LWP's number can be given back.
    mutex_exit(p->lock);

    mutex_guard held(proc_lock);
    proc_free_lwpid(p, l->lid);
}

void lwp_free(lwp* l, bool recycle, bool last)
{
    // A zombie never sleeps between becoming one and its last switch.
    KASSERT(!(l->private_flags & LPF_RUNNING));
    lwp_lock(l);
    l->state = LWP_LARVAL;
    lwp_unlock_to(l, curcpu()->data.sched.lwp_lock);
    // For the last LWP the process lock is not held, and its accounting and list removal are left
    // to the caller.
    if (!last)
        leave_process(l);

    ksiginfo_queue_drain(&l->pending.queue);
    if (l->ctl_record)
        lwp_ctl_free(l);
    if (l->affinity)
        kcpuset_unuse(l->affinity, nullptr);
    if (l->name)
        kmem_free(l->name, LWP_NAME_MAX);
    kauth_cred_free(l->cred);
    cpu_lwp_free2(l);
    uvm_lwp_exit(l);
    if (!recycle)
        lwp_cache.put(l);
}

// Collection.

// Finds a zombie that `l` may collect. Returns 0 without one if it is worth waiting.
static int find_zombie(lwp* l, lwpid_t lid, bool exiting, lwp** zombie)
{
    proc* p = l->process;
    if (lid != 0) {
        lwp* target = proc_find_lwp(p, lid);
        if (!target)
            return ESRCH;
        if (target->process_flags & LRF_DETACHED)
            return EINVAL;
        // Two LWPs waiting for each other would never wake. This also catches an LWP waiting for
        // itself, because lwp_wait() has already set its waiting_for.
        if (target->waiting_for == l->lid)
            return EDEADLK;
        // The claim keeps a wait for any LWP from collecting this one first.
        if (target->waiter == 0)
            target->waiter = l->lid;
        if (target->state == LWP_ZOMBIE)
            *zombie = target;
        return 0;
    }

    int result = ESRCH;
    for (lwp* other : p->lwps) {
        const bool detached = other->process_flags & LRF_DETACHED;
        if (other == l || (detached && !exiting))
            continue;
        // Some LWP is left that may still end, so waiting makes sense even if no zombie is found.
        // The search runs on to the end, and as the list is newest first, the oldest unclaimed
        // zombie is chosen.
        result = 0;
        if (!detached && other->waiter == 0 && other->state == LWP_ZOMBIE)
            *zombie = other;
    }
    return result;
}

// Entered and left with the process lock held. When exiting, the wait lasts one tick and its
// time-out is returned as an error, so the caller has to call again.
static int wait_for_zombie(lwp* l, lwpid_t lid, bool exiting, lwp** zombie)
{
    proc* p = l->process;
    for (;;) {
        // This LWP is wanted at the user boundary, to stand still for the dump.
        if (p->state_flags & PSF_DUMPING)
            return ERESTART;
        while (p->zombie_lwp) {
            lwp_free(std::exchange(p->zombie_lwp, nullptr), false, false);
            mutex_enter(p->lock);
        }
        TRY(find_zombie(l, lid, exiting, zombie));
        if (*zombie)
            return 0;
        // Briefly, because an LWP that has gone to sleep meanwhile must be told again.
        if (exiting)
            TRY(cv_timedwait(&p->lwp_cv, p->lock, 1));
        else if (p->lwp_waiters == p->lwp_count)
            return EDEADLK;
        else
            TRY(cv_wait_sig(&p->lwp_cv, p->lock));
    }
}

int lwp_wait(lwp* l, lwpid_t lid, lwpid_t* departed, bool exiting)
{
    proc* p = l->process;
    lwp* zombie = nullptr;
    // This count exposes a deadlock: if the third of three LWPs also starts to wait, 3 equals 3,
    // nobody is left to exit, and it gets EDEADLK.
    p->lwp_waiters++;
    l->waiting_for = lid;
    const int error = wait_for_zombie(l, lid, exiting, &zombie);
    l->waiting_for = 0;
    p->lwp_waiters--;

    if (error != 0) {
        // Withdraws the claim made by find_zombie(), but not one that belongs to another waiter.
        // The broadcast lets the others look again, since the target may now be theirs to collect.
        if (lwp* target = lid != 0 ? proc_find_lwp(p, lid) : nullptr; target && target->waiter == l->lid)
            target->waiter = 0;
        cv_broadcast(&p->lwp_cv);
        return error;
    }
    if (departed)
        *departed = zombie->lid;
    sched_lwp_collect(zombie);
    lwp_free(zombie, false, false);
    // lwp_free() released the process lock, which the caller expects to hold still.
    mutex_enter(p->lock);
    return 0;
}
