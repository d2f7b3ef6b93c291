// A wedge as a device. While any wedge of a disk is open, they share one open of its raw block device.

#include "abi/stat.h"
#include "kern/device/bufq.h"
#include "kern/device/physio.h"
#include "kern/device/wedge_private.h"
#include "kern/fd/file.h"
#include "kern/proc/lwp.h"
#include "kern/sched/sched.h"
#include "kern/security/kauth.h"
#include "kern/time/time.h"
#include "kern/vfs/vnode_file.h"
#include "kern/vfs/vnode_ops.h"
#include "lib/string.h"

// For operations that begin new use. dkclose and dkstrategy go by dkwedge_lookup, so a dying wedge
// can still be flushed and closed.
static dkwedge* running_wedge(dev_t dev)
{
    dkwedge* wedge = dkwedge_lookup(dev);
    return wedge && wedge->state == wedge_state::running ? wedge : nullptr;
}

// In DEV_BSIZE units.
static uint64_t size_in_blocks(dkwedge* wedge) { return dkwedge_size(wedge) << wedge->parent->block_shift; }
// Wedge offsets count the parent's sectors: with a block_shift of 3, offset 100 is block 800.
static daddr_t first_block(const dkwedge* wedge) { return wedge->offset << wedge->parent->block_shift; }

static bool has_type(const dkwedge* wedge, const char* type)
{
    return strcmp(wedge->partition_type, type) == 0;
}

int dk_open_parent(dev_t dev, int mode, vnode** vpp)
{
    vnode_ref vp;
    TRY(bdevvp(dev, vp.out()));
    {
        vnode_lock_guard locked(vp, VL_EXCLUSIVE);
        TRY(VOP_OPEN(vp, mode, NOCRED));
    }
    // vn_close with FWRITE takes this count back, and open_parent reads it to learn how the disk
    // was opened.
    if (mode & FWRITE) {
        mutex_guard held(vp->interlock);
        vp->writecount++;
    }
    *vpp = vp.release();
    return 0;
}

// The first opener asks for writing whatever it needs itself, because its siblings will have to make do with
// that.
static int open_parent(dkwedge* wedge, int flags)
{
    disk* parent = wedge->parent;
    // The caller holds raw_lock. A sibling already has the disk open, so this wedge takes on the
    // mode of that open.
    if (parent->raw_opens > 0) {
        wedge->mode = parent->raw_vnode->writecount > 0 ? FREAD | FWRITE : FREAD;
        return 0;
    }
    wedge->mode = FREAD | FWRITE;
    const int error = dk_open_parent(wedge->parent_dev, wedge->mode, &parent->raw_vnode);
    // Read-only media are tried again for reading alone, unless this opener wants to write and so
    // gets the EROFS.
    if (error != EROFS || (flags & FWRITE))
        return error;
    wedge->mode = FREAD;
    return dk_open_parent(wedge->parent_dev, wedge->mode, &parent->raw_vnode);
}

static int dkopen(dev_t dev, int flags, int mode, lwp*)
{
    dkwedge* wedge = running_wedge(dev);
    if (!wedge)
        return ENXIO;

    mutex_guard own(wedge->disk.open_lock);
    mutex_guard raw(wedge->parent->raw_lock);
    const bool is_first = wedge->disk.open_mask == 0;
    if (is_first)
        TRY(open_parent(wedge, flags));
    // Leaves nothing to undo. For a writer open_parent does not fall back to reading, so a
    // read-only open belongs to wedges counted earlier, and raw_opens has not been raised yet.
    if ((flags & FWRITE) && !(wedge->mode & FWRITE))
        return EROFS;

    // Counts open wedges, not opens: the bool adds 1 for a wedge's first open and 0 for later
    // ones.
    wedge->parent->raw_opens += is_first;
    disk_mark_open(&wedge->disk, 0, mode);
    return 0;
}

static int dkclose(dev_t dev, int, int mode, lwp*)
{
    dkwedge* wedge = dkwedge_lookup(dev);
    if (!wedge || wedge->state == wedge_state::larval)
        return ENXIO;
    disk* parent = wedge->parent;

    mutex_guard own(wedge->disk.open_lock);
    mutex_guard raw(parent->raw_lock);
    if (wedge->disk.open_mask == 0)
        return 0;
    disk_mark_closed(&wedge->disk, 0, mode);
    // With two wedges open, the first to close leaves raw_opens at 1 and the vnode stays. The
    // second brings it to 0 and clears raw_vnode before vn_close runs.
    if (wedge->disk.open_mask == 0 && --parent->raw_opens == 0)
        vn_close(std::exchange(parent->raw_vnode, nullptr), std::exchange(wedge->mode, 0), NOCRED);
    return 0;
}

// Nothing sleeps in here.
static int dkcancel(dev_t, int, int, lwp*) { return 0; }

static void dkstart(dkwedge* wedge);

static void finish_request(dkwedge* wedge, buf* bp)
{
    {
        spin_guard held(wedge->io_lock);
        // Once the busy count drops, dkwedge_stop_io may let the wedge go, so biodone comes last
        // and needs bp alone.
        disk_unbusy(&wedge->disk, bp->b_bcount - bp->b_resid, bp->b_flags & B_READ);
    }
    biodone(bp);
}

static void dkiodone(buf* transfer)
{
    buf* bp = static_cast<buf*>(transfer->b_ownerdata);
    dkwedge* wedge = dkwedge_lookup(bp->b_dev);
    bp->b_error = transfer->b_error;
    // If 32768 of 65536 bytes were passed on and all of them moved, the residue is 0 + 32768.
    bp->b_resid = transfer->b_resid + (bp->b_bcount - transfer->b_bcount); // the parent may have cut it short
    putiobuf(transfer);

    dkstart(wedge); // while the request still keeps the wedge busy, and so in existence
    finish_request(wedge, bp);
}

static void send_to_parent(dkwedge* wedge, buf* bp, buf* transfer)
{
    // The transfer borrows the request's memory, so no data is copied. b_rawblkno already counts
    // from the start of the parent.
    transfer->b_data = bp->b_data;
    transfer->b_flags = bp->b_flags;
    transfer->b_cstate = BC_BUSY;
    transfer->b_priority = bp->b_priority;
    transfer->b_userproc = bp->b_userproc;
    transfer->b_blkno = bp->b_rawblkno;
    transfer->b_dev = wedge->parent_dev;
    transfer->b_bcount = transfer->b_bufsize = bp->b_bcount;
    transfer->b_iodone = dkiodone;
    transfer->b_ownerdata = bp;
    if (!(bp->b_flags & B_READ))
        vnode_count_output(transfer->b_vp, 1);
    VOP_STRATEGY(transfer->b_vp, transfer);
}

static void dkstart(dkwedge* wedge)
{
    spin_guard held(wedge->io_lock);
    // The request is only peeked at until a transfer buffer is in hand. On a shortage it is still
    // queued when the callout runs dkstart again.
    while (bufq_peek(wedge->queue)) {
        // No vnode means that the wedge is stopping or the parent is closed; the queue is then
        // emptied with ENXIO.
        vnode* raw = wedge->stopped ? nullptr : wedge->parent->raw_vnode;
        buf* transfer = raw ? getiobuf(raw, false) : nullptr;
        if (raw && !transfer)
            return callout_schedule(&wedge->restart, hz / 2);

        buf* bp = bufq_get(wedge->queue);
        // Marked busy before the lock goes, so that dkwedge_stop_io waits for this request. The
        // lock is released for the rest of the turn because finish_request takes it itself.
        disk_busy(&wedge->disk);
        mutex_released unlocked(wedge->io_lock);
        if (transfer) {
            send_to_parent(wedge, bp, transfer);
        } else {
            bp->b_error = ENXIO;
            bp->b_resid = bp->b_bcount;
            finish_request(wedge, bp);
        }
    }
}

void dkrestart(void* wedge) { dkstart(static_cast<dkwedge*>(wedge)); }

void dkwedge_stop_io(dkwedge* wedge)
{
    {
        spin_guard held(wedge->io_lock);
        // With this set, dkstart no longer asks for a transfer buffer and so cannot schedule the
        // callout again. That lets the steps below halt it, fail what is queued and wait for the
        // transfers in flight.
        wedge->stopped = true;
    }
    callout_halt(&wedge->restart, nullptr);
    dkstart(wedge);
    while (disk_isbusy(&wedge->disk))
        kpause("dkdrain", false, 1, nullptr);
}

static void dkstrategy(buf* bp)
{
    dkwedge* wedge = dkwedge_lookup(bp->b_dev);
    if (!wedge || wedge->state == wedge_state::larval)
        return biofail(bp, ENXIO);
    // The check may shorten a request that runs past the end of the wedge.
    if (bp->b_bcount == 0 || bounds_check_with_mediasize(bp, DEV_BSIZE, size_in_blocks(wedge)) <= 0)
        return biofail(bp, bp->b_error);

    // Block 5 of a wedge whose first block is 800 becomes 805 on the parent; b_blkno stays
    // relative to the wedge.
    bp->b_rawblkno = first_block(wedge) + bp->b_blkno;
    {
        spin_guard held(wedge->io_lock);
        disk_wait(&wedge->disk);
        bufq_put(wedge->queue, bp);
    }
    dkstart(wedge);
}

static void dkminphys(buf* bp)
{
    const dkwedge* wedge = dkwedge_lookup(bp->b_dev);
    const dkdriver* driver = wedge ? wedge->parent->driver : nullptr;
    if (!driver || !driver->minphys)
        return minphys(bp);

    // The parent's routine has to see its own device number. The wedge's is put back because
    // dkstrategy finds the wedge by it.
    const dev_t own = std::exchange(bp->b_dev, wedge->parent_dev);
    driver->minphys(bp);
    bp->b_dev = own;
}

static int dkread(dev_t dev, uio* transfer, int)
{
    return physio(dkstrategy, nullptr, dev, B_READ, dkminphys, transfer);
}
static int dkwrite(dev_t dev, uio* transfer, int)
{
    return physio(dkstrategy, nullptr, dev, B_WRITE, dkminphys, transfer);
}

static int ask_parent(const dkwedge* wedge, ioctl_word cmd, void* data, int flags, lwp* l)
{
    // Null unless some wedge of this disk is open.
    vnode* raw = wedge->parent->raw_vnode;
    return raw ? VOP_IOCTL(raw, cmd, data, flags, l ? l->cred : NOCRED) : ENXIO;
}

static int dkioctl(dev_t dev, ioctl_word cmd, void* data, int flags, lwp* l)
{
    dkwedge* wedge = dkwedge_lookup(dev);
    if (!wedge || wedge->state == wedge_state::larval)
        return ENXIO;
    if (const int error = disk_ioctl(&wedge->disk, DEV_NONE, cmd, data, flags, l); error != EPASSON)
        return error;

    switch (cmd) {
    case DIOCGCACHEFLAGS:
    case DIOCGQUEUESTRAT:
    case DIOCSYNCCACHE:
        return ask_parent(wedge, cmd, data, flags, l);
    case DIOCGSECTORALIGN: {
        TRY(ask_parent(wedge, cmd, data, flags, l));
        auto* answer = static_cast<disk_sector_alignment*>(data);
        const uint32_t skew = answer->alignment ? wedge->offset % answer->alignment : 0;
        // Recounts the first aligned sector from the start of the wedge. With alignment 8 and
        // first 3, a wedge at 65 has skew 1 and gets 2; one at 69 has skew 5 and gets 3 + 8 - 5 =
        // 6. Those are sectors 67 and 75 of the disk.
        answer->first_aligned += (skew < answer->first_aligned ? 0 : answer->alignment) - skew;
        return 0;
    }
    case DIOCGWEDGEINFO:
        dkwedge_describe(wedge, static_cast<wedge_info*>(data));
        return 0;
    default:
        return ENOTTY;
    }
}

static int dkunit(dev_t dev)
{
    const dkwedge* wedge = dkwedge_lookup(dev);
    return wedge ? device_unit(wedge->dev) : -1;
}

static int dksize(dev_t dev)
{
    dkwedge* wedge = running_wedge(dev);
    // Wedges of another type report -1. The size is capped because the result is an int.
    return wedge && has_type(wedge, "swap") ? int(min<uint64_t>(size_in_blocks(wedge), INT32_MAX)) : -1;
}

static int dkdump(dev_t dev, daddr_t block, void* address, size_t size)
{
    dkwedge* wedge = running_wedge(dev);
    if (!wedge || !(has_type(wedge, "swap") || has_type(wedge, "parvane") || has_type(wedge, "cgd")))
        return ENXIO;
    if (size % DEV_BSIZE != 0)
        return EINVAL;
    if (block < 0 || uint64_t(block) + btodb(size) > size_in_blocks(wedge)) {
        printf("%s: blkno (%llu) + size / DEV_BSIZE (%zu) > p_size (%llu)\n", __func__, block, btodb(size),
               size_in_blocks(wedge));
        return EINVAL;
    }
    // Goes straight to the parent's driver, past the wedge's queue.
    return bdev_dump(wedge->parent_dev, first_block(wedge) + block, address, size);
}

static int dkdiscard(dev_t dev, off_t position, off_t length)
{
    dkwedge* wedge = running_wedge(dev);
    if (!wedge || !wedge->parent->raw_vnode)
        return ENXIO;
    const off_t size = dbtob(size_in_blocks(wedge));
    if (position < 0 || length > size || position > size - length)
        return EINVAL;

    vnode* raw = wedge->parent->raw_vnode;
    vnode_lock_guard locked(raw, VL_EXCLUSIVE);
    return VOP_FDISCARD(raw, dbtob(first_block(wedge)) + position, length);
}

const bdevsw dk_bdevsw = {
    .open = dkopen,
    .cancel = dkcancel,
    .close = dkclose,
    .strategy = dkstrategy,
    .ioctl = dkioctl,
    .dump = dkdump,
    .psize = dksize,
    .discard = dkdiscard,
    .devtounit = dkunit,
    .driver = &dk_cd,
    .flags = DEVSW_TYPE_DISK | DEVSW_MPSAFE,
};

// Reads and writes on the character device go through physio and end in the same dkstrategy that
// the block table names directly.
const cdevsw dk_cdevsw = {
    .open = dkopen,
    .cancel = dkcancel,
    .close = dkclose,
    .read = dkread,
    .write = dkwrite,
    .ioctl = dkioctl,
    .discard = dkdiscard,
    .devtounit = dkunit,
    .driver = &dk_cd,
    .flags = DEVSW_TYPE_DISK | DEVSW_MPSAFE,
};
