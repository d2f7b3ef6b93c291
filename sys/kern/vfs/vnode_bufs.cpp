// A vnode's clean and dirty buffers, and the vnodes of devices.

#include "abi/device.h"
#include "kern/device/devsw.h"
#include "kern/sched/sched.h"
#include "kern/security/kauth.h"
#include "kern/vfs/internal.h"
#include "miscfs/specfs/specfs.h"
#include "uvm/pager.h"

#include <utility>

static void unlink_from_vnode(buf* bp)
{
    if (bp->b_vnlink.linked())
        buf_vnode_list::remove(bp);
}

static void leave_syncer_if_clean(vnode* vp)
{
    if ((vp->iflag & (VI_ONWORKLST | VI_PAGES)) == VI_ONWORKLST && vp->dirty_bufs.empty())
        vn_syncer_remove_from_worklist(vp);
}

static int sync_delay_of(const vnode* vp)
{
    if (vp->type == VDIR)
        return dirdelay;
    return vp->type == VBLK && spec_node_getmountedfs(vp) ? metadelay : filedelay;
}

void bgetvp(vnode* vp, buf* bp)
{
    vholdl(vp);
    bp->b_vp = vp;
    bp->b_dev = vnode_is_device(vp) ? vnode_rdev(vp) : DEV_NONE;
    bp->b_objlock = vp->interlock;
    vp->clean_bufs.push_front(bp);
}

void brelvp(buf* bp)
{
    vnode* vp = std::exchange(bp->b_vp, nullptr);
    unlink_from_vnode(bp);
    leave_syncer_if_clean(vp);
    bp->b_objlock = &buffer_lock;
    holdrelel(vp);
}

void reassignbuf(buf* bp, vnode* vp)
{
    unlink_from_vnode(bp);
    if (bp->b_dstate & BD_DELWRI) {
        vp->dirty_bufs.push_front(bp);
        if (!(vp->iflag & VI_ONWORKLST) && !(vp->mount && (vp->mount->flag & MNT_ASYNC)))
            vn_syncer_add_to_worklist(vp, sync_delay_of(vp));
    } else {
        vp->clean_bufs.push_front(bp);
        leave_syncer_if_clean(vp);
    }
}

static int put_pages(vnode* vp, off_t from, int flags)
{
    rw_enter(vp->uobj.lock, RW_WRITER); // the operation releases it
    return VOP_PUTPAGES(vp, from, 0, flags);
}

namespace {

enum class discarding { all, saving, failed_writes };

} // namespace

// Throws away the buffers from a block on; when saving, dirty ones are written first. EPASSON: bufcache_lock
// was dropped, and the lists may have changed. A block whose write has failed (the flush before has tried it
// again) goes as it did before the cache kept such blocks, and *lost is set.
static int discard_from(buf_vnode_list& buffers, daddr_t lbn, discarding which, bool catch_signals,
                        int timeout, bool* lost)
{
    const bool save = which == discarding::saving;
    for (buf* bp : buffers.removable()) {
        if (bp->b_lblkno < lbn)
            continue;
        const bool failed = (bp->b_cstate & BC_WRITE_FAILED) && (bp->b_dstate & BD_DELWRI);
        if (which == discarding::failed_writes && !failed)
            continue;
        TRY(bbusy(bp, catch_signals, timeout, nullptr));

        if (failed && which != discarding::all) {
            *lost = true;
            brelsel(bp, BC_INVAL | BC_VFLUSH);
            continue;
        }
        // Only a commit can write what the journal holds.
        if (save && (bp->b_dstate & BD_DELWRI) && !(bp->b_flags & B_LOCKED)) {
            bp->b_cstate |= BC_VFLUSH;
            mutex_released unlocked(bufcache_lock);
            bawrite(bp);
            return EPASSON;
        }
        brelsel(bp, BC_INVAL | BC_VFLUSH);
    }
    return 0;
}

static int discard_buffers(vnode* vp, daddr_t lbn, discarding which, bool catch_signals, int timeout)
{
    mutex_guard held(bufcache_lock);
    bool lost = false;
    int error;
    do {
        error = discard_from(vp->dirty_bufs, lbn, which, catch_signals, timeout, &lost);
        if (!error && which != discarding::failed_writes)
            error = discard_from(vp->clean_bufs, lbn, which, catch_signals, timeout, &lost);
    } while (error == EPASSON);
    return error ? error : lost ? EIO : 0;
}

// Saving, a block that cannot be written is thrown away and the failure reported, whether or not the caller
// goes on: a revoke, a forced unmount or a device's close must get rid of the buffers.
int vinvalbuf(vnode* vp, int flags, kauth_cred* cred, lwp*, bool catch_signals, int timeout)
{
    const bool save = flags & V_SAVE;
    TRY(put_pages(vp, 0, PGF_ALLPAGES | PGF_FREE | PGF_SYNCIO | (save ? PGF_CLEANIT | PGF_RECLAIM : 0)));
    if (save) {
        if (const int error = VOP_FSYNC(vp, cred, FSYNC_WAIT | FSYNC_RECLAIM, 0, 0)) {
            (void)discard_buffers(vp, INT64_MIN, discarding::failed_writes, catch_signals, timeout);
            return error;
        }
    }
    return discard_buffers(vp, INT64_MIN, save ? discarding::saving : discarding::all, catch_signals,
                           timeout);
}

int vtruncbuf(vnode* vp, daddr_t lbn, bool catch_signals, int timeout)
{
    TRY(put_pages(vp, round_page(lbn << vp->mount->fs_bshift), PGF_FREE | PGF_SYNCIO));
    return discard_buffers(vp, lbn, discarding::all, catch_signals, timeout);
}

// The first dirty buffer that has none of the given cache flags and is not the journal's.
static buf* first_dirty(vnode* vp, uint32_t unwanted)
{
    return vp->dirty_bufs.find(
        [=](buf* bp) { return !(bp->b_cstate & unwanted) && !(bp->b_flags & B_LOCKED); });
}

static unsigned failed_writes_of(vnode* vp)
{
    mutex_guard held(vp->interlock);
    return vp->failed_writes;
}

// Writes each block once: one whose write fails is marked again as it comes back, and waits for the next
// pass.
static int write_dirty_buffers(vnode* vp, bool wait)
{
    mutex_guard held(bufcache_lock);
    for (buf* bp : vp->dirty_bufs)
        unmark_failed_write(bp);
    while (buf* bp = first_dirty(vp, BC_BUSY | BC_WRITE_FAILED)) {
        if (!(bp->b_dstate & BD_DELWRI))
            panic("vflushbuf: not dirty, bp %p", bp);
        bp->b_cstate |= BC_BUSY | BC_VFLUSH;

        mutex_released unlocked(bufcache_lock);
        if (bp->b_vp == vp || !wait)
            bawrite(bp);
        else
            TRY(bwrite(bp));
    }
    return 0;
}

static bool has_dirty_buffers(vnode* vp)
{
    mutex_guard held(bufcache_lock);
    return first_dirty(vp, 0);
}

int vflushbuf(vnode* vp, int fsync_flags)
{
    const bool wait = fsync_flags & FSYNC_WAIT;
    const unsigned failed_before = vp->failed_writes;
    const int page_error = put_pages(vp, 0,
                                     PGF_CLEANIT | PGF_ALLPAGES | (wait ? PGF_SYNCIO : 0) |
                                         (fsync_flags & FSYNC_LAZY ? PGF_LAZY : 0));

    for (bool reported = false;; reported = true) {
        TRY(write_dirty_buffers(vp, wait));
        if (!wait)
            return page_error;

        vnode_wait_for_output(vp);
        if (!has_dirty_buffers(vp) || failed_writes_of(vp) != failed_before) {
            // Getting rid of the buffers answers only for its own writes; a caller who asks for the file
            // to be on the disk hears of the earlier ones too.
            int error;
            if (fsync_flags & FSYNC_RECLAIM)
                error = vp->failed_writes != failed_before ? EIO : 0;
            else
                error = vnode_unreported_write_error(vp);
            return page_error ? page_error : error;
        }
        if (reported)
            kpause("vflushbuf", false, 1, nullptr); // whoever has the buffer must get to run
        else
            vprint("vflushbuf: dirty", vp);
    }
}

void vnode_wait_for_output(vnode* vp)
{
    mutex_guard held(vp->interlock);
    while (vp->numoutput != 0)
        cv_wait(&vp->cv, vp->interlock);
}

// Nobody else hears how the asynchronous writes end, the syncer's long before this among them.
int vnode_unreported_write_error(vnode* vp)
{
    mutex_guard held(vp->interlock);
    const unsigned reported = std::exchange(vp->reported_writes, vp->lost_writes);
    return reported != vp->lost_writes ? EIO : 0;
}

void vnode_count_output(vnode* vp, int writes)
{
    mutex_guard held(vp->interlock);
    vp->numoutput += writes;
}

static int make_device_vnode(vtype type, dev_t dev, vnode** vpp)
{
    vattr attributes;
    vattr_null(&attributes);
    attributes.type = type;
    attributes.rdev = dev;
    return vcache_new(dead_rootmount, nullptr, &attributes, NOCRED, nullptr, vpp);
}

int bdevvp(dev_t dev, vnode** vpp) { return make_device_vnode(VBLK, dev, vpp); }
int cdevvp(dev_t dev, vnode** vpp) { return make_device_vnode(VCHR, dev, vpp); }

bool vfinddev(dev_t dev, vtype type, vnode** vpp)
{
    return spec_node_lookup_by_dev(type, dev, VDEAD_NOWAIT, vpp) == 0;
}

void vdevgone(int major_number, int first_minor, int last_minor, vtype type)
{
    if (type != VBLK && type != VCHR)
        panic("invalid specnode type: %d", type);

    for (int minor_number = first_minor; minor_number <= last_minor; minor_number++) {
        const dev_t dev = makedev(major_number, minor_number);
        (type == VBLK ? bdev_detached : cdev_detached)(dev);
        for (vnode* vp; spec_node_lookup_by_dev(type, dev, 0, &vp) == 0; vrele(vp))
            VOP_REVOKE(vp, REVOKEALL);
    }
}
