#include "kern/time/timecounter.h"

#include "arch/mips/cpu.h"
#include "kern/alloc/kmem.h"
#include "kern/log/printf.h"
#include "kern/proc/lwp.h"
#include "kern/security/kauth.h"
#include "kern/sysctl/sysctl.h"
#include "kern/time/ntp.h"
#include "kern/time/time.h"
#include "kern/time/timehands.h"
#include "lib/string.h"

static constexpr int QUALITY_WRAPS_TOO_FAST = -2000;
static constexpr int QUALITY_GONE_BAD = -100;
static constexpr size_t TC_NAME_SIZE = 64;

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

constinit timehands current_timehands = {
    .counter = &dummy_timecounter,
    .scale = ~uint64_t(0) / USEC_PER_SEC,
    .offset = {1, 0},
    .generation = 1,
};
static constexpr timehands& hands = current_timehands;

constinit mutex timecounter_lock = {.owner = MUTEX_BIT_SPIN, .ipl = IPL_HIGH};
volatile time_t time_second = 1;
volatile time_t time_uptime = 1;

static timecounter* chosen_counter = &dummy_timecounter; // the next windup switches to it
static timecounter* timecounters = &dummy_timecounter;   // newest first
static bool timecounter_bad;
static int tc_tick = 1; // clock ticks between windups
static int timestepwarnings;

template <typename Read>
[[gnu::always_inline]] static inline auto read_consistently(Read read)
{
    for (;;) {
        const uint32_t generation = hands.generation;
        compiler_barrier();
        const auto value = read();
        compiler_barrier();
        if (likely(generation == hands.generation))
            return value;
    }
}

// The same, straight into the caller's record, which may be written more than once.
template <typename T, typename Read>
[[gnu::always_inline]] static inline void read_consistently_into(T* out, Read read)
{
    for (;;) {
        const uint32_t generation = hands.generation;
        compiler_barrier();
        *out = read();
        compiler_barrier();
        if (likely(generation == hands.generation))
            return;
    }
}

template <typename T>
static T read_field(const T& field)
{
    return read_consistently([&] { return field; });
}

static bintime precise_uptime()
{
    return read_consistently([] { return hands.uptime_after(hands.counts_since_windup()); });
}

static bintime precise_walltime()
{
    return read_consistently(
        [] { return hands.uptime_after(hands.counts_since_windup()) + hands.timebasebin; });
}

void binuptime(bintime* bt)
{
    read_consistently_into(bt, [] { return hands.uptime_after(hands.counts_since_windup()); });
}
void nanouptime(timespec* ts) { *ts = to_timespec(precise_uptime()); }
void microuptime(timeval* tv) { *tv = to_timeval(precise_uptime()); }
void binwalltime(bintime* bt) { *bt = precise_walltime(); }
void nanotime(timespec* ts) { *ts = to_timespec(precise_walltime()); }
void microtime(timeval* tv) { *tv = to_timeval(precise_walltime()); }

void getbinuptime(bintime* bt) { *bt = read_field(hands.offset); }
void getnanouptime(timespec* ts) { *ts = to_timespec(read_field(hands.offset)); }
void getmicrouptime(timeval* tv) { *tv = to_timeval(read_field(hands.offset)); }
void getnanotime(timespec* ts)
{
    read_consistently_into(ts, [] { return hands.wall_nanotime; });
}
void getmicrotime(timeval* tv)
{
    read_consistently_into(tv, [] { return hands.wall_microtime; });
}

void getbintime(bintime* bt)
{
    *bt = read_consistently([] { return hands.offset + hands.timebasebin; });
}

void getbinboottime(bintime* bt) { *bt = read_field(hands.timebasebin); }
void getnanoboottime(timespec* ts) { *ts = to_timespec(read_field(hands.timebasebin)); }
void getmicroboottime(timeval* tv) { *tv = to_timeval(read_field(hands.timebasebin)); }

uint64_t tc_getfrequency() { return hands.counter->frequency; }

// Lets the clock discipline see each second that has begun; returns whether any has.
static bool pass_seconds(bintime* wall)
{
    // Beyond this the clock was stepped. Two rounds are enough to settle a pending leap second.
    constexpr time_t LARGE_STEP = 200;

    time_t seconds = wall->sec - hands.wall_microtime.tv_sec;
    if (seconds > LARGE_STEP)
        seconds = 2;
    for (int i = 0; i < seconds; i++) {
        const time_t before = wall->sec;
        ntp_update_second(&hands.adjustment, &wall->sec);
        hands.timebasebin.sec += wall->sec - before;
    }
    return seconds > 0;
}

// One second is 2^64 units of the scale, which does not fit: so work with half of everything. Half of
// 2^32/10^9 is very nearly 2199/1024.
static void compute_scale()
{
    constexpr uint64_t HALF_SECOND = uint64_t(1) << 63;
    hands.scale = (HALF_SECOND + hands.adjustment / 1024 * 2199) / hands.counter->frequency * 2;
}

// The counter changes at the next windup after a better one came, and a second begins once a second.
[[gnu::noinline]] static void switch_counter()
{
    hands.counter = chosen_counter;
    hands.offset_count = chosen_counter->get_timecount(chosen_counter);
}

[[gnu::noinline]] static void begin_seconds(bintime* wall, bool switching)
{
    if (pass_seconds(wall) || switching)
        compute_scale();
}

// With timecounter_lock. Most windups start no second and keep their counter: those steps are out of line.
static void tc_windup()
{
    if (hands.counter->poll_pps)
        hands.counter->poll_pps(hands.counter);

    const uint32_t counts = hands.counts_since_windup();
    hands.offset = hands.uptime_after(counts);
    hands.offset_count += counts;

    const bool switching = hands.counter != chosen_counter;
    if (unlikely(switching))
        switch_counter();

    bintime wall = hands.offset + hands.timebasebin;
    if (unlikely(wall.sec != hands.wall_microtime.tv_sec || switching))
        begin_seconds(&wall, switching);

    hands.wall_microtime = to_timeval(wall);
    hands.wall_nanotime = to_timespec(wall);
    time_second = wall.sec;
    time_uptime = hands.offset.sec;
    hands.generation = max(hands.generation + 1, 1u);
}

// Some counters need a reading or two to get going.
static void choose(timecounter* tc)
{
    tc->get_timecount(tc);
    tc->get_timecount(tc);
    chosen_counter = tc;
}

static bool is_better(const timecounter* tc, const timecounter* than)
{
    return tc->quality != than->quality ? tc->quality > than->quality : tc->frequency > than->frequency;
}

static void tc_pick()
{
    timecounter* best = timecounters;
    for (timecounter* tc = best->next; tc; tc = tc->next) {
        if (is_better(tc, best))
            best = tc;
    }
    choose(best);
}

void tc_ticktock()
{
    static int ticks;
    if (++ticks < tc_tick)
        return;
    ticks = 0;

    spin_guard held(timecounter_lock);
    if (unlikely(timecounter_bad)) {
        timecounter_bad = false;
        if (chosen_counter->quality < 0)
            tc_pick();
    }
    tc_windup();
}

void inittimecounter()
{
    // Winding up more often than every millisecond would gain nothing.
    tc_tick = hz <= MSEC_PER_SEC ? 1 : (hz + MSEC_PER_SEC / 2) / MSEC_PER_SEC;
    const unsigned period = tc_tick * USEC_PER_SEC / hz;
    aprint_verbose("timecounter: Timecounters tick every %d.%03u msec\n", period / 1000, period % 1000);
    choose(chosen_counter);
}

void tc_init(timecounter* tc)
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
    if (tc->quality >= 0 && is_better(tc, chosen_counter)) {
        choose(tc);
        tc_windup();
    }
}

// Readers neither sleep nor are preempted, so none can be using the counter once the snapshot has let go of
// it.
int tc_detach(timecounter* tc)
{
    spin_guard held(timecounter_lock);
    timecounter** link = &timecounters;
    while (*link && *link != tc)
        link = &(*link)->next;
    if (!*link)
        return ESRCH;

    *link = std::exchange(tc->next, nullptr);
    if (chosen_counter == tc)
        tc_pick();
    tc_windup();
    return 0;
}

void tc_gonebad(timecounter* tc)
{
    tc->quality = QUALITY_GONE_BAD;
    compiler_barrier();
    timecounter_bad = true;
}

void tc_setclock(const timespec* ts)
{
    timespec old;
    {
        spin_guard held(timecounter_lock);
        const bintime uptime = precise_uptime();
        old = to_timespec(uptime + hands.timebasebin);
        hands.timebasebin = to_bintime(*ts) - uptime;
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
    for (const timecounter* tc = timecounters; tc; tc = tc->next)
        count++;
    return count;
}

// As many whole entries as fit with a terminator; returns their length.
static size_t describe_counters(char* text, size_t size)
{
    spin_guard held(timecounter_lock);
    size_t length = 0;
    for (const timecounter* tc = timecounters; tc; tc = tc->next) {
        const size_t entry = snprintf(text + length, size - length, "%s%s(q=%d, f=%lld Hz)",
                                      length ? " " : "", tc->name, tc->quality, tc->frequency);
        if (entry >= size - length)
            break;
        length += entry;
    }
    text[length] = '\0';
    return length;
}

static int sysctl_kern_timecounter_choice(const sysctl_request& rq)
{
    constexpr size_t ENTRY_SIZE = TC_NAME_SIZE + 48;
    if (rq.newp)
        return EPERM;
    if (rq.namelen != 0)
        return EINVAL;

    const size_t estimate = count_counters() * ENTRY_SIZE;
    if (!rq.oldp) {
        *rq.oldlenp = estimate;
        return 0;
    }
    if (*rq.oldlenp == 0)
        return 0;

    const kmem_buffer text(min(estimate, *rq.oldlenp));
    *rq.oldlenp = describe_counters(text.data(), text.size());
    return sysctl_copyout(rq.l, text.data(), rq.oldp, *rq.oldlenp + 1);
}

static int sysctl_kern_timecounter_hardware(const sysctl_request& rq)
{
    char name[TC_NAME_SIZE];
    strlcpy(name, chosen_counter->name, sizeof(name));
    TRY(sysctl_exchange(rq, &name));
    if (!rq.is_write() || strcmp(name, chosen_counter->name) == 0)
        return 0;
    if (rq.l)
        TRY(kauth_authorize_system(rq.l->cred, KAUTH_SYSTEM_TIME, KAUTH_SYSTEM_TIME_TIMECOUNTER, name));

    spin_guard held(timecounter_lock);
    for (timecounter* tc = timecounters; tc; tc = tc->next) {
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
