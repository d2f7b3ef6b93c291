/*
 * Tests the clocks, sleeps, interval timers, timer descriptors and the adjustment of the clock.
 * Most tests arm something, let real or processor time pass by sleeping or spinning, and compare
 * counts or elapsed microseconds with a range that allows for clock ticks. Signals are either
 * counted by one shared handler or blocked and collected with sigtimedwait. The later tests set or
 * steer the system's real-time clock, and measure its rate against the count of clock interrupts.
 */
#include "abi/event.h"
#include "abi/poll.h"
#include "abi/sysctl.h"
#include "abi/timex.h"
#include "check.h"

static constexpr int32_t MS = 1000000;
// At 256 ticks a second a tick lasts 3906.25 microseconds; this is rounded up so that limits built
// from it are not too tight.
static constexpr int64_t TICK_US = 3907;

static volatile int signals[NSIG];
static void count_signal(int signo) { signals[signo] = signals[signo] + 1; }

static int64_t read_us(int clock)
{
    timespec ts;
    CHECK_OK(clock_gettime(clock, &ts));
    return ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

static void spin_ms(int milliseconds)
{
    for (const int64_t end = now_us() + milliseconds * 1000; now_us() < end;) {
        // The inner loop keeps most of the time in user code between looks at the clock. That
        // matters for CLOCK_VIRTUAL timers, which count just the time spent there.
        for (int i = 0; i < 20000; i++)
            compiler_barrier();
    }
}

static int read_count(int fd)
{
    uint64_t count;
    // A failed read gives -1 and leaves errno alone, so callers can use this with CHECK_ERROR.
    return read(fd, &count, sizeof(count)) == sizeof(count) ? int(count) : -1;
}

TEST(the_clock_rates_are_reported)
{
    const auto rates = sysctl_get<clockinfo>("kern.clockrate");
    // 1000000 / 256 is 3906.25, reported as 3906 in whole microseconds.
    CHECK(rates.hz == 256 && rates.tick == 3906 && rates.tickadj == 15 && rates.stathz == 256 &&
          rates.profhz == 256);
    CHECK_EQ(sysctl_get("kern.sched.rtts"), 97);
    CHECK_ERROR(sysctl_set("kern.timecounter.hardware", "sundial"), EINVAL);
}

TEST(sleeps_are_never_short)
{
    // The values lie around one tick: 3906000 is just short of it and 3906250 is exactly one. The
    // last is the largest legal nanosecond field.
    for (int32_t nanoseconds : {0, 1, 999, 3906000, 3906250, 10 * MS, 999999999}) {
        check_context("%d ns", nanoseconds);
        // The remainder starts out non-zero so that the check below can tell that a completed
        // sleep cleared it.
        timespec request = {0, nanoseconds}, remaining = {1, 1};
        const int64_t start = now_us();
        CHECK_OK(nanosleep(&request, &remaining));
        // A sleep may end late by up to three ticks but not early. For 3906250 ns the range is
        // 3906 to 15627 microseconds.
        CHECK_BETWEEN(now_us() - start, nanoseconds / 1000, nanoseconds / 1000 + 3 * TICK_US);
        CHECK(remaining.tv_sec == 0 && remaining.tv_nsec == 0);
    }

    // 1000 * MS is a whole second, one more than the nanosecond field may hold.
    const timespec malformed = {0, 1000 * MS}, past = {1, 0};
    CHECK_ERROR(nanosleep(&malformed, nullptr), EINVAL);
    // clock_nanosleep returns the error number itself and does not report it through errno, hence
    // CHECK_EQ here where nanosleep has CHECK_ERROR.
    CHECK_EQ(clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &past, nullptr), 0);
    CHECK_EQ(clock_nanosleep(-1, 0, &past, nullptr), EINVAL);

    // The caller's own processor time does not pass while it sleeps; the alarm ends a sleep that never would.
    signal(SIGALRM, count_signal, SA_RESTART);
    const itimerval soon = {.it_value = {0, 300000}}, never = {};
    CHECK_OK(setitimer(ITIMER_REAL, &soon, nullptr));
    const timespec brief = {0, 10 * MS};
    for (const int clock : {CLOCK_THREAD_CPUTIME_ID, CLOCK_THREAD_CPUTIME_ID | _lwp_self()}) {
        check_context("clock %#x", clock);
        CHECK_EQ(clock_nanosleep(clock, 0, &brief, nullptr), EINVAL);
    }
    CHECK_OK(setitimer(ITIMER_REAL, &never, nullptr));
}

TEST(a_signal_ends_a_sleep_with_the_remainder)
{
    // SA_RESTART makes no difference to a sleep: it still ends with EINTR and is not resumed.
    signal(SIGALRM, count_signal, SA_RESTART);
    const itimerval soon = {.it_value = {0, 300000}};
    CHECK_OK(setitimer(ITIMER_REAL, &soon, nullptr));

    timespec request = {2, 0}, remaining;
    CHECK_ERROR(nanosleep(&request, &remaining), EINTR);
    // Two seconds less the alarm's 300 milliseconds leaves 1.7, so one second and about 700
    // milliseconds. A late alarm makes the remainder smaller, which is why the range reaches
    // further down than up.
    CHECK_EQ(remaining.tv_sec, 1);
    CHECK_BETWEEN(remaining.tv_nsec, 680 * MS, 705 * MS);
}

TEST(processor_time_passes_only_while_running)
{
    for (int clock : {CLOCK_PROCESS_CPUTIME_ID, CLOCK_THREAD_CPUTIME_ID}) {
        const int64_t start = read_us(clock);
        spin_ms(200);
        sleep_ms(1500);
        // Of the 1.7 seconds that pass, just the 200 milliseconds of spinning may be charged.
        CHECK_BETWEEN(read_us(clock) - start, 180000, 230000);
    }

    timespec ts;
    // Adding a process number to the clock's number selects that process's clock. No process 29000
    // is expected to exist, and the parent's clock is refused once this process is an ordinary
    // user.
    CHECK_ERROR(clock_gettime(CLOCK_PROCESS_CPUTIME_ID + 29000, &ts), ESRCH);
    become_user(1000);
    CHECK_ERROR(clock_gettime(CLOCK_PROCESS_CPUTIME_ID + getppid(), &ts), EPERM);
}

TEST(countdown_timers_do_not_disturb_each_other)
{
    signal(SIGVTALRM, count_signal);
    signal(SIGPROF, count_signal);
    const itimerval periodic = {{0, 50000}, {0, 50000}};
    CHECK_OK(setitimer(ITIMER_PROF, &periodic, nullptr));

    timer_t ids[3];
    for (int i = 0; i < 3; i++) {
        // The three timers are due after 500, 300 and 100 milliseconds of processor time. Deleting
        // the middle one must leave the due times of its neighbours as they were.
        const itimerspec once = {.it_value = {0, (500 - 200 * i) * MS}};
        CHECK_OK(timer_create(CLOCK_VIRTUAL, nullptr, &ids[i]));
        CHECK_OK(timer_settime(ids[i], 0, &once, nullptr));
    }
    CHECK_OK(timer_delete(ids[1]));
    sleep_ms(600);
    // 600 milliseconds have gone by, longer than any of the timers, but hardly any of it was
    // processor time.
    CHECK_EQ(signals[SIGVTALRM] + signals[SIGPROF], 0);

    spin_ms(420);
    itimerspec left;
    CHECK_OK(timer_gettime(ids[0], &left));
    // After 420 milliseconds of spinning the 100 millisecond timer has fired once and the 500
    // millisecond one has about 80 left. The profiling timer, at one signal every 50, has sent 420
    // / 50 = 8.
    CHECK_BETWEEN(left.it_value.tv_nsec, 60 * MS, 130 * MS);
    CHECK_EQ(signals[SIGVTALRM], 1);
    CHECK_EQ(signals[SIGPROF], 8);
}

TEST(countdown_timers_due_together_fire_together)
{
    signal(SIGUSR1, count_signal);
    signal(SIGUSR2, count_signal);
    // A tick that charged the process between the two settings would leave them a tick apart: arm them just
    // after one, when the next is a whole tick away.
    const sigevent at_tick = {SIGEV_SIGNAL, SIGUSR1};
    timer_t next_tick;
    CHECK_OK(timer_create(CLOCK_VIRTUAL, &at_tick, &next_tick));
    // One nanosecond is less than any tick, so this timer fires at the first tick that charges the
    // process.
    const itimerspec soonest = {.it_value = {0, 1}};
    CHECK_OK(timer_settime(next_tick, 0, &soonest, nullptr));
    // The wait must spin, as the clock would stand still during a sleep.
    while (signals[SIGUSR1] == 0)
        compiler_barrier();
    CHECK_OK(timer_delete(next_tick));
    // The first of the timers under test sends the same signal, so its count has to start from
    // zero again.
    signals[SIGUSR1] = 0;

    const itimerspec once = {.it_value = {0, 100 * MS}};
    timer_t ids[2];
    for (int i = 0; i < 2; i++) {
        const sigevent event = {SIGEV_SIGNAL, i == 0 ? SIGUSR1 : SIGUSR2};
        CHECK_OK(timer_create(CLOCK_VIRTUAL, &event, &ids[i]));
        CHECK_OK(timer_settime(ids[i], 0, &once, nullptr));
    }
    // The loop ends at the first signal of either kind; by then the other must have arrived as
    // well.
    while (signals[SIGUSR1] + signals[SIGUSR2] == 0)
        compiler_barrier();
    CHECK(signals[SIGUSR1] == 1 && signals[SIGUSR2] == 1);
}

TEST(a_blocked_timer_signal_counts_overruns)
{
    const sigset_t set = sigset_t::of(SIGUSR1);
    CHECK_OK(sigprocmask(SIG_BLOCK, &set, nullptr));
    const sigevent event = {SIGEV_SIGNAL, SIGUSR1, {77}};
    const itimerspec periodic = {{0, 40 * MS}, {0, 40 * MS}};
    timer_t id;
    CHECK_OK(timer_create(CLOCK_MONOTONIC, &event, &id));
    CHECK_OK(timer_settime(id, 0, &periodic, nullptr));

    sleep_ms(220);
    signal_info info;
    // Five expiries fall within 220 milliseconds, at 40, 80, 120, 160 and 200. The first leaves
    // the signal pending and the other four are overruns. The first wait takes that signal, and
    // the second takes the next expiry, which carries the count of 4.
    for (int i = 0; i < 2; i++)
        CHECK_EQ(sigtimedwait(&set, &info, nullptr), SIGUSR1);
    CHECK(info.si_code == SI_TIMER && info.sender.value.sival_int == 77);
    CHECK_EQ(timer_getoverrun(id), 4);
}

// A real-time signal is queued for each timer: one timer's signal waiting does not hold back another's,
// while a timer whose own signal still waits counts overruns.
TEST(timers_sharing_a_real_time_signal_each_send_it)
{
    const sigset_t set = sigset_t::of(SIGRTMIN);
    CHECK_OK(sigprocmask(SIG_BLOCK, &set, nullptr));
    const sigevent first = {SIGEV_SIGNAL, SIGRTMIN, {1}}, second = {SIGEV_SIGNAL, SIGRTMIN, {2}};
    const itimerspec once = {.it_value = {0, 20 * MS}}, periodic = {{0, 40 * MS}, {0, 40 * MS}};
    timer_t ids[2];
    CHECK_OK(timer_create(CLOCK_MONOTONIC, &first, &ids[0]));
    CHECK_OK(timer_create(CLOCK_MONOTONIC, &second, &ids[1]));
    CHECK_OK(timer_settime(ids[0], 0, &once, nullptr));
    CHECK_OK(timer_settime(ids[1], 0, &periodic, nullptr));

    sleep_ms(220);
    timespec no_wait = {};
    signal_info info;
    // The one-shot timer fired at 20 milliseconds and the periodic one first at 40, so their
    // signals come out in that order. The zero timeout means that both must already be queued.
    for (const int value : {1, 2}) {
        CHECK_EQ(sigtimedwait(&set, &info, &no_wait), SIGRTMIN);
        CHECK(info.si_code == SI_TIMER);
        CHECK_EQ(info.sender.value.sival_int, value);
    }
    CHECK_ERROR(sigtimedwait(&set, &info, &no_wait), EAGAIN);
    CHECK_EQ(sigtimedwait(&set, &info, nullptr), SIGRTMIN); // the next expiry reports those it missed
    CHECK_EQ(info.sender.value.sival_int, 2);
    CHECK_EQ(timer_getoverrun(ids[1]), 4);
}

TEST(a_process_has_32_timers)
{
    timer_t id;
    // NSIG is one past the last signal number.
    const sigevent bad_signal = {SIGEV_SIGNAL, NSIG};
    CHECK_ERROR(timer_create(CLOCK_REALTIME, &bad_signal, &id), EINVAL);
    CHECK_ERROR(timer_create(-1, nullptr, &id), EINVAL);
    CHECK_ERROR(timer_create(CLOCK_REALTIME, nullptr, nullptr), EFAULT);
    // Uses up the whole allowance while going round the clocks 0 to 3. The last number handed out
    // stays in id, and id + 1 then names a timer that does not exist.
    for (int i = 0; i < TIMER_MAX; i++)
        CHECK_OK(timer_create(i % 4, nullptr, &id));
    CHECK_ERROR(timer_create(CLOCK_REALTIME, nullptr, &id), EAGAIN);
    CHECK_ERROR(timer_delete(-1), EINVAL);
    CHECK_ERROR(timer_delete(id + 1), EINVAL);
}

TEST(only_the_classic_timers_survive_exec)
{
    const int64_t start = now_us();
    const pid_t pid = spawn([] {
        const sigevent event = {SIGEV_SIGNAL, SIGUSR1};
        const itimerspec sooner = {.it_value = {1, 0}};
        const itimerval later = {.it_value = {2, 0}};
        timer_t id;
        // If this timer outlived the exec, its SIGUSR1 would end the new program after one second.
        // The time and the signal checked below show that it was the two-second alarm that did.
        CHECK_OK(timer_create(CLOCK_MONOTONIC, &event, &id));
        CHECK_OK(timer_settime(id, 0, &sooner, nullptr));
        CHECK_OK(setitimer(ITIMER_REAL, &later, nullptr));
        const char* const argv[] = {"sleep", "5", nullptr};
        execvp(argv[0], argv);
    });
    CHECK_KILLED(pid, SIGALRM);
    CHECK_BETWEEN(now_us() - start, 2000000, 2200000);
}

TEST(a_timer_descriptor_counts_and_announces_expirations)
{
    const int fd = CHECK_OK(timerfd_create(CLOCK_MONOTONIC, O_NONBLOCK));
    CHECK_ERROR(read_count(fd), EAGAIN);
    const itimerspec periodic = {{0, 10 * MS}, {0, 10 * MS}};
    CHECK_OK(timerfd_settime(fd, 0, &periodic, nullptr));
    sleep_ms(1000);
    // One expiry every 10 milliseconds makes 100 in a second, give or take one at the ends.
    CHECK_BETWEEN(read_count(fd), 99, 101);

    pollfd waited = {fd, POLLIN};
    CHECK_EQ(poll(&waited, 1, 100), 1);
    // Reading took the earlier expiries off the count, so just the one that poll waited for is
    // left.
    CHECK_EQ(read_count(fd), 1);
    struct kevent event = {.ident = uintptr_t(fd), .filter = EVFILT_READ, .flags = EV_ADD};
    CHECK_EQ(kevent(CHECK_OK(kqueue()), &event, 1, &event, 1, nullptr), 1);
    CHECK_EQ(event.data, 1);

    for (const timespec bad : {timespec{-1, 0}, timespec{0, -1}, timespec{0, 1000 * MS}}) {
        // Each bad time is tried in both places with the other one valid, so that neither field
        // can go unchecked.
        const itimerspec as_interval = {bad, {1, 0}}, as_value = {{}, bad};
        CHECK_ERROR(timerfd_settime(fd, 0, &as_interval, nullptr), EINVAL);
        CHECK_ERROR(timerfd_settime(fd, 0, &as_value, nullptr), EINVAL);
    }
    CHECK_ERROR(timerfd_settime(STDOUT, 0, &periodic, nullptr), EINVAL);
    // A buffer smaller than the 8-byte count is refused.
    CHECK_ERROR(read(fd, &event, 4), EINVAL);
}

TEST(a_periodic_timer_that_started_in_1970_fires_once_a_tick)
{
    const int fd = CHECK_OK(timerfd_create(CLOCK_REALTIME, 0));
    const itimerspec ancient = {{0, 1}, {1, 0}};
    CHECK_OK(timerfd_settime(fd, TFD_TIMER_ABSTIME, &ancient, nullptr));
    sleep_ms(500);
    // Half a second holds 128 ticks. The count must follow those, not the nanosecond periods that
    // have passed since 1970.
    CHECK_BETWEEN(read_count(fd), 127, 133);
}

TEST(stepping_the_clock_cancels_a_timer_that_asked_for_it)
{
    const int fd = CHECK_OK(timerfd_create(CLOCK_REALTIME, 0));
    const itimerspec distant = {.it_value = {1000, 0}};
    CHECK_OK(timerfd_settime(fd, TFD_TIMER_CANCEL_ON_SET, &distant, nullptr));
    const pid_t reader = spawn([=] { CHECK_ERROR(read_count(fd), ECANCELED); });
    const int queue = CHECK_OK(kqueue());
    struct kevent event = {.ident = uintptr_t(fd), .filter = EVFILT_READ, .flags = EV_ADD};
    CHECK_OK(kevent(queue, &event, 1, nullptr, 0, nullptr));
    // Gives the child time to block in its read, so that the step wakes it.
    sleep_ms(50);

    timespec now;
    CHECK_OK(clock_gettime(CLOCK_REALTIME, &now));
    // Ten seconds is far short of the 1000 that the timer has to run, so the timer is cancelled
    // and does not expire.
    now.tv_sec += 10;
    CHECK_OK(clock_settime(CLOCK_REALTIME, &now));
    CHECK_CHILD(reader);
    // The read that would fail is as ready as one that would count.
    const timespec at_once = {};
    CHECK_EQ(kevent(queue, nullptr, 0, &event, 1, &at_once), 1);

    const timespec too_late = {(time_t(1) << 36) + 1, 0};
    CHECK_ERROR(clock_settime(CLOCK_REALTIME, &too_late), EINVAL);
    become_user(1000);
    CHECK_ERROR(clock_settime(CLOCK_REALTIME, &now), EPERM);
}

static int read_ticks()
{
    const int path[] = {CTL_KERN, KERN_HARDCLOCK_TICKS};
    int ticks;
    size_t size = sizeof(ticks);
    CHECK_OK(sysctl(path, countof(path), &ticks, &size, nullptr, 0));
    return ticks;
}

// How far the clock is ahead of the count of ticks, just after a tick.
static int64_t lead()
{
    for (;;) {
        sleep_ms(1);
        const int ticks = read_ticks();
        const int64_t now = now_us();
        // The reading counts only if no tick came in while the clock was read; otherwise it is
        // tried again. The product needs 64 bits: in 32 it would overflow at 2148 ticks, after
        // about 8.4 seconds.
        if (read_ticks() == ticks)
            return now - ticks * int64_t(1000000) / 256;
    }
}

// Microseconds by which the clock gets ahead of the clock interrupt over so many seconds.
static int64_t gain_over(int seconds)
{
    sleep_ms(1100); // a change takes effect with the next second
    const int64_t before = lead();
    sleep_ms(seconds * 1000);
    // The lead itself contains whatever the clock stood at when the ticks began. The difference of
    // two leads cancels that and leaves the gain.
    return lead() - before;
}

static int adjust(timex request) { return CHECK_OK(ntp_adjtime(&request)); }

TEST(the_clock_follows_a_frequency_offset_and_a_slew)
{
    // Frequencies are fixed-point numbers with 16 fraction bits, so this is one part per million.
    constexpr int PPM = 1 << 16;
    // The clock may drift against the interrupt without any adjustment, so this is measured first
    // and subtracted from the later gains.
    const int64_t drift = gain_over(100);
    timex request = {.modes = MOD_FREQUENCY, .freq = 100 * PPM};
    // TIME_ERROR is a state of the clock and not a failure: the request is carried out although
    // the clock counts as unsynchronised.
    CHECK_EQ(ntp_adjtime(&request), TIME_ERROR);
    CHECK_EQ(request.freq, 100 * PPM);
    // 100 parts per million over 100 seconds is 10000 microseconds.
    CHECK_BETWEEN(gain_over(100) - drift, 9800, 10200);
    adjust({.modes = MOD_FREQUENCY});

    timeval slew = {2, 0}, left;
    CHECK_OK(adjtime(&slew, nullptr));
    // The slew works off 5000 microseconds each second, so ten seconds gain 50000. The drift was
    // measured over 100 seconds and a tenth of it applies here.
    CHECK_BETWEEN(gain_over(10) - drift / 10, 49500, 50500);
    slew = {};
    CHECK_OK(adjtime(&slew, &left));
    // Eleven or twelve steps of 5000 have been taken from the two seconds by now, which leaves
    // 1945000 or 1940000 microseconds.
    CHECK(left.tv_sec == 1 && left.tv_usec >= 940000 && left.tv_usec <= 945000);

    become_user(1000);
    CHECK_ERROR(ntp_adjtime(&request), EPERM);
    // A request without modes just reads the state, which an ordinary user may do.
    CHECK_EQ(adjust({}), TIME_ERROR);
}

TEST(the_loop_works_off_a_phase_offset)
{
    timex request = {.modes = MOD_STATUS | MOD_OFFSET, .offset = INT32_MAX, .status = STA_PLL};
    CHECK_EQ(ntp_adjtime(&request), TIME_OK);
    // The largest offset is cut to half a second, here in microseconds.
    CHECK_EQ(request.offset, 500000);

    // A sixteenth of what is left, every second.
    sleep_ms(10000);
    request = {};
    CHECK_OK(ntp_adjtime(&request));
    // Ten steps leave 500000 * (15/16)^10, about 262000. The range also takes in nine steps,
    // 279700, and eleven, 245800.
    CHECK_BETWEEN(request.offset, 245000, 280000);
    adjust({.modes = MOD_OFFSET});
    adjust({.modes = MOD_STATUS, .status = STA_UNSYNC});
}

TEST(a_leap_second_is_repeated_at_midnight)
{
    constexpr time_t DAY = 86400;
    // Rounds the present day up to the next midnight and goes back three seconds, so that the leap
    // second falls within the sleep below.
    const timespec before_midnight = {(read_us(CLOCK_REALTIME) / 1000000 / DAY + 1) * DAY - 3, 0};
    CHECK_OK(clock_settime(CLOCK_REALTIME, &before_midnight));
    adjust({.modes = MOD_STATUS, .status = STA_INS});
    sleep_ms(6500);

    ntptimeval value;
    CHECK_EQ(ntp_gettime(&value), TIME_WAIT);
    CHECK_EQ(value.tai, 1);
    // 6.5 seconds have passed, but one of them was counted twice, so the clock has moved 5.5 and
    // its seconds field 5.
    CHECK_EQ(value.time.tv_sec - before_midnight.tv_sec, 5);
    adjust({.modes = MOD_STATUS, .status = STA_UNSYNC});
}
