// Carrying the file-backed disk's requests to its file, in a thread of the unit's own.

#include "dev/pseudodisk/vnd.h"
#include "kern/device/bufq.h"
#include "kern/proc/lwp.h"
#include "kern/sched/kthread.h"
#include "kern/vfs/fstrans.h"
#include "kern/vfs/mount.h"
#include "kern/vfs/vnode_file.h"
#include "kern/vfs/vnode_ops.h"
#include "uvm/pager.h"
#include "uvm/uvm.h"

static constexpr int MAX_PENDING_PER_ACTIVE = 4;
static constexpr int MAX_CACHED_PAGES = 256; // of the file: whoever uses the disk caches it once more

struct vnd_transfer {
    struct buf io; // first: the completion converts
    struct buf* parent;
    vnd_unit* unit;
};

static int check_request(const vnd_unit* unit, const buf* bp)
{
    if (!unit->accepting)
        return ENXIO;
    if (bp->b_bcount % max<uint32_t>(unit->disk.label->sector_size, DEV_BSIZE) != 0)
        return EINVAL;
    return unit->read_only && !(bp->b_flags & B_READ) ? EACCES : 0;
}

// Written data waits in memory until the file takes it, so writers are held back; but not those who free
// memory.
static bool must_wait_for_room(const vnd_unit* unit)
{
    return unit->use_rdwr && unit->accepting && unit->pending >= MAX_PENDING_PER_ACTIVE * unit->max_active &&
           curlwp != unit->thread && !uvm_lwp_is_pagedaemon(curlwp) && !(curlwp->private_flags & LPF_INTR);
}

// False: the request is to be completed as it is.
static bool enqueue(vnd_unit* unit, buf* bp)
{
    mutex_guard held(unit->mtx);
    while (must_wait_for_room(unit))
        cv_wait(&unit->pending_cv, &unit->mtx);

    if ((bp->b_error = check_request(unit, bp)) || bp->b_bcount == 0 ||
        !unit->disk.locate(bp, &bp->b_rawblkno))
        return false;
    unit->pending++;
    disk_wait(&unit->disk);
    bufq_put(unit->queue, bp);
    cv_signal(&unit->queue_cv);
    return true;
}

void vndstrategy(buf* bp)
{
    vnd_unit* unit = vnd_unit_of(bp->b_dev);
    if (!unit)
        biofail(bp, ENXIO);
    else if (!enqueue(unit, bp))
        biofail(bp, bp->b_error);
}

static void vndiodone(buf* io)
{
    auto* transfer = reinterpret_cast<vnd_transfer*>(io);
    vnd_unit* const unit = transfer->unit;
    buf* const bp = transfer->parent;

    bp->b_error = io->b_error;
    bp->b_resid = io->b_resid;
    buf_destroy(io);
    pool_put(&unit->transfers, transfer);
    {
        mutex_guard held(unit->mtx);
        disk_unbusy(&unit->disk, bp->b_bcount - bp->b_resid, bp->b_flags & B_READ);
        unit->active--;
        cv_broadcast(&unit->active_cv);
    }
    biodone(bp);
}

static void handle_with_rdwr(const vnd_unit* unit, buf* io, off_t offset)
{
    vnode* vp = unit->vp;
    size_t resid;
    io->b_error = vn_rdwr(io->b_flags & B_READ ? UIO_READ : UIO_WRITE, vp, io->b_data, io->b_bcount, offset,
                          UIO_SYSSPACE, VIO_DIRECT | UVM_ADV_RANDOM, unit->cred, &resid, nullptr);
    io->b_resid = resid;

    if (vp->uobj.npages > MAX_CACHED_PAGES) {
        rw_enter(vp->uobj.lock, RW_WRITER);
        VOP_PUTPAGES(vp, 0, 0, PGF_ALLPAGES | PGF_CLEANIT | PGF_FREE);
    }
    biodone(io);
}

// Sends the part of a transfer from `position` on that lies together on the file's disk, and tells its size.
static int send_run(vnode* vp, buf* io, off_t offset, int position, int* size)
{
    vnode* devvp;
    daddr_t block;
    int more_blocks = 0, shift;
    off_t file_end;
    {
        vnode_lock_guard locked(vp, VL_EXCLUSIVE);
        shift = vp->mount->fs_bshift;
        file_end = rounddown2<off_t>(vp->size, DEV_BSIZE);
        TRY(VOP_BMAP(vp, (offset + position) >> shift, &devvp, &block, &more_blocks));
    }
    // The file may have got a hole since we looked, or have shrunk: the fragments that its last block gave
    // up may hold another file by now.
    if (block == -1 || offset + position >= file_end)
        return EIO;

    const int within = (offset + position) & ((1 << shift) - 1);
    *size = min<off_t>(min<off_t>(io->b_bcount - position, (off_t(1 + more_blocks) << shift) - within),
                       file_end - (offset + position));
    buf* piece = getiobuf(devvp, true);
    nestiobuf_setup(io, piece, position, *size);
    piece->b_blkno = block + btodb(within);
    VOP_STRATEGY(devvp, piece);
    return 0;
}

static void handle_with_strategy(const vnd_unit* unit, buf* io, off_t offset)
{
    const int length = io->b_bcount;
    for (int position = 0, size; position < length; position += size)
        if (const int error = send_run(unit->vp, io, offset, position, &size))
            return nestiobuf_done(io, length - position, error);
}

static void carry(vnd_unit* unit, buf* bp)
{
    auto* transfer = pool_get<vnd_transfer>(&unit->transfers, PR_WAITOK | PR_ZEROFILL);
    transfer->parent = bp;
    transfer->unit = unit;

    vnode* vp = unit->vp;
    buf* io = &transfer->io;
    buf_init(io);
    io->b_flags = bp->b_flags & (B_READ | B_PHYS | B_RAW);
    io->b_priority = bp->b_priority;
    io->b_userproc = bp->b_userproc;
    io->b_data = bp->b_data;
    io->b_bcount = io->b_resid = bp->b_bcount;
    io->b_vp = vp;
    io->b_objlock = vp->interlock;
    io->b_iodone = vndiodone;

    // A suspension of the file's file system may be waiting for those who wait for us.
    mount* mp = vp->mount;
    fstrans_start_lazy(mp);
    if (!(io->b_flags & B_READ))
        vnode_count_output(vp, 1);
    if (vp->mount == dead_rootmount)
        biofail(io, ENXIO);
    else
        (unit->use_rdwr ? handle_with_rdwr : handle_with_strategy)(unit, io, dbtob(bp->b_rawblkno));
    fstrans_done(mp);
}

// Counts the next request as active; null once the unit has stopped and its queue is empty.
static buf* next_request(vnd_unit* unit)
{
    mutex_guard held(unit->mtx);
    while (unit->accepting && !bufq_peek(unit->queue))
        cv_wait(&unit->queue_cv, &unit->mtx);
    while (unit->active >= unit->max_active)
        cv_wait(&unit->active_cv, &unit->mtx);

    buf* bp = bufq_get(unit->queue);
    if (bp) {
        unit->pending--;
        unit->active++;
        disk_busy(&unit->disk);
        cv_broadcast(&unit->pending_cv);
    }
    return bp;
}

static void vndthread(void* argument)
{
    auto* unit = static_cast<vnd_unit*>(argument);
    while (buf* bp = next_request(unit))
        carry(unit, bp);
    kthread_exit(0);
}

int vnd_start_io(vnd_unit* unit)
{
    pool_init(&unit->transfers, sizeof(vnd_transfer), 0, 0, 0, "vndxpl", nullptr, IPL_VM);
    unit->accepting = true;
    const int error = kthread_create(PRI_NONE, KTHREAD_MPSAFE | KTHREAD_MUSTJOIN, nullptr, vndthread, unit,
                                     &unit->thread, "%s", device_xname(unit->dev));
    if (error) {
        unit->accepting = false;
        pool_destroy(&unit->transfers);
    }
    return error;
}

void vnd_stop_io(vnd_unit* unit)
{
    {
        mutex_guard held(unit->mtx);
        unit->accepting = false;
        cv_broadcast(&unit->queue_cv);
        cv_broadcast(&unit->pending_cv);
    }
    kthread_join(std::exchange(unit->thread, nullptr));
    {
        mutex_guard held(unit->mtx);
        while (unit->active > 0)
            cv_wait(&unit->active_cv, &unit->mtx);
    }
    pool_destroy(&unit->transfers);
}
