// The reconstruction's map, its parity-stripe status table, its event queue and the n-way XOR.
#include "dev/parvane/rf_dag.h"
#include "dev/parvane/rf_recon.h"
#include "kern/alloc/kmem.h"
#include "kern/log/printf.h"
#include "kernel_test.h"

namespace {

// An array with the pool that status entries come from, and what that pool needs.
rf_array* make_array(rf_shutdown_entry** framework)
{
    auto* array = kmem_new<rf_array>();
    if (rf_ConfigureAllocList(framework))
        printf("raid test: no allocation lists\n");
    rf_ConfigureArrayLists(&array->shutdownList, array);
    if (rf_ConfigurePSStatus(&array->shutdownList, array, nullptr) ||
        rf_ConfigureCallback(&array->shutdownList, array, nullptr) ||
        rf_ConfigureReconEvent(&array->shutdownList, array, nullptr))
        printf("raid test: no status entries\n");
    return array;
}

void free_array(rf_array* array, rf_shutdown_entry** framework)
{
    rf_ShutdownList(&array->shutdownList);
    rf_ShutdownList(framework);
    kmem_delete(array);
}

} // namespace

KERNEL_TEST(raid_recon_map_tracks_units_in_a_moving_window)
{
    rf_recon_map* map = rf_MakeReconMap(nullptr, 200, 200 * 100, 0);
    CHECK_EQ(rf_UnitsLeftToReconstruct(map), 100);
    // Two halves of a unit make it whole; two pieces with a gap stay two ranges.
    rf_ReconMapUpdate(nullptr, map, 0, 99);
    CHECK_EQ(rf_CheckRUReconstructed(map, 0), 0);
    rf_ReconMapUpdate(nullptr, map, 100, 199);
    CHECK_EQ(rf_CheckRUReconstructed(map, 150), 1);
    CHECK_EQ(rf_UnitsLeftToReconstruct(map), 99);
    rf_ReconMapUpdate(nullptr, map, 200, 299);
    rf_ReconMapUpdate(nullptr, map, 350, 399);
    CHECK_EQ(rf_CheckRUReconstructed(map, 210), 0);
    CHECK(map->status[1] && map->status[1]->next && !map->status[1]->next->next);
    CHECK_EQ(rf_UnitsLeftToReconstruct(map), 99);

    // The last sector of unit 40 moves the window from 0-31 to 9-40; below it everything counts as rebuilt.
    rf_ReconMapUpdate(nullptr, map, 40 * 200 + 199, 40 * 200 + 199);
    CHECK_EQ(map->lowRU, 9);
    CHECK_EQ(map->highRU, 40);
    CHECK_EQ(rf_CheckRUReconstructed(map, 5 * 200), 1);
    CHECK_EQ(rf_CheckRUReconstructed(map, 40 * 200), 0);
    CHECK_EQ(rf_CheckRUReconstructed(map, 41 * 200), 0);
    // A range over several units.
    rf_ReconMapUpdate(nullptr, map, 10 * 200, 13 * 200 - 1);
    CHECK_EQ(rf_CheckRUReconstructed(map, 12 * 200 + 5), 1);
    CHECK_EQ(rf_UnitsLeftToReconstruct(map), 96);
    rf_FreeReconMap(map);
}

KERNEL_TEST(raid_status_table_shares_entries_and_wakes_waiters_after_release)
{
    rf_shutdown_entry* framework = nullptr;
    rf_array* array = make_array(&framework);
    rf_pss_bucket* table = rf_MakeParityStripeStatusTable(array);
    rf_pss_bucket& bucket = rf_pss_bucket_of(table, 7);
    rf_HoldPSSBucket(bucket);
    rf_pss_entry* spare1 = rf_AllocPSStatus(array);
    rf_pss_entry* spare2 = rf_AllocPSStatus(array);
    rf_pss_entry* first = rf_LookupRUStatus(array, table, 7, 0, PSS_CREATE | PSS_UNDER_RECON, spare1);
    rf_pss_entry* again = rf_LookupRUStatus(array, table, 7, 0, PSS_CREATE, spare2);
    CHECK(first == spare1 && again == first);
    rf_FreePSStatus(array, spare2);
    rf_LookupRUStatus(array, table, 7, 0, PSS_RECON_BLOCKED, nullptr);
    CHECK_EQ(first->blockCount, 1);
    CHECK(first->flags & PSS_RECON_BLOCKED);
    CHECK(rf_LookupRUStatus(array, table, 8, 0, 0, nullptr) == nullptr);
    // 207 lands in 7's bucket.
    CHECK(&rf_pss_bucket_of(table, 207) == &bucket);
    rf_pss_entry* other = rf_LookupRUStatus(array, table, 207, 0, PSS_CREATE, rf_AllocPSStatus(array));
    CHECK(bucket.chain == other && other->next == first);

    // A waiter runs once the bucket is free again, so it may take the bucket itself.
    struct waiter {
        rf_pss_bucket* bucket;
        int runs;
    } w = {&bucket, 0};
    rf_callback* cb = rf_AllocCallbackFuncDesc(array);
    cb->func = [](void* argument) {
        auto* me = static_cast<waiter*>(argument);
        rf_HoldPSSBucket(*me->bucket);
        me->runs++;
        rf_ReleasePSSBucket(*me->bucket);
    };
    cb->argument = &w;
    first->procWaitList = cb;
    rf_ReleasePSSBucket(bucket);
    rf_RemoveFromActiveReconTable(array, table, 7, 0);
    CHECK_EQ(w.runs, 1);
    CHECK(bucket.chain == other && !other->next);
    rf_FreeParityStripeStatusTable(array, table);
    free_array(array, &framework);
}

KERNEL_TEST(raid_recon_events_come_newest_first_and_nway_xor_sums_its_sources)
{
    rf_shutdown_entry* framework = nullptr;
    rf_array* array = make_array(&framework);
    rf_recon_events events;
    rf_InitReconEvents(&events, array);
    rf_CauseReconEvent(&events, 1, nullptr, RECON_READDONE);
    rf_CauseReconEvent(&events, 2, nullptr, RECON_WRITEDONE);
    rf_recon_event* e = rf_GetNextReconEvent(&events);
    CHECK_EQ(e->type, RECON_WRITEDONE);
    CHECK_EQ(e->column, 2);
    rf_FreeReconEventDesc(array, e);
    e = rf_GetNextReconEvent(&events);
    CHECK_EQ(e->type, RECON_READDONE);
    rf_FreeReconEventDesc(array, e);
    CHECK_EQ(events.count, 0);
    rf_DestroyReconEvents(&events);
    free_array(array, &framework);

    constexpr size_t WORDS = 64;
    auto* block = kmem_new_array<uint32_t>(10 * WORDS + 16);
    // The destination 8 bytes past a 32-byte boundary, so the aligning words go one at a time.
    uint32_t* dst =
        reinterpret_cast<uint32_t*>((reinterpret_cast<uintptr_t>(block) + 31) & ~uintptr_t{31}) + 2;
    const uint32_t* src[RF_NWAY_MAX];
    for (int n = 1; n <= RF_NWAY_MAX; n++) {
        for (int k = 0; k < n; k++) {
            auto* s = const_cast<uint32_t*>(dst + WORDS * size_t(k + 1));
            for (size_t i = 0; i < WORDS; i++)
                s[i] = uint32_t(i * 2654435761u) ^ uint32_t(k << 24);
            src[k] = s;
        }
        for (size_t i = 0; i < WORDS; i++)
            dst[i] = uint32_t(i);
        const uint32_t before = callcount[n];
        const size_t words = n == 1 ? 0 : WORDS - 3; // none at all changes nothing
        nWayXorFuncs[n](src, dst, words);
        CHECK_EQ(callcount[n], before + 1);
        for (size_t i = 0; i < WORDS; i++) {
            uint32_t want = uint32_t(i);
            for (int k = 0; k < n && i < words; k++)
                want ^= src[k][i];
            CHECK_EQ(dst[i], want);
        }
    }
    kmem_delete_array(block, 10 * WORDS + 16);
}

// A write to a stripe no disk has begun holds it back until the last such write ends; a write to a stripe
// being rebuilt (here already hurried on) waits, and goes on once the unit is written.
KERNEL_TEST(raid_writes_block_a_stripe_not_begun_and_wait_for_one_being_rebuilt)
{
    rf_shutdown_entry* framework = nullptr;
    rf_array* array = make_array(&framework);
    array->pssTable = rf_MakeParityStripeStatusTable(array);
    rf_stripe_map map = {};
    map.stripeNum = 5;
    rf_pss_bucket& bucket = rf_pss_bucket_of(array->pssTable, 5);
    int resumed = 0;
    auto resume = [](void* argument) { ++*static_cast<int*>(argument); };

    CHECK_EQ(rf_ForceOrBlockRecon(array, &map, resume, &resumed), 0);
    CHECK_EQ(rf_ForceOrBlockRecon(array, &map, resume, &resumed), 0);
    rf_pss_entry* entry = bucket.chain;
    CHECK(entry && entry->psid == 5 && (entry->flags & PSS_RECON_BLOCKED) && entry->blockCount == 2);
    CHECK_EQ(rf_UnblockRecon(array, &map), 0);
    CHECK(bucket.chain == entry && entry->blockCount == 1 && (entry->flags & PSS_RECON_BLOCKED));
    CHECK_EQ(rf_UnblockRecon(array, &map), 0);
    CHECK(bucket.chain == nullptr);
    CHECK_EQ(rf_UnblockRecon(array, &map), 0); // nothing left to unblock
    CHECK_EQ(resumed, 0);

    // Being rebuilt: the write waits, takes no block, and resumes when the unit leaves the table.
    rf_HoldPSSBucket(bucket);
    entry = rf_LookupRUStatus(array, array->pssTable, 5, 0,
                              PSS_CREATE | PSS_UNDER_RECON | PSS_FORCED_ON_WRITE, rf_AllocPSStatus(array));
    rf_ReleasePSSBucket(bucket);
    CHECK_EQ(rf_ForceOrBlockRecon(array, &map, resume, &resumed), 1);
    CHECK(entry->procWaitList && entry->blockCount == 0 && !(entry->flags & PSS_RECON_BLOCKED));
    CHECK_EQ(resumed, 0);
    rf_RemoveFromActiveReconTable(array, array->pssTable, 5, 0);
    CHECK_EQ(resumed, 1);
    CHECK(bucket.chain == nullptr);
    rf_FreeParityStripeStatusTable(array, array->pssTable);
    free_array(array, &framework);
}

// No spare leaves a running array; a level that spreads its spare space frees its tables whole.
KERNEL_TEST(raid_spares_stay_and_a_spare_table_is_freed_whole)
{
    rf_array* array = kmem_new<rf_array>();
    rf_single_component component = {};
    CHECK_EQ(rf_remove_hot_spare(array, &component), EINVAL); // none to remove
    array->spareCount = 1;
    CHECK_EQ(rf_remove_hot_spare(array, &component), EINVAL);

    auto* table = kmem_new<rf_spare_table>();
    table->regionCount = 3;
    table->entriesPerRegion = 5;
    table->regions = kmem_new_array<rf_spare_table_entry*>(3);
    table->regions[0] = kmem_new_array<rf_spare_table_entry>(5);
    table->regions[2] = kmem_new_array<rf_spare_table_entry>(5); // a region not yet filled in is none
    array->layout.spareTable = table;
    rf_FreeSpareTable(array);
    CHECK(!array->layout.spareTable);
    rf_FreeSpareTable(array); // none left
    kmem_delete(array);
}
