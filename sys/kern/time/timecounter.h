// Timecounters: free-running hardware counters from which the time is kept.
//
// A driver fills in a record, which must outlive its registration. The best counter by quality, and then by
// frequency, is used; one of negative quality only when asked for or when nothing else is left.
#pragma once

#include "abi/time.h"
#include "kern/sync/mutex.h"

struct timecounter {
    uint32_t (*get_timecount)(timecounter* tc);
    void (*poll_pps)(timecounter* tc); // optional; called at every windup
    uint32_t counter_mask;
    uint64_t frequency;
    const char* name;
    int quality;
    void* private_data;
    timecounter* next;
};

// Spin mutex at IPL_HIGH; guards the choice of counter, the clock discipline and pulse capture.
extern mutex timecounter_lock;

void tc_init(timecounter* tc);
[[nodiscard]] int tc_detach(timecounter* tc); // thread context; ESRCH if it is not registered
void tc_gonebad(timecounter* tc);
uint64_t tc_getfrequency();
void tc_setclock(const timespec* ts);
void tc_ticktock();
