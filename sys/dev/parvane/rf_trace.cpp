// Access trace records, their timers, and their sum in the array's totals.

#include "dev/parvane/rf_trace.h"

#include "arch/mips/intr.h"
#include "dev/parvane/rf_raid.h"
#include "kern/time/time.h"

// Times the stages of an access in microseconds and adds finished records to the array's totals.
// Stopping a timer stores the difference that rf_timer_us reads back, while rf_timer_elapsed_us
// compares the start with the present. rf_LogTraceRec sorts a record by kind: a rebuild's goes
// into counters of its own, a user access's into two histograms and, through two tables of member
// pairs, into the sums.
constinit mutex rf_tracing_mutex;
int rf_maxNumTraces = -1;

static void rf_ShutdownAccessTrace(void*) { mutex_destroy(&rf_tracing_mutex); }

int rf_ConfigureAccessTrace(rf_shutdown_entry** list)
{
    mutex_init(&rf_tracing_mutex, MUTEX_DEFAULT, IPL_VM);
    _rf_ShutdownCreate(list, rf_ShutdownAccessTrace, nullptr);
    return 0;
}

// The precise clock: most transfers and XORs take less than a clock tick.
static rf_timeval now()
{
    timeval t;
    microuptime(&t);
    return {int64_t(t.tv_sec), int32_t(t.tv_usec)};
}

static uint64_t difference_us(const rf_timeval& from, const rf_timeval& to)
{
    // The microsecond part may be negative: from 1 s 900000 us to 2 s 100000 us is 1000000 -
    // 800000 = 200000. A stop before the start gives 0 instead of wrapping to a huge unsigned
    // number.
    const int64_t us = (to.sec - from.sec) * 1000000 + (to.usec - from.usec);
    return us > 0 ? uint64_t(us) : 0;
}

// Clears stop and diff too, so rf_timer_us gives 0 until the timer is stopped.
void rf_timer_start(rf_interval* timer)
{
    *timer = {};
    timer->start = now();
}

void rf_timer_stop(rf_interval* timer)
{
    timer->stop = now();
    const uint64_t us = difference_us(timer->start, timer->stop);
    // 2500000 us is stored as 2 s and 500000 us. The start is kept, so a second stop measures from
    // the same point.
    timer->diff = {int64_t(us / 1000000), int32_t(us % 1000000)};
}

uint64_t rf_timer_us(const rf_interval& timer)
{
    return uint64_t(timer.diff.sec) * 1000000 + uint64_t(timer.diff.usec);
}

uint64_t rf_timer_elapsed_us(const rf_interval& timer) { return difference_us(timer.start, now()); }

uint32_t rf_trace_bucket(uint64_t us)
{
    const uint32_t low = uint32_t(us);
    // 12000 us falls into bucket 2, 1000000 us into the last one.
    return low < RF_TRACE_HIST_LIMIT_US ? low / RF_TRACE_BUCKET_US : RF_HIST_BUCKETS - 1;
}

// Pairs a total with the record member that feeds it, so summing a further counter takes just
// another table row.
template <typename From>
struct rf_sum {
    uint64_t rf_acc_totals::*total;
    uint64_t From::*part;
};

static constexpr rf_sum<rf_phase_times> phase_sums[] = {
    {&rf_acc_totals::suspendTime, &rf_phase_times::suspendTime},
    {&rf_acc_totals::mapTime, &rf_phase_times::mapTime},
    {&rf_acc_totals::lockTime, &rf_phase_times::lockTime},
    {&rf_acc_totals::dagBuildTime, &rf_phase_times::dagBuildTime},
    {&rf_acc_totals::dagRetryTime, &rf_phase_times::dagRetryTime},
    {&rf_acc_totals::execTime, &rf_phase_times::execTime},
    {&rf_acc_totals::engineTime, &rf_phase_times::engineTime},
    {&rf_acc_totals::cleanupTime, &rf_phase_times::cleanupTime},
};

static constexpr rf_sum<rf_access_trace> user_sums[] = {
    {&rf_acc_totals::totalTime, &rf_access_trace::totalTime},
    {&rf_acc_totals::xorTime, &rf_access_trace::xorTime},
    {&rf_acc_totals::qTime, &rf_access_trace::qTime},
    {&rf_acc_totals::plogTime, &rf_access_trace::plogTime},
    {&rf_acc_totals::queueTime, &rf_access_trace::queueTime},
    {&rf_acc_totals::diskWaitTime, &rf_access_trace::diskWaitTime},
    {&rf_acc_totals::physIoCount, &rf_access_trace::physIoCount},
};

void rf_LogTraceRec(rf_array* array, const rf_access_trace* trace)
{
    // No trace is ever kept, so the count of those logged stays 0: only a limit of 0 stops the totals.
    if (rf_maxNumTraces == 0 || !array->keepAccTotals)
        return;
    rf_acc_totals& totals = array->accTotals;
    totals.logEntries++;
    // isRecon tells which member of the record's union holds values, so a rebuild's record has to
    // leave before the user phases are read.
    if (trace->isRecon) {
        totals.reconFetchWait += trace->recon.reconFetchWait;
        totals.reconReturnWait += trace->recon.reconReturnWait;
        totals.reconSubmitWait += trace->recon.reconSubmitWait;
        totals.reconPhysIoCount += trace->physIoCount;
        totals.reconPhysIoTime += trace->physIoTime;
        totals.reconDiskWaitTime += trace->diskWaitTime;
        totals.reconRecords++;
        return;
    }
    totals.totalHist[rf_trace_bucket(trace->totalTime)]++;
    totals.diskWaitHist[rf_trace_bucket(trace->diskWaitTime)]++;
    if (trace->diskWaitTime > RF_TRACE_BIG_WAIT_US)
        totals.bigValues++;
    for (const auto& [total, phase] : phase_sums)
        totals.*total += trace->user.*phase;
    for (const auto& [total, counter] : user_sums)
        totals.*total += trace->*counter;
    totals.physIoTime = trace->physIoTime;
    totals.userRecords++;
}
