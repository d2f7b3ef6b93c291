// Time values to clock ticks, time-outs that span several sleeps, and rate limits.
#include "kern/time/time.h"

// The nanoseconds can carry one more second into the sum, so a sum of exactly INT64_MAX is good
// only without a carry.
bool timespecaddok(const timespec* a, const timespec* b)
{
    const bool carry = a->tv_nsec + b->tv_nsec >= NSEC_PER_SEC;
    time_t sum;
    return !__builtin_add_overflow(a->tv_sec, b->tv_sec, &sum) && !(carry && sum == INT64_MAX);
}

// The mirror image of timespecaddok(): a borrow takes one more second, which INT64_MIN cannot
// give.
bool timespecsubok(const timespec* a, const timespec* b)
{
    const bool borrow = a->tv_nsec < b->tv_nsec;
    time_t difference;
    return !__builtin_sub_overflow(a->tv_sec, b->tv_sec, &difference) && !(borrow && difference == INT64_MIN);
}

// The extra tick stands for the current one, of which an unknown part is gone.
int tvtohz(const timeval* interval)
{
    if (interval->tv_sec < 0 || !time_is_set(*interval))
        return 0;
    // Besides capping the result, this keeps seconds * hz below from overflowing.
    if (interval->tv_sec > MAX_TIMEOUT_TICKS / hz)
        return MAX_TIMEOUT_TICKS;

    const unsigned seconds = interval->tv_sec;
    const unsigned microseconds = interval->tv_usec;
    // Up to 2147 s the whole interval fits in 32 bits as microseconds and is rounded up once. With
    // a tick of 10000 us, 25 ms gives 3 ticks, plus 1. Longer intervals convert seconds and
    // microseconds apart.
    if (seconds <= INT32_MAX / USEC_PER_SEC)
        return howmany<unsigned>(seconds * USEC_PER_SEC + microseconds, tick) + 1;
    return min<unsigned>(seconds * hz + howmany<unsigned>(microseconds, tick) + 1, MAX_TIMEOUT_TICKS);
}

// Rounds up: less than a microsecond must not come out as 0 ticks, which the sleeps take for "no limit".
int tstohz(const timespec* interval)
{
    timeval tv = to_timeval(*interval);
    if (tv.tv_usec == 0 && interval->tv_nsec != 0)
        tv.tv_usec = 1;
    return tvtohz(&tv);
}

int tvhzto(const timeval* when)
{
    const timespec ts = to_timespec(*when);
    timeval now;
    getmicrotime(&now);
    const timespec left = ts - to_timespec(now);
    return *when <= now ? 0 : tstohz(&left);
}

// A time that has been reached gives 0, so callers that need a real wait must raise it themselves,
// as schedule_expiry() does.
static int ticks_until(const timespec* when, void (*read_clock)(timespec*))
{
    timespec now;
    read_clock(&now);
    const timespec left = *when - now;
    return *when <= now ? 0 : tstohz(&left);
}

int tshzto(const timespec* when) { return ticks_until(when, getnanotime); }
int tshztoup(const timespec* when) { return ticks_until(when, getnanouptime); }

// A negative time has already run out and gives ETIMEDOUT. Zero is left as it is for the caller to
// interpret, and anything shorter than a tick is raised to one.
template <typename T>
static int fix_timeout(T* timeout, const T& one_tick)
{
    if (!time_is_normal(*timeout))
        return EINVAL;
    if (timeout->tv_sec < 0)
        return ETIMEDOUT;
    if (time_is_set(*timeout) && *timeout < one_tick)
        *timeout = one_tick;
    return 0;
}

int itimerfix(timeval* tv) { return fix_timeout(tv, timeval{0, tick}); }
int itimespecfix(timespec* ts) { return fix_timeout(ts, timespec{0, tick * NSEC_PER_USEC}); }

// On success *ts has become relative, even if it came in absolute. A time that is due gives
// ETIMEDOUT with *ticks unset but *start, if wanted, filled in.
int ts2timo(int clock, int flags, timespec* ts, int* ticks, timespec* start)
{
    if (!time_is_normal(*ts))
        return EINVAL;

    timespec now;
    if (start || (flags & TIMER_ABSTIME))
        TRY(clock_gettime1(clock, &now));
    if (start)
        *start = now;
    if (flags & TIMER_ABSTIME) {
        if (!timespecsubok(ts, &now))
            return EINVAL;
        *ts -= now;
    }

    TRY(itimespecfix(ts));
    if (!time_is_set(*ts))
        return ETIMEDOUT;
    *ticks = tstohz(ts);
    return 0;
}

int inittimeleft(timespec* ts, timespec* start)
{
    if (itimespecfix(ts) != 0)
        return -1;
    getnanouptime(start);
    return 0;
}

// Moves *start up to now and takes the difference off *ts, so it can be called after each of
// several sleeps. It returns the ticks still to wait, 0 when the time is used up.
int gettimeleft(timespec* ts, timespec* start)
{
    const timespec then = *start;
    getnanouptime(start);
    const timespec elapsed = *start - then;
    *ts = elapsed >= *ts ? timespec{} : *ts - elapsed;
    return tstohz(ts);
}

// Unlike gettimeleft() this does not stop at zero: *ts may turn negative. If the clock cannot be
// read, both values stay as they were.
void clock_timeleft(int clock, timespec* ts, timespec* start)
{
    timespec now;
    if (clock_gettime1(clock, &now) == 0)
        *ts -= now - std::exchange(*start, now);
}

// A zero *last lets the first call through. Refused calls leave *last alone, so a steady stream
// still passes once per interval.
bool ratecheck(timeval* last, const timeval* min_interval)
{
    timeval now;
    getmicrouptime(&now);
    if (time_is_set(*last) && now - *last < *min_interval)
        return false;
    *last = now;
    return true;
}

// With a limit of 3, the calls that find 0, 1 and 2 pass and the fourth is refused until a new
// window opens. A negative limit allows everything.
bool ppsratecheck(timeval* window, int* count, int max_per_second)
{
    constexpr timeval one_second = {1, 0};
    if (ratecheck(window, &one_second))
        *count = 0;

    const bool allowed = max_per_second < 0 || *count < max_per_second;
    // Refused calls are counted too. Stopping at the maximum keeps the count from wrapping to a
    // negative number, which would pass the test above.
    if (*count != INT32_MAX)
        ++*count;
    return allowed;
}
