// The records of releases up to 5.0, whose times had 32-bit seconds.
#pragma once

#include "abi/ioctl.h"

// Seconds above 2147483647 do not fit, so a wider time must be narrowed to be given in this form.
struct timeval50 {
    int32_t tv_sec;
    int32_t tv_usec;
};
static_assert(sizeof(timeval50) == 8);

struct timespec50 {
    int32_t tv_sec;
    int32_t tv_nsec;
};
static_assert(sizeof(timespec50) == 8);

struct itimerval50 {
    timeval50 it_interval, it_value;
};
static_assert(sizeof(itimerval50) == 16);

struct itimerspec50 {
    timespec50 it_interval, it_value;
};
static_assert(sizeof(itimerspec50) == 16);

struct rusage50 {
    timeval50 ru_utime, ru_stime;
    // The counters' order matters, because they have no names here: a position is all that
    // identifies one.
    int32_t counters[14]; // as in the current record
};
static_assert(sizeof(rusage50) == 72);

struct ntptimeval50 {
    timespec50 time;
    int32_t maxerror, esterror, tai, time_state;
};
static_assert(sizeof(ntptimeval50) == 24);

// Unlike ntptimeval50 it counts microseconds, so a fraction of 500000000 ns is 500000 here, and it
// has no place for tai or time_state.
struct ntptimeval30 {
    timeval50 time;
    int32_t maxerror, esterror;
};
static_assert(sizeof(ntptimeval30) == 16);

inline constexpr int KERN_OBOOTTIME = 21; // a timeval50

// The record is as large as clockctl_set_tod, 8 bytes, and differs only in what time points to.
// Number 1 instead of 5 is what tells a handler to read 32-bit seconds.
struct clockctl50_set_tod {
    const timeval50* time;
    const void* zone;
};

struct clockctl50_adjust {
    const timeval50* delta;
    timeval50* old_delta;
};
static_assert(sizeof(clockctl50_adjust) == 8);

struct clockctl50_set_clock {
    clockid_t clock;
    const timespec50* time;
};
static_assert(sizeof(clockctl50_set_clock) == 8);

inline constexpr auto CLOCKCTL50_SET_TOD = ioctl_in<clockctl50_set_tod>('C', 1);
inline constexpr auto CLOCKCTL50_ADJUST = ioctl_inout<clockctl50_adjust>('C', 2);
inline constexpr auto CLOCKCTL50_SET_CLOCK = ioctl_in<clockctl50_set_clock>('C', 3);
// Two words supply the 8 bytes of clockctl_ntp_adjust, so that its definition is not needed here.
inline constexpr auto CLOCKCTL50_NTP_ADJUST = ioctl_inout<uint32_t[2]>('C', 4); // the current record
static_assert(CLOCKCTL50_SET_TOD == 0x80084301 && CLOCKCTL50_NTP_ADJUST == 0xc0084304);
