// The clock-control device: whoever may open it may set the time.
#pragma once

#include "abi/ioctl.h"
#include "abi/types.h"

// Incomplete types are enough, since the records hold only pointers to them. Each record therefore
// stays 8 bytes whatever the width of the times, and only a request's number can tell one layout
// of the times from another.
struct timespec;
struct timeval;
struct timex;

struct clockctl_set_tod {
    const timeval* time;
    const void* zone;
};
static_assert(sizeof(clockctl_set_tod) == 8);

struct clockctl_adjust {
    const timeval* delta; // either may be null
    timeval* old_delta;
};
static_assert(sizeof(clockctl_adjust) == 8);

struct clockctl_set_clock {
    clockid_t clock;
    const timespec* time;
};
static_assert(sizeof(clockctl_set_clock) == 8);

struct clockctl_ntp_adjust {
    timex* request;
    int32_t state; // returned
};
static_assert(sizeof(clockctl_ntp_adjust) == 8);

inline constexpr auto CLOCKCTL_SET_TOD = ioctl_in<clockctl_set_tod>('C', 5);
inline constexpr auto CLOCKCTL_ADJUST = ioctl_inout<clockctl_adjust>('C', 6);
inline constexpr auto CLOCKCTL_SET_CLOCK = ioctl_in<clockctl_set_clock>('C', 7);
// Passed both ways because state comes back in the record itself.
inline constexpr auto CLOCKCTL_NTP_ADJUST = ioctl_inout<clockctl_ntp_adjust>('C', 8);
