// The snapshots from which the time is read. Private to time keeping, but for getnanotime_in_line().
//
// Ten snapshots form a ring. A windup, under timecounter_lock, rewrites the one after the current snapshot
// and then makes it current, so a reader still on the old one finds a consistent record: it is overtaken
// only after ten windups. A reader takes the current snapshot and its generation, reads, and starts again if
// the generation was 0 (the snapshot was being rewritten) or has changed since.
#pragma once

#include "kern/time/timecounter.h"
#include "kern/time/timemath.h"
#include "lib/atomic.h"

struct timehands {
    struct timecounter* counter;
    int64_t adjustment;    // of the rate, in 2^-32 ns per second
    uint64_t scale;        // 2^-64 s per count
    uint64_t offset_count; // the counter at the windup; only its low 32 bits meet a new reading
    bintime offset;        // uptime at the windup
    timeval wall_microtime;
    timespec wall_nanotime;
    volatile uint32_t generation; // 0 while being rewritten
    struct timehands* next;       // the ring

    uint32_t counts_since_windup() const
    {
        return (counter->get_timecount(counter) - uint32_t(offset_count)) & counter->counter_mask;
    }

    bintime uptime_after(uint32_t counts) const { return offset + bintime{0, scale * counts}; }
};

// The current snapshot; changes only in a windup.
extern struct timehands* volatile timehands;

// Wall-clock time minus uptime; changed under timecounter_lock by a step or a leap second.
extern bintime timebasebin;

// Starts at 1; a removal of a counter adds one. An LWP inside a precise read holds in its tc_generation
// the value this had when its outermost read began.
extern volatile unsigned timecounter_removals;

// The current snapshot's fields, as they were between two windups, straight into the caller's record, which
// may be written more than once.
template <typename T, typename Read>
[[gnu::always_inline]] inline void read_snapshot(T* out, Read read)
{
    for (;;) {
        const struct timehands* const th = timehands;
        const uint32_t generation = th->generation;
        membar_consumer();
        *out = read(*th);
        membar_consumer();
        if (likely(generation != 0 && generation == th->generation))
            return;
    }
}

// getnanotime(), as its two numbers, which are both loaded before the second look at the generation and
// stored after it: the stores fill the waits of the loads, and the caller's code after it may move into
// those of the test. For a path that stamps a record on every call.
[[gnu::always_inline]] inline void getnanotime_in_line(time_t* sec, long* nsec)
{
    for (;;) {
        const struct timehands* const th = timehands;
        const uint32_t generation = th->generation;
        membar_consumer();
        const time_t seconds = th->wall_nanotime.tv_sec;
        const long nanoseconds = th->wall_nanotime.tv_nsec;
        membar_consumer();
        const uint32_t again = th->generation;
        *sec = seconds;
        *nsec = nanoseconds;
        if (likely(generation != 0 && generation == again))
            return;
    }
}

// getnanotime(), for the few paths that stamp a record on every call and want it without a call.
[[gnu::always_inline]] inline void getnanotime_in_line(timespec* ts)
{
    read_snapshot(ts, [](const struct timehands& th) { return th.wall_nanotime; });
}
