// Reading and setting the time, clock rates, and conversions between time values and clock ticks.
//
// The readers take no lock and work in any context. Those named get*() are cheap: they give the time as of
// the last clock tick. The others read the hardware counter.
#pragma once

#include "abi/time.h"
#include "kern/time/timemath.h"
#include "lib/base.h"
#include "lib/user_ptr.h"

struct clockframe;
struct lwp;
struct proc;

extern int hz;      // clock ticks per second
extern int tick;    // microseconds per tick
extern int tickadj; // the largest slew per tick, in microseconds
extern int stathz;  // 0: statistics are gathered by hardclock()
extern int profhz;
extern int schedhz; // 0: the scheduler's clock is derived from hardclock()
extern int psratio;
extern int profsrc;
extern int rtc_offset; // minutes by which the time-of-day chip lags UTC

extern volatile int hardclock_ticks; // wraps

// Seconds as of the last tick. A read takes two loads, which is safe as long as the upper half stands still.
extern volatile time_t time_second;
extern volatile time_t time_uptime;

inline int getticks() { return hardclock_ticks; }

// Time since boot.
void binuptime(bintime* bt);
void nanouptime(timespec* ts);
void microuptime(timeval* tv);
void getbinuptime(bintime* bt);
void getnanouptime(timespec* ts);
void getmicrouptime(timeval* tv);

// Wall-clock time.
void binwalltime(bintime* bt);
void nanotime(timespec* ts);
void microtime(timeval* tv);
void getbintime(bintime* bt);
void getnanotime(timespec* ts);
void getmicrotime(timeval* tv);

// Wall-clock time at which the uptime was zero.
void getbinboottime(bintime* bt);
void getnanoboottime(timespec* ts);
void getmicroboottime(timeval* tv);

// Start-up, in this order.
void time_init();
void inittimecounter();
void initclocks();
void ntp_init();

// The clock interrupt.
void hardclock(clockframe* frame);
void statclock(clockframe* frame);
void schedclock(lwp* l);

// Called with the process's statistics lock held.
void startprofclock(proc* p);
void stopprofclock(proc* p);

[[nodiscard]] int clock_gettime1(int clock, timespec* ts);
[[nodiscard]] int clock_getres1(int clock, timespec* ts);
// A setting from the clock-control device is asked as such: the device's permissions stand in for the
// privilege to set the time, while the rules that bind every setter (the securelevel's) still hold.
[[nodiscard]] int clock_settime1(proc* p, int clock, const timespec* ts, bool from_clock_device);
[[nodiscard]] int settime1(const timespec* ts, bool from_clock_device);
[[nodiscard]] int settime(proc* p, const timespec* ts);
// tv may be null. A time zone is never set; sets_zone only has the attempt logged.
[[nodiscard]] int settimeofday1(const timeval* tv, bool sets_zone, lwp* l, bool from_clock_device);
[[nodiscard]] int nanosleep1(lwp* l, int clock, int flags, const timespec* request, timespec* remaining);
void adjtime1(const timeval* delta, timeval* old_delta, proc* p);

// Whether stepping by delta to new_time goes backwards or comes within a year of the end of time.
bool time_wraps(const timespec* new_time, const timespec* delta);

// Ticks to wait so that at least this long passes; 0 only for an interval that is zero or negative. A
// longer wait comes out as MAX_TIMEOUT_TICKS, and whoever waits must look again once those have passed.
inline constexpr int MAX_TIMEOUT_TICKS = INT32_MAX;
int tvtohz(const timeval* interval);
int tstohz(const timespec* interval);

// Likewise until a wall-clock time, or (tshztoup) an uptime.
int tvhzto(const timeval* when);
int tshzto(const timespec* when);
int tshztoup(const timespec* when);

// Plain conversions, rounding down.
inline unsigned mstohz(unsigned ms)
{
    constexpr unsigned product_limit = 0x20000;
    return ms >= product_limit ? ms / MSEC_PER_SEC * hz : ms * hz / MSEC_PER_SEC;
}

inline unsigned hztoms(unsigned ticks)
{
    constexpr unsigned product_limit = 0x20000;
    return ticks >= product_limit ? ticks / hz * MSEC_PER_SEC : ticks * MSEC_PER_SEC / hz;
}

// Check a time-out (EINVAL; ETIMEDOUT if negative) and round one shorter than a tick up to a tick.
[[nodiscard]] int itimerfix(timeval* tv);
[[nodiscard]] int itimespecfix(timespec* ts);

// Turns a time-out, absolute with TIMER_ABSTIME, into ticks and leaves it relative in *ts. ETIMEDOUT if it
// has run out already. start, if not null, receives the clock's reading.
[[nodiscard]] int ts2timo(int clock, int flags, timespec* ts, int* ticks, timespec* start);

// A time-out spent over several sleeps. inittimeleft() gives -1 for a bad one; gettimeleft() takes off what
// has passed since *start and returns the rest in ticks.
[[nodiscard]] int inittimeleft(timespec* ts, timespec* start);
int gettimeleft(timespec* ts, timespec* start);
void clock_timeleft(int clock, timespec* ts, timespec* start);

// Rate limits; the caller owns and serialises the state, which starts zeroed. True if the event may happen.
bool ratecheck(timeval* last, const timeval* min_interval);
bool ppsratecheck(timeval* window, int* count, int max_per_second);
