// Reconstruction and copy-back: a failed column rebuilt stripe by stripe onto a hot spare or onto its own
// replaced disk while the array serves requests, and a rebuilt column copied back from its spare.
//
// A user write to a stripe the rebuild has not begun holds the stripe back until the write ends, and is
// written as a degraded one; a write to a stripe being rebuilt waits until it is, and is then written on the
// target as well. A copy-back holds all requests back until it
// has finished; the column stays on its spare until then, so that a failed copy loses nothing.

#include "dev/parvane/rf_recon.h"
#include "dev/parvane/rf_dag.h"
#include "dev/parvane/rf_queue.h"

#include "arch/mips/intr.h"
#include "kern/alloc/kmem.h"
#include "kern/fd/file.h"
#include "kern/log/printf.h"
#include "kern/proc/lwp.h"
#include "kern/time/time.h"
#include "kern/vfs/namei.h"
#include "kern/vfs/vnode.h"
#include "kern/vfs/vnode_file.h"
#include "lib/string.h"
#include "miscfs/specfs/specfs.h"

static void set_status(rf_array* array, int index, int status)
{
    spin_guard held(array->arrayLock);
    array->components[index].compStatus = status;
}

// A fresh label on the component that now holds a column.
static void label_target(rf_array* array, int target, int column)
{
    rf_label* label = raidget_component_label(array, target);
    const bool swapped = label->labelVersion == RF_LABEL_VERSION_SWAPPED;
    zero(*label);
    if (swapped)
        label->labelVersion = RF_LABEL_VERSION_SWAPPED;
    raid_init_component_label(array, label);
    label->labelRow = 0;
    label->labelColumn = column;
    label->labelClean = 0;
    label->labelStatus = COMP_OPTIMAL;
    rf_label_set_sizes(label, array->sectorsPerComponent, array->components[target].partitionSize);
}

// One running reconstruction: the column rebuilt, where to, and since when.
struct rf_recon_desc {
    rf_array* array;
    int col;      // being rebuilt
    int spareCol; // written to: the column itself when rebuilt in place
    rf_interval timer;
};

static rf_recon_desc* AllocReconDesc(rf_array* array, int col, int spareCol)
{
    auto* desc = kmem_new<rf_recon_desc>();
    desc->array = array;
    desc->col = col;
    desc->spareCol = spareCol;
    array->reconDesc = desc;
    return desc;
}

static void FreeReconDesc(rf_recon_desc* desc)
{
    desc->array->reconDesc = nullptr;
    kmem_delete(desc);
}

// Rebuilds every stripe of the column onto its target; 0 on success, 1 on failure.
static int rf_ContinueReconstructFailedDisk(rf_recon_desc* desc)
{
    rf_array* array = desc->array;
    const int column = desc->col, target = desc->spareCol;
    rf_interval& timer = desc->timer;
    rf_timer_start(&timer);
    array->xorTimeUs = 0;
    rf_recon_ctrl* ctrl = rf_MakeReconControl(array, column, target);
    const rf_layout& layout = array->layout;
    rf_SuspendNewRequestsAndWait(array);
    array->reconMap =
        rf_MakeReconMap(array, layout.sectorsPerStripeUnit * layout.StripeUnitsPerReconstructUnit,
                        array->sectorsPerComponent, 0);
    array->pssTable = rf_MakeParityStripeStatusTable(array);
    array->reconControl = ctrl;
    {
        spin_guard held(array->arrayLock);
        array->reconDone = 0;
        array->reconTotal = array->layout.stripeCount;
        array->arrayStatus = ARRAY_RECONSTRUCTING;
        array->components[column].compStatus = COMP_RECONSTRUCTING;
        array->components[column].spareColumn = target;
    }
    rf_ResumeNewRequests(array);

    bool good = true;
    for (uint64_t stripe = 0; stripe < array->layout.stripeCount && good;)
        good = !array->waitShutdown && rf_rebuild_round(array, ctrl, stripe, column, &stripe) == 0;
    if (good && rf_reconDebug)
        rf_debug_printf("RECON: all reads completed\n");

    rf_SuspendNewRequestsAndWait(array);
    rf_FreeReconMap(std::exchange(array->reconMap, nullptr));
    rf_FreeParityStripeStatusTable(array, std::exchange(array->pssTable, nullptr));
    array->reconControl = nullptr;
    {
        spin_guard held(array->arrayLock);
        if (good) {
            array->failureCount--;
            array->components[column].compStatus = COMP_SPARED;
            array->arrayStatus = ARRAY_OPTIMAL;
        } else {
            array->arrayStatus = ARRAY_DEGRADED;
        }
    }
    rf_ResumeNewRequests(array);
    if (!good) {
        printf("raid%d: reconstruction failed.\n", array->raidUnit);
        rf_FreeReconControl(ctrl);
        return 1;
    }
    timeval end;
    microuptime(&end);
    const uint64_t elapsed = rf_timer_elapsed_us(timer);
    const uint64_t xor_us = array->xorTimeUs;
    printf("raid%d: Reconstruction of disk at col %d completed\n", array->raidUnit, column);
    printf("raid%d: Recon time was %d.%06d seconds, accumulated XOR time was %ld us (%ld.%06ld)\n",
           array->raidUnit, int(elapsed / 1000000), int(elapsed % 1000000), long(xor_us),
           long(xor_us / 1000000), long(xor_us % 1000000));
    printf("raid%d:  (start time %d sec %d usec, end time %d sec %d usec)\n", array->raidUnit,
           int(timer.start.sec), int(timer.start.usec), int(end.tv_sec), int(end.tv_usec));
    printf("raid%d: Total head-sep stall count was %d\n", array->raidUnit, rf_ReconHeadSepStalls(ctrl));
    rf_FreeReconControl(ctrl);
    return 0;
}

// Copy-back needs nothing of its own set up: it takes what the array has when it runs.
int rf_ConfigureCopyback(rf_shutdown_entry**) { return 0; }

// Waits until no other reconstruction runs on the array.
static void enter_reconstruction(rf_array* array)
{
    spin_guard held(array->arrayLock);
    while (array->reconRunning)
        cv_wait(&array->reconRunningCv, &array->arrayLock);
    array->reconRunning = 1;
}

static void leave_reconstruction(rf_array* array)
{
    spin_guard held(array->arrayLock);
    array->reconRunning = 0;
    cv_broadcast(&array->reconRunningCv);
}

// Onto the first free spare; the caller holds the array's reconstruction.
static int rf_ReconstructFailedDiskBasic(rf_array* array, int column)
{
    int spare = -1;
    {
        spin_guard held(array->arrayLock);
        for (int i = 0; i < array->spareCount && spare < 0; i++)
            if (array->components[array->columnCount + i].compStatus == COMP_SPARE)
                spare = array->columnCount + i;
        if (spare >= 0)
            array->components[spare].compStatus = COMP_REBUILDING_SPARE;
    }
    if (spare < 0) {
        printf("Unable to reconstruct disk at col %d because no spares are available\n", column);
        return ENOSPC;
    }
    printf("RECON: initiating reconstruction on col %d -> spare at col %d\n", column, spare);
    rf_recon_desc* desc = AllocReconDesc(array, column, spare);
    const bool good = rf_ContinueReconstructFailedDisk(desc) == 0;
    FreeReconDesc(desc);
    if (good) {
        label_target(array, spare, column);
        {
            spin_guard held(array->arrayLock);
            array->components[spare].compStatus = COMP_USED_SPARE;
            array->parityStatus = PARITY_CLEAN;
        }
        (void)raidflush_component_label(array, spare);
    } else {
        spin_guard held(array->arrayLock);
        array->components[column].compStatus = COMP_FAILED;
        array->components[spare].compStatus = COMP_SPARE;
    }
    rf_update_component_labels(array, false);
    return good ? 0 : 1;
}

int rf_ReconstructFailedDisk(rf_array* array, int column)
{
    const rf_layout_entry* entry = array->layout.layoutEntry;
    if (!entry->submitReconBuffer) {
        printf("RECON: no way to reconstruct failed disk for arch %c\n", entry->parityChar);
        return EIO;
    }
    enter_reconstruction(array);
    const int result = rf_ReconstructFailedDiskBasic(array, column);
    leave_reconstruction(array);
    return result;
}

// Opens a column's own device again, after it was replaced. `noPath`: set when its path could not be had.
static int reopen(rf_array* array, int column, bool* noPath = nullptr)
{
    rf_component* component = &array->components[column];
    rf_component_info& info = array->componentInfo[column];
    if (info.componentVnode) {
        rf_close_component(array, std::exchange(info.componentVnode, nullptr), component->autoConfigured);
        component->autoConfigured = 0;
    }
    pathbuf_ref pb(pathbuf_create(component->componentName));
    if (!pb) {
        if (noPath)
            *noPath = true;
        return ENOMEM;
    }
    vnode* vp;
    TRY(vn_bdev_openpath(pb, &vp, curlwp));
    if (const int error = rf_getdisksize(vp, component)) {
        (void)vn_close(vp, FREAD | FWRITE, curlwp->cred);
        return error;
    }
    spin_guard held(array->arrayLock);
    component->numBlocks = component->numBlocks * uint64_t(rf_sizePercentage) / 100;
    info.componentVnode = vp;
    info.infoDev = vnode_rdev(vp);
    component->componentDev = info.infoDev;
    return 0;
}

int rf_ReconstructInPlace(rf_array* array, int column)
{
    if (array->layout.layoutEntry->faultsTolerated == 0)
        return EIO;
    bool newly_failed = false;
    {
        spin_guard held(array->arrayLock);
        if (array->components[column].compStatus != COMP_FAILED) {
            array->components[column].compStatus = COMP_FAILED;
            array->failureCount++;
            array->arrayStatus = ARRAY_DEGRADED;
            newly_failed = true;
        }
    }
    if (newly_failed)
        rf_update_component_labels(array, false);
    enter_reconstruction(array);
    if (const int error = reopen(array, column)) {
        printf("raid%d: rebuilding: open device: %s failed: %d!\n", array->raidUnit,
               array->components[column].componentName, error);
        leave_reconstruction(array);
        return error;
    }
    printf("raid%d: initiating in-place reconstruction on column %d\n", array->raidUnit, column);
    rf_recon_desc* desc = AllocReconDesc(array, column, column);
    const bool good = rf_ContinueReconstructFailedDisk(desc) == 0;
    FreeReconDesc(desc);
    if (good) {
        label_target(array, column, column);
        {
            spin_guard held(array->arrayLock);
            array->components[column].compStatus = COMP_OPTIMAL;
            array->arrayStatus = ARRAY_OPTIMAL;
            array->parityStatus = PARITY_CLEAN;
        }
        (void)raidflush_component_label(array, column);
    } else {
        set_status(array, column, COMP_FAILED);
    }
    rf_update_component_labels(array, false);
    leave_reconstruction(array);
    return good ? 0 : 1;
}

// Copy-back: the column's unit of each stripe, read from the spare into one buffer and written to the
// column, one unit at a time; new requests wait meanwhile.

inline constexpr int RF_COPYBACK_READ_FAILED = -100; // the unit's status when its read failed

struct rf_copyback_desc {
    rf_array* array;
    int column;
    int spareColumn;
    int status;
    uint64_t stripeAddr;
    uint64_t sectPerSU;
    uint64_t sectPerStripe;
    char* databuf;
    rf_queue_request* readreq;
    rf_queue_request* writereq;
    rf_mcpair* mcpair;
};

static void rf_CopybackWriteDoneProc(void* argument, int status)
{
    auto* desc = static_cast<rf_copyback_desc*>(argument);
    if (status && status != RF_COPYBACK_READ_FAILED)
        printf("raid%d: copyback write failed.  Aborting.\n", desc->array->raidUnit);
    desc->status = status;
    rf_MCPairWakeupFunc(desc->mcpair);
}

static void rf_CopybackReadDoneProc(void* argument, int status)
{
    auto* desc = static_cast<rf_copyback_desc*>(argument);
    if (status) {
        printf("raid%d: copyback read failed.  Aborting.\n", desc->array->raidUnit);
        rf_CopybackWriteDoneProc(desc, RF_COPYBACK_READ_FAILED);
        return;
    }
    rf_DiskIOEnqueue(desc->array, desc->writereq);
}

// One stripe unit from the spare to the column, waited for.
static void rf_CopybackOne(rf_copyback_desc* desc, uint64_t offset)
{
    rf_array* array = desc->array;
    desc->readreq = rf_CreateDiskQueueData(array, RF_IO_TYPE_READ, offset, desc->sectPerSU, desc->databuf, 0,
                                           0, rf_CopybackReadDoneProc, desc, nullptr, 0, nullptr);
    desc->readreq->column = desc->spareColumn;
    desc->writereq = rf_CreateDiskQueueData(array, RF_IO_TYPE_WRITE, offset, desc->sectPerSU, desc->databuf,
                                            0, 0, rf_CopybackWriteDoneProc, desc, nullptr, 0, nullptr);
    desc->writereq->column = desc->column;
    desc->mcpair->flag = 0;
    rf_DiskIOEnqueue(array, desc->readreq);
    rf_WaitMCPair(desc->mcpair);
    rf_FreeDiskQueueData(std::exchange(desc->readreq, nullptr));
    rf_FreeDiskQueueData(std::exchange(desc->writereq, nullptr));
}

// Where the stripe at `address` keeps its unit on the column, if it has one there.
static bool unit_on_column(rf_array* array, uint64_t address, int column, uint64_t* offset)
{
    const rf_layout& layout = array->layout;
    for (uint64_t a = address; a < address + layout.dataSectorsPerStripe; a += layout.sectorsPerStripeUnit) {
        int c;
        layout.layoutEntry->mapSector(array, a, &c, offset);
        if (c == column)
            return true;
    }
    if (!layout.parityColumns)
        return false;
    int c;
    layout.layoutEntry->mapParity(array, address, &c, offset);
    return c == column;
}

// The stripe loop; true when every unit was copied.
static bool rf_ContinueCopyback(rf_copyback_desc* desc)
{
    rf_array* array = desc->array;
    for (;;) {
        array->copybackDone = desc->stripeAddr / desc->sectPerStripe;
        const uint64_t address = desc->stripeAddr;
        desc->stripeAddr += desc->sectPerStripe;
        if (address >= array->arraySectors)
            return true;
        uint64_t offset;
        if (unit_on_column(array, address, desc->column, &offset))
            rf_CopybackOne(desc, offset);
        if (desc->status) {
            printf("raid%d: Copyback failure.  Status: %d\n", array->raidUnit, 1);
            return false;
        }
    }
}

void rf_CopybackReconstructedData(rf_array* array)
{
    int column = -1;
    for (int c = 0; c < array->columnCount && column < 0; c++)
        if (array->components[c].compStatus == COMP_SPARED || array->components[c].compStatus == COMP_DORMANT)
            column = c;
    if (column < 0) {
        printf("raid%d: no disks need copyback\n", array->raidUnit);
        return;
    }
    rf_component* component = &array->components[column];
    if (array->componentInfo[column].componentVnode)
        printf("Closed the open device: %s\n", component->componentName);
    printf("About to (re-)open the device: %s\n", component->componentName);
    bool noPath = false;
    if (const int error = reopen(array, column, &noPath)) {
        if (noPath)
            printf("raid%d: copyback: pathbuf_create on device: %s failed: %d!\n", array->raidUnit,
                   component->componentName, ENOMEM);
        else
            printf("raid%d: copyback: open device: %s failed: %d!\n", array->raidUnit,
                   component->componentName, error);
        return;
    }
    const rf_layout& layout = array->layout;
    rf_copyback_desc* desc = kmem_new<rf_copyback_desc>();
    desc->array = array;
    desc->column = column;
    desc->spareColumn = component->spareColumn;
    desc->sectPerSU = layout.sectorsPerStripeUnit;
    desc->sectPerStripe = layout.sectorsPerStripeUnit * layout.dataColumns;
    const size_t bytes = size_t(desc->sectPerSU << array->sectorShift);
    desc->databuf = static_cast<char*>(kmem_zalloc(bytes, KM_SLEEP));
    desc->mcpair = rf_AllocMCPair(array);

    // The column stays on its spare until the copy is whole: a failed copy must not leave it served from a
    // half-copied disk.
    rf_SuspendNewRequestsAndWait(array);
    const bool good = rf_ContinueCopyback(desc);
    // A level that spreads its spare space frees its spare table in place of giving a spare back.
    const bool distributed = array->layout.layoutEntry->layoutFlags & RF_DISTRIBUTE_SPARE;
    if (good) {
        spin_guard held(array->arrayLock);
        component->compStatus = COMP_OPTIMAL;
        if (!distributed)
            array->components[desc->spareColumn].compStatus = COMP_SPARE;
        array->arrayStatus = ARRAY_OPTIMAL;
    }
    if (good && distributed)
        rf_FreeSpareTable(array);
    kmem_free(desc->databuf, bytes);
    rf_FreeMCPair(array, desc->mcpair);
    kmem_delete(desc);
    rf_ResumeNewRequests(array);
    if (good) {
        label_target(array, column, column);
        (void)raidflush_component_label(array, column);
    }
    rf_update_component_labels(array, false);
}
