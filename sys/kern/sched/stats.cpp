// The once-a-second pass over all threads: processor shares, the load average and the limit on CPU time.
#include "kern/log/printf.h"
#include "kern/proc/resource.h"
#include "kern/sched/internal.h"
#include "kern/signal/signal.h"
#include "lib/atomic.h"

static constexpr unsigned LOAD_INTERVAL = 5; // seconds
static constexpr rlim_t XCPU_INTERVAL = 5;   // seconds of CPU time between warnings

// exp(-5/60), exp(-5/300) and exp(-5/900).
static constexpr uint32_t cexp[] = {1884, 2014, 2036};

// exp(-1/20): a share forgets 95 per cent in a minute.
constexpr uint32_t ccpu = 1948;

unsigned sched_pstats_ticks;
constinit loadavg averunnable = {.ldavg = {}, .fscale = FSCALE};

// A short, uninterruptible sleep is a wait for a disk, and counts.
static bool adds_to_load(const lwp* l)
{
    if (l->flags & (LWF_SLEEP_INTR | LWF_SYSTEM))
        return false;
    if (l->state == LWP_SLEEPING)
        return l->sleep_time < 2;
    return l->state == LWP_RUNNABLE || l->state == LWP_LARVAL || l->state == LWP_ONCPU;
}

static void update_share(lwp* l)
{
    l->cpu_share = l->cpu_share * ccpu >> FSHIFT;
    if (l->sleep_time == 0) {
        const uint32_t used = atomic_swap(&l->cpu_ticks, 0) * FSCALE / (stathz ? stathz : hz);
        l->cpu_share += (FSCALE - ccpu) * used >> FSHIFT;
    }
}

// Returns the signal that the process has earned, or 0.
static int check_cpu_limit(proc* p, time_t runtime)
{
    if (runtime < 0) {
        static bool warned;
        if (!std::exchange(warned, true))
            printf("WARNING: negative runtime; monotonic clock has gone backwards\n");
        return 0;
    }

    const rlimit limit = p->limit->limits[RLIMIT_CPU];
    if (likely(rlim_t(runtime) < limit.rlim_cur))
        return 0;
    if (rlim_t(runtime) < limit.rlim_max) {
        // The record may be shared with other processes, whose limits are theirs; without memory for a copy
        // the warning comes again in a second.
        if (lim_privatise_locked(p)) {
            mutex_guard held(p->limit->lock);
            p->limit->limits[RLIMIT_CPU].rlim_cur = min(limit.rlim_cur + XCPU_INTERVAL, limit.rlim_max);
        }
        return SIGXCPU;
    }

    static constexpr char killed[] = "pid %d, command %s, is killed: %s\n";
    log(LOG_NOTICE, killed, p->pid, p->comm, "exceeded RLIMIT_CPU");
    uprintf_proc_locked(p, killed, p->pid, p->comm, "exceeded RLIMIT_CPU"); // not from the process
    return SIGKILL;
}

static int update_process(proc* p, unsigned* load)
{
    mutex_guard held(p->lock);
    time_t runtime = p->run_time.sec;
    for (lwp* l : p->lwps) {
        if (l->flags & LWF_IDLE)
            continue;
        lwp_guard thread_held(l);
        runtime += l->run_time.sec;
        l->swap_time++;
        sched_lwp_stats(l);
        *load += adds_to_load(l);
        update_share(l);
    }
    p->cpu_share = p->cpu_share * ccpu >> FSHIFT;
    return check_cpu_limit(p, runtime);
}

void sched_pstats()
{
    mutex_guard held(proc_lock);
    sched_pstats_ticks++;

    unsigned load = 0;
    for (proc* p : allproc) {
        if (p->is_marker())
            continue;
        if (const int signo = update_process(p, &load))
            psignal(p, signo);
    }

    if (sched_pstats_ticks % LOAD_INTERVAL == 0) {
        for (size_t i = 0; i < countof(cexp); i++) {
            uint32_t& average = averunnable.ldavg[i];
            average = (uint64_t(cexp[i]) * average + uint64_t(load) * FSCALE * (FSCALE - cexp[i])) >> FSHIFT;
        }
    }
    cv_broadcast(&lbolt);
}
