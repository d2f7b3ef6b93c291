#include "kern/device/physio.h"

#include "arch/mips/cpu.h"
#include "arch/mips/param.h"
#include "kern/fd/uio.h"
#include "kern/proc/proc.h"
#include "kern/sched/workqueue.h"
#include "kern/sync/once.h"
#include "kern/vfs/buf.h"
#include "uvm/uvm.h"

static constexpr int physio_concurrency = 16; // pieces in flight on a disk
static constexpr int PHYSIO_THREAD_PRIORITY = 123;

// Pieces end in a thread, because unwiring and unmapping may sleep.
static workqueue* physio_workqueue;

namespace {

// One call of physio(). It outlives all of its pieces.
struct raw_transfer {
    dev_strategy_fn strategy;
    void (*limit)(buf*);
    buf* own_buffer;
    dev_t dev;
    uint32_t direction;
    bool is_disk;
    uio* io;

    mutex lock = {}; // guards all below
    condvar piece_done = {};
    int running = 0;
    bool failed = false;
    int error = 0;           // of the failed piece with the lowest offset
    off_t failed_offset = 0; // the first byte that piece did not move
    size_t resid = 0;        // summed over the failed pieces
};

} // namespace

void minphys(buf* bp) { bp->b_bcount = min<int>(bp->b_bcount, PHYSIO_MAX_TRANSFER); }

// A caller in the kernel brings memory that is mapped and wired already.
static int vmapbuf(raw_transfer* transfer, buf* bp)
{
    if (uio_sysspace_p(transfer->io))
        return 0;
    uvm_locked_buffer* locked;
    TRY(uvm_vslock(&transfer->io->vm->map, reinterpret_cast<vaddr_t>(bp->b_data), bp->b_bufsize,
                   transfer->direction & B_READ ? VM_PROT_WRITE : VM_PROT_READ, &locked));
    bp->b_saveaddr = locked;
    bp->b_data = uvm_vsaddress(locked);
    return 0;
}

static void vunmapbuf(raw_transfer* transfer, buf* bp)
{
    if (uio_sysspace_p(transfer->io))
        return;
    auto* locked = static_cast<uvm_locked_buffer*>(std::exchange(bp->b_saveaddr, nullptr));
    bp->b_data = reinterpret_cast<void*>(uvm_vsunlock(locked));
}

static void release_buffer(raw_transfer* transfer, buf* bp)
{
    if (bp != transfer->own_buffer)
        putiobuf(bp);
}

static void physio_done(work* item, void*)
{
    buf* bp = work_to_buf(item);
    auto* transfer = static_cast<raw_transfer*>(bp->b_ownerdata);
    const int moved = bp->b_bcount - bp->b_resid;
    const int missing = bp->b_bufsize - moved;
    const int error = bp->b_error;
    const off_t end = dbtob(bp->b_blkno) + moved;
    vunmapbuf(transfer, bp);
    release_buffer(transfer, bp);

    mutex_guard held(transfer->lock);
    if (missing || error) {
        if (!transfer->failed || end < transfer->failed_offset) {
            transfer->failed_offset = end;
            transfer->error = error;
        }
        transfer->failed = true;
        transfer->resid += missing;
    }
    transfer->running--;
    cv_signal(&transfer->piece_done);
}

static void physio_biodone(buf* bp) { workqueue_enqueue(physio_workqueue, &bp->b_work, nullptr); }

static int physio_init()
{
    return workqueue_create(&physio_workqueue, "physiod", physio_done, nullptr, PHYSIO_THREAD_PRIORITY,
                            IPL_BIO, WQ_MPSAFE);
}

// Returns whether every piece that has ended so far was complete.
static bool wait_for_pieces(raw_transfer* transfer, int still_running)
{
    mutex_guard held(transfer->lock);
    while (transfer->running > still_running)
        cv_wait(&transfer->piece_done, &transfer->lock);
    return !transfer->failed;
}

// Starts the next piece of the segment, and advances the segment and the descriptor past it.
static int issue_piece(raw_transfer* transfer, iovec* segment)
{
    uio* io = transfer->io;
    if (transfer->is_disk && (io->offset & (DEV_BSIZE - 1)))
        return EINVAL;

    buf* bp = transfer->own_buffer ? transfer->own_buffer : getiobuf(nullptr, true);
    bp->b_cstate |= BC_BUSY;
    bp->b_dstate = 0;
    bp->b_dev = transfer->dev;
    bp->b_flags = transfer->direction | B_RAW | B_PHYS;
    bp->b_error = 0;
    bp->b_resid = 0;
    bp->b_ownerdata = transfer;
    bp->b_userproc = curproc();
    bp->b_iodone = physio_biodone;
    bp->b_priority = BPRIO_TIMECRITICAL;
    bp->b_blkno = btodb(io->offset);
    bp->b_data = segment->base;
    bp->b_bcount = min<size_t>(segment->len, transfer->is_disk ? PHYSIO_MAX_TRANSFER : INT32_MAX);
    transfer->limit(bp);
    const size_t length = bp->b_bufsize = bp->b_bcount;

    if (const int error = length ? vmapbuf(transfer, bp) : EINVAL) {
        release_buffer(transfer, bp);
        return error;
    }
    {
        mutex_guard held(transfer->lock);
        transfer->running++;
    }
    transfer->strategy(bp);

    segment->base = static_cast<char*>(segment->base) + length;
    segment->len -= length;
    io->offset += length;
    io->resid -= length;
    return 0;
}

static int issue_pieces(raw_transfer* transfer)
{
    const int overlap = transfer->is_disk && !transfer->own_buffer ? physio_concurrency - 1 : 0;
    for (int i = 0; i < transfer->io->iovcnt; i++) {
        iovec* segment = &transfer->io->iov[i];
        // Pieces that may share a page must not overlap: the first to end would unwire it under the other.
        for (bool shares_page = true; segment->len;) {
            if (!wait_for_pieces(transfer, shares_page ? 0 : overlap))
                return 0;
            TRY(issue_piece(transfer, segment));
            shares_page = reinterpret_cast<vaddr_t>(segment->base) & PAGE_MASK;
        }
    }
    return 0;
}

static void claim_buffer(buf* bp)
{
    mutex_guard held(bufcache_lock);
    while (bbusy(bp, false, 0, nullptr) == EPASSON)
        continue;
}

static void return_buffer(buf* bp)
{
    mutex_guard held(bufcache_lock);
    bp->b_cstate &= ~(BC_BUSY | BC_WANTED);
    bp->b_flags &= ~(B_RAW | B_PHYS);
    bp->b_iodone = nullptr;
    cv_broadcast(&bp->b_busywait_cv);
}

int physio(dev_strategy_fn strategy, buf* own_buffer, dev_t dev, int direction, void (*limit)(buf*), uio* io)
{
    static once initialised;
    TRY(run_once(&initialised, physio_init));

    raw_transfer transfer = {
        strategy, limit, own_buffer, dev, direction & B_READ, cdev_type(dev) == DEVSW_TYPE_DISK, io};
    cv_init(&transfer.piece_done, "physio");
    if (own_buffer)
        claim_buffer(own_buffer);

    const int error = issue_pieces(&transfer);
    if (!wait_for_pieces(&transfer, 0)) {
        // On a disk nothing after the first gap counts, even if it was moved.
        const size_t missing = transfer.is_disk ? io->offset - transfer.failed_offset : transfer.resid;
        io->resid += missing;
        io->offset -= missing;
    }

    if (own_buffer)
        return_buffer(own_buffer);
    return error ? error : transfer.error;
}
