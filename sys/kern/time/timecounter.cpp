#include "kern/time/timecounter.h"

#include "arch/mips/cpu.h"
#include "arch/mips/spin.h"
#include "kern/log/printf.h"
#include "kern/proc/lwp.h"
#include "kern/proc/proc.h"
#include "kern/security/kauth.h"
#include "kern/sync/sleepq.h"
#include "kern/sync/xcall.h"
#include "kern/sysctl/sysctl.h"
#include "kern/time/ntp.h"
#include "kern/time/time.h"
#include "kern/time/timehands.h"
#include "lib/atomic.h"
#include "lib/string.h"

static constexpr int QUALITY_WRAPS_TOO_FAST = -2000;
static constexpr int QUALITY_GONE_BAD = -100;
static constexpr size_t TC_NAME_SIZE = 64;
static constexpr size_t CHOICE_ENTRY_SIZE = TC_NAME_SIZE + 48; // with the longest separator and numbers

// Until there is a real counter, time advances by a microsecond with every reading.
static uint32_t dummy_get_timecount(timecounter*)
{
    static uint32_t count;
    return ++count;
}

static constinit timecounter dummy_timecounter = {
    .get_timecount = dummy_get_timecount,
    .counter_mask = ~uint32_t(0),
    .frequency = USEC_PER_SEC,
    .name = "dummy",
    .quality = -1000000,
};

// th0 is current from the start, with uptime at 1 s; the others are written by their first windup.
extern struct timehands th0;
static constinit struct timehands th9 = {.next = &th0}, th8 = {.next = &th9}, th7 = {.next = &th8},
                                  th6 = {.next = &th7}, th5 = {.next = &th6}, th4 = {.next = &th5},
                                  th3 = {.next = &th4}, th2 = {.next = &th3}, th1 = {.next = &th2};
constinit struct timehands th0 = {
    .counter = &dummy_timecounter,
    .scale = ~uint64_t(0) / USEC_PER_SEC,
    .offset = {1, 0},
    .generation = 1,
    .next = &th1,
};

constinit struct timehands* volatile timehands = &th0;
constinit bintime timebasebin;
constinit mutex timecounter_lock = {.owner = MUTEX_BIT_SPIN, .ipl = IPL_HIGH};
volatile time_t time_second = 1;
volatile time_t time_uptime = 1;
constinit volatile unsigned timecounter_removals = 1;

static struct timecounter* timecounter = &dummy_timecounter;  // the next windup switches to it
static struct timecounter* timecounters = &dummy_timecounter; // newest first
static unsigned timecounter_mods;                             // registrations and removals
static volatile unsigned timecounter_bad;                     // counters gone bad since the last tick
static int tc_tick = 1;                                       // clock ticks between windups
static int timestepwarnings;

template <typename Read>
[[gnu::always_inline]] static inline bintime read_snapshot(Read read)
{
    bintime bt;
    read_snapshot(&bt, read);
    return bt;
}

// The same, with the counter read now. While it runs the LWP's word tells tc_detach() that a counter taken
// from the snapshot may be in use; a read nested in another (from an interrupt) keeps the outer one's value.
// The thread is read again at the end rather than kept across the counter's call: it is the same one.
template <typename Read>
[[gnu::always_inline]] static inline void read_precisely(bintime* out, Read read)
{
    const bool outermost = curlwp->tc_generation == 0;
    if (outermost)
        curlwp->tc_generation = timecounter_removals;
    compiler_barrier();
    read_snapshot(out, read);
    compiler_barrier();
    if (outermost)
        curlwp->tc_generation = 0;
}

static bintime uptime_now(const struct timehands& th) { return th.uptime_after(th.counts_since_windup()); }

void binuptime(bintime* bt) { read_precisely(bt, uptime_now); }

// Wall-clock time, with the boot time of the same snapshot.
void binwalltime(bintime* bt)
{
    read_precisely(bt, [](const struct timehands& th) { return uptime_now(th) + timebasebin; });
}

static bintime precise_uptime()
{
    bintime bt;
    binuptime(&bt);
    return bt;
}

static bintime precise_walltime()
{
    bintime bt;
    binwalltime(&bt);
    return bt;
}

void nanouptime(timespec* ts) { *ts = to_timespec(precise_uptime()); }
void microuptime(timeval* tv) { *tv = to_timeval(precise_uptime()); }
void nanotime(timespec* ts) { *ts = to_timespec(precise_walltime()); }
void microtime(timeval* tv) { *tv = to_timeval(precise_walltime()); }

static bintime cheap_uptime()
{
    return read_snapshot([](const struct timehands& th) { return th.offset; });
}

static bintime boottime()
{
    return read_snapshot([](const struct timehands&) { return timebasebin; });
}

void getbinuptime(bintime* bt) { *bt = cheap_uptime(); }
void getnanouptime(timespec* ts) { *ts = to_timespec(cheap_uptime()); }
void getmicrouptime(timeval* tv) { *tv = to_timeval(cheap_uptime()); }
void getnanotime(timespec* ts) { getnanotime_in_line(ts); }
void getmicrotime(timeval* tv)
{
    read_snapshot(tv, [](const struct timehands& th) { return th.wall_microtime; });
}

void getbintime(bintime* bt)
{
    read_snapshot(bt, [](const struct timehands& th) { return th.offset + timebasebin; });
}

void getbinboottime(bintime* bt) { *bt = boottime(); }
void getnanoboottime(timespec* ts) { *ts = to_timespec(boottime()); }
void getmicroboottime(timeval* tv) { *tv = to_timeval(boottime()); }

uint64_t tc_getfrequency() { return timehands->counter->frequency; }

// Lets the clock discipline see each second that has begun since `last_second`; returns how many rounds it
// had.
static time_t pass_seconds(struct timehands* th, bintime* wall, time_t last_second)
{
    // Beyond this the clock was stepped. Two rounds are enough to settle a pending leap second.
    constexpr time_t LARGE_STEP = 200;

    time_t seconds = int32_t(wall->sec - last_second);
    if (seconds > LARGE_STEP)
        seconds = 2;
    for (int i = 0; i < seconds; i++) {
        const time_t before = wall->sec;
        ntp_update_second(&th->adjustment, &wall->sec);
        timebasebin.sec += wall->sec - before;
    }
    return seconds;
}

// One second is 2^64 units of the scale, which does not fit: so work with half of everything. Half of
// 2^32/10^9 is very nearly 2199/1024.
static void compute_scale(struct timehands* th)
{
    constexpr uint64_t HALF_SECOND = uint64_t(1) << 63;
    th->scale = (HALF_SECOND + uint64_t(th->adjustment / 1024 * 2199)) / th->counter->frequency * 2;
}

// A second begins once a second, and the counter changes at the next windup after a better one came: those
// steps are out of line.
[[gnu::noinline]] static void begin_seconds(struct timehands* th, bintime* wall, time_t last_second,
                                            bool switching, uint32_t new_count)
{
    const time_t rounds = pass_seconds(th, wall, last_second);
    if (switching) {
        th->counter = timecounter;
        th->offset_count = new_count;
    }
    if (rounds > 0 || switching)
        compute_scale(th);
}

// With timecounter_lock. The next snapshot of the ring is rewritten while readers may still be on the
// current one; it is published with a new generation, and the outgoing one's is changed too, so that a
// reader that took it before the switch starts again. The times are computed from the current one's
// rather than copied first, as each is rewritten. The tick has it in line, so that one frame serves both.
[[gnu::always_inline]] static inline void wind_up()
{
    struct timehands* const old = timehands;
    struct timehands* const th = old->next;
    const uint32_t generation = th->generation;
    th->generation = 0;
    membar_producer();

    const uint32_t counts = old->counts_since_windup();
    th->counter = old->counter;
    th->adjustment = old->adjustment;
    th->scale = old->scale;
    th->offset_count = old->offset_count + counts;
    th->offset = old->uptime_after(counts);
    const bool switching = th->counter != timecounter;
    const uint32_t new_count = unlikely(switching) ? timecounter->get_timecount(timecounter) : 0;

    if (th->counter->poll_pps)
        th->counter->poll_pps(th->counter);

    bintime wall = th->offset + timebasebin;
    if (const time_t last_second = old->wall_microtime.tv_sec; unlikely(wall.sec != last_second || switching))
        begin_seconds(th, &wall, last_second, switching, new_count);
    th->wall_microtime = to_timeval(wall);
    th->wall_nanotime = to_timespec(wall);

    const uint32_t next_generation = generation + 1 ?: 1;
    membar_producer();
    time_second = th->wall_microtime.tv_sec;
    time_uptime = th->offset.sec;
    th->generation = next_generation;
    membar_producer();
    timehands = th;
    old->generation = old->generation + 1 ?: 1;
}

static void tc_windup() { wind_up(); }

// Some counters need a reading or two to get going.
static void choose(struct timecounter* tc)
{
    tc->get_timecount(tc);
    tc->get_timecount(tc);
    timecounter = tc;
}

static bool is_better(const struct timecounter* tc, const struct timecounter* than)
{
    return tc->quality != than->quality ? tc->quality > than->quality : tc->frequency > than->frequency;
}

static void tc_pick()
{
    struct timecounter* best = timecounters;
    for (struct timecounter* tc = best->next; tc; tc = tc->next) {
        if (is_better(tc, best))
            best = tc;
    }
    choose(best);
}

// With timecounter_lock, once the counter has been reported bad. Out of line, so that the tick keeps no
// registers for it.
[[gnu::noinline]] static void pick_if_bad()
{
    if (atomic_swap_uint(&timecounter_bad, 0) && timecounter->quality < 0)
        tc_pick();
}

void tc_ticktock()
{
    static int ticks;
    if (++ticks < tc_tick)
        return;
    ticks = 0;

    spin_guard_in_line held(timecounter_lock);
    if (unlikely(timecounter_bad))
        pick_if_bad();
    wind_up();
}

void inittimecounter()
{
    // Winding up more often than every millisecond would gain nothing.
    tc_tick = hz <= MSEC_PER_SEC ? 1 : (hz + MSEC_PER_SEC / 2) / MSEC_PER_SEC;
    const unsigned period = tc_tick * USEC_PER_SEC / hz;
    aprint_verbose("timecounter: Timecounters tick every %d.%03u msec\n", period / 1000, period % 1000);
    choose(timecounter);
}

void tc_init(struct timecounter* tc)
{
    KASSERT(tc->frequency != 0 && tc->counter_mask != 0);

    // The counter must not wrap between two windups, with a tenth to spare.
    const unsigned needed_hz = tc->frequency / tc->counter_mask * 11 / 10;
    if (needed_hz > unsigned(hz) && tc->quality >= 0) {
        tc->quality = QUALITY_WRAPS_TOO_FAST;
        aprint_verbose("timecounter: Timecounter \"%s\" frequency %ju Hz", tc->name, tc->frequency);
        aprint_verbose(" -- Insufficient hz, needs at least %u\n", needed_hz);
    } else {
        aprint_verbose("timecounter: Timecounter \"%s\" frequency %ju Hz quality %d\n", tc->name,
                       tc->frequency, tc->quality);
    }

    spin_guard held(timecounter_lock);
    tc->next = std::exchange(timecounters, tc);
    timecounter_mods++;
    if (tc->quality >= 0 && is_better(tc, timecounter)) {
        choose(tc);
        tc_windup();
    }
}

// The removed counter may still be in use by a read that took it from a snapshot. Every precise read marks
// its LWP with the removals it has seen, so the wait is over once no LWP is inside a read that began before
// this removal.
static bool reading_from_before(unsigned removals)
{
    mutex_guard held(proc_lock);
    for (const lwp* l : alllwp) {
        const unsigned began = l->tc_generation;
        if (began != 0 && began <= removals)
            return true;
    }
    return false;
}

int tc_detach(struct timecounter* target)
{
    unsigned removals;
    {
        spin_guard held(timecounter_lock);
        struct timecounter** link = &timecounters;
        while (*link && *link != target)
            link = &(*link)->next;
        if (!*link)
            return ESRCH;
        *link = target->next;

        // A snapshot must not go on reading it, even when another counter is already waiting to take over.
        const bool current = timecounter == target || timehands->counter == target;
        if (timecounter == target)
            tc_pick();
        if (current)
            tc_windup();
        timecounter_mods++;
        removals = timecounter_removals;
        timecounter_removals = removals + 1;
    }

    for (;;) {
        xc_barrier(0);
        if (!reading_from_before(removals))
            break;
        constexpr int POLL_MSEC = 10;
        kpause("tcdetach", false, max(hz * POLL_MSEC / MSEC_PER_SEC, 1), nullptr);
    }
    target->next = nullptr;
    return 0;
}

void tc_gonebad(struct timecounter* tc)
{
    tc->quality = QUALITY_GONE_BAD;
    membar_producer();
    atomic_inc_uint(&timecounter_bad);
}

void tc_setclock(const timespec* ts)
{
    timespec old;
    {
        spin_guard held(timecounter_lock);
        const bintime uptime = precise_uptime();
        old = to_timespec(uptime + timebasebin);
        timebasebin = to_bintime(*ts) - uptime;
        tc_windup();
    }
    if (timestepwarnings)
        log(LOG_INFO, "Time stepped from %lld.%09ld to %lld.%09ld\n", old.tv_sec, long(old.tv_nsec),
            ts->tv_sec, long(ts->tv_nsec));
}

static size_t count_counters()
{
    spin_guard held(timecounter_lock);
    size_t count = 0;
    for (const struct timecounter* tc = timecounters; tc; tc = tc->next)
        count++;
    return count;
}

// Listed newest first, each entry with its terminator, which the next one overwrites. An entry that does not
// fit ends the listing, which is still a success. Entries are copied out with the lock released; should the
// list change meanwhile, the listing starts over from the newest counter. Returns the length, terminator
// left out.
static int list_counters(const sysctl_request& rq, size_t room, size_t* length)
{
    char entry[CHOICE_ENTRY_SIZE];
    const struct timecounter* tc = nullptr;
    unsigned mods = 0;
    *length = 0;
    for (;;) {
        size_t entry_length;
        {
            spin_guard held(timecounter_lock);
            if (!tc || timecounter_mods != mods) {
                tc = timecounters;
                mods = timecounter_mods;
                *length = 0;
            } else {
                tc = tc->next;
            }
            if (!tc)
                return 0;
            entry_length = snprintf(entry, sizeof(entry), "%s%.*s(q=%d, f=%lld Hz)", *length ? " " : "",
                                    int(TC_NAME_SIZE - 1), tc->name, tc->quality, tc->frequency);
            if (entry_length >= room - *length)
                return 0;
        }
        TRY(sysctl_copyout(rq.l, entry, static_cast<char*>(rq.oldp) + *length, entry_length + 1));
        *length += entry_length;
    }
}

static int sysctl_kern_timecounter_choice(const sysctl_request& rq)
{
    if (rq.newp)
        return EPERM;
    if (rq.namelen != 0)
        return EINVAL;
    if (!rq.oldp) {
        *rq.oldlenp = count_counters() * CHOICE_ENTRY_SIZE;
        return 0;
    }
    size_t length;
    TRY(list_counters(rq, *rq.oldlenp, &length));
    *rq.oldlenp = length;
    return 0;
}

static int sysctl_kern_timecounter_hardware(const sysctl_request& rq)
{
    char name[TC_NAME_SIZE];
    strlcpy(name, timecounter->name, sizeof(name));
    TRY(sysctl_exchange(rq, &name));
    if (!rq.is_write() || strcmp(name, timecounter->name) == 0)
        return 0;
    if (rq.l)
        TRY(kauth_authorize_system(rq.l->cred, KAUTH_SYSTEM_TIME, KAUTH_SYSTEM_TIME_TIMECOUNTER, name));

    spin_guard held(timecounter_lock);
    for (struct timecounter* tc = timecounters; tc; tc = tc->next) {
        if (strcmp(name, tc->name) == 0) {
            choose(tc);
            return 0;
        }
    }
    return EINVAL;
}

SYSCTL_SETUP(sysctl_timecounter_setup)
{
    const auto dir = sysctl_dir(log, {CTL_KERN}).node("timecounter", "time counter information");
    dir.computed<char>("choice", "available counters", sysctl_kern_timecounter_choice);
    dir.string("hardware", "currently active time counter", nullptr, TC_NAME_SIZE,
               {.flags = SYSCTL_F_READWRITE, .handler = sysctl_kern_timecounter_hardware});
    dir.value("timestepwarnings", "log time steps", &timestepwarnings, {.flags = SYSCTL_F_READWRITE});
}
