// Access trace records: what one access (or one column of a rebuild) spent where, and their sum in the
// array's totals.
//
// A user access fills its descriptor's record as it goes through the states; the engine, the XOR nodes and
// the disk queues add to the record their graph or request points at. The disk completion runs in the
// disk interrupt and adds under rf_tracing_mutex. rf_LogTraceRec adds a finished record to the array's
// accTotals without a lock: it runs from the access's cleanup, and the totals are statistics.
#pragma once

#include <cstdint>

struct rf_array;
struct mutex;

struct rf_timeval {
    int64_t sec;
    int32_t usec;
};

// An interval timer: start, stop, and the difference once stopped.
struct rf_interval {
    rf_timeval start;
    rf_timeval stop;
    rf_timeval diff;
};

// What a user access spent in each of its states, in microseconds.
struct rf_phase_times {
    uint64_t suspendTime, mapTime, lockTime, dagBuildTime, dagRetryTime, execTime, engineTime, cleanupTime;
};

struct rf_recon_waits {
    uint32_t reconFetchWait, reconReturnWait, reconSubmitWait;
};

struct rf_access_trace {
    // A reconstruction record keeps its three wait counters where a user access keeps its phase times.
    union {
        rf_phase_times user;
        rf_recon_waits recon;
    };
    uint8_t isRecon;
    uint64_t xorTime, qTime, plogTime, queueTime, diskWaitTime, totalTime, physIoCount, physIoTime;
    rf_interval totalClock, stepClock, reconClock;
    uint64_t traceIndex;
};

inline constexpr uint32_t RF_TRACE_BUCKET_US = 5000;        // width of a histogram bucket
inline constexpr uint32_t RF_TRACE_HIST_LIMIT_US = 1000000; // at or above: the last bucket
inline constexpr uint64_t RF_TRACE_BIG_WAIT_US = 100000;    // a disk wait above this counts as big

extern mutex rf_tracing_mutex;
struct rf_shutdown_entry;
// Makes the tracing mutex, on the framework's shutdown list.
[[nodiscard]] int rf_ConfigureAccessTrace(rf_shutdown_entry** list);
extern int rf_maxNumTraces; // 0: the totals take nothing in

void rf_timer_start(rf_interval* timer);
void rf_timer_stop(rf_interval* timer);
// Microseconds between start and stop of a stopped timer.
uint64_t rf_timer_us(const rf_interval& timer);
// Microseconds since the timer was started; the timer itself runs on.
uint64_t rf_timer_elapsed_us(const rf_interval& timer);

// The histogram bucket of a time in microseconds.
uint32_t rf_trace_bucket(uint64_t us);
void rf_LogTraceRec(rf_array* array, const rf_access_trace* trace);
