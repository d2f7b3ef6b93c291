// The snapshot from which the time is read. Private to time keeping.
#pragma once

#include "kern/time/timecounter.h"
#include "kern/time/timemath.h"

// It is rewritten only at IPL_HIGH, so no reader sees it half done; a reader that was itself interrupted
// finds a new generation, and starts again.
struct timehands {
    timecounter* counter;
    int64_t adjustment;    // of the rate, in 2^-32 ns per second
    uint64_t scale;        // 2^-64 s per count
    uint64_t offset_count; // the counter at the last windup,
    bintime offset;        // and the uptime
    timeval wall_microtime;
    timespec wall_nanotime;
    bintime timebasebin;          // wall-clock time minus uptime
    volatile uint32_t generation; // never 0

    uint32_t counts_since_windup() const
    {
        return (counter->get_timecount(counter) - uint32_t(offset_count)) & counter->counter_mask;
    }

    bintime uptime_after(uint32_t counts) const { return offset + bintime{0, scale * counts}; }
};

extern timehands current_timehands;
