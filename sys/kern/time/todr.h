// The battery-backed time-of-day clock: read once at boot, written whenever the time is stepped.
#pragma once

#include "abi/time.h"
#include "lib/base.h"

struct clock_ymdhms;

// A chip supplies either the timeval pair of operations or the calendar pair.
struct todr_chip {
    void* cookie;
    time_t base_time; // the file system's time, set before a read to help settle the year
    int (*gettime)(todr_chip* chip, timeval* tv);
    int (*settime)(todr_chip* chip, const timeval* tv);
    int (*gettime_ymdhms)(todr_chip* chip, clock_ymdhms* date);
    int (*settime_ymdhms)(todr_chip* chip, const clock_ymdhms* date);
    int (*set_write_enable)(todr_chip* chip, bool enable); // optional; brackets every access
};

void todr_init();
void todr_attach(todr_chip* chip);

void todr_lock();
void todr_unlock();
bool todr_lock_owned();

// Sets the system time from the chip, checked against the root file system's time (0 if it has none).
void inittodr(time_t base);
void resettodr();
