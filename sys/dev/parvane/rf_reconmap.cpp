// The reconstruction map, the parity-stripe status table, the reconstruction events and the n-way XOR.

#include "dev/parvane/rf_dag.h"
#include "dev/parvane/rf_recon.h"

#include "arch/mips/intr.h"
#include "kern/alloc/kmem.h"
#include "kern/log/printf.h"
#include "kern/sync/sleepq.h"
#include "kern/time/time.h"

// Tracks the progress of a disk rebuild and supplies the XOR routines for it. Finished sector
// ranges go into a sliding window of reconstruction units, which later queries read to tell
// whether a sector is already rebuilt. Parity stripe entries live in a hash table whose buckets
// are held through a busy flag, and removing an entry runs the callbacks waiting on it. Events are
// queued under a lock and handed one at a time to a consumer that is throttled by its running
// time. The configure routines set up pools or counters and register the matching shutdown
// routine, so they have to run before anything that allocates from those pools.
inline constexpr unsigned RF_RECON_RANGE_PRIME = 100;
// Marks a status slot whose unit is fully rebuilt. A null slot means that nothing is recorded yet,
// and any other value heads a list of ranges. The marker is no real address, so it must be tested
// for before a slot is followed or freed.
static rf_recon_range* const RF_RU_DONE = reinterpret_cast<rf_recon_range*>(~uintptr_t{0});

// The map

rf_recon_map* rf_MakeReconMap(rf_array*, uint64_t sectorsPerRU, uint64_t sectorsInDisk, uint64_t spareRUs)
{
    auto* map = kmem_new<rf_recon_map>();
    map->sectorsPerRU = sectorsPerRU;
    map->sectorsInDisk = sectorsInDisk;
    // The division drops a partial unit at the end: 1000 sectors at 64 per unit give 15 units.
    map->totalRUs = sectorsInDisk / sectorsPerRU;
    map->spareRUs = spareRUs;
    map->unitsLeft = map->totalRUs - spareRUs;
    // The window covers units lowRU to highRU inclusive, and head is the slot of lowRU. All three
    // advance together, so the window keeps its width of RF_RECON_WINDOW units.
    map->lowRU = 0;
    map->highRU = RF_RECON_WINDOW - 1;
    map->head = 0;
    map->statusSize = RF_RECON_WINDOW;
    pool_init(&map->rangePool, sizeof(rf_recon_range), 0, 0, 0, "raidreconpl", nullptr, IPL_VM);
    pool_prime(&map->rangePool, RF_RECON_RANGE_PRIME);
    mutex_init(&map->lock, MUTEX_DEFAULT, IPL_VM);
    cv_init(&map->cv, "reconupdate");
    return map;
}

// Reads each next pointer before its range goes back to the pool. A null list is fine, but
// RF_RU_DONE must be filtered out by the caller.
static void free_ranges(rf_recon_map* map, rf_recon_range* range)
{
    while (range)
        pool_put(&map->rangePool, std::exchange(range, range->next));
}

// No update may be running or waiting, since the pool, condition variable and lock all go away
// here. Ranges of unfinished units are returned first, because the pool has to be empty when it is
// destroyed.
void rf_FreeReconMap(rf_recon_map* map)
{
    for (rf_recon_range* slot : map->status)
        if (slot != RF_RU_DONE)
            free_ranges(map, slot);
    pool_destroy(&map->rangePool);
    cv_destroy(&map->cv);
    mutex_destroy(&map->lock);
    kmem_delete(map);
}

// Keeps the list sorted by start and free of touching or overlapping ranges, so a complete unit
// always ends up as a single range. The allocation may sleep, so the caller holds the map's busy
// flag and not its lock.
static void insert_range(rf_recon_map* map, rf_recon_range** list, uint64_t start, uint64_t stop)
{
    auto* range = static_cast<rf_recon_range*>(pool_get(&map->rangePool, PR_WAITOK | PR_ZEROFILL));
    range->start = start;
    range->stop = stop;
    rf_recon_range** at = list;
    while (*at && (*at)->start < start)
        at = &(*at)->next;
    range->next = *at;
    *at = range;
    // Fold ranges that touch or overlap into the one before them.
    for (rf_recon_range* r = *list; r && r->next;) {
        rf_recon_range* next = r->next;
        // The bounds are inclusive, hence the + 1: 0-7 followed by 8-15 becomes 0-15, while 0-7
        // and 9-15 stay apart. r stays put after a merge because the enlarged range may reach the
        // following one too.
        if (next->start <= r->stop + 1) {
            // The later range may lie wholly inside the earlier one, so the larger stop wins.
            r->stop = max(r->stop, next->stop);
            r->next = next->next;
            pool_put(&map->rangePool, next);
        } else {
            r = next;
        }
    }
}

// Records sectors first to last, both inclusive, as rebuilt, splitting them at unit borders. With
// 16 sectors per unit, 10-40 becomes 10-15 in unit 0, 16-31 in unit 1, which is then complete, and
// 32-40 in unit 2.
void rf_ReconMapUpdate(rf_array* array, rf_recon_map* map, uint64_t first, uint64_t last)
{
    {
        // The lock guards only the busy flag, which in turn serialises updates. That allows the
        // work below to sleep in the pool without holding the lock.
        spin_guard held(map->lock);
        while (map->busy)
            cv_wait(&map->cv, &map->lock);
        map->busy = true;
    }
    const uint64_t s = map->sectorsPerRU;
    while (first <= last) {
        const uint64_t i = first / s;
        const uint64_t ru_end = i * s + s - 1;
        // Slides the window up until unit i fits. The slot of the lowest unit is emptied and, once
        // head has moved past it, stands for the new highest unit.
        while (i > map->highRU) {
            map->lowRU++;
            map->highRU++;
            rf_recon_range*& slot = map->status[map->head];
            if (slot != RF_RU_DONE)
                free_ranges(map, slot);
            slot = nullptr;
            map->head = (map->head + 1) % RF_RECON_WINDOW;
        }
        // Turns a unit into its ring position. With a window of 8, lowRU 6 and head 6, unit 9
        // gives 9, which wraps to slot 1.
        uint64_t slot = i - map->lowRU + map->head;
        if (slot >= RF_RECON_WINDOW)
            slot -= RF_RECON_WINDOW;
        // The window never moves back, so an update for a unit below it has no slot left and is
        // fatal.
        if (i < map->lowRU || slot >= RF_RECON_WINDOW) {
            printf("raid%d: ru is bogus %llu%llu%llu%llu%llu\n", array ? array->raidUnit : 0,
                   (unsigned long long)i, (unsigned long long)slot, (unsigned long long)map->head,
                   (unsigned long long)map->lowRU, (unsigned long long)map->highRU);
            panic("bogus ru in reconmap");
        }
        const uint64_t stop = min(last, ru_end);
        // Repeated reports for a finished unit are ignored, which keeps unitsLeft from being
        // decremented twice for it.
        if (map->status[slot] != RF_RU_DONE) {
            insert_range(map, &map->status[slot], first, stop);
            rf_recon_range* only = map->status[slot];
            // The unit is complete when one range spans it from first to last sector. The range is
            // then swapped for the marker, so finished units take no pool memory.
            if (only->start == i * s && only->stop == ru_end && !only->next) {
                pool_put(&map->rangePool, only);
                map->status[slot] = RF_RU_DONE;
                map->unitsLeft--;
            }
        }
        first = stop + 1;
    }
    spin_guard held(map->lock);
    map->busy = false;
    cv_broadcast(&map->cv);
}

// Returns 1 for a unit below the window, whose slot has been reused, and 0 for one above it, which
// no update has reached. Inside the window only the done marker counts, so a sector in a partly
// rebuilt unit gives 0 even if that sector itself was reported.
int rf_CheckRUReconstructed(const rf_recon_map* map, uint64_t sector)
{
    const uint64_t i = sector / map->sectorsPerRU;
    if (i < map->lowRU)
        return 1;
    if (i > map->highRU)
        return 0;
    return map->status[(i - map->lowRU + map->head) % RF_RECON_WINDOW] == RF_RU_DONE ? 1 : 0;
}

uint64_t rf_UnitsLeftToReconstruct(const rf_recon_map* map) { return map->unitsLeft; }

// The status table

rf_pss_bucket* rf_MakeParityStripeStatusTable(rf_array*)
{
    auto* table = kmem_new_array<rf_pss_bucket>(RF_PSS_TABLE_SIZE);
    for (int i = 0; i < RF_PSS_TABLE_SIZE; i++) {
        mutex_init(&table[i].lock, MUTEX_DEFAULT, IPL_VM);
        cv_init(&table[i].cv, "rfpsslk");
    }
    return table;
}

void rf_FreeParityStripeStatusTable(rf_array* array, rf_pss_bucket* table)
{
    for (int i = 0; i < RF_PSS_TABLE_SIZE; i++) {
        while (rf_pss_entry* entry = table[i].chain) {
            table[i].chain = entry->next;
            rf_FreePSStatus(array, entry);
        }
        cv_destroy(&table[i].cv);
        mutex_destroy(&table[i].lock);
    }
    kmem_delete_array(table, RF_PSS_TABLE_SIZE);
}

// The remainder is taken as signed and negative results are shifted up, so the index stays within
// the table. A psid of all one bits counts as -1 and lands in the last bucket.
rf_pss_bucket& rf_pss_bucket_of(rf_pss_bucket* table, uint64_t psid)
{
    return table[int64_t(psid) % RF_PSS_TABLE_SIZE < 0 ? int64_t(psid) % RF_PSS_TABLE_SIZE + RF_PSS_TABLE_SIZE
                                                       : int64_t(psid) % RF_PSS_TABLE_SIZE];
}

// Sleeps until the bucket is free, then claims it. The claim outlives the lock, so the holder may
// sleep, but it does not nest: a thread that holds the bucket and asks again waits forever.
void rf_HoldPSSBucket(rf_pss_bucket& bucket)
{
    spin_guard held(bucket.lock);
    while (bucket.busy)
        cv_wait(&bucket.cv, &bucket.lock);
    bucket.busy = true;
}

void rf_ReleasePSSBucket(rf_pss_bucket& bucket)
{
    spin_guard held(bucket.lock);
    bucket.busy = false;
    cv_broadcast(&bucket.cv);
}

static void rf_ShutdownPSStatus(void* argument)
{
    rf_pool_destroy(static_cast<rf_array*>(argument), RF_POOL_PSS);
}

int rf_ConfigurePSStatus(rf_shutdown_entry** list, rf_array* array, rf_config*)
{
    rf_pool_init(array, RF_POOL_PSS);
    _rf_ShutdownCreate(list, rf_ShutdownPSStatus, array);
    return 0;
}

void rf_InitPSStatus(rf_array* array) { array->pssTableSize = RF_PSS_TABLE_SIZE; }

rf_pss_entry* rf_AllocPSStatus(rf_array* array) { return rf_pool_new<rf_pss_entry>(array, RF_POOL_PSS); }

// Hands over whatever is left on the three wait lists before the entry itself, as the entry holds
// their heads. It does not unlink the entry from its bucket, so that must be done beforehand.
void rf_FreePSStatus(rf_array* array, rf_pss_entry* entry)
{
    rf_FreeCallbacks(array, entry->procWaitList);
    rf_FreeCallbacks(array, entry->blockWaitList);
    rf_FreeCallbacks(array, entry->bufWaitList);
    rf_pool_give(array, RF_POOL_PSS, entry);
}

// Finds the entry for a stripe and unit, or links in spare when PSS_CREATE is given. It takes no
// hold itself, so the caller should hold the bucket. The spare is used only if no match exists;
// when the result differs from spare, the caller still owns it.
rf_pss_entry* rf_LookupRUStatus(rf_array*, rf_pss_bucket* table, uint64_t psid, int ruIndex, uint32_t flags,
                                rf_pss_entry* spare)
{
    rf_pss_bucket& bucket = rf_pss_bucket_of(table, psid);
    rf_pss_entry* entry = bucket.chain;
    while (entry && (entry->psid != psid || entry->ruIndex != ruIndex))
        entry = entry->next;
    if (entry) {
        // Flags accumulate on an existing entry; a lookup never clears any.
        entry->flags |= flags;
    } else {
        if (!(flags & PSS_CREATE) || !spare)
            return nullptr;
        entry = spare;
        *entry = {};
        entry->psid = psid;
        entry->ruIndex = ruIndex;
        entry->flags = flags;
        entry->next = bucket.chain;
        bucket.chain = entry;
    }
    // Counts every blocking request, including repeats on the same entry, whereas the flag bit
    // only shows that there was one.
    if (flags & PSS_RECON_BLOCKED)
        entry->blockCount++;
    return entry;
}

// Unlinks by address and frees the entry. It does not claim the bucket, and an entry that is not
// on the chain is left untouched.
void rf_PSStatusDelete(rf_array* array, rf_pss_bucket* table, rf_pss_entry* entry)
{
    for (rf_pss_entry** link = &rf_pss_bucket_of(table, entry->psid).chain; *link; link = &(*link)->next)
        if (*link == entry) {
            *link = entry->next;
            rf_FreePSStatus(array, entry);
            return;
        }
}

// Claims the bucket itself, so the caller must not already hold it.
void rf_RemoveFromActiveReconTable(rf_array* array, rf_pss_bucket* table, uint64_t psid, int ruIndex)
{
    rf_pss_bucket& bucket = rf_pss_bucket_of(table, psid);
    rf_HoldPSSBucket(bucket);
    rf_pss_entry* found = nullptr;
    for (rf_pss_entry** link = &bucket.chain; *link; link = &(*link)->next)
        if ((*link)->psid == psid && (*link)->ruIndex == ruIndex) {
            found = *link;
            *link = found->next;
            break;
        }
    // The entry is off the chain by now, so the bucket can be released before the callbacks run. A
    // callback that claims the same bucket would otherwise wait forever.
    rf_ReleasePSSBucket(bucket);
    if (!found) {
        RealPrintPSStatusTable(array, table);
        rf_print_panic_message(__LINE__, "sys/dev/parvane/rf_psstatus");
    }
    while (rf_callback* cb = found->procWaitList) {
        // The callback is taken off the list before it is called, so the later free of the entry
        // does not meet it again.
        found->procWaitList = cb->next;
        cb->func(cb->argument);
        rf_FreeCallbackFuncDesc(array, cb);
    }
    rf_FreePSStatus(array, found);
}

static int length(const rf_callback* list)
{
    int n = 0;
    for (; list; list = list->next)
        n++;
    return n;
}

void RealPrintPSStatusTable(rf_array* array, rf_pss_bucket* table)
{
    static constexpr struct {
        uint32_t flag;
        const char* name;
    } names[] = {{PSS_UNDER_RECON, " under-recon"},
                 {PSS_FORCED_ON_WRITE, " forced-w"},
                 {PSS_FORCED_ON_READ, " forced-r"},
                 {PSS_RECON_BLOCKED, " blocked"},
                 {PSS_BUFFERWAIT, " bufwait"}};
    printf("\nParity Stripe Status Table\n");
    for (int b = 0; b < RF_PSS_TABLE_SIZE; b++)
        for (const rf_pss_entry* e = table[b].chain; e; e = e->next) {
            printf("PSID %ld RU %d : blockCount %d %d/%d/%d proc/block/buf waiting, issued ", long(e->psid),
                   e->ruIndex, e->blockCount, length(e->procWaitList), length(e->blockWaitList),
                   length(e->bufWaitList));
            // Prints one digit per column: 1101 means that column 2 alone of four has not been
            // issued.
            for (int c = 0; c < array->columnCount && c < RF_MAXCOL; c++)
                printf("%c", e->issued[c] ? '1' : '0');
            if (!e->flags)
                printf(" flags: (none)");
            for (const auto& n : names)
                if (e->flags & n.flag)
                    printf("%s", n.name);
            printf("\n");
        }
}

void rf_PrintPSStatusTable(rf_array* array) { RealPrintPSStatusTable(array, array->pssTable); }

// Events

static void rf_ShutdownReconEvent(void* argument)
{
    rf_pool_destroy(static_cast<rf_array*>(argument), RF_POOL_REVENT);
}

int rf_ConfigureReconEvent(rf_shutdown_entry** list, rf_array* array, rf_config*)
{
    rf_pool_init(array, RF_POOL_REVENT);
    _rf_ShutdownCreate(list, rf_ShutdownReconEvent, array);
    return 0;
}

void rf_InitReconEvents(rf_recon_events* events, rf_array* array)
{
    *events = {};
    events->array = array;
    mutex_init(&events->lock, MUTEX_DEFAULT, IPL_VM);
    cv_init(&events->cv, "rfevq");
}

void rf_DestroyReconEvents(rf_recon_events* events)
{
    rf_DrainReconEventQueue(events);
    cv_destroy(&events->cv);
    mutex_destroy(&events->lock);
}

// Allocates before taking the lock to keep the locked part short. Events are pushed at the head
// and also taken from there, so the newest is delivered first and callers cannot rely on queue
// order.
void rf_CauseReconEvent(rf_recon_events* events, int column, void* argument, int type)
{
    auto* event = rf_pool_new<rf_recon_event>(events->array, RF_POOL_REVENT);
    event->type = type;
    event->column = column;
    event->argument = argument;
    spin_guard held(events->lock);
    event->next = events->queue;
    events->queue = event;
    events->count++;
    cv_broadcast(&events->cv);
}

static uint64_t now_us()
{
    timeval t;
    microuptime(&t);
    return uint64_t(t.tv_sec) * 1000000 + uint64_t(t.tv_usec);
}

inline constexpr uint64_t RF_RECON_RUN_US = 100000; // of processing before the thread pauses
inline constexpr int RF_RECON_WAIT_TICKS = 5000;
inline constexpr int RF_RECON_IDLE_WAITS = 10; // before stalled disks are woken regardless

// Pauses for a quarter of a tenth of a second after every tenth of a second of work, so that a rebuild does
// not starve the rest of the single processor.
rf_recon_event* rf_GetNextReconEvent(rf_recon_events* events)
{
    spin_guard held(events->lock);
    if (events->timing) {
        // Adds the time since the previous event was handed out, which is the caller's processing
        // time. Three rounds of 40000 us reach 120000 and trigger the pause on the third.
        const uint64_t now = now_us();
        events->execTimeUs += now - events->startUs;
        events->maxExecUs = max(events->maxExecUs, events->execTimeUs);
        if (events->execTimeUs >= RF_RECON_RUN_US) {
            events->pauses++;
            {
                // The lock is dropped during the pause so that events can still be queued. The
                // minimum of one tick matters when hz is below 40, where the division gives 0.
                mutex_released unlocked(events->lock);
                (void)kpause("rfrecond", false, max(1, hz / 40), nullptr);
            }
            events->execTimeUs = 0;
        }
    }
    for (int waits = 0; !events->queue;) {
        events->eventWaits++;
        (void)cv_timedwait(&events->cv, &events->lock, RF_RECON_WAIT_TICKS);
        // Time spent waiting already gives up the processor, so the running total starts afresh.
        events->execTimeUs = 0;
        // With a limit of 10, the eleventh wait in a row calls the hook, and the count then
        // restarts. Wakeups and timeouts count alike.
        if (++waits > RF_RECON_IDLE_WAITS && events->wakeStalled) {
            waits = 0;
            // The hook runs unlocked because it may queue an event, which takes this same lock.
            // The loop then looks at the queue again.
            mutex_released unlocked(events->lock);
            events->wakeStalled(events->wakeArg);
        }
    }
    events->timing = true;
    // Taken after any pause or wait, so neither is charged as processing time.
    events->startUs = now_us();
    rf_recon_event* event = events->queue;
    events->queue = event->next;
    events->count--;
    return event;
}

void rf_FreeReconEventDesc(rf_array* array, rf_recon_event* event)
{
    rf_pool_give(array, RF_POOL_REVENT, event);
}

// Detaches the whole list under the lock and frees it afterwards, so producers are not held up.
// Only the descriptors are released; their arguments are not touched.
void rf_DrainReconEventQueue(rf_recon_events* events)
{
    rf_recon_event* list;
    {
        spin_guard held(events->lock);
        list = std::exchange(events->queue, nullptr);
        events->count = 0;
    }
    while (list)
        rf_FreeReconEventDesc(events->array, std::exchange(list, list->next));
}

// N-way XOR

uint32_t callcount[RF_NWAY_MAX + 1];

// XORs one source into dst, which keeps its old content as an operand. Groups of four leave at
// most three words for the second loop.
static void rf_nWayXor1(const uint32_t* const* src, uint32_t* dst, size_t words)
{
    callcount[1]++;
    const uint32_t* s = src[0];
    for (; words > 3; words -= 4, s += 4, dst += 4) {
        dst[0] ^= s[0];
        dst[1] ^= s[1];
        dst[2] ^= s[2];
        dst[3] ^= s[3];
    }
    for (; words; words--)
        *dst++ ^= *s++;
}

// XORs N sources and the old dst into dst. Each source must hold at least words words.
template <int N>
static void nway_xor(const uint32_t* const* src, uint32_t* dst, size_t words)
{
    callcount[N]++;
    size_t i = 0;
    auto one = [&](size_t at) {
        uint32_t x = dst[at];
        for (int k = 0; k < N; k++)
            x ^= src[k][at];
        dst[at] = x;
    };
    // Single steps until dst sits on a 32-byte boundary: an address ending in 0x14 needs three
    // words. Only dst is aligned this way, not the sources.
    for (; i < words && (reinterpret_cast<uintptr_t>(dst + i) & 31); i++)
        one(i);
    // Stops with one to four words left for the last loop: 12 remaining words take two groups and
    // leave four.
    if (words - i >= 5)
        for (; words - i > 4; i += 4) {
            one(i);
            one(i + 1);
            one(i + 2);
            one(i + 3);
        }
    for (; i < words; i++)
        one(i);
}

static void rf_nWayXor2(const uint32_t* const* src, uint32_t* dst, size_t words)
{
    nway_xor<2>(src, dst, words);
}
static void rf_nWayXor3(const uint32_t* const* src, uint32_t* dst, size_t words)
{
    nway_xor<3>(src, dst, words);
}
static void rf_nWayXor4(const uint32_t* const* src, uint32_t* dst, size_t words)
{
    nway_xor<4>(src, dst, words);
}
static void rf_nWayXor5(const uint32_t* const* src, uint32_t* dst, size_t words)
{
    nway_xor<5>(src, dst, words);
}
static void rf_nWayXor6(const uint32_t* const* src, uint32_t* dst, size_t words)
{
    nway_xor<6>(src, dst, words);
}
static void rf_nWayXor7(const uint32_t* const* src, uint32_t* dst, size_t words)
{
    nway_xor<7>(src, dst, words);
}
static void rf_nWayXor8(const uint32_t* const* src, uint32_t* dst, size_t words)
{
    nway_xor<8>(src, dst, words);
}
static void rf_nWayXor9(const uint32_t* const* src, uint32_t* dst, size_t words)
{
    nway_xor<9>(src, dst, words);
}

// The index is the number of sources, not counting dst. Entry 0 is null, so a caller needs at
// least one source and at most RF_NWAY_MAX.
constinit const rf_nway_xor nWayXorFuncs[RF_NWAY_MAX + 1] = {
    nullptr,     rf_nWayXor1, rf_nWayXor2, rf_nWayXor3, rf_nWayXor4,
    rf_nWayXor5, rf_nWayXor6, rf_nWayXor7, rf_nWayXor8, rf_nWayXor9,
};

static void rf_ShutdownNWayXor(void*)
{
    if (!rf_showXorCallCounts)
        return;
    printf("Call counts for n-way xor routines:  ");
    for (uint32_t count : callcount)
        printf("%d ", int(count));
    printf("\n");
}

int rf_ConfigureNWayXor(rf_shutdown_entry** list)
{
    for (uint32_t& count : callcount)
        count = 0;
    _rf_ShutdownCreate(list, rf_ShutdownNWayXor, nullptr);
    return 0;
}
