// Time values, clocks and timers.
#pragma once

#include "abi/ioctl.h"
#include "abi/types.h"

struct timespec {
    time_t tv_sec;
    int32_t tv_nsec;
    int32_t padding; // named, so that initialising the record clears it
};
static_assert(sizeof(timespec) == 16);

struct timeval {
    time_t tv_sec;
    int32_t tv_usec;
    int32_t padding;
};
static_assert(sizeof(timeval) == 16);

// Seconds and a binary fraction of a second.
struct bintime {
    time_t sec;
    uint64_t frac;
};
static_assert(sizeof(bintime) == 16);

// Obsolete: always read as zeros, and ignored when set.
struct timezone {
    int32_t tz_minuteswest;
    int32_t tz_dsttime;
};
static_assert(sizeof(timezone) == 8);

struct itimerspec {
    timespec it_interval; // zero for a one-shot timer
    timespec it_value;    // zero when disarmed
};
static_assert(sizeof(itimerspec) == 32);

struct itimerval {
    timeval it_interval;
    timeval it_value;
};
static_assert(sizeof(itimerval) == 32);

inline constexpr int CLOCK_REALTIME = 0;
inline constexpr int CLOCK_VIRTUAL = 1; // timers only: the process's user time
inline constexpr int CLOCK_PROF = 2;    // timers only: its user and system time
inline constexpr int CLOCK_MONOTONIC = 3;
inline constexpr int CLOCK_THREAD_CPUTIME_ID = 0x20000000;  // plus a thread id, or 0 for the caller
inline constexpr int CLOCK_PROCESS_CPUTIME_ID = 0x40000000; // plus a process id, or 0 for the caller

inline constexpr int ITIMER_REAL = CLOCK_REALTIME;
inline constexpr int ITIMER_VIRTUAL = CLOCK_VIRTUAL;
inline constexpr int ITIMER_PROF = CLOCK_PROF;
inline constexpr int ITIMER_MONOTONIC = CLOCK_MONOTONIC;

inline constexpr int TIMER_ABSTIME = 1;
inline constexpr int TIMER_MAX = 32;      // timer_create() timers of a process
inline constexpr int DELAYTIMER_MAX = 32; // the most overruns reported

// Timer descriptors are created with O_NONBLOCK and O_CLOEXEC as flags.
inline constexpr int TFD_TIMER_ABSTIME = 1;
inline constexpr int TFD_TIMER_CANCEL_ON_SET = 2;
inline constexpr auto TFD_IOC_SET_TICKS = ioctl_in<uint64_t>('T', 0);
static_assert(TFD_IOC_SET_TICKS == 0x80085400);

// kern.clockrate
struct clockinfo {
    int32_t hz;
    int32_t tick;
    int32_t tickadj;
    int32_t stathz;
    int32_t profhz;
};
static_assert(sizeof(clockinfo) == 20);
