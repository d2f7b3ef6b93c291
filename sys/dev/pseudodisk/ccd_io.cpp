// Splitting the concatenated disk's requests among its components.

#include "dev/pseudodisk/ccd.h"
#include "kern/alloc/pool.h"
#include "kern/device/bufq.h"
#include "kern/sched/kthread.h"
#include "miscfs/specfs/specfs.h"
#include "uvm/uvm.h"

struct ccd_component_buf {
    struct buf piece; // first: the completion converts
    struct buf* parent;
    ccd_unit* unit;
    unsigned component;
};

// Where a block of the unit lies, and how many blocks follow it there.
struct ccd_place {
    unsigned component;
    daddr_t block;
    uint64_t blocks;
};

static constinit object_cache<ccd_component_buf> ccd_cache{};

void ccd_io_init() { ccd_cache.init("ccdbuf", IPL_VM); }

void ccdinterleave(ccd_unit* unit)
{
    if (unit->interleave == 0)
        return;
    const auto& components = unit->components;
    unit->rows = kmem_array<ccd_interleave_row>(components.size());

    uint64_t used = 0, start = 0; // blocks of each component, and stripes of the unit, in the rows so far
    for (ccd_interleave_row& row : unit->rows) {
        uint64_t smallest = UINT64_MAX;
        for (const ccd_component& component : components) {
            if (component.size > used) {
                smallest = min(smallest, component.size);
                row.count++;
            }
        }
        if (row.count == 0)
            break;

        row.start = start;
        row.offset = used / unit->interleave;
        row.index = kmem_new_array<unsigned>(row.count);
        for (unsigned i = 0, n = 0; i < components.size(); i++)
            if (components[i].size > used)
                row.index[n++] = i;
        start += row.count * ((smallest - used) / unit->interleave);
        used = smallest;
    }
}

static ccd_place place_concatenated(const ccd_unit* unit, uint64_t block)
{
    unsigned i = 0;
    while (block >= unit->components[i].size)
        block -= unit->components[i++].size;
    return {i, daddr_t(block), unit->components[i].size - block};
}

static ccd_place place_interleaved(const ccd_unit* unit, uint64_t block)
{
    const uint64_t stripe = block / unit->interleave;
    const unsigned within = block % unit->interleave;

    const ccd_interleave_row* row = unit->rows.begin();
    while (row + 1 != unit->rows.end() && row[1].count != 0 && row[1].start <= stripe)
        row++;
    const uint64_t nth = stripe - row->start;
    return {row->index[nth % row->count],
            daddr_t((row->offset + nth / row->count) * unit->interleave + within), unit->interleave - within};
}

// Ends a request that was counted busy. Consumes the I/O lock.
static void finish_request(ccd_unit* unit, buf* bp)
{
    disk_unbusy(&unit->disk, bp->b_bcount - bp->b_resid, bp->b_flags & B_READ);
    if (!disk_isbusy(&unit->disk)) {
        if (bufq_peek(unit->queue))
            cv_broadcast(&unit->thread_cv);
        cv_broadcast(&unit->stop_cv);
    }
    mutex_exit(&unit->io_lock);
    biodone(bp);
}

static void ccdiodone(buf* piece)
{
    auto* record = reinterpret_cast<ccd_component_buf*>(piece);
    buf* const bp = record->parent;
    ccd_unit* const unit = record->unit;
    const int size = piece->b_bufsize;

    const bool is_short = piece->b_resid != 0 || piece->b_bcount != size;
    if (piece->b_error || is_short) {
        bp->b_error = piece->b_error ? piece->b_error : EIO;
        printf("%s: error %d on component %d\n", unit->name, bp->b_error, record->component);
    }
    buf_destroy(piece);
    ccd_cache.put(record);

    mutex_enter(&unit->io_lock);
    if ((bp->b_resid -= size) < 0)
        panic("ccdiodone: count");
    if (bp->b_resid != 0)
        return mutex_exit(&unit->io_lock);
    if (bp->b_error)
        bp->b_resid = bp->b_bcount;
    finish_request(unit, bp);
}

static void send_piece(ccd_unit* unit, buf* bp, const ccd_place& place, int position, int size)
{
    ccd_component_buf* record = ccd_cache.get();
    zero(*record);
    record->parent = bp;
    record->unit = unit;
    record->component = place.component;

    vnode* vp = unit->components[place.component].vp;
    buf* piece = &record->piece;
    buf_init(piece);
    piece->b_flags = bp->b_flags;
    piece->b_priority = bp->b_priority;
    piece->b_userproc = bp->b_userproc;
    piece->b_iodone = ccdiodone;
    piece->b_vp = vp;
    piece->b_objlock = vp->interlock;
    piece->b_blkno = place.block;
    piece->b_data = buf_bytes(bp) + position;
    piece->b_bcount = piece->b_bufsize = size;
    if (!(piece->b_flags & B_READ))
        vnode_count_output(vp, 1);
    VOP_STRATEGY(vp, piece);
}

// Calls send(place, position, size) for each piece of a request of `length` bytes from unit block `first`.
template <typename Send>
static void for_each_piece(const ccd_unit* unit, daddr_t first, int length, Send send)
{
    for (int position = 0, size; position < length; position += size) {
        const ccd_place place =
            (unit->interleave ? place_interleaved : place_concatenated)(unit, first + btodb(position));
        size = min<uint64_t>(dbtob(place.blocks), length - position);
        send(place, position, size);
    }
}

// A component of large sectors cannot take part of one, and refuses such a piece; the others would then be
// carried out while the request failed. So a request is refused whole unless each piece fills whole sectors.
static bool fits_components(const ccd_unit* unit, daddr_t first, int length)
{
    bool fits = true;
    for_each_piece(unit, first, length, [&](const ccd_place& place, int, int size) {
        const unsigned sector_size = unit->components[place.component].sector_size;
        fits = fits && dbtob(uint64_t(place.block)) % sector_size == 0 && size % sector_size == 0;
    });
    return fits;
}

// Starts the first request of the queue. Consumes the I/O lock.
static void ccdstart(ccd_unit* unit)
{
    buf* bp = bufq_get(unit->queue);
    disk_busy(&unit->disk);

    daddr_t first;
    const bool has_work = bp->b_bcount != 0 && unit->disk.locate(bp, &first);
    const int length = bp->b_resid = bp->b_bcount;
    if (!has_work)
        return finish_request(unit, bp);
    if (!fits_components(unit, first, length)) {
        bp->b_error = EINVAL;
        return finish_request(unit, bp);
    }
    bp->b_rawblkno = first;
    mutex_exit(&unit->io_lock);

    // The request, and with it the unit, may be gone as soon as the last piece has been sent.
    for_each_piece(unit, first, length, [=](const ccd_place& place, int position, int size) {
        send_piece(unit, bp, place, position, size);
    });
}

// Pieces take memory, which the requests in progress will give back.
static bool must_hold_back(ccd_unit* unit)
{
    return uvm_availmem(false) < uvmexp.freemin / 2 && disk_isbusy(&unit->disk);
}

void ccdstrategy(buf* bp)
{
    const ccd_ref unit(disk_unit(bp->b_dev));
    if (!unit)
        return biofail(bp, ENXIO);

    mutex_enter(&unit->io_lock);
    if (!unit->configured) {
        mutex_exit(&unit->io_lock);
        return biofail(bp, ENXIO);
    }
    disk_wait(&unit->disk);
    bufq_put(unit->queue, bp);
    if (!must_hold_back(unit))
        return ccdstart(unit);
    cv_broadcast(&unit->thread_cv);
    mutex_exit(&unit->io_lock);
}

void ccdthread(void* argument)
{
    auto* unit = static_cast<ccd_unit*>(argument);

    mutex_enter(&unit->io_lock);
    while (bufq_peek(unit->queue) || !unit->stopping) {
        if (!bufq_peek(unit->queue)) {
            cv_wait(&unit->thread_cv, &unit->io_lock);
        } else if (must_hold_back(unit)) {
            cv_timedwait(&unit->thread_cv, &unit->io_lock, 1);
        } else {
            ccdstart(unit);
            mutex_enter(&unit->io_lock);
        }
    }
    unit->thread = nullptr;
    cv_broadcast(&unit->stop_cv);
    mutex_exit(&unit->io_lock);
    kthread_exit(0);
}
