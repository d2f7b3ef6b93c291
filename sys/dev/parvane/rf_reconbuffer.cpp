// Reconstruction buffers: each surviving disk reads its unit of the parity stripe into its own buffer, whose
// data the first arrival moves into a floating buffer that becomes the stripe's target; later arrivals are
// XORed into it at once. A target that holds every surviving unit is full and is written to the spare.
// Everything here runs in the reconstruction thread, driven by its events; the transfers' completions only
// post events.

#include "dev/parvane/rf_queue.h"
#include "dev/parvane/rf_recon.h"

#include "kern/alloc/kmem.h"
#include "kern/log/printf.h"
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
};

struct rf_recon_ctrl {
    rf_array* array;
    rf_recon_events events;
    int failedColumn;
    int spareColumn;
    size_t unitBytes;
    rf_recon_buffer* perDisk[RF_MAXCOL + RF_MAX_SPARES_ALLOC]; // each disk's own, by component
    rf_recon_buffer* floatingBuffers;
    rf_recon_buffer* fullBuffers; // by failed-disk offset
    int floatingCount;
    int fullBufferCount;
    int pendingWrites;
    int readsOut;
    bool failed; // of the parity stripe in progress
};

static rf_recon_buffer* rf_MakeReconBuffer(rf_recon_ctrl* ctrl, int column, int type)
{
    auto* b = kmem_new<rf_recon_buffer>();
    b->ctrl = ctrl;
    b->data = static_cast<char*>(kmem_zalloc(ctrl->unitBytes, KM_SLEEP));
    b->column = column;
    b->type = type;
    return b;
}

static void rf_FreeReconBuffer(rf_recon_buffer* b)
{
    kmem_free(b->data, b->ctrl->unitBytes);
    kmem_delete(b);
}

rf_recon_ctrl* rf_MakeReconCtrl(rf_array* array, int failedColumn, int spareColumn)
{
    auto* ctrl = kmem_new<rf_recon_ctrl>();
    ctrl->array = array;
    ctrl->failedColumn = failedColumn;
    ctrl->spareColumn = spareColumn;
    ctrl->unitBytes = size_t(array->layout.sectorsPerStripeUnit << array->sectorShift);
    rf_InitReconEvents(&ctrl->events);
    // Three floating buffers a column, unless the setting says otherwise.
    const int setting = rf_debug_value("forceNumFloatingReconBufs");
    const int floating = setting >= 0 ? setting : 3 * array->columnCount;
    for (int i = 0; i < floating; i++) {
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

void rf_FreeReconCtrl(rf_recon_ctrl* ctrl)
{
    for (rf_recon_buffer* b : ctrl->perDisk)
        if (b)
            rf_FreeReconBuffer(b);
    free_chain(ctrl->floatingBuffers);
    free_chain(ctrl->fullBuffers);
    rf_DestroyReconEvents(&ctrl->events);
    kmem_delete(ctrl);
}

static void rf_ReleaseFloatingReconBuffer(rf_recon_ctrl* ctrl, rf_recon_buffer* b)
{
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
    nWayXorFuncs[n](sources, reinterpret_cast<uint32_t*>(target->data), ctrl->unitBytes / sizeof(uint32_t));
    // Every collected buffer but the last, the one just submitted, is a floating one that is free again.
    for (int i = 0; i + 1 < n; i++)
        rf_ReleaseFloatingReconBuffer(ctrl, static_cast<rf_recon_buffer*>(entry->collected[i]));
    target->count += uint64_t(n);
    entry->collectedCount = 0;
}

// A disk's unit has arrived: XOR it into the stripe's target, or make it the target. With one parity stripe
// rebuilt at a time and three floating buffers a column one is always free: a disk that found none would
// wait for ever.
static int rf_SubmitReconBufferBasic(rf_recon_ctrl* ctrl, rf_recon_buffer* b, uint64_t dataUnits)
{
    rf_array* array = ctrl->array;
    rf_pss_bucket& bucket = rf_pss_bucket_of(array->pssTable, b->psid);
    rf_HoldPSSBucket(bucket);
    rf_pss_entry* entry = rf_LookupRUStatus(array, array->pssTable, b->psid, b->ruIndex, 0, nullptr);
    if (!entry)
        rf_print_panic_message(__LINE__, RECON_FILE);
    const int accumulate = max(1, min(rf_debug_value("numBufsToAccumulate"), RF_NWAY_MAX));
    auto* target = static_cast<rf_recon_buffer*>(entry->targetBuffer);
    if (target && (entry->collectedCount == accumulate - 1 ||
                   target->count + uint64_t(entry->collectedCount) + 1 == dataUnits)) {
        entry->collected[entry->collectedCount++] = b;
        rf_MultiWayReconXor(ctrl, entry);
        rf_CheckForFullRbuf(ctrl, entry, dataUnits);
    } else if (rf_recon_buffer* holder = ctrl->floatingBuffers) {
        ctrl->floatingBuffers = holder->next;
        ctrl->floatingCount--;
        holder->next = nullptr;
        holder->column = ctrl->failedColumn;
        holder->psid = b->psid;
        holder->ruIndex = b->ruIndex;
        holder->failedDiskOffset = b->failedDiskOffset;
        holder->spareColumn = b->spareColumn;
        holder->spareOffset = b->spareOffset;
        std::swap(holder->data, b->data); // the disk reads on into fresh memory
        if (!target) {
            holder->count = 1;
            entry->targetBuffer = holder;
        } else {
            entry->collected[entry->collectedCount++] = holder;
        }
        rf_CheckForFullRbuf(ctrl, entry, dataUnits);
    } else {
        printf("Buffer wait deadlock detected.  Exiting.\n");
        rf_PrintPSStatusTable(array, array->pssTable);
        rf_print_panic_message(__LINE__, "sys/dev/parvane/rf_reconbuffer");
    }
    rf_ReleasePSSBucket(bucket);
    return 0;
}

static void transfer_done(void* argument, int error, int done, int failed)
{
    auto* b = static_cast<rf_recon_buffer*>(argument);
    rf_CauseReconEvent(&b->ctrl->events, b->column, b, error ? failed : done);
}

static void ReconReadDoneProc(void* argument, int error)
{
    transfer_done(argument, error, RECON_READDONE, RECON_READ_FAILED);
}

static void ReconWriteDoneProc(void* argument, int error)
{
    transfer_done(argument, error, RECON_WRITEDONE, RECON_WRITE_FAILED);
}

static void issue(rf_recon_ctrl* ctrl, rf_recon_buffer* b, char type, int column, uint64_t sector,
                  int priority, void (*done)(void*, int))
{
    auto* request = kmem_new_array<rf_queue_request>(1);
    request->array = ctrl->array;
    request->column = column;
    request->type = type;
    request->priority = priority;
    request->sector = sector;
    request->count = ctrl->array->layout.sectorsPerStripeUnit;
    request->data = b->data;
    request->parityStripe = b->psid;
    request->reconUnit = b->ruIndex;
    request->done = done;
    request->argument = b;
    b->request = request;
    rf_DiskIOEnqueue(ctrl->array, request);
}

static void free_request(rf_recon_buffer* b) { kmem_delete_array(std::exchange(b->request, nullptr), 1); }

enum : int {
    RECON_NOTHING = 0,
    RECON_READ_ERROR = 2,
    RECON_WRITE_ERROR = 3,
    RECON_READ_STOPPED = 4,
    RECON_WRITE_DONE = 5,
};

static int ProcessReconEvent(rf_recon_ctrl* ctrl, const rf_recon_event* event, uint64_t dataUnits)
{
    rf_array* array = ctrl->array;
    auto* b = static_cast<rf_recon_buffer*>(event->argument);
    switch (event->type) {
    case RECON_READDONE:
        ctrl->readsOut--;
        free_request(b);
        if (ctrl->failed)
            return RECON_READ_STOPPED;
        (void)rf_SubmitReconBufferBasic(ctrl, b, dataUnits);
        return RECON_NOTHING;
    case RECON_READ_FAILED:
        ctrl->readsOut--;
        free_request(b);
        return RECON_READ_ERROR;
    case RECON_BUFREADY: {
        if (ctrl->failed)
            return RECON_READ_STOPPED;
        rf_recon_buffer* full = rf_GetFullReconBuffer(ctrl);
        full->entry->writeBuffer = full;
        full->entry = nullptr;
        ctrl->pendingWrites++;
        issue(ctrl, full, RF_IO_TYPE_WRITE, full->spareColumn, full->spareOffset, RF_IO_LOW_PRIORITY,
              ReconWriteDoneProc);
        return RECON_NOTHING;
    }
    case RECON_WRITEDONE: {
        free_request(b);
        const uint64_t sectors =
            array->layout.sectorsPerStripeUnit * array->layout.StripeUnitsPerReconstructUnit;
        rf_ReconMapUpdate(array, array->reconMap, b->failedDiskOffset, b->failedDiskOffset + sectors - 1);
        rf_RemoveFromActiveReconTable(array, array->pssTable, b->psid, b->ruIndex);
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
        // Forced reads, blocking by user writes and head separation belong to a disk-by-disk rebuild of many
        // stripes at once, which this one is not: nothing posts those events.
        rf_print_panic_message(__LINE__, RECON_FILE);
    }
}

int rf_ReconstructUnit(rf_recon_ctrl* ctrl, uint64_t psid, int sources, const int* columns,
                       const uint64_t* sectors, uint64_t failedOffset)
{
    rf_array* array = ctrl->array;
    ctrl->failed = false;
    for (int i = 0; i < sources; i++) {
        rf_recon_buffer*& b = ctrl->perDisk[columns[i]];
        if (!b)
            b = rf_MakeReconBuffer(ctrl, columns[i], RBUF_FIXED);
        b->psid = psid;
        b->ruIndex = 0;
        b->failedDiskOffset = failedOffset;
        b->spareColumn = ctrl->spareColumn;
        b->spareOffset = failedOffset;
        b->count = 0;
        ctrl->readsOut++;
        issue(ctrl, b, RF_IO_TYPE_READ, columns[i], sectors[i], RF_IO_NORMAL_PRIORITY, ReconReadDoneProc);
    }
    bool written = false;
    while (ctrl->readsOut > 0 || ctrl->pendingWrites > 0 || (!ctrl->failed && !written)) {
        rf_recon_event* event = rf_GetNextReconEvent(&ctrl->events);
        const int result = ProcessReconEvent(ctrl, event, uint64_t(sources));
        rf_FreeReconEventDesc(event);
        if (result == RECON_READ_ERROR || result == RECON_WRITE_ERROR)
            ctrl->failed = true;
        written |= result == RECON_WRITE_DONE;
    }
    if (!ctrl->failed)
        return 0;
    // Give back what the stripe held, and drop its entry.
    rf_DrainReconEventQueue(&ctrl->events);
    rf_pss_bucket& bucket = rf_pss_bucket_of(array->pssTable, psid);
    rf_HoldPSSBucket(bucket);
    if (rf_pss_entry* entry = rf_LookupRUStatus(array, array->pssTable, psid, 0, 0, nullptr)) {
        if (auto* target = static_cast<rf_recon_buffer*>(std::exchange(entry->targetBuffer, nullptr)))
            rf_ReleaseFloatingReconBuffer(ctrl, target);
        for (int i = 0; i < entry->collectedCount; i++)
            if (static_cast<rf_recon_buffer*>(entry->collected[i])->type == RBUF_FLOATING)
                rf_ReleaseFloatingReconBuffer(ctrl, static_cast<rf_recon_buffer*>(entry->collected[i]));
        entry->collectedCount = 0;
    }
    rf_ReleasePSSBucket(bucket);
    while (rf_recon_buffer* full = rf_GetFullReconBuffer(ctrl)) {
        ctrl->fullBufferCount--;
        rf_ReleaseFloatingReconBuffer(ctrl, full);
    }
    rf_RemoveFromActiveReconTable(array, array->pssTable, psid, 0);
    return EIO;
}
