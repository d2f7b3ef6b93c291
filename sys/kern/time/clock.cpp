// The clock interrupt: what happens on every tick, and the charging of processor time.
#include "kern/entropy/entropy.h"
#include "kern/proc/resource.h"
#include "kern/sched/cpu.h"
#include "kern/sched/sched.h"
#include "kern/sysctl/sysctl.h"
#include "kern/time/callout.h"
#include "kern/time/time.h"
#include "kern/time/timecounter.h"
#include "kern/time/timer.h"
#include "uvm/state.h"

static constexpr int DEFAULT_HZ = 256;
static constexpr int SLEW_PER_SECOND = 4000; // microseconds
static constexpr int SCHEDCLOCK_HZ = 16;

int hz = DEFAULT_HZ;
int tick = USEC_PER_SEC / DEFAULT_HZ;
int tickadj = SLEW_PER_SECOND / DEFAULT_HZ;
int stathz, profhz, schedhz, psratio, profsrc;
volatile int hardclock_ticks;

static int psdiv;     // statistics ticks to one that is charged: psratio while profiling, else 1
static int profprocs; // processes being profiled
static int hardscheddiv;

// The jitter between the clock and the cycle counter, sampled only while the pool asks for it.
struct clock_entropy {
    rndsource source;
    unsigned samples_wanted;
};

static constinit clock_entropy hardclockrnd = {}, statclockrnd = {};

static void clockrnd_get(size_t bytes, void* arg)
{
    constexpr unsigned SAMPLES_PER_BYTE = 16;
    static_cast<clock_entropy*>(arg)->samples_wanted = SAMPLES_PER_BYTE * bytes;
}

static void clockrnd_attach(clock_entropy* entropy, const char* name)
{
    rndsource_setcb(&entropy->source, clockrnd_get, entropy);
    rnd_attach_source(&entropy->source, name, RND_TYPE_SKEW,
                      RNDSRC_COLLECT_TIME | RNDSRC_ESTIMATE_TIME | RNDSRC_HAS_CALLBACK);
}

static void clockrnd_sample(clock_entropy* entropy)
{
    if (unlikely(entropy->samples_wanted != 0)) {
        entropy->samples_wanted--;
        rnd_add_uint32(&entropy->source, 0);
    }
}

static uint32_t get_intr_timecount(timecounter*) { return hardclock_ticks; }

static constinit timecounter intr_timecounter = {
    .get_timecount = get_intr_timecount,
    .counter_mask = ~uint32_t(0),
    .name = "clockinterrupt",
};

static int statistics_rate() { return stathz ? stathz : hz; }

static int sysctl_kern_clockrate(const sysctl_request& rq)
{
    clockinfo rates = {hz, tick, tickadj, statistics_rate(), profhz};
    return sysctl_exchange(rq, &rates);
}

void initclocks()
{
    psdiv = 1;
    const int assumed_hz = hz;
    cpu_initclocks();
    if (hz != assumed_hz) {
        tick = USEC_PER_SEC / hz;
        tickadj = max(SLEW_PER_SECOND / hz, 1);
    }

    intr_timecounter.frequency = hz;
    tc_init(&intr_timecounter);

    if (profhz == 0)
        profhz = statistics_rate();
    psratio = profhz / statistics_rate();
    if (schedhz == 0) {
        hardscheddiv = hz / SCHEDCLOCK_HZ;
        if (hardscheddiv == 0)
            panic("hardscheddiv");
    }

    const sysctl_dir kern(nullptr, {CTL_KERN});
    kern.leaf(SYSCTL_TYPE_STRUCT, "clockrate", "Kernel clock rates", nullptr, sizeof(clockinfo),
              {.number = KERN_CLOCKRATE, .handler = sysctl_kern_clockrate});
    kern.value("hardclock_ticks", "Number of hardclock ticks", &hardclock_ticks,
               {.number = KERN_HARDCLOCK_TICKS});

    clockrnd_attach(&hardclockrnd, "hardclock");
    if (stathz != 0)
        clockrnd_attach(&statclockrnd, "statclock");
}

void schedclock(lwp* l)
{
    if (!(l->flags & LWF_IDLE))
        sched_schedclock(l);
}

void hardclock(clockframe* frame)
{
    cpu_info* const ci = curcpu();
    cpu_sched_state& sched = ci->data.sched;
    lwp* const l = ci->data.on_cpu;

    clockrnd_sample(&hardclockrnd);
    if (l->process->timers)
        ptimer_tick(l, clkf_usermode(frame));
    if (stathz == 0)
        statclock(frame);
    if (schedhz == 0 && --sched.schedclock_ticks <= 0) {
        sched.schedclock_ticks = hardscheddiv;
        schedclock(l);
    }
    if (--sched.round_robin_ticks <= 0)
        sched_tick(ci);

    hardclock_ticks = unsigned(hardclock_ticks) + 1;
    tc_ticktock();
    if (unlikely(uvmpd_stall_memory_back)) // the page daemon's timeout may be held up with the callouts
        uvmpd_stall_clock();
    callout_hardclock();
}

// While profiling the clock may run faster than the statistics want it to.
static bool is_statistics_tick(cpu_sched_state& sched)
{
    if (unlikely(sched.statclock_divisor != psdiv)) {
        sched.statclock_divisor = sched.statclock_ticks = psdiv;
        setstatclockrate(psdiv == 1 ? stathz : profhz);
    }
    if (--sched.statclock_ticks > 0)
        return false;
    sched.statclock_ticks = psdiv;
    return true;
}

static cpu_time_state charge(proc* p, bool user_mode, bool in_interrupt)
{
    if (user_mode) {
        p->user_ticks++;
        return p->nice > NZERO ? CP_NICE : CP_USER;
    }
    (in_interrupt ? p->interrupt_ticks : p->system_ticks)++;
    return in_interrupt ? CP_INTR : CP_SYS;
}

// A tick that found a process's thread on the processor; out of line, so that an idle tick saves none of
// the registers this needs.
[[gnu::noinline]] static void charge_thread(cpu_sched_state& sched, lwp* l, clockframe* frame,
                                            bool in_interrupt, bool counts)
{
    proc* const p = l->process;
    const bool user_mode = clkf_usermode(frame);
    spin_guard held(p->stat_lock);
    if (unlikely(p->stat_flags & PST_PROFILING) && profsrc == 0)
        addupc_intr(l, user_mode ? frame->pc : cpu_lwp_pc(l));
    if (counts) {
        sched.state_ticks[charge(p, user_mode, in_interrupt)]++;
        l->cpu_ticks++;
    }
}

// Whether a change of rate or a sample for the entropy pool is due: an idle tick mostly has neither, and
// then calls nothing but, for a thread, charge_thread(), so that it needs no frame of its own.
template <bool Extras>
[[gnu::always_inline]] static inline void count_statistics(clockframe* frame)
{
    cpu_sched_state& sched = curcpu()->data.sched;
    lwp* const l = curcpu()->data.on_cpu;
    const bool in_interrupt = frame->intr || (curlwp->private_flags & LPF_INTR);
    const bool counts = is_statistics_tick(sched);

    if (Extras)
        clockrnd_sample(&statclockrnd);
    if (l->flags & LWF_IDLE) {
        sched.state_ticks[in_interrupt ? CP_INTR : CP_IDLE] += counts;
        return;
    }
    charge_thread(sched, l, frame, in_interrupt, counts);
}

[[gnu::noinline]] static void count_statistics_and_extras(clockframe* frame)
{
    count_statistics<true>(frame);
}

void statclock(clockframe* frame)
{
    if (unlikely(curcpu()->data.sched.statclock_divisor != psdiv || statclockrnd.samples_wanted != 0))
        return count_statistics_and_extras(frame);
    count_statistics<false>(frame);
}

void startprofclock(proc* p)
{
    if (p->stat_flags & PST_PROFILING)
        return;
    p->stat_flags |= PST_PROFILING;
    if (++profprocs == 1 && stathz != 0)
        psdiv = psratio;
}

void stopprofclock(proc* p)
{
    if (!(p->stat_flags & PST_PROFILING))
        return;
    p->stat_flags &= ~PST_PROFILING;
    if (--profprocs == 0 && stathz != 0)
        psdiv = 1;
}
