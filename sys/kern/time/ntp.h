// The kernel's half of network time keeping: steering the clock's rate, and leap seconds.
#pragma once

#include "abi/timex.h"
#include "lib/base.h"

// Microseconds that adjtime() has still to slew; timecounter_lock.
extern int64_t time_adjtime;

// Once per wall-clock second, with timecounter_lock. Gives the rate adjustment in 2^-32 ns per second, and
// may repeat or skip the second.
void ntp_update_second(int64_t* adjustment, time_t* seconds);

void ntp_adjtime1(timex* request);
ntp_clock_state ntp_timestatus();
void ntp_gettime(ntptimeval* result);
