// The time-sharing class. A thread's priority falls with its nice value and with an estimate of its recent
// use of the processor, which decays every second: the more slowly, the higher the load.
#include "kern/proc/proc.h"
#include "kern/sched/internal.h"
#include "kern/sysctl/sysctl.h"

static constexpr unsigned ESTCPU_SHIFT = 11;
static constexpr uint32_t ESTCPU_PER_TICK = 1 << (ESTCPU_SHIFT - 1);
static constexpr uint32_t ESTCPU_MAX = 18 << ESTCPU_SHIFT;

static constexpr int QUANTA_PER_SECOND = 10;

int sched_rrticks;

static uint32_t load_factor() { return 2 * averunnable.ldavg[0]; }

static uint32_t decay(uint32_t estimate)
{
    const uint32_t factor = load_factor();
    uint32_t product;
    if (likely(!__builtin_mul_overflow(estimate, factor, &product)))
        return product / (factor + FSCALE);
    return uint64_t(estimate) * factor / (factor + FSCALE);
}

static uint32_t decay_over(uint32_t estimate, unsigned seconds)
{
    // After this many load factors' worth of seconds nothing of note is left.
    constexpr unsigned FORGOTTEN_AFTER = 7;
    if (uint64_t(seconds) * FSCALE >= uint64_t(FORGOTTEN_AFTER) * load_factor())
        return 0;
    for (; estimate != 0 && seconds > 1; seconds--)
        estimate = decay(estimate);
    return estimate;
}

// With the thread's lock.
static void resetpriority(lwp* l)
{
    if (l->sched_class == SCHED_OTHER)
        lwp_changepri(l, max(MAXPRI_USER - int(l->estcpu >> ESTCPU_SHIFT) - l->process->nice, 0));
}

// The priority with which to ask for a switch at the end of a quantum; PRI_NONE to let the thread be.
static int quantum_end_priority(cpu_sched_state& sched, const lwp* l)
{
    if (l->flags & LWF_IDLE)
        return MAXPRI_KTHREAD;
    if (l->sched_class == SCHED_FIFO)
        return PRI_NONE;
    if (l->sched_class == SCHED_RR || (sched.flags & SPCF_SHOULD_YIELD))
        return PRI_HIGHEST;

    // The first tick may come at any point of the thread's turn: only the second proves a whole quantum.
    if (!(sched.flags & SPCF_SEEN_RR)) {
        sched.flags |= SPCF_SEEN_RR;
        return PRI_NONE;
    }
    sched.flags |= SPCF_SHOULD_YIELD;
    return MAXPRI_KTHREAD;
}

void sched_tick(cpu_info* ci)
{
    cpu_sched_state& sched = ci->data.sched;
    sched.round_robin_ticks = sched_rrticks;
    spc_lock(ci);
    sched_resched_cpu(ci, quantum_end_priority(sched, ci->data.on_cpu), true);
}

void sched_schedclock(lwp* l)
{
    if (l->sched_class != SCHED_OTHER)
        return;
    lwp_guard held(l);
    l->estcpu = min(l->estcpu + ESTCPU_PER_TICK, ESTCPU_MAX);
    resetpriority(l);
}

// A long sleeper is left alone, and catches up when it wakes.
void sched_pstats_hook(lwp* l, bool)
{
    if (lwp_is_waiting(l) && l->sleep_time > 1)
        return;
    l->estcpu = decay(l->estcpu);
    resetpriority(l);
}

void sched_setrunnable(lwp* l)
{
    if (l->sleep_time > 1) {
        l->estcpu = decay_over(l->estcpu, --l->sleep_time);
        resetpriority(l);
    }
}

void sched_nice(proc* p, int nice)
{
    p->nice = nice;
    for (lwp* l : p->lwps) {
        lwp_guard held(l);
        resetpriority(l);
    }
}

void sched_proc_fork(proc* parent, proc* child)
{
    child->estcpu_inherited = parent->lwps.first()->estcpu;
    child->fork_time = sched_pstats_ticks;
}

// The parent is charged with what the child used beyond its inheritance, so that forking buys no extra share.
void sched_proc_exit(proc* parent, proc* child)
{
    mutex_guard held(parent->lock);
    lwp* const payer = parent->lwps.first();
    const lwp* const user = child->lwps.first();
    if (!payer || !user)
        return;

    const uint32_t inherited = decay_over(child->estcpu_inherited, sched_pstats_ticks - child->fork_time);
    if (user->estcpu > inherited) {
        lwp_guard payer_held(payer);
        payer->estcpu = min(payer->estcpu + (user->estcpu - inherited), ESTCPU_MAX);
    }
}

void sched_idle() {}

void sched_lwp_fork(lwp* parent, lwp* child) { child->estcpu = parent->estcpu; }

void sched_lwp_collect(lwp* reaped)
{
    lwp_guard held(curlwp);
    curlwp->estcpu += reaped->estcpu;
}

static int sysctl_sched_rtts(const sysctl_request& rq)
{
    int milliseconds = hztoms(sched_rrticks);
    return sysctl_exchange(rq, &milliseconds);
}

SYSCTL_SETUP(sysctl_sched_4vrx_setup)
{
    sched_rrticks = hz / QUANTA_PER_SECOND;

    const auto sched = sysctl_dir(log, {CTL_KERN}).node("sched", "Scheduler options");
    sched.string("name", nullptr, "4.4VRX");
    sched.computed<int>("rtts", "Round-robin time quantum (in milliseconds)", sysctl_sched_rtts);
}
