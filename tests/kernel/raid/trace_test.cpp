// Access trace records and their sum in an array's totals.
#include "dev/parvane/rf_raid.h"
#include "dev/parvane/rf_trace.h"
#include "kern/alloc/kmem.h"
#include "kernel_test.h"

KERNEL_TEST(raid_traces_add_up_in_five_millisecond_buckets)
{
    struct {
        uint64_t us;
        uint32_t bucket;
    } constexpr cases[] = {
        {0, 0},
        {4999, 0},
        {5000, 1},
        {999999, 199},
        {1000000, 200},
        {50000000, 200},
        {(uint64_t(1) << 32) + 7000, 1}, // only the low 32 bits count
    };
    for (const auto& c : cases)
        CHECK_EQ(rf_trace_bucket(c.us), c.bucket);

    auto* array = kmem_new<rf_array>();
    auto* user = kmem_new<rf_access_trace>();
    user->totalTime = 4999;
    user->diskWaitTime = 150000;
    user->user.mapTime = 3;
    user->user.lockTime = 5;
    user->user.execTime = 11;
    user->xorTime = 13;
    user->physIoCount = 4;
    user->physIoTime = 17;
    auto* recon = kmem_new<rf_access_trace>();
    recon->isRecon = 1;
    recon->recon.reconFetchWait = 2;
    recon->recon.reconSubmitWait = 9;
    recon->physIoCount = 6;
    recon->diskWaitTime = 700;

    // An array that keeps no totals takes nothing in.
    rf_LogTraceRec(array, user);
    CHECK_EQ(array->accTotals.logEntries, 0u);

    array->keepAccTotals = 1;
    rf_LogTraceRec(array, user);
    rf_LogTraceRec(array, user);
    rf_LogTraceRec(array, recon);
    const rf_acc_totals& t = array->accTotals;
    CHECK_EQ(t.logEntries, 3u);
    CHECK_EQ(t.userRecords, 2u);
    CHECK_EQ(t.totalHist[0], 2u);
    CHECK_EQ(t.diskWaitHist[30], 2u);
    CHECK_EQ(t.bigValues, 2u);
    CHECK_EQ(t.totalTime, 2u * 4999);
    CHECK_EQ(t.diskWaitTime, 2u * 150000);
    CHECK_EQ(t.mapTime + t.lockTime + t.execTime, 2u * (3 + 5 + 11));
    CHECK_EQ(t.xorTime, 26u);
    CHECK_EQ(t.physIoCount, 8u);
    CHECK_EQ(t.physIoTime, 17u); // replaced, not summed
    // A rebuild's record goes to its own counters and to neither histogram.
    CHECK_EQ(t.reconRecords, 1u);
    CHECK_EQ(t.reconFetchWait + t.reconSubmitWait, 11u);
    CHECK_EQ(t.reconPhysIoCount, 6u);
    CHECK_EQ(t.reconDiskWaitTime, 700u);

    // A limit of 0 stops the totals; any other limit, or none, lets every record in.
    const int saved = rf_maxNumTraces;
    for (const int limit : {0, 5, -1}) {
        rf_maxNumTraces = limit;
        const uint64_t before = t.userRecords;
        rf_LogTraceRec(array, user);
        CHECK_EQ(t.userRecords - before, limit == 0 ? 0u : 1u);
    }
    rf_maxNumTraces = saved;
    kmem_delete(recon);
    kmem_delete(user);
    kmem_delete(array);
}

KERNEL_TEST(raid_interval_timers_measure_what_passed)
{
    rf_interval timer;
    rf_timer_start(&timer);
    timer.start.sec -= 2;   // as if started two seconds ago
    timer.start.usec += 10; // and ten microseconds later
    if (timer.start.usec >= 1000000) {
        timer.start.usec -= 1000000;
        timer.start.sec++;
    }
    rf_timer_stop(&timer);
    const uint64_t us = rf_timer_us(timer);
    CHECK(us >= 2000000 - 10 && us < 2100000);
    CHECK_EQ(uint64_t(timer.diff.sec) * 1000000 + uint64_t(timer.diff.usec), us);
    CHECK(timer.diff.usec >= 0 && timer.diff.usec < 1000000);
}

// An allocation list fills elements of twenty before it links the next; a shutdown list undoes its steps
// newest first and ends empty.
KERNEL_TEST(raid_allocation_lists_grow_by_twenty_and_shutdown_lists_run_newest_first)
{
    rf_shutdown_entry* framework = nullptr;
    CHECK_EQ(rf_ConfigureAllocList(&framework), 0);
    rf_alloc_list* list = rf_real_MakeAllocList();
    for (int i = 0; i < RF_POINTERS_PER_ALLOC_LIST_ELEMENT; i++)
        CHECK(rf_alloc_list_take(list, 8) != nullptr);
    CHECK_EQ(list->numPointers, uint32_t(RF_POINTERS_PER_ALLOC_LIST_ELEMENT));
    CHECK(list->next == nullptr);
    auto* last = static_cast<uint8_t*>(rf_alloc_list_take(list, 3));
    CHECK(list->next != nullptr && list->next->numPointers == 1 && list->next->pointers[0] == last);
    CHECK(last[0] == 0 && last[2] == 0);
    int** table = rf_make_2d_array(3, 4, list);
    table[2][3] = 7;
    CHECK_EQ(list->next->numPointers, 5u); // the row pointers and three rows
    rf_FreeAllocList(list);

    struct step {
        int* order;
        int* count;
        int id;
    };
    int order[3] = {}, count = 0;
    step steps[3] = {{order, &count, 1}, {order, &count, 2}, {order, &count, 3}};
    rf_shutdown_entry* shutdown = nullptr;
    for (step& s : steps)
        _rf_ShutdownCreate(
            &shutdown,
            [](void* argument) {
                auto* s = static_cast<step*>(argument);
                s->order[(*s->count)++] = s->id;
            },
            &s);
    rf_ShutdownList(&shutdown);
    CHECK(shutdown == nullptr);
    CHECK_EQ(count, 3);
    CHECK(order[0] == 3 && order[1] == 2 && order[2] == 1);
    rf_ShutdownList(&framework);
    CHECK(framework == nullptr);
}
