// Stripe locks: per stripe, the sector ranges of its parity component that accesses use. Reads share a
// range; a write excludes everybody from an overlapping one. A request that must wait is queued in arrival
// order and granted by the release that frees its way, whose thread then calls its grant function.

#include "dev/parvane/rf_dag.h"

#include "arch/mips/intr.h"
#include "kern/alloc/kmem.h"
#include "kern/log/printf.h"

// Keeps a hash table of stripe locks, each with a list of granted requests and a queue of waiting
// ones, guarded by the spin lock of the stripe's bucket. An acquisition joins the granted list or,
// on a conflict, the queue. A release takes its request out, moves the waiters it has freed to the
// granted list and runs their grant functions once the spin lock is dropped. A stripe has a lock
// in the table just while some request holds or awaits it. Pool and table must be configured
// before the first acquisition.
inline constexpr int RF_DEFAULT_LOCK_TABLE_SIZE = 256;

static void rf_ShutdownStripeLockFreeList(void* argument)
{
    rf_pool_destroy(static_cast<rf_array*>(argument), RF_POOL_STRPLOCK);
}

int rf_ConfigureStripeLockFreeList(rf_shutdown_entry** list, rf_array* array, rf_config*)
{
    rf_pool_init(array, RF_POOL_STRPLOCK);
    _rf_ShutdownCreate(list, rf_ShutdownStripeLockFreeList, array);
    return 0;
}

static void rf_RaidShutdownStripeLocks(void* argument);

int rf_ConfigureStripeLocks(rf_shutdown_entry** list, rf_array* array, rf_config*)
{
    rf_lock_table& table = array->lockTable;
    int size = rf_lockTableSize;
    // A power of two has a single bit set: 256 & 255 is 0 and passes, 300 & 299 is 296 and is
    // replaced. Zero and negative settings are caught first.
    if (size <= 0 || (size & (size - 1))) {
        printf("[WARNING:  lock table size must be a power of two.  Setting to %d.]\n",
               RF_DEFAULT_LOCK_TABLE_SIZE);
        size = RF_DEFAULT_LOCK_TABLE_SIZE;
    }
    // Each table remembers the bucket count it was made with: the setting may change for the next array.
    table.bucketCount = size_t(size);
    table.buckets = kmem_new_array<rf_lock_bucket>(table.bucketCount, KM_NOSLEEP);
    if (!table.buckets) {
        table.bucketCount = 0;
        return ENOMEM;
    }
    for (size_t i = 0; i < table.bucketCount; i++)
        mutex_init(&table.buckets[i].lock, MUTEX_DEFAULT, IPL_VM);
    _rf_ShutdownCreate(list, rf_RaidShutdownStripeLocks, array);
    return 0;
}

static void rf_RaidShutdownStripeLocks(void* argument)
{
    rf_lock_table& table = static_cast<rf_array*>(argument)->lockTable;
    if (!table.buckets)
        return;
    for (size_t i = 0; i < table.bucketCount; i++)
        mutex_destroy(&table.buckets[i].lock);
    kmem_delete_array(std::exchange(table.buckets, nullptr), table.bucketCount);
    table.bucketCount = 0;
}

static bool ranges_overlap(int64_t start1, int64_t stop1, int64_t start2, int64_t stop2)
{
    // Both ends belong to the range: 0-7 and 7-15 overlap in sector 7, 0-7 and 8-15 do not. A
    // negative start marks a range not in use, which overlaps nothing.
    return start1 >= 0 && start2 >= 0 && max(start1, start2) <= min(stop1, stop2);
}

static bool overlap(const rf_lock_req* a, const rf_lock_req* b)
{
    return ranges_overlap(a->rangeStart, a->rangeStop, b->rangeStart, b->rangeStop) ||
           ranges_overlap(a->rangeStart, a->rangeStop, b->rangeStart2, b->rangeStop2) ||
           ranges_overlap(a->rangeStart2, a->rangeStop2, b->rangeStart, b->rangeStop) ||
           ranges_overlap(a->rangeStart2, a->rangeStop2, b->rangeStart2, b->rangeStop2);
}

static bool conflict(const rf_lock_req* candidate, const rf_lock_req* predecessor)
{
    return overlap(candidate, predecessor) &&
           (candidate->lockType == RF_IO_TYPE_WRITE || predecessor->lockType == RF_IO_TYPE_WRITE);
}

static rf_lock_bucket& bucket_of(rf_lock_table* table, uint64_t stripe)
{
    // The mask stands in for a modulo, hence the power of two: with 256 buckets, stripe 1000 falls
    // into bucket 232.
    return table->buckets[uint32_t(stripe) & uint32_t(table->bucketCount - 1)];
}

static void append_waiting(rf_stripe_lock* lock, rf_lock_req* request)
{
    request->nextReq = nullptr;
    if (lock->waitTail)
        lock->waitTail->nextReq = request;
    else
        lock->waitHead = request;
    lock->waitTail = request;
}

// Returns 0 when the request is granted at once, 1 when a granted request blocks it, 2 when a
// waiting one does. After 1 or 2 the caller waits for grantFunc. The request must stay in place
// until released, as the lists link through it.
int rf_AcquireStripeLock(rf_array* array, rf_lock_table* table, uint64_t stripe, rf_lock_req* request)
{
    if (stripe == RF_NO_STRIPE)
        return 0;
    request->nextReq = nullptr;
    // Taken before the spin lock, so that the pool is not entered with it held; if the stripe
    // already has a lock, this one goes back at the end.
    auto* fresh = rf_pool_new<rf_stripe_lock>(array, RF_POOL_STRPLOCK);
    fresh->stripeNum = stripe;
    const bool write = request->lockType == RF_IO_TYPE_WRITE;
    rf_lock_bucket& bucket = bucket_of(table, stripe);
    int result = 0;
    {
        spin_guard held(bucket.lock);
        rf_stripe_lock* lock = bucket.lockList;
        while (lock && lock->stripeNum != stripe)
            lock = lock->nextLock;
        if (!lock) {
            fresh->nextLock = bucket.lockList;
            bucket.lockList = fresh;
            fresh->writerCount = write ? 1 : 0;
            fresh->grantedList = request;
            fresh = nullptr;
        } else {
            // The count covers waiting writes too, so at 0 the lock has nothing but reads and a
            // new read needs no check.
            if (write)
                lock->writerCount++;
            if (lock->writerCount == 0) {
                request->nextReq = lock->grantedList;
                lock->grantedList = request;
            } else {
                for (rf_lock_req* r = lock->grantedList; r && !result; r = r->nextReq)
                    if (conflict(request, r))
                        result = 1;
                // Checking the queue as well keeps a stream of new reads from overtaking a waiting
                // write for ever.
                for (rf_lock_req* r = lock->waitHead; r && !result; r = r->nextReq)
                    if (conflict(request, r))
                        result = 2;
                if (result) {
                    append_waiting(lock, request);
                } else {
                    request->nextReq = lock->grantedList;
                    lock->grantedList = request;
                }
            }
        }
    }
    if (fresh)
        rf_pool_give(array, RF_POOL_STRPLOCK, fresh);
    return result;
}

// A waiter may go ahead when nothing granted, and nothing waiting before it, conflicts with it.
static bool grantable(const rf_stripe_lock* lock, const rf_lock_req* candidate)
{
    for (const rf_lock_req* r = lock->grantedList; r; r = r->nextReq)
        if (conflict(candidate, r))
            return false;
    // Ends on meeting the candidate, which must therefore still be queued; the release unlinks it
    // only after this check.
    for (const rf_lock_req* r = lock->waitHead; r != candidate; r = r->nextReq)
        if (conflict(candidate, r))
            return false;
    return true;
}

void rf_ReleaseStripeLock(rf_array* array, rf_lock_table* table, uint64_t stripe, rf_lock_req* request)
{
    if (stripe == RF_NO_STRIPE)
        return;
    rf_lock_bucket& bucket = bucket_of(table, stripe);
    rf_lock_req* wake = nullptr;
    rf_stripe_lock* freed = nullptr;
    {
        spin_guard held(bucket.lock);
        rf_stripe_lock* prev = nullptr;
        rf_stripe_lock* lock = bucket.lockList;
        while (lock && lock->stripeNum != stripe) {
            prev = lock;
            lock = lock->nextLock;
        }
        if (!lock)
            rf_print_panic_message(__LINE__, "sys/dev/parvane/rf_stripelocks");
        for (rf_lock_req** link = &lock->grantedList; *link; link = &(*link)->nextReq)
            if (*link == request) {
                *link = request->nextReq;
                break;
            }
        request->nextReq = nullptr;
        if (request->lockType == RF_IO_TYPE_WRITE)
            lock->writerCount--;

        // With no write left, all waiters are reads and the whole queue is granted unchecked.
        if (lock->writerCount == 0) {
            while (rf_lock_req* r = lock->waitHead) {
                lock->waitHead = r->nextReq;
                r->nextReq = lock->grantedList;
                lock->grantedList = r;
                r->wakeLink = wake;
                wake = r;
            }
            lock->waitTail = nullptr;
        } else {
            // Example: a write of 0-7 goes while a read of 0-3, a write of 4-7 and a read of 0-7
            // wait in that order. The first two do not overlap and are granted together; the last
            // conflicts with the write just granted and stays.
            rf_lock_req* before = nullptr;
            rf_lock_req* candidate = lock->waitHead;
            while (candidate) {
                rf_lock_req* next = candidate->nextReq;
                // The release can have changed nothing for a waiter that overlaps neither the
                // released request nor one just granted, so the longer check is spared.
                bool relevant = overlap(candidate, request);
                for (rf_lock_req* w = wake; w && !relevant; w = w->wakeLink)
                    relevant = overlap(candidate, w);
                if (relevant && grantable(lock, candidate)) {
                    if (before)
                        before->nextReq = next;
                    else
                        lock->waitHead = next;
                    if (lock->waitTail == candidate)
                        lock->waitTail = before;
                    candidate->nextReq = lock->grantedList;
                    lock->grantedList = candidate;
                    candidate->wakeLink = wake;
                    wake = candidate;
                } else {
                    before = candidate;
                }
                candidate = next;
            }
        }
        if (!lock->grantedList && !lock->waitHead) {
            if (prev)
                prev->nextLock = lock->nextLock;
            else
                bucket.lockList = lock->nextLock;
            freed = lock;
        }
    }
    if (freed)
        rf_pool_give(array, RF_POOL_STRPLOCK, freed);
    // Runs without the spin lock, so that a grant function may use stripe locks itself. The link
    // is read and cleared before the call, since the woken owner may release and discard its
    // request right away. The last waiter granted is called first.
    while (wake) {
        rf_lock_req* next = std::exchange(wake->wakeLink, nullptr);
        wake->grantFunc(wake->grantArg);
        wake = next;
    }
}
