// The context switch, and the ways into it other than sleeping.
#include "arch/mips/pmap.h"
#include "kern/proc/proc.h"
#include "kern/sched/internal.h"
#include "kern/sched/machine_hooks.h"
#include "kern/sched/pcu.h"
#include "kern/sched/preempt_in_line.h"
#include "kern/sched/softint.h"
#include "kern/signal/signal.h"
#include "lib/atomic.h"

// cpu_info::spin_count with the thread's lock and the run-queue lock, and with one of them.
static constexpr int TWO_SPIN_MUTEXES = -2;
static constexpr int ONE_SPIN_MUTEX = -1;

constinit condvar lbolt = {};

static evcnt kpreempt_ev_crit, kpreempt_ev_klock, kpreempt_ev_immed;

void synch_init()
{
    cv_init(&lbolt, "lbolt");
    evcnt_attach_dynamic(&kpreempt_ev_crit, EVCNT_TYPE_MISC, nullptr, "kpreempt", "defer: critical section");
    evcnt_attach_dynamic(&kpreempt_ev_klock, EVCNT_TYPE_MISC, nullptr, "kpreempt", "defer: kernel_lock");
    evcnt_attach_dynamic(&kpreempt_ev_immed, EVCNT_TYPE_MISC, nullptr, "kpreempt", "immediate");
}

// In line for the switch's own call, which would otherwise go through a wrapper that only tests the flag.
[[gnu::always_inline]] static inline void add_run_time(lwp* l, const bintime& now)
{
    if (!(l->flags & LWF_IDLE))
        l->run_time += now - l->switch_time;
}

void updatertime(lwp* l, const bintime* now) { add_run_time(l, *now); }

static void requeue(lwp* l)
{
    l->state = LWP_RUNNABLE;
    lwp_setlock(l, l->cpu->data.sched.runq_lock);
    sched_enqueue(l);
    sched_preempted(l);
}

static lwp* pick_next(cpu_info* ci)
{
    cpu_sched_state& sched = ci->data.sched;
    sched.flags &= ~(SPCF_SEEN_RR | SPCF_SHOULD_YIELD | SPCF_IDLE);

    lwp* next = sched_nextlwp();
    if (next) {
        sched.current_priority = sched.max_priority;
        sched_dequeue(next);
        next->state = LWP_ONCPU;
        lwp_setlock(next, sched.lwp_lock);
    } else {
        sched.current_priority = PRI_IDLE;
        sched.flags |= SPCF_IDLE;
        next = ci->data.idle_lwp;
    }
    next->private_flags |= LPF_RUNNING;
    ci->want_resched = 0;
    return next;
}

static void count_switch(lwp* l)
{
    cpu_count(CPU_COUNT_SWITCHES, 1);
    l->switches++;
    if (l->private_flags & LPF_PREEMPTING) {
        l->private_flags &= ~LPF_PREEMPTING;
        l->involuntary_switches++;
    }
}

// On the incoming thread's stack. Lets go of the locks with which `previous` entered mi_switch() but for
// `still_held` of them, and leaves the level raised: it is for each thread to restore its own.
static void finish_switch(lwp* previous, int still_held)
{
    previous->private_flags &= ~LPF_RUNNING;
    curcpu()->spin_count = still_held;
}

static void resume(lwp* l)
{
    pmap_activate(l);
    if (l->valid_unit_state)
        pcu_switchpoint(l);
    if (l->ctl_record) {
        l->ctl_record->cur_cpu = cpu_index(l->cpu);
        l->ctl_record->preempt_count++;
    }
}

void sched_first_switch(lwp* previous)
{
    finish_switch(previous, 0);
    resume(curlwp);
    spl0();
}

// Returns once l is running again, without the two locks. `to_pinned` hands the processor back to the thread
// that a soft interrupt broke into, which has never left its address space and resumes in the machine's code.
static void switch_threads(lwp* l, lwp* next, bool to_pinned)
{
    cpu_info* const ci = curcpu();
    const int saved_ipl = ci->spin_saved_ipl;

    count_switch(l);
    if (l->ctl_record)
        l->ctl_record->cur_cpu = l->state == LWP_ZOMBIE ? LWP_CTL_CPU_EXITED : LWP_CTL_CPU_NONE;
    // The outgoing map stays in place until the incoming thread's resume() puts its own there, a kernel
    // thread's included; nothing between reaches into user space.
    if (to_pinned) {
        // That code accounts for one of the two locks, and knows nothing of the flag.
        l->private_flags &= ~LPF_RUNNING;
        ci->spin_count++;
    }

    // One lock stays counted until the map is active, so that the spin mutexes taken meanwhile leave the
    // level alone.
    finish_switch(cpu_switchto(l, next, to_pinned), ONE_SPIN_MUTEX);
    resume(l);
    ci->spin_count = 0;
    splx(saved_ipl);
}

void mi_switch(lwp* l)
{
    cpu_info* const ci = curcpu();
    KASSERT(ci->spin_count == TWO_SPIN_MUTEXES);

    bintime now;
    binuptime(&now);
    if (l->state == LWP_ONCPU)
        requeue(l);
    l->preempt_deferred = 0;

    if (unlikely(l->switch_to)) {
        softint_block(l);
        if (l->private_flags & LPF_TIME_INTR)
            updatertime(l, &now);
        return switch_threads(l, std::exchange(l->switch_to, nullptr), true);
    }

    lwp* const next = pick_next(ci);
    // A copy whose address nobody has, so that it is read once, whatever the stores into the threads.
    const bintime stamp = now;
    add_run_time(l, stamp);
    next->switch_time = stamp;
    ci->data.on_cpu = next;
    if (next != l)
        return switch_threads(l, next, false);

    spc_unlock(ci);
    l->private_flags &= ~LPF_PREEMPTING;
    lwp_unlock(l);
}

void yield()
{
    lwp* const l = curlwp;
    lwp_lock(l);
    l->kernel_pri_boost = false;
    spc_lock(l->cpu);
    mi_switch(l);
}

// The boost is kept, so that the thread soon gets to release what it holds, unless it has had its share.
void preempt()
{
    lwp* const l = curlwp;
    lwp_lock(l);
    if (l->cpu->data.sched.flags & SPCF_SHOULD_YIELD)
        l->kernel_pri_boost = false;
    l->private_flags |= LPF_PREEMPTING;
    spc_lock(l->cpu);
    mi_switch(l);
}

bool preempt_needed() { return curcpu()->want_resched != 0; }

void preempt_point()
{
    if (unlikely(preempt_needed()))
        preempt();
}

void kpreempt_disable() { kpreempt_disable_in_line(); }

void kpreempt_enable()
{
    if (--curlwp->preempt_off_depth == 0 && unlikely(curlwp->preempt_deferred))
        kpreempt(0);
}

bool kpreempt_disabled()
{
    const lwp* l = curlwp;
    return l->preempt_off_depth != 0 || l->state == LWP_ZOMBIE || (l->flags & LWF_IDLE) ||
           (l->private_flags & LPF_INTR) || cpu_kpreempt_disabled();
}

// A request that cannot be met now waits for the next preemption point, counted once by its reason. The
// processor code of these boards refuses every point, so that is where all requests end up.
bool kpreempt(uintptr_t where)
{
    lwp* const l = curlwp;
    spl_guard raised(IPL_SCHED);
    if (l->preempt_deferred == 0)
        return false;
    if (l->state != LWP_ONCPU) {
        l->preempt_deferred = 0;
        return true;
    }

    const bool counted = l->preempt_deferred & PREEMPT_COUNTED;
    l->preempt_deferred |= PREEMPT_COUNTED;
    if (l->preempt_off_depth != 0) {
        if (!counted)
            kpreempt_ev_crit.count++;
        return true;
    }
    if (l->private_flags & LPF_INTR)
        return true;
    if (l->kernel_lock_holds != 0 || l->cpu->data.kernel_lock_wanted) {
        if (!counted)
            kpreempt_ev_klock.count++;
        return true;
    }
    if (!cpu_kpreempt_enter(where, IPL_SCHED))
        return true;

    if (!counted)
        kpreempt_ev_immed.count++;
    l->preempt_deferred = 0;
    l->preempt_off_depth++;
    preempt();
    cpu_kpreempt_exit(where);
    l->preempt_off_depth--;
    return false;
}

static void leave_state(lwp* l)
{
    proc* const p = l->process;
    switch (l->state) {
    case LWP_STOPPED:
        if (p->is_traced() && p->xsig != 0)
            signotify(l);
        p->running_lwps++;
        break;
    case LWP_SUSPENDED:
        l->flags &= ~LWF_WANT_SUSPEND;
        p->running_lwps++;
        cv_broadcast(&p->lwp_cv);
        break;
    case LWP_SLEEPING:
    case LWP_LARVAL:
        break;
    default:
        panic("setrunnable: lwp %p state was %d", l, l->state);
    }
}

void setrunnable(lwp* l)
{
    leave_state(l);

    if (l->wchan) {
        l->state = LWP_SLEEPING;
        return lwp_unsleep(l, true);
    }

    mutex* const held = l->lock;
    if (l->private_flags & LPF_RUNNING) {
        l->state = LWP_ONCPU;
        l->sleep_time = 0;
    } else {
        sched_make_runnable(l);
    }
    mutex_spin_exit(held);
}

static void suspend_process(proc* p)
{
    mutex_guard held(p->lock);
    if (p->state != PROC_STOPPED) {
        if (p->state != PROC_ZOMBIE && p->state != PROC_DEAD) {
            p->parent->stopped_children++;
            p->waited = false;
        }
        p->state = PROC_STOPPED;
    }

    // Each thread suspends itself on its way back to user mode, where it holds no locks.
    for (lwp* l : p->lwps) {
        if (l == curlwp)
            continue;
        lwp_lock(l);
        l->flags |= LWF_REBOOTING | LWF_WANT_SUSPEND;
        lwp_need_userret(l);
        if (l->state == LWP_SLEEPING && (l->flags & LWF_SLEEP_INTR))
            setrunnable(l);
        else
            lwp_unlock(l);
    }
}

void suspendsched()
{
    {
        mutex_guard held(proc_lock);
        for (proc* p : allproc) {
            if (!(p->flags & (PF_MARKER | PF_SYSTEM)))
                suspend_process(p);
        }
    }
    spc_lock(curcpu());
    sched_resched_cpu(curcpu(), PRI_KERNEL, true);
}

template <typename Change>
static void reprioritise(lwp* l, Change change)
{
    if (l->state == LWP_RUNNABLE) {
        sched_dequeue(l);
        change();
        sched_enqueue(l);
        return sched_resched_lwp(l, false);
    }

    change();
    if (l->state == LWP_ONCPU && l->sched_class != SCHED_OTHER && l == l->cpu->data.on_cpu) {
        // No quantum may ever end for it, so it must give way now to whatever it has dropped below.
        cpu_sched_state& sched = l->cpu->data.sched;
        spc_lock(l->cpu);
        sched.current_priority = effective_priority(l);
        sched_resched_cpu(l->cpu, sched.max_priority, true);
    }
}

static void sched_changepri(lwp* l, int priority)
{
    reprioritise(l, [=] { l->priority = priority; });
}

static void sched_lendpri(lwp* l, int priority)
{
    reprioritise(l, [=] { set_inherited_priority(l, priority); });
}

static void sched_unsleep(lwp* l, bool)
{
    lwp_unlock(l);
    panic("sched_unsleep");
}

constexpr syncobj sched_syncobj = {
    .flags = SOBJ_SLEEPQ_SORTED,
    .unsleep = sched_unsleep,
    .changepri = sched_changepri,
    .lendpri = sched_lendpri,
    .owner = syncobj_noowner,
};

void lwp_changepri(lwp* l, int priority)
{
    if (priority != l->priority)
        l->sleep_obj->changepri(l, priority);
}
