// Getting a file, or all of a file system, onto the disk.
#include "abi/disk.h"
#include "kern/fd/file.h"
#include "kern/security/kauth.h"
#include "miscfs/specfs/specfs.h"
#include "ufs/ffs/ffs.h"
#include "ufs/ufs/quota.h"
#include "uvm/pager.h"

static int update_flags(int fsync_flags)
{
    return UPDATE_CLOSE | (fsync_flags & FSYNC_WAIT ? UPDATE_WAIT : 0);
}
static int pager_flags(int fsync_flags)
{
    return PGF_CLEANIT | (fsync_flags & FSYNC_WAIT ? PGF_SYNCIO : 0) |
           (fsync_flags & FSYNC_LAZY ? PGF_LAZY : 0);
}

static void wait_for_writes(vnode* vp)
{
    mutex_guard held(vp->interlock);
    while (vp->numoutput > 0)
        cv_wait(&vp->cv, vp->interlock);
}

static void flush_disk_cache(vnode* devvp, int force)
{
    VOP_IOCTL(devvp, DIOCSYNCCACHE, &force, FWRITE, kauth_cred_get());
}

static int write_inode(inode* ip, int flags)
{
    if (!(ip->state & IN_PENDING))
        return 0;
    journal_op op(ip->ump->mount);
    TRY(op.begin());
    return ufs_update(ip, flags);
}

// The data has been written; the metadata is safe once the journal has committed. Changes that are no
// longer marked in the inode may still be waiting for that, and without them the data cannot be found.
static int commit_file(inode* ip, int flags)
{
    vnode* vp = ip->vnode;
    if ((flags & FSYNC_LAZY) || (flags & (FSYNC_DATAONLY | FSYNC_WAIT)) == FSYNC_DATAONLY)
        return 0;
    TRY(write_inode(ip, update_flags(flags)));
    if (flags & FSYNC_NOLOG)
        return 0;
    // Reclaiming a vnode promises nothing; it only needs to be rid of its buffers.
    if (!(flags & FSYNC_RECLAIM) || !vp->dirty_bufs.empty())
        TRY(wapbl_flush(ip->ump->mount->wapbl, false));
    if (flags & FSYNC_WAIT)
        wait_for_writes(vp);
    return 0;
}

// The journal holds only metadata: pages whose write failed earlier (the syncer's, say) are lost, and a
// caller who asks for the file to be on the disk hears of that, once. Getting rid of the buffers answers only
// for its own writes.
static int commit_file_with_pages(inode* ip, int page_error, int flags)
{
    int error = page_error ? page_error : commit_file(ip, flags);
    if ((flags & (FSYNC_WAIT | FSYNC_RECLAIM)) == FSYNC_WAIT) {
        wait_for_writes(ip->vnode);
        keep_first(error, vnode_unreported_write_error(ip->vnode));
    }
    return error;
}

// An inode that was updated earlier may be clean itself and still wait in a delayed write.
static int flush_inode_block(inode* ip)
{
    const daddr_t sector = ip->fs->frag_to_sector(ip->fs->ino_block(ip->number));
    {
        mutex_guard held(bufcache_lock);
        const buf* cached = incore(ip->ump->devvp, sector);
        if (!cached || !(cached->b_dstate & BD_DELWRI))
            return 0;
    }
    held_buf block;
    TRY(ffs_bread(ip->ump, sector, ip->fs->fs_bsize, 0, block.out()));
    return block->b_dstate & BD_DELWRI ? block.write() : 0;
}

static int sync_inode(inode* ip, int flags)
{
    TRY(ufs_update(ip, update_flags(flags)));
    const bool promised = (flags & (FSYNC_WAIT | FSYNC_RECLAIM | FSYNC_NOLOG)) == FSYNC_WAIT;
    return promised ? flush_inode_block(ip) : 0;
}

static int ffs_full_fsync(inode* ip, int flags)
{
    vnode* vp = ip->vnode;
    if (ip->ump->mount->wapbl)
        return commit_file_with_pages(
            ip, vp->type == VREG ? ufs_put_pages(vp, 0, 0, PGF_ALLPAGES | pager_flags(flags)) : 0, flags);
    int error = vp->type == VREG || !vp->dirty_bufs.empty() ? vflushbuf(vp, flags) : 0;
    if (flags & FSYNC_WAIT)
        wait_for_writes(vp);
    keep_first(error, sync_inode(ip, flags));
    return error;
}

// Starts the delayed writes of a regular file's buffers, which are its indirect blocks.
static void start_indirect_writes(vnode* vp)
{
    mutex_guard held(bufcache_lock);
    while (buf* bp = vp->dirty_bufs.find([](buf* candidate) { return !(candidate->b_cstate & BC_BUSY); })) {
        bp->b_cstate |= BC_BUSY | BC_VFLUSH;
        mutex_released unlocked(bufcache_lock);
        bawrite(bp);
    }
}

static int range_fsync(inode* ip, off_t start, off_t end, int flags)
{
    const int page_error = ufs_put_pages(ip->vnode, trunc_page(start), round_page(end), pager_flags(flags));
    if (ip->ump->mount->wapbl)
        return commit_file_with_pages(ip, page_error, flags);
    TRY(page_error);
    start_indirect_writes(ip->vnode);
    int error = 0;
    if (flags & FSYNC_WAIT) {
        wait_for_writes(ip->vnode);
        error = vnode_unreported_write_error(ip->vnode);
    }
    keep_first(error, sync_inode(ip, flags));
    return error;
}

int ffs_fsync(vop_fsync_args* ap)
{
    inode* ip = vnode_to_inode(ap->vp);
    const bool whole = (ap->offlo == 0 && ap->offhi == 0) || ap->vp->type != VREG;
    TRY(whole ? ffs_full_fsync(ip, ap->flags) : range_fsync(ip, ap->offlo, ap->offhi, ap->flags));
    if (ap->flags & FSYNC_CACHE)
        flush_disk_cache(ip->ump->devvp, whole);
    return 0;
}

int ffs_spec_fsync(vop_fsync_args* ap)
{
    TRY(spec_fsync(ap));
    inode* ip = vnode_to_inode(ap->vp);
    if (ip->ump->mount->wapbl && (ap->flags & (FSYNC_DATAONLY | FSYNC_LAZY)))
        return 0;
    return write_inode(ip, update_flags(ap->flags));
}

int ffs_vfs_fsync(vnode* devvp, int flags)
{
    TRY(ufs_put_pages(devvp, 0, 0, PGF_ALLPAGES | pager_flags(flags & FSYNC_WAIT)));
    const mount* mp = spec_node_getmountedfs(devvp);
    if (!mp || !mp->wapbl) {
        TRY(vflushbuf(devvp, flags));
        if (flags & FSYNC_CACHE)
            flush_disk_cache(devvp, true);
        return 0;
    }

    if (flags & (FSYNC_DATAONLY | FSYNC_LAZY | FSYNC_NOLOG))
        return 0;
    if (!devvp->dirty_bufs.empty())
        TRY(wapbl_flush(mp->wapbl, false));
    if (flags & FSYNC_WAIT)
        wait_for_writes(devvp);
    return 0;
}

// A lazy sync leaves data and buffers to the syncer, which visits each vnode in its own time.
static bool ffs_sync_selector(void* waitfor, vnode* vp)
{
    const inode* ip = vnode_to_inode(vp);
    if (!ip || vp->type == VNON)
        return false;
    return (ip->state & IN_PENDING) || (*static_cast<int*>(waitfor) != MNT_LAZY &&
                                        (!vp->dirty_bufs.empty() || (vp->iflag & VI_ONWORKLST)));
}

// Consumes the reference.
static int sync_vnode(vnode* vp, bool lazy, int flags, kauth_cred* cred)
{
    const vnode_ref reference(vp);
    if (vn_lock(vp, lazy ? VL_EXCLUSIVE | VL_NOWAIT : VL_EXCLUSIVE) != 0)
        return 0;
    const int error = lazy ? write_inode(vnode_to_inode(vp), UPDATE_CLOSE) : VOP_FSYNC(vp, cred, flags, 0, 0);
    VOP_UNLOCK(vp);
    return error;
}

static int sync_superblock(ufs_mountdata* ump, int waitfor)
{
    if (!ump->fs->fs_fmod)
        return 0;
    journal_op op(ump->mount);
    TRY(op.begin());
    return ffs_write_if_modified(ump, waitfor);
}

int ffs_sync(mount* mp, int waitfor, kauth_cred* cred)
{
    ufs_mountdata* ump = mount_to_ufs(mp);
    if (!ump->is_writable()) {
        if (ump->fs->fs_fmod)
            panic("%s: rofs mod, fs=%s", __func__, ump->fs->fs_fsmnt);
        return 0;
    }

    const bool lazy = waitfor == MNT_LAZY;
    const int flags = FSYNC_NOLOG | (waitfor == MNT_WAIT ? FSYNC_WAIT : 0);
    int error = 0;
    for (vnode_iterator vnodes(mp); vnode* vp = vnodes.next(ffs_sync_selector, &waitfor);)
        keep_first(error, sync_vnode(vp, lazy, flags, cred));
    keep_first(error, qsync(mp));

    if (!lazy && (ump->devvp->numoutput > 0 || !ump->devvp->dirty_bufs.empty())) {
        vnode_lock_guard locked(ump->devvp, VL_EXCLUSIVE);
        keep_first(error, VOP_FSYNC(ump->devvp, cred, flags, 0, 0));
    }
    keep_first(error, sync_superblock(ump, waitfor));
    // Pages whose blocks a snapshot has yet to save are beyond the page daemon, and left to the syncer. So
    // that must not wait for an operation, which may be waiting for a page.
    if (mp->wapbl && !(lazy && ffs_snapshots_exist(ump) && !wapbl_is_idle(mp->wapbl)))
        keep_first(error, wapbl_flush(mp->wapbl, waitfor == MNT_WAIT));
    return error;
}
