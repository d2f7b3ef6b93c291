#include "arch/mips/cpu.h"
#include "arch/mips/intr.h"
#include "kern/proc/lwp.h"
#include "kern/sysctl/sysctl.h"
#include "kern/time/callout.h"
#include "kern/time/pps.h"
#include "kern/time/time.h"
#include "kern/time/timehands.h"
#include "kern/time/timer.h"
#include "kernel_test.h"
#include "lib/string.h"
#include "test_thread.h"

struct probe {
    struct callout callout;
    int armed_at, fired_after;

    void arm(int ticks)
    {
        spl_guard raised(IPL_CLOCK);
        armed_at = getticks();
        const auto fire = [](void* arg) {
            probe* const self = static_cast<probe*>(arg);
            self->fired_after = getticks() - self->armed_at;
        };
        callout_reset(&callout, ticks, fire, this);
    }
};

KERNEL_TEST(callouts_fire_on_their_tick_from_every_level_of_the_wheel)
{
    // Each is armed twice, and the second time counts.
    static constexpr struct {
        int first, second;
    } cases[] = {{1, 1}, {2, 255}, {600, 256}, {257, 257}, {300, 3}, {70000, 513}, {5, 65536}, {5, 65600}};
    static probe probes[countof(cases)], stopped;

    callout_init(&stopped.callout, 0);
    stopped.arm(300);
    for (size_t i = 0; i < countof(cases); i++) {
        callout_init(&probes[i].callout, CALLOUT_MPSAFE);
        probes[i].arm(cases[i].first);
    }
    settle(1);
    for (size_t i = 0; i < countof(cases); i++)
        probes[i].arm(cases[i].second);
    CHECK(!callout_stop(&stopped.callout));

    // Four minutes of ticks, at once. The clock's own ticks go on meanwhile, and one that comes between a
    // tick that makes a callout due and the soft interrupt that runs it makes the callout read one tick more.
    static constexpr int forced = 65600;
    const int before = getticks();
    for (int i = 0; i < forced; i++) {
        spl_guard raised(IPL_CLOCK);
        hardclock_ticks = hardclock_ticks + 1;
        callout_hardclock();
    }
    const int real = getticks() - before - forced;
    settle();
    for (size_t i = 0; i < countof(cases); i++) {
        CHECK(probes[i].fired_after >= cases[i].second);
        CHECK(probes[i].fired_after <= cases[i].second + real);
    }
    CHECK_EQ(stopped.fired_after, 0);
    CHECK(callout_stop(&probes[0].callout));
}

KERNEL_TEST(halting_waits_for_a_callout_that_needs_the_interlock)
{
    static mutex lock;
    static callout timer;
    static int runs;
    const auto rearm = [](void*) {
        mutex_guard held(lock);
        runs++;
        callout_schedule(&timer, 1);
    };

    mutex_guard held(lock);
    callout_init(&timer, CALLOUT_MPSAFE);
    callout_reset(&timer, 1, rearm, nullptr);

    // No sleeping here: the time-out would wait behind the blocked callout.
    while (!callout_invoking(&timer))
        compiler_barrier();
    CHECK(callout_halt(&timer, &lock));
    CHECK(runs == 1 && !callout_active(&timer) && mutex_owned(&lock));
}

KERNEL_TEST(a_callout_that_rearms_itself_for_no_time_waits_a_tick)
{
    static callout timer;
    static int runs;
    static bool stop;
    const auto rearm = [](void*) {
        runs++;
        if (!stop)
            callout_schedule(&timer, 0);
    };

    callout_init(&timer, CALLOUT_MPSAFE);
    runs = 0;
    stop = false;
    callout_reset(&timer, 1, rearm, nullptr);
    settle(10);
    stop = true;
    const int seen = runs;
    settle(2);
    callout_halt(&timer, nullptr);
    callout_destroy(&timer);
    // Once a tick, give or take the ticks at either end; the thread that waits got to run at all.
    CHECK(seen >= 8 && seen <= 12);
}

KERNEL_TEST(intervals_become_ticks_that_are_never_too_few)
{
    static constexpr struct {
        timespec interval;
        int ticks;
    } cases[] = {
        {{0, 0}, 0},
        {{-1, 999999999}, 0},
        {{0, 1}, 2},
        {{0, 1000}, 2},
        {{1, 0}, 258},
        {{2147, 999999000}, 549925},
        {{2148, 0}, 549889},
        {{8388607, 999999999}, INT32_MAX},
        {{INT64_MAX, 0}, INT32_MAX},
    };
    for (const auto& [interval, ticks] : cases)
        CHECK_EQ(tstohz(&interval), ticks);

    timespec earliest = {INT64_MIN, 0};
    int ticks;
    CHECK_EQ(tshzto(&earliest), 0);
    CHECK_EQ(ts2timo(CLOCK_MONOTONIC, TIMER_ABSTIME, &earliest, &ticks, nullptr), EINVAL);
}

// A callout waits at most MAX_TIMEOUT_TICKS, three months: one that comes due before a farther timer's time
// must not fire it. Making the callout due at once stands for those three months.
KERNEL_TEST(a_timer_further_off_than_a_callout_waits_never_fires_early)
{
    static int fired;
    static constexpr itimer_ops ops = {.fire = [](itimer*) { fired++; }, .realtime_changed = nullptr};
    static itimer timer;
    const time_t far = time_t(MAX_TIMEOUT_TICKS / hz) * 2;

    fired = 0;
    itimer_lock();
    itimer_init(&timer, &ops, CLOCK_MONOTONIC, nullptr);
    const itimerspec setting = {{0, 0}, itimer_now(&timer) + timespec{far, 0}};
    const int armed = itimer_settime(&timer, &setting);
    callout_schedule(&timer.callout, 1);
    itimer_unlock();
    settle(4);

    itimer_lock();
    itimerspec left;
    itimer_gettime(&timer, &left);
    const bool pending = callout_pending(&timer.callout);
    itimer_poison(&timer);
    itimer_fini(&timer);
    CHECK_EQ(armed, 0);
    CHECK_EQ(fired, 0);
    CHECK(pending);
    CHECK(left.it_value.tv_sec >= far - 1);
}

KERNEL_TEST(rate_limits_start_afresh_each_second)
{
    timeval window = {};
    int count = 0, allowed = 0;
    for (int second = 0; second < 2; second++) {
        for (int i = 0; i < 5; i++)
            allowed += ppsratecheck(&window, &count, 3);
        settle(hz + 2);
    }
    CHECK_EQ(allowed, 6);
}

static uint32_t stepped_count;
static constinit timecounter stepped = {
    .get_timecount = [](timecounter*) { return stepped_count; },
    .counter_mask = 0xffff,
    .frequency = 1024,
    .name = "stepped",
    .quality = 1000000,
};

KERNEL_TEST(the_best_counter_keeps_time_across_its_wrap_until_it_goes_bad)
{
    const uint64_t board_frequency = tc_getfrequency();
    stepped_count = 0xff00;
    tc_init(&stepped);

    bintime before, after;
    binuptime(&before);
    stepped_count += 512;
    binuptime(&after);
    tc_gonebad(&stepped);
    settle();
    const uint64_t later_frequency = tc_getfrequency();

    CHECK_EQ(tc_detach(&stepped), 0);
    CHECK_EQ(tc_detach(&stepped), ESRCH);
    CHECK_EQ(to_timeval(after - before).tv_usec, 500000);
    CHECK_EQ(later_frequency, board_frequency);
}

KERNEL_TEST(pulses_are_stamped_from_the_second_edge_on)
{
    pps_state pps = {.capabilities = PPS_CAPTUREASSERT};
    pps_init(&pps);
    pps_params_t params = {.mode = PPS_CAPTURECLEAR, .assert_off_tu = {0, -500000000}};
    CHECK_EQ(pps_ioctl(PPS_IOC_SETPARAMS, &params, &pps), EINVAL);
    params.mode = PPS_CAPTUREASSERT | PPS_OFFSETASSERT;
    CHECK_EQ(pps_ioctl(PPS_IOC_SETPARAMS, &params, &pps), 0);

    for (int edge = 0; edge < 3; edge++) {
        spin_guard held(timecounter_lock);
        pps_capture(&pps);
        pps_event(&pps, PPS_CAPTUREASSERT);
    }
    timespec now;
    nanotime(&now);
    CHECK_EQ(to_timeval(now - pps.info.assert_tu).tv_usec / 10000, 50);

    // A capture from before a windup is dropped.
    settle();
    pps_event(&pps, PPS_CAPTUREASSERT);
    CHECK_EQ(pps.info.assert_sequence, 2);
}

// Counters of negative quality, which are listed but never chosen by their registration.
static uint32_t no_count(timecounter*) { return 0; }
static constexpr timecounter unchosen(const char* name, uint64_t frequency)
{
    return {.get_timecount = no_count,
            .counter_mask = ~uint32_t(0),
            .frequency = frequency,
            .name = name,
            .quality = -1};
}
static constinit timecounter listed[] = {unchosen("alpha", 1000), unchosen("beta", 2000),
                                         unchosen("gamma", 3000)};

// The path of kern.timecounter.choice, whose number was given out at boot.
static int choice_path(int (&path)[3])
{
    path[0] = CTL_KERN;
    const sysctlnode* node = nullptr;
    TRY(sysctl_locate(nullptr, path, 1, &node, nullptr));
    for (unsigned depth = 1; const char* name : {"timecounter", "choice"}) {
        const sysctlnode* const parent = node;
        node = nullptr;
        for (uint32_t i = 0; i < parent->sysctl_child_count && !node; i++)
            if (strcmp(parent->sysctl_child[i].sysctl_name, name) == 0)
                node = &parent->sysctl_child[i];
        if (!node)
            return ENOENT;
        path[depth++] = node->sysctl_number;
    }
    return 0;
}

static size_t count_of(const char* text, const char* word)
{
    size_t count = 0;
    for (const char* at = text; (at = strstr(at, word)); at++)
        count++;
    return count;
}

KERNEL_TEST(the_choice_lists_counters_newest_first_and_as_many_as_fit)
{
    for (timecounter& tc : listed)
        tc_init(&tc);
    scope_exit remove([] {
        for (timecounter& tc : listed)
            (void)tc_detach(&tc);
    });
    int path[3];
    CHECK_EQ(choice_path(path), 0);

    char text[512];
    size_t size = sizeof(text);
    CHECK_EQ(old_sysctl(path, countof(path), text, &size, nullptr, 0, nullptr), 0);
    static constexpr char newest[] = "gamma(q=-1, f=3000 Hz) beta(q=-1, f=2000 Hz) alpha(q=-1, f=1000 Hz) ";
    CHECK(strncmp(text, newest, strlen(newest)) == 0);
    CHECK_EQ(size, strlen(text));
    static constexpr char oldest[] = " dummy(q=-1000000, f=1000000 Hz)";
    CHECK(size > strlen(oldest) && strcmp(text + size - strlen(oldest), oldest) == 0);

    // Without a buffer, room for each counter.
    constexpr size_t ROOM_PER_COUNTER = 112;
    const size_t entries = count_of(text, "(q=");
    size_t estimate = 0;
    CHECK_EQ(old_sysctl(path, countof(path), nullptr, &estimate, nullptr, 0, nullptr), 0);
    CHECK_EQ(estimate, entries * ROOM_PER_COUNTER);

    // An entry that does not fit with its terminator ends the listing, and what came before is the answer.
    static constexpr struct {
        size_t room;
        const char* answer;
    } cases[] = {
        {0, ""},
        {22, ""},
        {23, "gamma(q=-1, f=3000 Hz)"},
        {44, "gamma(q=-1, f=3000 Hz)"},
        {45, "gamma(q=-1, f=3000 Hz) beta(q=-1, f=2000 Hz)"},
    };
    for (const auto& [room, answer] : cases) {
        char cut[64];
        memset(cut, 'x', sizeof(cut));
        size = room;
        CHECK_EQ(old_sysctl(path, countof(path), cut, &size, nullptr, 0, nullptr), 0);
        CHECK_EQ(size, strlen(answer));
        CHECK(*answer ? strcmp(cut, answer) == 0 : cut[0] == 'x');
        CHECK_EQ(cut[room], 'x');
    }

    const char written[] = "gamma";
    CHECK_EQ(old_sysctl(path, countof(path), nullptr, nullptr, written, sizeof(written), nullptr), EPERM);
}

// A counter registered while the listing copies an entry out makes the listing start over. It is registered
// by a callout: a tick that comes while the listing holds the lock is let in as the lock is released, right
// before that entry's copy. Each round waits for one registration. A tick that comes during the listing's
// last look at the list, which finds no entry after the last one, registers the counter once the listing is
// complete: that listing is the list as it was, the later one without its first entry. Some round must see
// the listing start over.
KERNEL_TEST(a_counter_registered_during_the_listing_makes_it_start_over)
{
    static constinit timecounter late = unchosen("late", 4000);
    static callout registration;
    static volatile bool listing, registered, during_listing;
    for (timecounter& tc : listed)
        tc_init(&tc);
    scope_exit remove([] {
        callout_halt(&registration, nullptr);
        callout_destroy(&registration);
        (void)tc_detach(&late);
        for (timecounter& tc : listed)
            (void)tc_detach(&tc);
    });
    callout_init(&registration, CALLOUT_MPSAFE);
    int path[3];
    CHECK_EQ(choice_path(path), 0);

    int caught = 0, started_over = 0;
    for (int round = 0; round < 8; round++) {
        registered = false;
        during_listing = false;
        callout_reset(
            &registration, 1,
            [](void*) {
                tc_init(&late);
                during_listing = listing;
                registered = true;
            },
            nullptr);
        static char text[512], quiet[512];
        size_t size;
        do {
            size = sizeof(text);
            listing = true;
            const int error = old_sysctl(path, countof(path), text, &size, nullptr, 0, nullptr);
            listing = false;
            CHECK_EQ(error, 0);
        } while (!registered);
        size_t quiet_size = sizeof(quiet);
        CHECK_EQ(old_sysctl(path, countof(path), quiet, &quiet_size, nullptr, 0, nullptr), 0);
        CHECK_EQ(tc_detach(&late), 0);
        if (!during_listing)
            continue;
        caught++;
        if (strncmp(text, "late(", 5) == 0) {
            started_over++;
            CHECK(strcmp(text, quiet) == 0);
            CHECK_EQ(size, quiet_size);
        } else {
            constexpr char entry_end[] = ") ";
            const char* before = strstr(quiet, entry_end);
            CHECK(before != nullptr && strcmp(text, before + strlen(entry_end)) == 0);
            CHECK_EQ(size, quiet_size - (before + strlen(entry_end) - quiet));
        }
    }
    CHECK(caught > 0);
    CHECK(started_over > 0);
}

// A counter that can do, from inside a read, what an interrupt or another thread might: wind the time up,
// read the time again, or sleep. It notes the reading LWP's word at each read from outside a windup.
static struct {
    uint32_t count;
    bool winding;         // inside a windup of its own
    int windups_inside;   // to run from within the next read
    bool nest;            // the next read reads the time again
    lwp* parker;          // sleeps inside its next read
    volatile bool parked; // and is asleep there
    int reads;
    unsigned words[4];
    unsigned word_after_nested;
} racing;

static void wind_up_once()
{
    racing.winding = true;
    for (const struct timehands* const before = timehands; timehands == before;)
        tc_ticktock();
    racing.winding = false;
}

static uint32_t racing_get_timecount(struct timecounter*)
{
    constexpr uint32_t COUNTS_PER_WINDUP = 100;
    if (racing.winding || cpu_intr_p())
        return racing.count += COUNTS_PER_WINDUP;
    if (racing.reads < int(countof(racing.words)))
        racing.words[racing.reads] = curlwp->tc_generation;
    racing.reads++;
    if (std::exchange(racing.nest, false)) {
        bintime inner;
        binuptime(&inner);
        racing.word_after_nested = curlwp->tc_generation;
    }
    for (; racing.windups_inside > 0; racing.windups_inside--)
        wind_up_once();
    if (racing.parker == curlwp) {
        racing.parker = nullptr;
        racing.parked = true;
        kpause("tcpark", false, 20, nullptr);
        racing.parked = false;
    }
    return ++racing.count;
}

static constinit timecounter racing_counter = {
    .get_timecount = racing_get_timecount,
    .counter_mask = ~uint32_t(0),
    .frequency = 1000000,
    .name = "racing",
    .quality = 1000000,
};

static void start_racing()
{
    racing = {};
    tc_init(&racing_counter);
    racing.reads = 0;
}

KERNEL_TEST(windups_go_round_the_ring_and_an_overtaken_read_starts_again)
{
    start_racing();
    CHECK(timehands->counter == &racing_counter);
    {
        spl_guard raised(IPL_CLOCK); // the clock's own windups wait
        const struct timehands* ring[11] = {timehands};
        for (int i = 1; i < 11; i++) {
            wind_up_once();
            ring[i] = timehands;
            CHECK(ring[i] == ring[i - 1]->next);
            for (int j = 0; j < i && i < 10; j++)
                CHECK(ring[i] != ring[j]);
        }
        CHECK(ring[10] == ring[0]);

        // Overtaken by one windup, and by a whole round of the ring, which brings the read's snapshot back
        // with other contents.
        for (int windups : {1, 10}) {
            bintime before, during, after;
            binuptime(&before);
            racing.reads = 0;
            racing.windups_inside = windups;
            binuptime(&during);
            CHECK_EQ(racing.reads, 2);
            binuptime(&after);
            CHECK(before < during && during < after);
            CHECK(to_timeval(during - before).tv_usec >= 100 * windups);
        }
    }
    CHECK_EQ(tc_detach(&racing_counter), 0);
}

KERNEL_TEST(a_read_marks_its_lwp_and_a_removal_waits_for_the_reads_that_began_before)
{
    start_racing();
    const unsigned removals = timecounter_removals;
    CHECK_EQ(curlwp->tc_generation, 0u);
    racing.nest = true;
    bintime now;
    binuptime(&now);
    CHECK_EQ(racing.reads, 2);
    CHECK_EQ(racing.words[0], removals);
    CHECK_EQ(racing.words[1], removals);
    CHECK_EQ(racing.word_after_nested, removals);
    CHECK_EQ(curlwp->tc_generation, 0u);

    // A thread asleep inside a read of the counter holds up its removal.
    bool reader_done = false;
    test_thread reader([&] {
        racing.parker = curlwp;
        bintime parked;
        binuptime(&parked);
        reader_done = true;
    });
    while (!racing.parked)
        settle(1);
    CHECK_EQ(reader.thread->tc_generation, removals);
    CHECK_EQ(tc_detach(&racing_counter), 0);
    CHECK(reader_done);
    CHECK(timehands->counter != &racing_counter);
    CHECK_EQ(timecounter_removals, removals + 1);

    CHECK_EQ(tc_detach(&racing_counter), ESRCH);
    CHECK_EQ(timecounter_removals, removals + 1);
}

// The carry and borrow between the fractions and the seconds, against comparisons of whole words, for the
// values that decide them: the top bit of either half, equal high words, all ones. Checked as the kernel's
// compiler builds it.
consteval bool bintime_sums_and_differences_carry()
{
    constexpr uint64_t fractions[] = {0,
                                      1,
                                      0xffffffff,
                                      0x100000000,
                                      0x7fffffffffffffff,
                                      0x8000000000000000,
                                      0x8000000000000001,
                                      0xffffffff00000000,
                                      0xfffffffffffffffe,
                                      0xffffffffffffffff,
                                      0x123456789abcdef0};
    constexpr time_t seconds[] = {0, 1, -1, 0xffffffff, 0x7fffffffffffffff};
    for (time_t sa : seconds) {
        for (time_t sb : seconds) {
            for (uint64_t fa : fractions) {
                for (uint64_t fb : fractions) {
                    const bintime a = {sa, fa}, b = {sb, fb};
                    const bintime sum = {time_t(uint64_t(sa) + uint64_t(sb) + (fa + fb < fa)), fa + fb};
                    const bintime difference = {time_t(uint64_t(sa) - uint64_t(sb) - (fa < fb)), fa - fb};
                    if (!(a + b == sum && a - b == difference))
                        return false;
                }
            }
        }
    }
    return true;
}
static_assert(bintime_sums_and_differences_carry());
