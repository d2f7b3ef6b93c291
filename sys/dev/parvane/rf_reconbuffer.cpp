// Reconstruction buffers: each surviving disk reads its unit of the parity stripe into its own buffer, whose
// data the first arrival moves into a floating buffer that becomes the stripe's target; later arrivals are
// XORed into it at once. A target that holds every surviving unit is full and is written to the spare.
// Everything here runs in the reconstruction thread, driven by its events; the transfers' completions only
// post events.
//
// User writes meet the rebuild in the parity-stripe status table. A write to a stripe no disk has begun to
// read blocks it: the disks wait at that stripe until the write ends. A write to a stripe being read forces
// it: the disks not yet reading it get forced reads of their own, the stripe's queued transfers are promoted,
// and the write waits until the rebuilt unit is on the spare.

#include "dev/parvane/rf_dag.h"
#include "dev/parvane/rf_queue.h"
#include "dev/parvane/rf_recon.h"

#include "kern/alloc/kmem.h"
#include "kern/log/printf.h"
#include "kern/time/time.h"
#include "lib/string.h"

static constexpr const char RECON_FILE[] = "sys/dev/parvane/rf_reconstruct";

enum : int { RBUF_FIXED = 0, RBUF_FLOATING = 1, RBUF_FORCED = 2 };

struct rf_recon_buffer {
    rf_recon_ctrl* ctrl;
    char* data;
    uint64_t psid;
    int ruIndex;
    uint64_t failedDiskOffset;
    int column;
    uint64_t count; // units XORed into it
    int type;       // RBUF_*
    rf_recon_buffer* next;
    rf_queue_request* request;
    int spareColumn;
    uint64_t spareOffset;
    rf_pss_entry* entry; // of a full buffer
    int source;          // of a disk's own buffer: its place among the round's source disks
};

static_assert(sizeof(rf_recon_buffer) <= RF_RECON_BUFFER_BYTES);

// Where a surviving disk's head is in the rebuild. The record of the column being rebuilt takes no part.
struct rf_recon_disk {
    rf_recon_ctrl* ctrl;
    int column;              // the component read: a column, or the spare that serves it
    uint64_t curPSID;        // the parity stripe the head is on; all ones before the first
    uint64_t headSepCounter; // units this head has passed
    uint64_t diskOffset;     // component sector of the unit being read
    int ruCount;             // the reconstruction unit within the current parity unit
    rf_recon_buffer* buffer; // the disk's own
};

struct rf_recon_ctrl {
    rf_array* array;
    rf_recon_events events;
    int failedColumn;
    int spareColumn;
    size_t unitBytes;
    rf_recon_disk perDiskInfo[RF_MAXCOL + RF_MAX_SPARES_ALLOC]; // by component
    rf_recon_buffer* floatingBuffers;
    rf_recon_buffer* fullBuffers; // by failed-disk offset
    int floatingCount;
    int fullBufferCount;
    int pendingWrites;
    int readsOut;
    bool failed; // of the round in progress

    // The round in progress: its stripes, and the source disks that read them. A disk's head is on the
    // round's stripe at its headSepCounter - roundStart.
    rf_recon_stripe* stripes;
    int stripeCount;
    uint64_t lastPSID; // of the round
    uint64_t roundStart;
    int sources;
    const int* columns;
    rf_callback_value* headSepWaiters; // too far ahead of the slowest disk, by the minimum each waits for
    bool bufferWaiters[RF_MAXCOL];     // for a floating buffer, by source
    uint64_t minHeadSepCounter;
    int64_t headSepLimit;
    rf_recon_buffer* committedBuffers;
    int bufferWaitCount;
    int forcedOut; // forced reads in flight; issued by user writes, so under the event queue's lock
    int headSepStalls;
    int written;
    void (*writtenFunc)(void* argument, int index);
    void* writtenArg;
    // By component: a source's reads, and the failed column's writes to the spare. Logged at the end.
    rf_access_trace reconTraceRecs[RF_MAXCOL + RF_MAX_SPARES_ALLOC];
};

static void rf_ShutdownReconstruction(void* argument)
{
    rf_pool_destroy(static_cast<rf_array*>(argument), RF_POOL_RECONBUF);
}

int rf_ConfigureReconstruction(rf_shutdown_entry** list, rf_array* array, rf_config*)
{
    rf_pool_init(array, RF_POOL_RECONBUF);
    _rf_ShutdownCreate(list, rf_ShutdownReconstruction, array);
    return 0;
}

static rf_recon_buffer* rf_MakeReconBuffer(rf_recon_ctrl* ctrl, int column, int type)
{
    auto* b = rf_pool_new<rf_recon_buffer>(ctrl->array, RF_POOL_RECONBUF);
    b->ctrl = ctrl;
    b->data = static_cast<char*>(kmem_zalloc(ctrl->unitBytes, KM_SLEEP));
    b->column = column;
    b->type = type;
    return b;
}

static void rf_FreeReconBuffer(rf_recon_buffer* b)
{
    kmem_free(b->data, b->ctrl->unitBytes);
    rf_pool_give(b->ctrl->array, RF_POOL_RECONBUF, b);
}

static void rf_WakeupHeadSepCBWaiters(void* argument);

rf_recon_ctrl* rf_MakeReconControl(rf_array* array, int failedColumn, int spareColumn)
{
    auto* ctrl = kmem_new<rf_recon_ctrl>();
    ctrl->array = array;
    ctrl->failedColumn = failedColumn;
    ctrl->spareColumn = spareColumn;
    ctrl->unitBytes = size_t(array->layout.sectorsPerStripeUnit << array->sectorShift);
    rf_InitReconEvents(&ctrl->events, array);
    ctrl->events.wakeStalled = rf_WakeupHeadSepCBWaiters;
    ctrl->events.wakeArg = ctrl;
    for (rf_access_trace& trace : ctrl->reconTraceRecs)
        trace.isRecon = 1;
    const uint64_t ru_per_pu =
        array->layout.StripeUnitsPerParityUnit / array->layout.StripeUnitsPerReconstructUnit;
    for (int column = 0; column < RF_MAXCOL + RF_MAX_SPARES_ALLOC; column++) {
        rf_recon_disk& disk = ctrl->perDiskInfo[column];
        disk.ctrl = ctrl;
        disk.column = column;
        disk.curPSID = ~uint64_t(0);
        disk.ruCount = int(ru_per_pu) - 1;
    }
    for (int i = 0; i < array->floatingReconBuffers; i++) {
        rf_recon_buffer* b = rf_MakeReconBuffer(ctrl, failedColumn, RBUF_FLOATING);
        b->next = ctrl->floatingBuffers;
        ctrl->floatingBuffers = b;
        ctrl->floatingCount++;
    }
    return ctrl;
}

static void free_chain(rf_recon_buffer* b)
{
    while (b)
        rf_FreeReconBuffer(std::exchange(b, b->next));
}

int rf_ReconHeadSepStalls(const rf_recon_ctrl* ctrl) { return ctrl->headSepStalls; }

int ComputePSDiskOffsets(rf_array* array, uint64_t psid, int column, uint64_t* diskOffset,
                         uint64_t* failedDiskOffset, int* spareColumn, uint64_t* spareOffset)
{
    const rf_recon_ctrl* ctrl = array->reconControl;
    const rf_layout& layout = array->layout;
    const rf_layout_entry* entry = layout.layoutEntry;
    const uint64_t U = layout.sectorsPerStripeUnit;
    const uint64_t first = psid * layout.StripeUnitsPerParityUnit * layout.dataColumns * U;
    const int* columns = entry->identifyStripe(array, first);
    const int width = int(layout.dataColumns + layout.parityColumns);
    int i = -1, j = -1, k = -1;
    int parity = -1;
    uint64_t ignored;
    if (layout.parityColumns)
        entry->mapParity(array, first, &parity, &ignored);
    for (int n = 0; n < width; n++) {
        if (columns[n] == column)
            i = n;
        if (columns[n] == ctrl->failedColumn)
            j = n;
        if (columns[n] == parity)
            k = n;
    }
    if (i < 0 || j < 0)
        return 1;
    const auto offset = [&](int position) {
        int unused;
        uint64_t sector;
        if (position == k)
            entry->mapParity(array, first, &unused, &sector);
        else
            entry->mapSector(array, first + uint64_t(position > k && k >= 0 ? position - 1 : position) * U,
                             &unused, &sector);
        return sector;
    };
    *diskOffset = offset(i);
    *failedDiskOffset = offset(j);
    *spareColumn = ctrl->spareColumn;
    *spareOffset = *failedDiskOffset;
    return 0;
}

void rf_FreeReconControl(rf_recon_ctrl* ctrl)
{
    const int unit = ctrl->array->raidUnit;
    const rf_recon_events& events = ctrl->events;
    printf("raid%d: %lu recon event waits, %lu recon delays\n", unit, (unsigned long)events.eventWaits,
           (unsigned long)events.pauses);
    printf("raid%d: %lu max exec ticks\n", unit, (unsigned long)(events.maxExecUs * uint64_t(hz) / 1000000));
    for (const rf_access_trace& trace : ctrl->reconTraceRecs)
        if (trace.physIoCount)
            rf_LogTraceRec(ctrl->array, &trace);
    for (rf_recon_disk& disk : ctrl->perDiskInfo)
        if (disk.buffer)
            rf_FreeReconBuffer(disk.buffer);
    free_chain(ctrl->floatingBuffers);
    free_chain(ctrl->fullBuffers);
    rf_DestroyReconEvents(&ctrl->events);
    kmem_delete(ctrl);
}

static void* const USE_COMMITTED = reinterpret_cast<void*>(1); // a buffer-clear event's argument

static void rf_ReleaseFloatingReconBuffer(rf_recon_ctrl* ctrl, rf_recon_buffer* b)
{
    for (int i = 0; i < ctrl->sources; i++)
        if (ctrl->bufferWaiters[i]) {
            ctrl->bufferWaiters[i] = false;
            ctrl->bufferWaitCount--;
            b->next = ctrl->committedBuffers;
            ctrl->committedBuffers = b;
            rf_CauseReconEvent(&ctrl->events, i, USE_COMMITTED, RECON_BUFCLEAR);
            return;
        }
    b->next = ctrl->floatingBuffers;
    ctrl->floatingBuffers = b;
    ctrl->floatingCount++;
}

static void rf_CheckForFullRbuf(rf_recon_ctrl* ctrl, rf_pss_entry* entry, uint64_t dataUnits)
{
    auto* target = static_cast<rf_recon_buffer*>(entry->targetBuffer);
    if (target->count != dataUnits)
        return;
    ctrl->fullBufferCount++;
    rf_recon_buffer** at = &ctrl->fullBuffers;
    while (*at && (*at)->failedDiskOffset <= target->failedDiskOffset)
        at = &(*at)->next;
    target->next = *at;
    *at = target;
    target->entry = entry;
    entry->targetBuffer = nullptr;
    rf_CauseReconEvent(&ctrl->events, target->column, nullptr, RECON_BUFREADY);
}

static rf_recon_buffer* rf_GetFullReconBuffer(rf_recon_ctrl* ctrl)
{
    rf_recon_buffer* b = ctrl->fullBuffers;
    if (b)
        ctrl->fullBuffers = b->next;
    return b;
}

static void rf_MultiWayReconXor(rf_recon_ctrl* ctrl, rf_pss_entry* entry)
{
    auto* target = static_cast<rf_recon_buffer*>(entry->targetBuffer);
    const int n = entry->collectedCount;
    const uint32_t* sources[RF_NWAY_MAX];
    for (int i = 0; i < n; i++)
        sources[i] =
            reinterpret_cast<const uint32_t*>(static_cast<rf_recon_buffer*>(entry->collected[i])->data);
    rf_interval timer;
    rf_timer_start(&timer);
    nWayXorFuncs[n](sources, reinterpret_cast<uint32_t*>(target->data), ctrl->unitBytes / sizeof(uint32_t));
    ctrl->array->xorTimeUs += rf_timer_elapsed_us(timer);
    // Every collected buffer but the last, the one just submitted, is a floating one that is free again.
    for (int i = 0; i + 1 < n; i++)
        rf_ReleaseFloatingReconBuffer(ctrl, static_cast<rf_recon_buffer*>(entry->collected[i]));
    target->count += uint64_t(n);
    entry->collectedCount = 0;
}

// Moves b's unit into the buffer promised to its disk (`committed`) or a free floating one, which takes over
// b's identity, so the disk reads on into fresh memory. Null when there is none.
static rf_recon_buffer* take_holder(rf_recon_ctrl* ctrl, rf_recon_buffer* b, bool committed)
{
    rf_recon_buffer* holder = committed ? ctrl->committedBuffers : ctrl->floatingBuffers;
    if (!holder)
        return nullptr;
    if (committed) {
        ctrl->committedBuffers = holder->next;
    } else {
        ctrl->floatingBuffers = holder->next;
        ctrl->floatingCount--;
    }
    holder->next = nullptr;
    holder->column = ctrl->failedColumn;
    holder->psid = b->psid;
    holder->ruIndex = b->ruIndex;
    holder->failedDiskOffset = b->failedDiskOffset;
    holder->spareColumn = b->spareColumn;
    holder->spareOffset = b->spareOffset;
    std::swap(holder->data, b->data);
    return holder;
}

// The disk keeps its unit and stops until a buffer is promised to it. When every disk the rebuild reads
// waits so, and no full buffer is on its way to the spare to free one, nothing can ever wake them.
static int wait_for_buffer(rf_recon_ctrl* ctrl, rf_pss_entry* entry, rf_pss_bucket& bucket,
                           const char* message, const char* file)
{
    if (++ctrl->bufferWaitCount == ctrl->sources && ctrl->fullBufferCount == 0) {
        printf("%s", message);
        rf_PrintPSStatusTable(ctrl->array);
        rf_print_panic_message(__LINE__, file);
    }
    entry->flags |= PSS_BUFFERWAIT;
    rf_ReleasePSSBucket(bucket);
    return 1;
}

static rf_pss_entry* unit_status(rf_array* array, const rf_recon_buffer* b, const char* file)
{
    rf_pss_entry* entry = rf_LookupRUStatus(array, array->pssTable, b->psid, b->ruIndex, 0, nullptr);
    if (!entry)
        rf_print_panic_message(__LINE__, file);
    return entry;
}

// Levels 4 and 5: XOR a disk's unit into the stripe's target, or make it the target.
int rf_SubmitReconBufferBasic(rf_recon_buffer* b, bool committed)
{
    rf_recon_ctrl* ctrl = b->ctrl;
    rf_array* array = ctrl->array;
    const auto dataUnits = uint64_t(ctrl->sources);
    rf_pss_bucket& bucket = rf_pss_bucket_of(array->pssTable, b->psid);
    rf_HoldPSSBucket(bucket);
    rf_pss_entry* entry = unit_status(array, b, RECON_FILE);
    const int accumulate = max(1, min(rf_numBufsToAccumulate, RF_NWAY_MAX));
    auto* target = static_cast<rf_recon_buffer*>(entry->targetBuffer);
    if (target && (entry->collectedCount == accumulate - 1 ||
                   target->count + uint64_t(entry->collectedCount) + 1 == dataUnits)) {
        entry->collected[entry->collectedCount++] = b;
        rf_MultiWayReconXor(ctrl, entry);
        rf_CheckForFullRbuf(ctrl, entry, dataUnits);
    } else if (rf_recon_buffer* holder = take_holder(ctrl, b, committed)) {
        if (!target) {
            holder->count = 1;
            entry->targetBuffer = holder;
        } else {
            entry->collected[entry->collectedCount++] = holder;
        }
        rf_CheckForFullRbuf(ctrl, entry, dataUnits);
    } else {
        return wait_for_buffer(ctrl, entry, bucket, "Buffer wait deadlock detected.  Exiting.\n",
                               "sys/dev/parvane/rf_reconbuffer");
    }
    rf_ReleasePSSBucket(bucket);
    return 0;
}

// Level 1: the unit read from the surviving copy is the whole of the lost one, full as soon as it is held.
int rf_SubmitReconBufferRAID1(rf_recon_buffer* b, bool committed)
{
    rf_recon_ctrl* ctrl = b->ctrl;
    rf_array* array = ctrl->array;
    if (rf_reconDebug) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(b->data);
        rf_debug_printf("RAID1 reconbuffer submit psid %ld buf %lx\n", long(b->psid),
                        (unsigned long)uintptr_t(b->data));
        rf_debug_printf("RAID1 psid %ld   %02x %02x %02x %02x %02x\n", long(b->psid), bytes[0], bytes[1],
                        bytes[2], bytes[3], bytes[4]);
    }
    static constexpr const char RAID1_FILE[] = "sys/dev/parvane/rf_raid1";
    rf_pss_bucket& bucket = rf_pss_bucket_of(array->pssTable, b->psid);
    rf_HoldPSSBucket(bucket);
    rf_pss_entry* entry = unit_status(array, b, RAID1_FILE);
    rf_recon_buffer* holder = take_holder(ctrl, b, committed);
    if (!holder)
        return wait_for_buffer(ctrl, entry, bucket, "Buffer wait deadlock\n", RAID1_FILE);
    holder->count = 1;
    entry->targetBuffer = holder;
    rf_CheckForFullRbuf(ctrl, entry, 1);
    rf_ReleasePSSBucket(bucket);
    return 0;
}

// Through the level's own operation.
static int rf_SubmitReconBuffer(rf_recon_buffer* b, bool committed)
{
    return b->ctrl->array->layout.layoutEntry->submitReconBuffer(b, committed);
}

static void transfer_done(void* argument, int error, int done, int failed)
{
    auto* b = static_cast<rf_recon_buffer*>(argument);
    rf_CauseReconEvent(&b->ctrl->events, b->column, b, error ? failed : done);
}

static void ReconReadDoneProc(void* argument, int error)
{
    if (error)
        printf("raid%d: Recon read failed: %d\n",
               static_cast<rf_recon_buffer*>(argument)->ctrl->array->raidUnit, error);
    transfer_done(argument, error, RECON_READDONE, RECON_READ_FAILED);
}

static void ReconWriteDoneProc(void* argument, int error)
{
    if (error)
        printf("raid%d: Recon write failed (status %d(0x%x))!\n",
               static_cast<rf_recon_buffer*>(argument)->ctrl->array->raidUnit, error, unsigned(error));
    transfer_done(argument, error, RECON_WRITEDONE, RECON_WRITE_FAILED);
}

static void ForceReconReadDoneProc(void* argument, int error)
{
    transfer_done(argument, error, RECON_FORCEDREADDONE, RECON_FORCEDREAD_FAILED);
}

static void count_forced(rf_recon_ctrl* ctrl, int change)
{
    spin_guard held(ctrl->events.lock);
    ctrl->forcedOut += change;
}

static int forced_out(rf_recon_ctrl* ctrl)
{
    spin_guard held(ctrl->events.lock);
    return ctrl->forcedOut;
}

static void issue(rf_recon_ctrl* ctrl, rf_recon_buffer* b, char type, int column, uint64_t sector,
                  int priority, void (*done)(void*, int))
{
    rf_queue_request* request = rf_CreateDiskQueueData(
        ctrl->array, type, sector, ctrl->array->layout.sectorsPerStripeUnit, b->data, b->psid, b->ruIndex,
        done, b, &ctrl->reconTraceRecs[type == RF_IO_TYPE_READ ? column : ctrl->failedColumn], 0, nullptr);
    request->column = column;
    request->reqPriority = priority;
    b->request = request;
    rf_DiskIOEnqueue(ctrl->array, request);
}

static void free_request(rf_recon_buffer* b) { rf_FreeDiskQueueData(std::exchange(b->request, nullptr)); }

enum : int {
    RECON_NOTHING = 0,
    RECON_ROUND_DONE = 1, // for the disk
    RECON_READ_ERROR = 2,
    RECON_WRITE_ERROR = 3,
    RECON_READ_STOPPED = 4,
    RECON_WRITE_DONE = 5,
};

static rf_recon_disk& disk_of(rf_recon_ctrl* ctrl, int source)
{
    return ctrl->perDiskInfo[ctrl->columns[source]];
}

// The round's stripe the disk's head is on.
static const rf_recon_stripe& stripe_of(const rf_recon_ctrl* ctrl, const rf_recon_disk& disk)
{
    return ctrl->stripes[disk.headSepCounter - ctrl->roundStart];
}

// Puts the head on the first unit of its current stripe's parity unit.
static void move_head(rf_recon_ctrl* ctrl, rf_recon_disk& disk, int source)
{
    const rf_recon_stripe& stripe = stripe_of(ctrl, disk);
    disk.curPSID = stripe.psid;
    disk.ruCount = 0;
    disk.diskOffset = stripe.sector[source];
}

// The slowest disk sets the pace: one more than the head-separation limit ahead of it must wait.
static bool too_far_ahead(const rf_recon_ctrl* ctrl, const rf_recon_disk& disk)
{
    return ctrl->headSepLimit >= 0 &&
           int64_t(disk.headSepCounter - ctrl->minHeadSepCounter) > ctrl->headSepLimit;
}

static void CheckForNewMinHeadSep(rf_recon_ctrl* ctrl)
{
    uint64_t least = uint64_t(INT32_MAX);
    for (int i = 0; i < ctrl->sources; i++)
        least = min(least, disk_of(ctrl, i).headSepCounter);
    if (least == ctrl->minHeadSepCounter)
        return;
    ctrl->minHeadSepCounter = least;
    while (rf_callback_value* cb = ctrl->headSepWaiters) {
        if (cb->value > least)
            break;
        ctrl->headSepWaiters = cb->next;
        rf_CauseReconEvent(&ctrl->events, cb->column, nullptr, RECON_HEADSEPCLEAR);
        rf_FreeCallbackValueDesc(ctrl->array, cb);
    }
}

static void rf_WakeupHeadSepCBWaiters(void* argument)
{
    auto* ctrl = static_cast<rf_recon_ctrl*>(argument);
    while (rf_callback_value* cb = ctrl->headSepWaiters) {
        ctrl->headSepWaiters = cb->next;
        rf_CauseReconEvent(&ctrl->events, cb->column, nullptr, RECON_HEADSEPCLEAR);
        rf_FreeCallbackValueDesc(ctrl->array, cb);
    }
}

// The disk waits until the slowest head has come within four fifths of the limit. The list stays sorted
// by that value; a waiter goes in front of the first only when it waits for strictly less.
static void wait_for_head_separation(rf_recon_ctrl* ctrl, int source)
{
    rf_callback_value* cb = rf_AllocCallbackValueDesc(ctrl->array);
    const int64_t limit = ctrl->headSepLimit;
    cb->value = uint64_t(int64_t(disk_of(ctrl, source).headSepCounter) - limit + limit / 5);
    cb->column = source;
    rf_callback_value** place = &ctrl->headSepWaiters;
    if (*place && int64_t((*place)->value) <= int64_t(cb->value)) {
        place = &(*place)->next;
        while (*place && int64_t((*place)->value) < int64_t(cb->value))
            place = &(*place)->next;
    }
    cb->next = *place;
    *place = cb;
}

static void TryToRead(rf_recon_ctrl* ctrl, int source)
{
    rf_recon_disk& disk = disk_of(ctrl, source);
    if (too_far_ahead(ctrl, disk)) {
        wait_for_head_separation(ctrl, source);
        ctrl->headSepStalls++;
        return;
    }
    const rf_recon_stripe& stripe = stripe_of(ctrl, disk);
    if (stripe.written) { // forced by a write, and done already
        rf_CauseReconEvent(&ctrl->events, source, nullptr, RECON_SKIP);
        return;
    }
    rf_array* array = ctrl->array;
    const int column = disk.column;
    rf_pss_entry* spare = rf_AllocPSStatus(array);
    rf_pss_bucket& bucket = rf_pss_bucket_of(array->pssTable, disk.curPSID);
    rf_HoldPSSBucket(bucket);
    rf_pss_entry* entry =
        rf_LookupRUStatus(array, array->pssTable, disk.curPSID, disk.ruCount, PSS_CREATE, spare);
    if (entry != spare)
        rf_FreePSStatus(array, spare);
    if (entry->flags & (PSS_FORCED_ON_WRITE | PSS_FORCED_ON_READ)) {
        // A forced read has this disk's unit in hand.
        rf_CauseReconEvent(&ctrl->events, source, nullptr, RECON_SKIP);
    } else if (entry->flags & PSS_RECON_BLOCKED) {
        rf_callback* cb = rf_AllocCallbackFuncDesc(array);
        cb->column = source;
        cb->next = entry->blockWaitList;
        entry->blockWaitList = cb;
    } else {
        entry->flags |= PSS_UNDER_RECON;
        entry->issued[column] = 1;
        rf_recon_buffer* b = disk.buffer;
        b->psid = disk.curPSID;
        b->ruIndex = disk.ruCount;
        b->failedDiskOffset = stripe.failedOffset;
        b->spareColumn = ctrl->spareColumn;
        b->spareOffset = stripe.failedOffset;
        b->count = 0;
        ctrl->readsOut++;
        issue(ctrl, b, RF_IO_TYPE_READ, column, disk.diskOffset, PRIO_LOW, ReconReadDoneProc);
    }
    rf_ReleasePSSBucket(bucket);
}

// The disk has handed its unit over: on to its next stripe of the round. Each parity unit is one
// reconstruction unit, so the head always moves to the next stripe.
static int IssueNextReadRequest(rf_recon_ctrl* ctrl, int source)
{
    if (ctrl->failed)
        return RECON_READ_STOPPED;
    rf_recon_disk& disk = disk_of(ctrl, source);
    const bool last = disk.curPSID == ctrl->lastPSID;
    disk.headSepCounter++;
    CheckForNewMinHeadSep(ctrl);
    if (last)
        return RECON_ROUND_DONE;
    move_head(ctrl, disk, source);
    TryToRead(ctrl, source);
    return RECON_NOTHING;
}

// Disks that wait with a unit of a stripe that has a target need no buffer any more: without this they would
// wait for a buffer that only the stripe's completion, which needs their units, frees.
static void wake_buffer_waiters(rf_recon_ctrl* ctrl, uint64_t psid)
{
    for (int i = 0; i < ctrl->sources; i++)
        if (ctrl->bufferWaiters[i] && disk_of(ctrl, i).buffer->psid == psid) {
            ctrl->bufferWaiters[i] = false;
            ctrl->bufferWaitCount--;
            rf_CauseReconEvent(&ctrl->events, i, nullptr, RECON_BUFCLEAR);
        }
}

static int submit(rf_recon_ctrl* ctrl, rf_recon_buffer* b, bool committed)
{
    if (rf_SubmitReconBuffer(b, committed)) {
        ctrl->bufferWaiters[b->source] = true;
        return RECON_NOTHING;
    }
    wake_buffer_waiters(ctrl, b->psid);
    return IssueNextReadRequest(ctrl, b->source);
}

// A forced read's unit goes in as a disk's would, but moves no head. It never waits for a floating buffer:
// when none is free it becomes one itself, so a forced stripe completes whatever the heads are doing.
static void submit_forced(rf_recon_ctrl* ctrl, rf_recon_buffer* b)
{
    const bool adopted = !ctrl->floatingBuffers;
    if (adopted) {
        if (rf_reconDebug)
            rf_debug_printf("raid%d: forced read from col %d kept as a floating buffer\n",
                            ctrl->array->raidUnit, b->column);
        b->type = RBUF_FLOATING;
        b->next = ctrl->floatingBuffers;
        ctrl->floatingBuffers = b;
        ctrl->floatingCount++;
    }
    const uint64_t psid = b->psid;
    if (rf_SubmitReconBuffer(b, false))
        rf_print_panic_message(__LINE__, RECON_FILE); // a floating buffer was free
    // Its unit was XORed into the target, or its memory traded for a floating buffer's.
    if (!adopted)
        rf_FreeReconBuffer(b);
    wake_buffer_waiters(ctrl, psid);
}

static int ProcessReconEvent(rf_recon_ctrl* ctrl, const rf_recon_event* event)
{
    rf_array* array = ctrl->array;
    auto* b = static_cast<rf_recon_buffer*>(event->argument);
    switch (event->type) {
    case RECON_READDONE:
        ctrl->readsOut--;
        free_request(b);
        if (ctrl->failed)
            return RECON_READ_STOPPED;
        return submit(ctrl, b, false);
    case RECON_READ_FAILED:
        ctrl->readsOut--;
        free_request(b);
        return RECON_READ_ERROR;
    case RECON_BUFCLEAR:
        if (ctrl->failed)
            return RECON_READ_STOPPED;
        return submit(ctrl, disk_of(ctrl, event->column).buffer, event->argument == USE_COMMITTED);
    case RECON_HEADSEPCLEAR:
    case RECON_BLOCKCLEAR:
        if (ctrl->failed)
            return RECON_READ_STOPPED;
        TryToRead(ctrl, event->column);
        return RECON_NOTHING;
    case RECON_SKIP:
        return IssueNextReadRequest(ctrl, event->column);
    case RECON_FORCEDREADDONE:
        free_request(b);
        count_forced(ctrl, -1);
        if (ctrl->failed) {
            rf_FreeReconBuffer(b);
            return RECON_READ_STOPPED;
        }
        submit_forced(ctrl, b);
        return RECON_NOTHING;
    case RECON_FORCEDREAD_FAILED:
        printf("raid%d: Forced recon read failed!\n", array->raidUnit);
        free_request(b);
        count_forced(ctrl, -1);
        rf_FreeReconBuffer(b);
        return RECON_READ_ERROR;
    case RECON_BUFREADY: {
        if (ctrl->failed)
            return RECON_READ_STOPPED;
        rf_recon_buffer* full = rf_GetFullReconBuffer(ctrl);
        full->entry->writeBuffer = full;
        full->entry = nullptr;
        ctrl->pendingWrites++;
        issue(ctrl, full, RF_IO_TYPE_WRITE, full->spareColumn, full->spareOffset, PRIO_LOW,
              ReconWriteDoneProc);
        return RECON_NOTHING;
    }
    case RECON_WRITEDONE: {
        free_request(b);
        const uint64_t sectors =
            array->layout.sectorsPerStripeUnit * array->layout.StripeUnitsPerReconstructUnit;
        rf_ReconMapUpdate(array, array->reconMap, b->failedDiskOffset, b->failedDiskOffset + sectors - 1);
        rf_RemoveFromActiveReconTable(array, array->pssTable, b->psid, b->ruIndex);
        for (int i = 0; i < ctrl->stripeCount; i++)
            if (ctrl->stripes[i].psid == b->psid) {
                ctrl->stripes[i].written = true;
                ctrl->writtenFunc(ctrl->writtenArg, i);
            }
        ctrl->written++;
        ctrl->pendingWrites--;
        ctrl->fullBufferCount--;
        rf_ReleaseFloatingReconBuffer(ctrl, b);
        return RECON_WRITE_DONE;
    }
    case RECON_WRITE_FAILED:
        free_request(b);
        ctrl->pendingWrites--;
        ctrl->fullBufferCount--;
        rf_ReleaseFloatingReconBuffer(ctrl, b);
        return RECON_WRITE_ERROR;
    default:
        rf_print_panic_message(__LINE__, RECON_FILE);
    }
}

// Forced reads of a stripe being rebuilt, from every disk that has not read its unit yet; the reads already
// queued, and the stripe's write to the spare, are moved ahead of the rebuild's other transfers. With the
// bucket held.
static void force_stripe(rf_recon_ctrl* ctrl, rf_pss_entry* entry)
{
    rf_array* array = ctrl->array;
    const rf_recon_stripe* stripe = nullptr;
    for (int k = 0; k < ctrl->stripeCount && !stripe; k++)
        if (ctrl->stripes[k].psid == entry->psid)
            stripe = &ctrl->stripes[k];
    if (!stripe)
        rf_print_panic_message(__LINE__, RECON_FILE); // under reconstruction, yet not in the round
    const bool debug = rf_reconDebug;
    for (int i = 0; i < ctrl->sources; i++) {
        const int column = ctrl->columns[i];
        if (entry->issued[column]) {
            if (rf_DiskIOPromote(&array->queues[column], entry->psid, entry->ruIndex) > 0 && debug)
                rf_debug_printf("raid%d: promoted read from col %d\n", array->raidUnit, column);
            continue;
        }
        rf_recon_buffer* b = rf_MakeReconBuffer(ctrl, column, RBUF_FORCED);
        b->psid = entry->psid;
        b->ruIndex = entry->ruIndex;
        b->failedDiskOffset = stripe->failedOffset;
        b->spareColumn = ctrl->spareColumn;
        b->spareOffset = stripe->failedOffset;
        b->source = i;
        entry->issued[column] = 1;
        count_forced(ctrl, 1);
        if (debug)
            rf_debug_printf("raid%d: forced read from col %d\n", array->raidUnit, column);
        issue(ctrl, b, RF_IO_TYPE_READ, column, stripe->sector[i], PRIO_NORMAL, ForceReconReadDoneProc);
    }
    if (rf_DiskIOPromote(&array->queues[ctrl->spareColumn], entry->psid, entry->ruIndex) > 0 && debug)
        rf_debug_printf("raid%d: promoted write to col %d\n", array->raidUnit, ctrl->spareColumn);
}

int rf_ForceOrBlockRecon(rf_array* array, rf_stripe_map* map, void (*func)(void*), void* argument)
{
    int ruIndex;
    const uint64_t psid = rf_MapStripeIDToParityStripeID(&array->layout, map->stripeNum, &ruIndex);
    rf_pss_entry* spare = rf_AllocPSStatus(array);
    rf_callback* cb = rf_AllocCallbackFuncDesc(array);
    rf_pss_bucket& bucket = rf_pss_bucket_of(array->pssTable, psid);
    rf_HoldPSSBucket(bucket);
    rf_pss_entry* entry =
        rf_LookupRUStatus(array, array->pssTable, psid, ruIndex, PSS_CREATE | PSS_RECON_BLOCKED, spare);
    if (entry != spare)
        rf_FreePSStatus(array, spare);
    if (!(entry->flags & PSS_UNDER_RECON)) {
        rf_ReleasePSSBucket(bucket);
        rf_FreeCallbackFuncDesc(array, cb);
        return 0;
    }
    // Being rebuilt: the write waits for the unit instead of holding it back.
    entry->flags &= ~PSS_RECON_BLOCKED;
    entry->blockCount--;
    rf_recon_ctrl* ctrl = array->reconControl;
    if (!(entry->flags & PSS_FORCED_ON_WRITE)) {
        entry->flags |= PSS_FORCED_ON_WRITE;
        // After a failure the round only winds down; its end removes the entry and runs the waiters.
        if (!ctrl->failed)
            force_stripe(ctrl, entry);
    }
    cb->func = func;
    cb->argument = argument;
    cb->next = entry->procWaitList;
    entry->procWaitList = cb;
    rf_ReleasePSSBucket(bucket);
    return 1;
}

int rf_UnblockRecon(rf_array* array, rf_stripe_map* map)
{
    int ruIndex;
    const uint64_t psid = rf_MapStripeIDToParityStripeID(&array->layout, map->stripeNum, &ruIndex);
    rf_pss_bucket& bucket = rf_pss_bucket_of(array->pssTable, psid);
    rf_HoldPSSBucket(bucket);
    rf_pss_entry* entry = rf_LookupRUStatus(array, array->pssTable, psid, ruIndex, 0, nullptr);
    if (entry && entry->blockCount > 0 && --entry->blockCount == 0) {
        entry->flags &= ~PSS_RECON_BLOCKED;
        while (rf_callback* cb = entry->blockWaitList) {
            entry->blockWaitList = cb->next;
            rf_CauseReconEvent(&array->reconControl->events, cb->column, nullptr, RECON_BLOCKCLEAR);
            rf_FreeCallbackFuncDesc(array, cb);
        }
        if (!(entry->flags & PSS_UNDER_RECON))
            rf_PSStatusDelete(array, array->pssTable, entry);
    }
    rf_ReleasePSSBucket(bucket);
    return 0;
}

int rf_ReconstructRound(rf_recon_ctrl* ctrl, int sources, const int* columns, rf_recon_stripe* stripes,
                        int count, void (*writtenFunc)(void* argument, int index), void* writtenArg)
{
    rf_array* array = ctrl->array;
    ctrl->failed = false;
    // Every head starts the round together, where the last one ended.
    ctrl->roundStart += uint64_t(ctrl->stripeCount);
    ctrl->stripes = stripes;
    ctrl->stripeCount = count;
    ctrl->lastPSID = stripes[count - 1].psid;
    ctrl->sources = sources;
    ctrl->columns = columns;
    ctrl->minHeadSepCounter = ctrl->roundStart;
    ctrl->written = 0;
    ctrl->writtenFunc = writtenFunc;
    ctrl->writtenArg = writtenArg;
    ctrl->headSepLimit = array->headSepLimit;
    for (int i = 0; i < sources; i++) {
        rf_recon_disk& disk = disk_of(ctrl, i);
        if (!disk.buffer)
            disk.buffer = rf_MakeReconBuffer(ctrl, disk.column, RBUF_FIXED);
        disk.buffer->source = i;
        disk.headSepCounter = ctrl->roundStart;
        move_head(ctrl, disk, i);
        ctrl->bufferWaiters[i] = false;
        TryToRead(ctrl, i);
    }
    // Until every stripe is written, or after a failure until nothing is in flight.
    while (ctrl->readsOut > 0 || ctrl->pendingWrites > 0 || forced_out(ctrl) > 0 ||
           (!ctrl->failed && ctrl->written < count)) {
        rf_recon_event* event = rf_GetNextReconEvent(&ctrl->events);
        const int result = ProcessReconEvent(ctrl, event);
        rf_FreeReconEventDesc(array, event);
        if (result == RECON_READ_ERROR || result == RECON_WRITE_ERROR)
            ctrl->failed = true;
    }
    rf_DrainReconEventQueue(&ctrl->events);
    while (rf_callback_value* cb = ctrl->headSepWaiters) { // a failed round's
        ctrl->headSepWaiters = cb->next;
        rf_FreeCallbackValueDesc(array, cb);
    }
    for (int i = 0; i < sources; i++)
        if (ctrl->bufferWaiters[i]) {
            ctrl->bufferWaiters[i] = false;
            ctrl->bufferWaitCount--;
        }
    while (rf_recon_buffer* b = ctrl->committedBuffers) {
        ctrl->committedBuffers = b->next;
        rf_ReleaseFloatingReconBuffer(ctrl, b);
    }
    if (!ctrl->failed)
        return 0;
    // Give back what the unwritten stripes held, and drop their entries.
    while (rf_recon_buffer* full = rf_GetFullReconBuffer(ctrl)) {
        ctrl->fullBufferCount--;
        rf_ReleaseFloatingReconBuffer(ctrl, full);
    }
    for (int s = 0; s < count; s++) {
        if (stripes[s].written)
            continue;
        rf_pss_bucket& bucket = rf_pss_bucket_of(array->pssTable, stripes[s].psid);
        rf_HoldPSSBucket(bucket);
        rf_pss_entry* entry = rf_LookupRUStatus(array, array->pssTable, stripes[s].psid, 0, 0, nullptr);
        const bool begun = entry && (entry->flags & PSS_UNDER_RECON);
        if (begun) {
            if (auto* target = static_cast<rf_recon_buffer*>(std::exchange(entry->targetBuffer, nullptr)))
                rf_ReleaseFloatingReconBuffer(ctrl, target);
            for (int i = 0; i < entry->collectedCount; i++)
                if (static_cast<rf_recon_buffer*>(entry->collected[i])->type == RBUF_FLOATING)
                    rf_ReleaseFloatingReconBuffer(ctrl, static_cast<rf_recon_buffer*>(entry->collected[i]));
            entry->collectedCount = 0;
        } else if (entry) {
            // Blocked by a write, which deletes it; no disk waits at it any more.
            rf_FreeCallbacks(array, std::exchange(entry->blockWaitList, nullptr));
        }
        rf_ReleasePSSBucket(bucket);
        if (begun)
            rf_RemoveFromActiveReconTable(array, array->pssTable, stripes[s].psid, 0);
    }
    return EIO;
}
