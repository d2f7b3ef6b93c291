// Accesses: an array request cut at stripe boundaries, each piece reading, computing and writing its stripe
// under the stripe's lock, with degraded stripes served from parity or the mirror.
//
// A stripe's work runs in the engine thread; its transfers complete in the I/O thread, and the last one of a
// phase hands the stripe back to the engine. A transfer that fails on a component which the failure leaves
// dead is retried as a degraded stripe (a read) or counts as done (a write, whose data the parity or the
// mirror then carries); on a component that stays alive, or beyond what the level tolerates, the access
// ends with EIO.

#include "dev/parvane/rf_queue.h"
#include "dev/parvane/rf_raid.h"

#include "arch/mips/intr.h"
#include "kern/alloc/kmem.h"
#include "kern/log/printf.h"
#include "kern/time/time.h"
#include "lib/string.h"

enum : int {
    OP_START,   // take the lock if the stripe needs one
    OP_PLAN,    // look at the stripe and issue its reads
    OP_READ,    // the reads are done: compute and issue the writes
    OP_WRITTEN, // the writes are done
};

void rf_paritymap_begin(rf_paritymap* map, uint64_t address, uint64_t count);
void rf_paritymap_end(rf_paritymap* map, uint64_t address, uint64_t count);

// XOR

// to ^= from; word at a time only where both are word-aligned.
void rf_bxor(const void* from, void* to, size_t length)
{
    const auto* in = static_cast<const uint8_t*>(from);
    auto* out = static_cast<uint8_t*>(to);
    if (((uintptr_t(in) | uintptr_t(out) | length) & 3) == 0) {
        const auto* win = reinterpret_cast<const uint32_t*>(in);
        auto* wout = reinterpret_cast<uint32_t*>(out);
        for (size_t i = 0; i < length / 4; i++)
            wout[i] ^= win[i];
        return;
    }
    for (size_t i = 0; i < length; i++)
        out[i] ^= in[i];
}

// Stripe locks

int rf_ConfigureStripeLocks(rf_array* array)
{
    rf_lock_table& table = array->lockTable;
    int size = rf_debug_value("lockTableSize");
    if (size <= 0 || (size & (size - 1))) {
        printf("[WARNING:  lock table size must be a power of two.  Setting to %d.]\n", 256);
        size = 256;
    }
    mutex_init(&table.lock, MUTEX_DEFAULT, IPL_VM);
    table.bucketCount = size_t(size);
    table.buckets = kmem_new_array<rf_op_lock_list>(table.bucketCount);
    return 0;
}

void rf_ShutdownStripeLocks(rf_array* array)
{
    rf_lock_table& table = array->lockTable;
    if (!table.buckets)
        return;
    kmem_delete_array(std::exchange(table.buckets, nullptr), table.bucketCount);
    mutex_destroy(&table.lock);
}

static rf_op_lock_list& bucket_of(rf_lock_table& table, uint64_t stripe)
{
    return table.buckets[uint32_t(stripe) & (table.bucketCount - 1)];
}

// True when granted at once; otherwise the stripe goes back to the engine when it is.
static bool acquire_stripe_lock(rf_array* array, rf_stripe_op* op)
{
    rf_lock_table& table = array->lockTable;
    spin_guard held(table.lock);
    rf_op_lock_list& bucket = bucket_of(table, op->stripe);
    const bool taken = bucket.find([&](rf_stripe_op* other) { return other->stripe == op->stripe; });
    op->locked = !taken;
    bucket.push_back(op);
    return op->locked;
}

static void release_stripe_lock(rf_array* array, rf_stripe_op* op)
{
    rf_lock_table& table = array->lockTable;
    rf_stripe_op* next;
    {
        spin_guard held(table.lock);
        rf_op_lock_list& bucket = bucket_of(table, op->stripe);
        bucket.remove(op);
        op->locked = false;
        next = bucket.find([&](rf_stripe_op* other) { return other->stripe == op->stripe; });
        if (next)
            next->locked = true;
    }
    if (next)
        rf_engine_post(array, next);
}

// Descriptors

static rf_access* rf_AllocRaidAccDesc(rf_array* array)
{
    auto* access = kmem_new<rf_access>();
    mutex_guard held(array->accessLock);
    if (array->waitShutdown) {
        kmem_delete(access);
        return nullptr;
    }
    array->accessesOutstanding++;
    access->array = array;
    return access;
}

static void rf_FreeRaidAccDesc(rf_access* access)
{
    rf_array* array = access->array;
    kmem_delete_array(access->ops, access->opCount);
    kmem_delete(access);
    mutex_guard held(array->accessLock);
    array->accessesOutstanding--;
    if (array->waitShutdown)
        cv_signal(&array->accessCv);
}

static void start_stripes(rf_access* access)
{
    rf_array* array = access->array;
    for (size_t i = 0; i < access->opCount; i++)
        rf_engine_post(array, &access->ops[i]);
}

void rf_resume_access(rf_access* access)
{
    rf_array* array = access->array;
    {
        mutex_guard held(array->quiesceLock);
        array->accessesInFlight++;
    }
    start_stripes(access);
}

static uint64_t uptime_us()
{
    timeval now;
    microuptime(&now);
    return uint64_t(now.tv_sec) * 1000000 + uint64_t(now.tv_usec);
}

// A finished access of the block layer counts in the array's totals, when it keeps them.
static void rf_LogTraceRec(rf_array* array, const rf_access* access)
{
    if (!array->keepAccTotals)
        return;
    rf_acc_totals& totals = array->accTotals;
    const uint64_t elapsed = uptime_us() - access->startUs;
    const uint32_t bucket = uint32_t(elapsed) < 1000000 ? uint32_t(elapsed) / 5000 : RF_HIST_BUCKETS - 1;
    totals.totalHist[bucket]++;
    totals.totalTime += elapsed;
    totals.physIoCount += uint64_t(access->transfers);
    totals.userRecords++;
}

static void finish_access(rf_access* access)
{
    rf_array* array = access->array;
    if (access->bp)
        rf_LogTraceRec(array, access);
    if (access->type == RF_IO_TYPE_WRITE && array->parityMap)
        rf_paritymap_end(array->parityMap, access->address, access->count);
    {
        mutex_guard held(array->quiesceLock);
        array->accessesInFlight--;
        if (array->accessesInFlight == 0 && array->suspendCount) {
            array->quiesceReleased = 1;
            if (array->quiesceWaiting)
                cv_broadcast(&array->quiesceCv);
        }
    }
    buf* bp = access->bp;
    const int status = access->status;
    void (*callback)(rf_access*) = access->callback;
    if (callback) {
        callback(access);
        rf_FreeRaidAccDesc(access);
        return;
    }
    rf_FreeRaidAccDesc(access);
    if (bp) {
        bp->b_error = status;
        bp->b_resid = status ? bp->b_bcount : 0;
        raiddone(array, bp);
    }
}

int rf_DoAccess(rf_array* array, char type, uint64_t address, uint64_t count, void* data, buf* bp, int flags)
{
    address += uint64_t(rf_raidSectorOffset);
    rf_access* access = rf_AllocRaidAccDesc(array);
    if (!access)
        return ENOMEM;
    access->type = type;
    access->address = address;
    access->count = count;
    access->data = static_cast<char*>(data);
    access->bp = bp;
    access->flags = flags;
    access->startUs = uptime_us();

    const uint64_t per_stripe = array->layout.dataSectorsPerStripe;
    const uint64_t first_stripe = address / per_stripe;
    const uint64_t last_stripe = (address + count - 1) / per_stripe;
    access->opCount = size_t(last_stripe - first_stripe + 1);
    access->ops = kmem_new_array<rf_stripe_op>(access->opCount);
    access->stripesLeft = int(access->opCount);
    uint64_t at = address;
    for (size_t i = 0; i < access->opCount; i++) {
        rf_stripe_op& op = access->ops[i];
        op.access = access;
        op.stripe = first_stripe + i;
        op.first = at;
        op.count = min((op.stripe + 1) * per_stripe, address + count) - at;
        op.data = access->data + ((at - address) << array->sectorShift);
        op.needsLock = array->layout.layoutEntry->faultsTolerated > 0;
        at += op.count;
    }

    if (type == RF_IO_TYPE_WRITE && array->parityMap)
        rf_paritymap_begin(array->parityMap, address, count);
    {
        mutex_guard held(array->quiesceLock);
        if (array->suspendCount) {
            array->quiesceWaitList.push_back(access);
            return 0;
        }
        array->accessesInFlight++;
    }
    start_stripes(access);
    return 0;
}

// One stripe

struct rf_unit_piece {
    int column;
    uint64_t base;   // the stripe's first sector on the column
    uint64_t lo, hi; // sectors of the unit that the access covers; lo == hi: none
    char* data;      // the access's bytes for them
};

struct rf_stripe_plan {
    int units; // data units
    rf_unit_piece piece[RF_MAXCOL];
    int parityColumn; // -1 without redundancy
    uint64_t parityBase;
    uint64_t lo, hi; // the union of the pieces
    int dead;        // a dead column of the stripe, or -1
    int deadCount;
    int touched;
    bool small; // a write that reads the old data and parity rather than the rest of the stripe
};

// The component that holds a column's units of the stripe, or -1 when none does: a replaced column is on its
// spare, and one being rebuilt is on its target up to the stripe the rebuild has reached. With arrayLock.
int rf_resolve_column(const rf_array* array, int column, uint64_t stripe)
{
    const rf_component& component = array->components[column];
    if (component.compStatus == COMP_SPARED)
        return rf_column_live(array, component.spareColumn) ? component.spareColumn : -1;
    if (component.compStatus == COMP_RECONSTRUCTING && stripe < array->reconDone) {
        const int target = component.spareColumn;
        return target == column || rf_column_live(array, target) ? target : -1;
    }
    return rf_column_live(array, column) ? column : -1;
}

static void plan_stripe(rf_array* array, rf_stripe_op* op, rf_stripe_plan* plan)
{
    const rf_layout& layout = array->layout;
    const rf_layout_entry* entry = layout.layoutEntry;
    const uint64_t U = layout.sectorsPerStripeUnit;
    const uint64_t stripe_start = op->stripe * layout.dataSectorsPerStripe;
    *plan = {};
    plan->units = int(layout.dataColumns);
    plan->parityColumn = -1;
    plan->dead = -1;
    plan->lo = U;
    for (int k = 0; k < plan->units; k++) {
        rf_unit_piece& p = plan->piece[k];
        const uint64_t unit_start = stripe_start + uint64_t(k) * U;
        entry->mapSector(array, unit_start, &p.column, &p.base);
        const uint64_t from = max(op->first, unit_start), to = min(op->first + op->count, unit_start + U);
        if (from < to) {
            p.lo = from - unit_start;
            p.hi = to - unit_start;
            p.data = op->data + ((from - op->first) << array->sectorShift);
            plan->lo = min(plan->lo, p.lo);
            plan->hi = max(plan->hi, p.hi);
            plan->touched++;
        }
    }
    if (layout.parityColumns)
        entry->mapParity(array, stripe_start, &plan->parityColumn, &plan->parityBase);

    spin_guard held(array->arrayLock);
    auto note = [&](int* column) {
        const int physical = rf_resolve_column(array, *column, op->stripe);
        if (physical < 0) {
            plan->deadCount++;
            plan->dead = *column;
        } else {
            *column = physical;
        }
    };
    for (int k = 0; k < plan->units; k++)
        note(&plan->piece[k].column);
    if (plan->parityColumn >= 0)
        note(&plan->parityColumn);
}

// Transfers of one phase, all issued before any can finish.
struct rf_phase {
    rf_stripe_op* op;
    rf_queue_request* requests;
    int count;
    int capacity;
};

static void phase_done(void* argument, int error);

// Room for the most a phase issues: a transfer or two to each unit of the stripe, and one to its parity.
static rf_phase new_phase(rf_stripe_op* op, const rf_stripe_plan& plan)
{
    const int capacity = 2 * plan.units + 2;
    return {op, kmem_new_array<rf_queue_request>(size_t(capacity)), 0, capacity};
}

static void add_io(rf_phase* phase, char type, int column, uint64_t sector, uint64_t count, void* data)
{
    if (count == 0)
        return;
    if (phase->count == phase->capacity)
        rf_print_panic_message(__LINE__, "sys/dev/parvane/rf_access");
    rf_queue_request& r = phase->requests[phase->count++];
    r.array = phase->op->access->array;
    r.column = column;
    r.type = type;
    r.priority = RF_IO_NORMAL_PRIORITY;
    r.sector = sector;
    r.count = count;
    r.data = data;
    r.parityStripe = phase->op->stripe;
    r.done = phase_done;
    r.argument = phase->op;
}

static void issue(rf_stripe_op* op, rf_phase* phase, int next_state)
{
    rf_array* array = op->access->array;
    op->state = next_state;
    if (phase->count == 0) {
        kmem_delete_array(phase->requests, size_t(phase->capacity));
        op->requests = nullptr;
        op->requestCount = 0;
        rf_engine_post(array, op);
        return;
    }
    op->requests = phase->requests;
    op->requestCount = phase->capacity;
    {
        spin_guard held(array->nodeQueueLock);
        op->pending = phase->count;
        op->access->transfers += phase->count;
    }
    for (int i = 0; i < phase->count; i++)
        rf_DiskIOEnqueue(array, &phase->requests[i]);
}

static void phase_done(void* argument, int error)
{
    auto* op = static_cast<rf_stripe_op*>(argument);
    rf_array* array = op->access->array;
    bool last;
    {
        spin_guard held(array->nodeQueueLock);
        last = --op->pending == 0;
        if (error && !op->error) {
            op->error = error;
        }
    }
    if (last)
        rf_engine_post(array, op);
}

static void free_phase(rf_stripe_op* op)
{
    if (op->requests)
        kmem_delete_array(std::exchange(op->requests, nullptr), size_t(op->requestCount));
    op->requestCount = 0;
}

// The first column of the finished phase whose transfer failed.
static int failed_column(const rf_stripe_op* op)
{
    for (int i = 0; i < op->requestCount && op->requests; i++)
        if (op->requests[i].error && op->requests[i].count)
            return op->requests[i].column;
    return -1;
}

static char* scratch(rf_stripe_op* op, int slot, uint64_t sectors)
{
    rf_array* array = op->access->array;
    return op->scratch + size_t(slot) * (sectors << array->sectorShift);
}

static void alloc_scratch(rf_stripe_op* op, int slots, uint64_t sectors)
{
    rf_array* array = op->access->array;
    op->scratchSize = size_t(slots) * (sectors << array->sectorShift);
    op->scratch = op->scratchSize ? static_cast<char*>(kmem_zalloc(op->scratchSize, KM_SLEEP)) : nullptr;
}

static void free_scratch(rf_stripe_op* op)
{
    if (op->scratch)
        kmem_free(std::exchange(op->scratch, nullptr), op->scratchSize);
    op->scratchSize = 0;
    kmem_delete(std::exchange(op->plan, nullptr));
}

static bool tolerable(const rf_array* array, const rf_stripe_plan& plan)
{
    if (plan.deadCount == 0)
        return true;
    if (array->layout.layoutEntry->faultsTolerated == 0)
        return false;
    return plan.deadCount <= 1 && array->failureCount <= 1;
}

static void end_stripe(rf_stripe_op* op, int error);

static bool plan_is_mirror(const rf_array* array) { return array->layout.layoutEntry->parityChar == '1'; }

// Issues the reads that the stripe needs before it can write or answer. The writes keep to what the reads
// found: a column that dies in between is written all the same, and its data counts for nothing.
static void issue_reads(rf_stripe_op* op)
{
    rf_access* access = op->access;
    rf_array* array = access->array;
    op->plan = kmem_new<rf_stripe_plan>();
    rf_stripe_plan& plan = *op->plan;
    plan_stripe(array, op, &plan);
    if (!tolerable(array, plan))
        return end_stripe(op, EIO);

    const bool read = access->type == RF_IO_TYPE_READ;
    rf_phase phase = new_phase(op, plan);

    if (access->type == RF_IO_TYPE_REBUILD) {
        // Every other unit whole; the failed column's is their sum. A stripe of a mirror pair that does
        // not hold the column has nothing to rebuild.
        if (plan.deadCount == 0)
            return issue(op, &phase, OP_WRITTEN);
        if (plan.deadCount != 1 || plan.dead != access->rebuildColumn)
            return end_stripe(op, EIO);
        plan.lo = 0;
        plan.hi = array->layout.sectorsPerStripeUnit;
        alloc_scratch(op, plan.units + 2, plan.hi);
        for (int k = 0; k < plan.units; k++)
            if (plan.piece[k].column != plan.dead)
                add_io(&phase, RF_IO_TYPE_READ, plan.piece[k].column, plan.piece[k].base, plan.hi,
                       scratch(op, k, plan.hi));
        if (plan.parityColumn != plan.dead)
            add_io(&phase, RF_IO_TYPE_READ, plan.parityColumn, plan.parityBase, plan.hi,
                   scratch(op, plan.units, plan.hi));
        return issue(op, &phase, OP_READ);
    }
    if (access->type == RF_IO_TYPE_PARITY) {
        // Every unit whole, into slots 0 to units; the last slot takes the sum.
        if (plan.deadCount)
            return end_stripe(op, EIO);
        plan.lo = 0;
        plan.hi = array->layout.sectorsPerStripeUnit;
        alloc_scratch(op, plan.units + 2, plan.hi);
        for (int k = 0; k < plan.units; k++)
            add_io(&phase, RF_IO_TYPE_READ, plan.piece[k].column, plan.piece[k].base, plan.hi,
                   scratch(op, k, plan.hi));
        add_io(&phase, RF_IO_TYPE_READ, plan.parityColumn, plan.parityBase, plan.hi,
               scratch(op, plan.units, plan.hi));
        return issue(op, &phase, OP_READ);
    }
    const uint64_t span = plan.hi - plan.lo;

    if (plan.parityColumn < 0 || plan_is_mirror(array)) {
        // Level 0 and the mirrors read one copy; writes need no reads.
        if (read) {
            for (int k = 0; k < plan.units; k++) {
                const rf_unit_piece& p = plan.piece[k];
                if (p.lo == p.hi)
                    continue;
                int column = p.column;
                uint64_t base = p.base;
                if (column == plan.dead) {
                    column = plan.parityColumn;
                    base = plan.parityBase;
                }
                add_io(&phase, RF_IO_TYPE_READ, column, base + p.lo, p.hi - p.lo, p.data);
            }
        }
        return issue(op, &phase, OP_READ);
    }

    if (read) {
        alloc_scratch(op, plan.units + 1, span);
        for (int k = 0; k < plan.units; k++) {
            const rf_unit_piece& p = plan.piece[k];
            if (p.lo != p.hi && p.column != plan.dead)
                add_io(&phase, RF_IO_TYPE_READ, p.column, p.base + p.lo, p.hi - p.lo, p.data);
        }
        if (plan.dead >= 0 && plan.dead != plan.parityColumn) {
            // Everything else over the span, to rebuild the dead unit from.
            for (int k = 0; k < plan.units; k++)
                if (plan.piece[k].column != plan.dead)
                    add_io(&phase, RF_IO_TYPE_READ, plan.piece[k].column, plan.piece[k].base + plan.lo, span,
                           scratch(op, k, span));
            add_io(&phase, RF_IO_TYPE_READ, plan.parityColumn, plan.parityBase + plan.lo, span,
                   scratch(op, plan.units, span));
        }
        return issue(op, &phase, OP_READ);
    }

    // Writes with parity. Slot k of the scratch holds unit k over the span, the last slot the parity.
    alloc_scratch(op, plan.units + 1, span);
    if (plan.dead == plan.parityColumn)
        return issue(op, &phase, OP_READ); // nothing to keep consistent
    const bool small = plan.small = plan.dead < 0 && plan.units > 1 && plan.touched <= plan.units / 2 &&
                                    !rf_debug_value("suppressLocksAndLargeWrites");
    for (int k = 0; k < plan.units; k++) {
        const rf_unit_piece& p = plan.piece[k];
        if (p.column == plan.dead)
            continue;
        const bool covered = p.lo == plan.lo && p.hi == plan.hi;
        if (small) {
            if (p.lo != p.hi)
                add_io(&phase, RF_IO_TYPE_READ, p.column, p.base + p.lo, p.hi - p.lo,
                       scratch(op, k, span) + ((p.lo - plan.lo) << array->sectorShift));
        } else if (!covered || plan.dead >= 0) {
            add_io(&phase, RF_IO_TYPE_READ, p.column, p.base + plan.lo, span, scratch(op, k, span));
        }
    }
    const bool dead_covered = [&] {
        for (int k = 0; k < plan.units; k++)
            if (plan.piece[k].column == plan.dead)
                return plan.piece[k].lo == plan.lo && plan.piece[k].hi == plan.hi;
        return false;
    }();
    if (small || (plan.dead >= 0 && !dead_covered))
        add_io(&phase, RF_IO_TYPE_READ, plan.parityColumn, plan.parityBase + plan.lo, span,
               scratch(op, plan.units, span));
    issue(op, &phase, OP_READ);
}

static char* parity_slot(rf_stripe_op* op, const rf_stripe_plan& plan, uint64_t span)
{
    return scratch(op, plan.units, span);
}

// After the reads: answer a read, or compute the parity and issue the writes.
static void issue_writes(rf_stripe_op* op)
{
    rf_access* access = op->access;
    rf_array* array = access->array;
    const rf_stripe_plan& plan = *op->plan;
    const int shift = array->sectorShift;
    const uint64_t span = plan.hi - plan.lo;
    const size_t span_bytes = size_t(span << shift);
    const bool read = access->type == RF_IO_TYPE_READ;
    rf_phase phase = new_phase(op, plan);

    if (access->type == RF_IO_TYPE_REBUILD) {
        char* sum = scratch(op, plan.units + 1, span);
        uint64_t base = plan.parityBase;
        for (int k = 0; k <= plan.units; k++) {
            const bool dead =
                k < plan.units ? plan.piece[k].column == plan.dead : plan.parityColumn == plan.dead;
            if (!dead)
                rf_bxor(scratch(op, k, span), sum, span_bytes);
            else if (k < plan.units)
                base = plan.piece[k].base;
        }
        add_io(&phase, RF_IO_TYPE_WRITE, access->rebuildTarget, base, span, sum);
        return issue(op, &phase, OP_WRITTEN);
    }
    if (access->type == RF_IO_TYPE_PARITY) {
        // A mirror's data copy is taken as right.
        char* sum = scratch(op, plan.units + 1, span);
        memset(sum, 0, span_bytes);
        for (int k = 0; k < plan.units; k++)
            rf_bxor(scratch(op, k, span), sum, span_bytes);
        if (memcmp(sum, parity_slot(op, plan, span), span_bytes) != 0) {
            spin_guard held(array->nodeQueueLock);
            access->repaired++;
            add_io(&phase, RF_IO_TYPE_WRITE, plan.parityColumn, plan.parityBase, span, sum);
        }
        return issue(op, &phase, OP_WRITTEN);
    }

    if (plan.parityColumn < 0 || plan_is_mirror(array)) {
        if (!read) {
            for (int k = 0; k < plan.units; k++) {
                const rf_unit_piece& p = plan.piece[k];
                if (p.lo == p.hi)
                    continue;
                if (p.column != plan.dead)
                    add_io(&phase, RF_IO_TYPE_WRITE, p.column, p.base + p.lo, p.hi - p.lo, p.data);
                if (plan.parityColumn >= 0 && plan.parityColumn != plan.dead)
                    add_io(&phase, RF_IO_TYPE_WRITE, plan.parityColumn, plan.parityBase + p.lo, p.hi - p.lo,
                           p.data);
            }
        }
        return issue(op, &phase, OP_WRITTEN);
    }

    char* parity = scratch(op, plan.units, span);
    const int dead_unit = [&] {
        for (int k = 0; k < plan.units; k++)
            if (plan.piece[k].column == plan.dead)
                return k;
        return -1;
    }();

    if (read) {
        if (dead_unit >= 0) {
            // The dead unit is the parity with every other unit.
            const rf_unit_piece& d = plan.piece[dead_unit];
            if (d.lo != d.hi) {
                const size_t offset = size_t((d.lo - plan.lo) << shift);
                const size_t length = size_t((d.hi - d.lo) << shift);
                memcpy(d.data, parity + offset, length);
                for (int k = 0; k < plan.units; k++)
                    if (k != dead_unit)
                        rf_bxor(scratch(op, k, span) + offset, d.data, length);
            }
        }
        return issue(op, &phase, OP_WRITTEN);
    }

    if (plan.dead != plan.parityColumn) {
        if (plan.small) {
            // New parity = old parity + old data + new data, over each written piece.
            for (int k = 0; k < plan.units; k++) {
                const rf_unit_piece& p = plan.piece[k];
                if (p.lo == p.hi)
                    continue;
                const size_t offset = size_t((p.lo - plan.lo) << shift);
                const size_t length = size_t((p.hi - p.lo) << shift);
                rf_bxor(scratch(op, k, span) + offset, parity + offset, length);
                rf_bxor(p.data, parity + offset, length);
            }
        } else {
            if (dead_unit >= 0) {
                const rf_unit_piece& d = plan.piece[dead_unit];
                const bool covered = d.lo == plan.lo && d.hi == plan.hi;
                if (!covered) {
                    char* old = scratch(op, dead_unit, span);
                    memcpy(old, parity, span_bytes);
                    for (int k = 0; k < plan.units; k++)
                        if (k != dead_unit)
                            rf_bxor(scratch(op, k, span), old, span_bytes);
                }
            }
            // Each unit's new contents over the span, then their sum.
            memset(parity, 0, span_bytes);
            for (int k = 0; k < plan.units; k++) {
                const rf_unit_piece& p = plan.piece[k];
                char* image = scratch(op, k, span);
                if (p.lo != p.hi)
                    memcpy(image + ((p.lo - plan.lo) << shift), p.data, size_t((p.hi - p.lo) << shift));
                rf_bxor(image, parity, span_bytes);
            }
        }
    }
    for (int k = 0; k < plan.units; k++) {
        const rf_unit_piece& p = plan.piece[k];
        if (p.lo != p.hi && p.column != plan.dead)
            add_io(&phase, RF_IO_TYPE_WRITE, p.column, p.base + p.lo, p.hi - p.lo, p.data);
    }
    if (plan.dead != plan.parityColumn)
        add_io(&phase, RF_IO_TYPE_WRITE, plan.parityColumn, plan.parityBase + plan.lo, span, parity);
    issue(op, &phase, OP_WRITTEN);
}

static void end_stripe(rf_stripe_op* op, int error)
{
    rf_access* access = op->access;
    rf_array* array = access->array;
    free_phase(op);
    free_scratch(op);
    if (op->locked)
        release_stripe_lock(array, op);
    bool last;
    {
        spin_guard held(array->nodeQueueLock);
        if (error && !access->status)
            access->status = error;
        last = --access->stripesLeft == 0;
    }
    if (last)
        finish_access(access);
}

// A failed transfer on a component that is now dead can be worked around; one that is still alive cannot.
static bool failure_absorbed(rf_stripe_op* op, int column)
{
    rf_array* array = op->access->array;
    spin_guard held(array->arrayLock);
    return !rf_column_live(array, column) &&
           array->failureCount <= array->layout.layoutEntry->faultsTolerated;
}

void rf_run_stripe_op(rf_stripe_op* op)
{
    rf_array* array = op->access->array;
    switch (op->state) {
    case OP_START:
        op->state = OP_PLAN;
        if (op->needsLock && !acquire_stripe_lock(array, op))
            return;
        return issue_reads(op);
    case OP_PLAN:
        return issue_reads(op); // the lock was granted
    case OP_READ:
        if (op->error) {
            const int column = failed_column(op);
            op->error = 0;
            free_phase(op);
            free_scratch(op);
            if (column >= 0 && failure_absorbed(op, column) && array->layout.layoutEntry->faultsTolerated &&
                (op->access->type == RF_IO_TYPE_READ || op->access->type == RF_IO_TYPE_WRITE))
                return issue_reads(op); // again, as a degraded stripe
            return end_stripe(op, EIO);
        }
        free_phase(op);
        return issue_writes(op);
    case OP_WRITTEN: {
        int error = 0;
        if (op->error) {
            for (int i = 0; i < op->requestCount && op->requests; i++)
                if (op->requests[i].error && op->requests[i].count &&
                    !failure_absorbed(op, op->requests[i].column))
                    error = EIO;
            if (op->access->type != RF_IO_TYPE_WRITE)
                error = EIO;
        }
        if (!error && op->access->type == RF_IO_TYPE_REBUILD) {
            spin_guard held(array->arrayLock);
            array->reconDone = op->stripe + 1; // before the lock goes, so that writes see it
        }
        return end_stripe(op, error);
    }
    default:
        rf_print_panic_message(__LINE__, "sys/dev/parvane/rf_access");
    }
}

// A parity check of one stripe, waited for.

struct rf_stripe_wait {
    mutex lock;
    condvar done_cv;
    bool done;
    int status;
    int repaired;
};

static void stripe_checked(rf_access* access)
{
    auto* wait = static_cast<rf_stripe_wait*>(access->callbackArgument);
    mutex_guard held(wait->lock);
    wait->status = access->status;
    wait->repaired = access->repaired;
    wait->done = true;
    cv_broadcast(&wait->done_cv);
}

static int run_stripe(rf_array* array, char type, uint64_t stripe, int column, int target, int* repaired)
{
    rf_access* access = rf_AllocRaidAccDesc(array);
    if (!access)
        return ENXIO;
    access->rebuildColumn = column;
    access->rebuildTarget = target;
    rf_stripe_wait wait = {};
    mutex_init(&wait.lock, MUTEX_DEFAULT, IPL_NONE);
    cv_init(&wait.done_cv, "rfpchk");
    access->type = type;
    access->address = stripe * array->layout.dataSectorsPerStripe;
    access->callback = stripe_checked;
    access->callbackArgument = &wait;
    access->opCount = 1;
    access->ops = kmem_new_array<rf_stripe_op>(1);
    access->stripesLeft = 1;
    rf_stripe_op& op = access->ops[0];
    op.access = access;
    op.stripe = stripe;
    op.first = access->address;
    op.needsLock = true;
    {
        mutex_guard held(array->quiesceLock);
        if (array->suspendCount) {
            array->quiesceWaitList.push_back(access);
        } else {
            array->accessesInFlight++;
            mutex_released unlocked(array->quiesceLock);
            start_stripes(access);
        }
    }
    {
        mutex_guard held(wait.lock);
        while (!wait.done)
            cv_wait(&wait.done_cv, &wait.lock);
    }
    *repaired = wait.repaired;
    cv_destroy(&wait.done_cv);
    mutex_destroy(&wait.lock);
    return wait.status;
}

int rf_rewrite_stripe(rf_array* array, uint64_t stripe, bool* repaired)
{
    int count = 0;
    const int error = run_stripe(array, RF_IO_TYPE_PARITY, stripe, -1, -1, &count);
    *repaired = count > 0;
    return error;
}

int rf_rebuild_stripe(rf_array* array, uint64_t stripe, int column, int target)
{
    int unused;
    return run_stripe(array, RF_IO_TYPE_REBUILD, stripe, column, target, &unused);
}
