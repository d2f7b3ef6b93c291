// The components' transfer queues and their completion.
//
// A queue starts a transfer at once while fewer than its depth are in flight, and otherwise holds it in
// the discipline's order. Transfers end in KernelWakeupFunc, in the disk's interrupt, which hands them to
// the I/O thread; there rf_DiskIOComplete starts the next one and calls the request's completion.

#include "dev/parvane/rf_queue.h"
#include "dev/parvane/rf_dag.h"

#include "arch/mips/intr.h"
#include "kern/alloc/kmem.h"
#include "kern/device/devsw.h"
#include "kern/log/printf.h"
#include "kern/vfs/buf.h"
#include "lib/string.h"

// Also sets queueArray, by which rf_ShutdownDiskQueues tells a configured slot from an empty one.
void rf_ConfigureDiskQueue(rf_array* array, int column)
{
    rf_disk_queue* queue = &array->queues[column];
    *queue = {};
    mutex_init(&queue->queueLock, MUTEX_DEFAULT, IPL_VM);
    queue->queueColumn = column;
    queue->queueDisc = array->queueDiscipline;
    queue->queueState = queue->queueDisc->discCreate(array->sectorsPerComponent);
    queue->depthLimit = array->queueDepth;
    queue->dispatchPriority = PRIO_NORMAL;
    queue->queueArray = array;
    queue->queueInfo = &array->componentInfo[column];
    queue->queueDev = queue->queueInfo->infoDev;
}

static void rf_ShutdownDiskQueueSystem(void* argument)
{
    rf_pool_destroy(static_cast<rf_array*>(argument), RF_POOL_DQD);
}

// The request pool has to exist before rf_CreateDiskQueueData is called. Its removal is put on the
// shutdown list.
int rf_ConfigureDiskQueueSystem(rf_shutdown_entry** list, rf_array* array, rf_config*)
{
    rf_pool_init(array, RF_POOL_DQD);
    _rf_ShutdownCreate(list, rf_ShutdownDiskQueueSystem, array);
    return 0;
}

// Fills in a request from the pool without queueing it. The column is not among the arguments, yet
// rf_DiskIOEnqueue picks the queue by it, so the caller must set it first.
rf_queue_request* rf_CreateDiskQueueData(rf_array* array, char type, uint64_t sector, uint64_t count,
                                         void* data, uint64_t parityStripe, int reconUnit,
                                         void (*done)(void*, int), void* argument, rf_access_trace* trace,
                                         int flags, const buf* origBuf)
{
    auto* request = rf_pool_new<rf_queue_request>(array, RF_POOL_DQD);
    request->reqArray = array;
    request->reqFlags = flags;
    // Kept in the transfer's buffer until it is prepared.
    request->reqBuf.b_flags = origBuf ? origBuf->b_flags & rf_b_pass : 0;
    request->reqBuf.b_userproc = origBuf ? origBuf->b_userproc : nullptr;
    request->reqType = type;
    request->reqPriority = PRIO_NORMAL;
    request->reqSector = sector;
    request->reqCount = count;
    request->reqData = data;
    request->reqParityStripe = parityStripe;
    request->reqReconUnit = reconUnit;
    request->reqDone = done;
    request->reqDoneArg = argument;
    request->reqTrace = trace;
    return request;
}

void rf_FreeDiskQueueData(rf_queue_request* request)
{
    rf_pool_give(request->reqArray, RF_POOL_DQD, request);
}

void rf_ShutdownDiskQueue(rf_disk_queue* queue)
{
    mutex_destroy(&queue->queueLock);
    rf_destroy_discipline_state(queue->queueState);
}

static void rf_ShutdownDiskQueues(void* argument);

int rf_ConfigureDiskQueues(rf_shutdown_entry** list, rf_array* array, const rf_config* config)
{
    array->queueDepth = config->cfgQueueDepth;
    char name[RF_QUEUE_NAME];
    strlcpy(name, config->cfgQueueType, sizeof(name));
    const rf_queue_discipline* chosen = rf_find_discipline(name);
    // An unknown name is not an error: the first discipline in the table is used instead.
    if (!chosen) {
        printf("Unknown queue type \"%s\".  Using %s\n", name, diskqueuesw[0].discName);
        chosen = &diskqueuesw[0];
    }
    array->queueDiscipline = chosen;
    // Room for the spares is allocated at once, so that queues can be configured later without
    // moving the array, into which requests keep pointers. Only the components present now are
    // configured.
    array->queues = kmem_new_array<rf_disk_queue>(array->columnCount + RF_MAX_SPARES_ALLOC);
    for (int i = 0; i < array->columnCount + array->spareCount; i++)
        rf_ConfigureDiskQueue(array, i);
    _rf_ShutdownCreate(list, rf_ShutdownDiskQueues, array);
    return 0;
}

static void rf_ShutdownDiskQueues(void* argument)
{
    auto* array = static_cast<rf_array*>(argument);
    for (int i = 0; i < array->columnCount + RF_MAX_SPARES_ALLOC; i++)
        if (array->queues[i].queueArray)
            rf_ShutdownDiskQueue(&array->queues[i]);
    // The count must be the one used for the allocation, not the number of queues configured.
    kmem_delete_array(std::exchange(array->queues, nullptr), array->columnCount + RF_MAX_SPARES_ALLOC);
}

// The cast from the buffer works only while reqBuf is the first member of rf_queue_request. Runs
// in interrupt context, so it records the outcome and leaves the completion to the I/O thread.
static void KernelWakeupFunc(buf* bp)
{
    auto* request = reinterpret_cast<rf_queue_request*>(bp);
    rf_array* array = request->reqArray;
    spin_guard held(array->ioDoneLock);
    if (rf_access_trace* trace = request->reqTrace; trace && request->reqType != RF_IO_TYPE_NOP) {
        rf_timer_stop(&request->diskTimer);
        spin_guard tracing(rf_tracing_mutex);
        trace->diskWaitTime += rf_timer_us(request->diskTimer);
    }
    // A transfer that ends short without an error code counts as failed, with EIO.
    if (bp->b_error || bp->b_resid) {
        const int error = bp->b_error ? bp->b_error : EIO;
        spin_guard status(array->arrayLock);
        rf_component* component = &array->components[request->column];
        // The component is failed only while the array can bear another loss. With a tolerance of
        // 1, the first error marks its component; a later one on a second component finds
        // failureCount at 1 and leaves that component in service. The request gets its error
        // either way.
        if ((component->compStatus == COMP_OPTIMAL || component->compStatus == COMP_USED_SPARE) &&
            array->failureCount < array->layout.layoutEntry->faultsTolerated) {
            printf("raid%d: IO Error (%d). Marking %s as failed.\n", array->raidUnit, error,
                   component->componentName);
            component->compStatus = COMP_FAILED;
            array->arrayStatus = ARRAY_DEGRADED;
            array->failureCount++;
            array->newFailureCount++;
        }
        request->reqError = error;
    } else {
        request->reqError = 0;
    }
    array->ioDoneQueue.push_back(request);
    cv_signal(&array->ioDoneCv);
}

// Called with the queue's lock held, which it lets go of while the transfer starts.
static void rf_DispatchKernelIO(rf_disk_queue* queue, rf_queue_request* request)
{
    rf_array* array = queue->queueArray;
    buf* bp = &request->reqBuf;
    request->reqQueue = queue;
    // Counted before the lock is let go, so that others who test the depth meanwhile see the slot
    // as taken.
    queue->inFlight++;
    if (rf_access_trace* trace = request->reqTrace; trace && request->reqType != RF_IO_TYPE_NOP) {
        rf_timer_stop(&request->reqTimer);
        rf_timer_start(&request->diskTimer);
        spin_guard tracing(rf_tracing_mutex);
        trace->queueTime += rf_timer_us(request->reqTimer);
        trace->physIoCount++;
    }
    // A NOP never reaches the disk and is completed on the spot, through the same path as a real
    // transfer.
    if (request->reqType == RF_IO_TYPE_NOP) {
        printf("%s: WAKEUP CALLED\n", "rf_DispatchKernelIO");
        bp->b_error = 0;
        bp->b_resid = 0;
        mutex_released unlocked(queue->queueLock);
        KernelWakeupFunc(bp);
        return;
    }
    if (request->reqType != RF_IO_TYPE_READ && request->reqType != RF_IO_TYPE_WRITE)
        panic("bad req->type in rf_DispatchKernelIO");
    // buf_init resets the buffer, so the flags and process that rf_CreateDiskQueueData parked in
    // it are saved first and put back after.
    const uint32_t passed = bp->b_flags & rf_b_pass;
    proc* owner = bp->b_userproc;
    buf_init(bp);
    bp->b_flags = (request->reqType == RF_IO_TYPE_READ ? B_READ : B_WRITE) | passed;
    bp->b_userproc = owner;
    // Sectors to bytes: 16 sectors with a shift of 9 make 8192.
    bp->b_bcount = bp->b_bufsize = int(request->reqCount << array->sectorShift);
    if (bp->b_bcount == 0)
        panic("bp->b_bcount is zero in InitBP!!");
    bp->b_dev = queue->queueInfo->infoDev;
    bp->b_data = request->reqData;
    // Component addresses skip the area that holds the label and the parity map.
    bp->b_blkno = daddr_t(((request->reqSector + uint64_t(rf_protectedSectors)) << array->sectorShift) / 512);
    bp->b_resid = bp->b_bcount;
    bp->b_error = 0;
    bp->b_iodone = KernelWakeupFunc;
    queue->lastSector = request->reqSector;
    // While transfers are in flight, may_dispatch holds back requests of lower priority than the
    // one started last.
    queue->dispatchPriority = request->reqPriority;
    // The driver is called without the lock, so the queue may have changed by the time this
    // returns, and callers must read its state again.
    mutex_released unlocked(queue->queueLock);
    bdev_strategy(bp);
}

// A depth of 0 or less never equals a count in flight: the queue is then unbounded.
static bool may_dispatch(const rf_disk_queue* queue, int priority)
{
    // An idle queue takes a request of any priority, so low priority cannot wait for ever on an
    // empty disk. With a depth of 2 and one normal transfer in flight, another normal one starts
    // but a lower one waits.
    return queue->inFlight == 0 ||
           (queue->inFlight != queue->depthLimit && priority >= queue->dispatchPriority);
}

void rf_DiskIOEnqueue(rf_array* array, rf_queue_request* request)
{
    rf_disk_queue* queue = &array->queues[request->column];
    rf_timer_start(&request->reqTimer);
    spin_guard held(queue->queueLock);
    // A request that may start does so at once, even past others already held for their lower
    // priority.
    if (may_dispatch(queue, request->reqPriority)) {
        rf_DispatchKernelIO(queue, request);
        return;
    }
    queue->queuedCount++;
    request->reqQueue = queue;
    queue->queueDisc->discEnqueue(queue->queueState, request);
}

// Returns -1 when the discipline has no promotion, and otherwise the discipline's own result.
int rf_DiskIOPromote(rf_disk_queue* queue, uint64_t parityStripe, int reconUnit)
{
    spin_guard held(queue->queueLock);
    if (!queue->queueDisc->discPromote)
        return -1;
    const int moved = queue->queueDisc->discPromote(queue->queueState, parityStripe, reconUnit);
    return moved;
}

// Runs in the I/O thread for each finished transfer. It frees the slot and refills the queue up to
// its depth, which can start more than one transfer, before it calls the request's completion.
void rf_DiskIOComplete(rf_queue_request* request)
{
    rf_array* array = request->reqArray;
    rf_disk_queue* queue = &array->queues[request->column];
    {
        spin_guard held(queue->queueLock);
        queue->inFlight--;
        while (queue->inFlight != queue->depthLimit) {
            rf_queue_request* next = queue->queueDisc->discDequeue(queue->queueState);
            if (!next)
                break;
            queue->queuedCount--;
            // The discipline's choice may still be barred by its priority. It is put back and the
            // loop ends, to be tried again at the next completion.
            if (!may_dispatch(queue, next->reqPriority)) {
                queue->queuedCount++;
                queue->queueDisc->discEnqueue(queue->queueState, next);
                break;
            }
            rf_DispatchKernelIO(queue, next);
        }
    }
    const int error = request->reqError;
    // Only real transfers went through buf_init, so a NOP has no buffer to take down.
    if (request->reqType != RF_IO_TYPE_NOP)
        buf_destroy(&request->reqBuf);
    // Called last and with the queue unlocked: the completion may free the request or queue new
    // ones on the same disk.
    request->reqDone(request->reqDoneArg, error);
}
