// Whole writes of a mount: which files go to the log and in what order, the retirement of active segments,
// the index file written until it stands still, and the flush of one vnode.
//
// A checkpoint writes the ordinary dirty files with their inodes, then the files of directory operations and
// the inodes of their chain (with directory operations held off), the retired usage flags, and the index
// file; the superblocks follow at the release of the segment lock. Errors of the writes are recorded in the
// mount (lfs::lost_write); a synchronous caller reports them.
#include "kern/alloc/kmem.h"
#include "kern/log/printf.h"
#include "kern/proc/lwp.h"
#include "kern/sync/sleepq.h"
#include "kern/time/time.h"
#include "kern/vfs/vnode.h"
#include "lib/string.h"
#include "ufs/lfs/namespace.h"
#include "ufs/lfs/segment.h"
#include "ufs/ufs/buffer.h"

enum writer_class { WV_REGULAR, WV_DIROP, WV_EMPTY, WV_CLEANER };

// The checkpoint test: more than this many active segments, or fewer clean ones, force a checkpoint.
inline constexpr uint32_t CHECKPOINT_SEGMENTS = 10;

static bool is_empty(const vnode* vp)
{
    return vp->dirty_bufs.empty() && !(vp->type == VREG && (vp->iflag & VI_ONWORKLST));
}

struct selector_context {
    writer_class wclass;
    lfs* fs;
};

static bool lfs_writevnodes_selector(void* context, vnode* vp)
{
    const auto* ctx = static_cast<const selector_context*>(context);
    const ulfs_inode* ip = vnode_to_ulfs(vp);
    // An inode without links that is still open is written too, as an orphan: a checkpoint must hold
    // every block it counts as used. One being freed has nothing more to write.
    if (!ip || vp->type == VNON || ip->i_mode == 0 || (ip->i_ext->lfs_iflags & LFSI_DELETED))
        return false;
    const bool dirop = vp->uflag & VU_DIROP;
    switch (ctx->wclass) {
    case WV_DIROP:
        if (!dirop)
            return false;
        break;
    case WV_CLEANER:
        if (ip->i_number != LFS_IFILE_INUM && vp != ctx->fs->lfs_flushingvp && !(ip->i_state & IN_CLEANING))
            return false;
        break;
    case WV_EMPTY:
        if (dirop || !is_empty(vp))
            return false;
        break;
    case WV_REGULAR:
        if (dirop)
            return false;
        break;
    }
    mutex_guard held(lfs_lock);
    return vp != ctx->fs->lfs_unlockingvp;
}

// Output is pending, or dirty buffers wait without a mark that would bring the writer back to them.
static bool write_in_progress(const vnode* vp)
{
    const ulfs_inode* ip = vnode_to_ulfs(vp);
    return vp->numoutput > 0 ||
           (!vp->dirty_bufs.empty() && !(ip->i_state & (IN_MODIFIED | IN_ACCESSED | IN_CLEANING)));
}

static void remark_if_left(vnode* vp)
{
    ulfs_inode* ip = vnode_to_ulfs(vp);
    mutex_guard interlock(vp->interlock);
    mutex_guard held(lfs_lock);
    if (!is_empty(vp) && !write_in_progress(vp) && !(ip->i_state & IN_ALLMOD))
        lfs_mark(ip, IN_MODIFIED);
}

static int lfs_writevnodes(lfs* fs, mount* mp, writer_class wclass)
{
    selector_context context = {wclass, fs};
    vnode_iterator vnodes(mp);
    while (vnode* vp = vnodes.next(lfs_writevnodes_selector, &context)) {
        vnode_ref held(vp);
        ulfs_inode* ip = vnode_to_ulfs(vp);
        if (ip->i_number == LFS_IFILE_INUM || (!(ip->i_state & IN_ALLMOD) && is_empty(vp)))
            continue;
        segstate* sp = fs->lfs_segstate;
        if (const int error = lfs_writefile(fs, sp, vp)) {
            if (error != EAGAIN)
                continue;
            (void)lfs_writeinode(fs, fs->lfs_segstate, ip);
            (void)lfs_writeseg(fs, fs->lfs_segstate);
            remark_if_left(vp);
            return EAGAIN;
        }
        remark_if_left(vp);
        (void)lfs_writeinode(fs, fs->lfs_segstate, ip);
    }
    return 0;
}

void lfs_imtime(lfs* fs)
{
    timespec now;
    vfs_timestamp(&now);
    ulfs_inode* ip = vnode_to_ulfs(fs->lfs_ifilevp);
    ip->with_dinode([&now](auto& di) {
        di.di_mtime = decltype(di.di_mtime)(now.tv_sec);
        di.di_mtimensec = int32_t(now.tv_nsec);
    });
}

// Segments written since the last checkpoint stop being active, but for the current one.
static void retire_active_segments(lfs* fs)
{
    const uint32_t current = uint32_t(lfs_segment_of(fs, fs->curseg()));
    for (uint32_t n = 0; n < fs->segtabsz(); n++) {
        buf* bp;
        int error;
        {
            rw_guard shared(fs->lfs_ifilelk, RW_READER);
            error = bread(fs->lfs_ifilevp, fs->cleansz() + n, fs->bsize(), BREAD_MODIFY, &bp);
        }
        if (error) {
            printf("lfs_segwrite: ifile read: seguse %u: error %d\n", n, error);
            mutex_guard held(lfs_lock);
            fs->write_failures++;
            fs->lost_write = fs->lost_write ?: EIO;
            fs->lfs_readonly = true;
            return;
        }
        bool changed = false;
        const uint32_t first = n * fs->sepb();
        for (uint32_t j = 0; j < fs->sepb() && first + j < fs->nseg(); j++) {
            auto* su = reinterpret_cast<seguse_v1*>(buf_bytes(bp) + j * fs->usage_entry_size());
            if (first + j != current && (su->seg_flags & SEG_ACTIVE)) {
                su->seg_flags &= ~SEG_ACTIVE;
                if (fs->lfs_nactivesegs > 0)
                    fs->lfs_nactivesegs--;
                changed = true;
            }
            fs->lfs_segflags[fs->lfs_sbtoggle][first + j] = su->seg_flags;
        }
        if (changed)
            (void)lfs_bwrite_ext(bp, 0);
        else
            brelse(bp, 0);
    }
}

static bool ifile_dirty(const lfs* fs)
{
    mutex_guard held(bufcache_lock);
    return !fs->lfs_ifilevp->dirty_bufs.empty();
}

// Writes the index file until a pass leaves nothing to write; true when its inode had changed.
static bool write_ifile(lfs* fs, bool checkpoint)
{
    vnode* vp = fs->lfs_ifilevp;
    ulfs_inode* ip = vnode_to_ulfs(vp);
    bool real = false, again;
    do {
        // Each pass carries the cleaner information, which its partial segment brings up to date.
        if (checkpoint)
            (void)lfs_update_cleanerinfo(fs, true, 0, 0);
        {
            mutex_guard held(lfs_lock);
            fs->lfs_runflags &= ~LFS_IFDIRTY;
        }
        if (ifile_dirty(fs))
            for (int i = 0; i < 3; i++)
                (void)lfs_writefile(fs, fs->lfs_segstate, vp);
        if (ip->i_state & IN_ALLMOD)
            real = true;
        again = lfs_writeinode(fs, fs->lfs_segstate, ip) != 0;
        again |= lfs_writeseg(fs, fs->lfs_segstate) != 0;
        mutex_guard held(lfs_lock);
        again |= (fs->lfs_runflags & LFS_IFDIRTY) != 0;
    } while (again && checkpoint);
    mutex_guard cache(bufcache_lock);
    mutex_guard interlock(vp->interlock);
    if (vp->dirty_bufs.empty()) {
        mutex_guard held(lfs_lock);
        lfs_unmark(ip, IN_ALLMOD);
    }
    return real;
}

static bool checkpoint_due(const lfs* fs, uint16_t flags)
{
    return !(flags & SW_CLEANER) && (fs->lfs_nactivesegs > CHECKPOINT_SEGMENTS || (flags & SW_CHECKPOINT) ||
                                     fs->nclean() < CHECKPOINT_SEGMENTS);
}

// The files of one write; false when the write ends without the index file.
static bool write_files(lfs* fs, mount* mp, bool checkpoint, bool* registered)
{
    segstate* sp = fs->lfs_segstate;
    if (sp->sg_flags & SW_CLEANER) {
        (void)lfs_writevnodes(fs, mp, WV_CLEANER);
        return true;
    }
    if (sp->sg_flags & SW_FORCECKP)
        return true;
    for (;;) {
        int error = lfs_writevnodes(fs, mp, WV_REGULAR);
        if ((fs->lfs_segstate->sg_flags & SW_SINGLE) && fs->curseg() != fs->lfs_firstseg)
            break;
        if (!checkpoint) {
            if (!lfs_writer_tryenter(fs)) {
                if (fs->lfs_writeifile)
                    return true;
                (void)lfs_writeseg(fs, fs->lfs_segstate);
                fs->lfs_writeifile = 0;
                return false;
            }
            *registered = true;
        }
        const int dirops = lfs_writevnodes(fs, mp, WV_DIROP);
        if (error == 0)
            error = dirops;
        (void)lfs_flush_dirops(fs); // what the walk of the vnodes passed by
        lfs_summary_set_flags(&fs->lfs_segstate->sg_summary, 0, PS_CONT);
        lfs_finalize_fs_seguse(fs); // the files freed inside the operations just written
        if (!checkpoint || error == 0)
            break;
        lfs_segunlock_relock(fs);
    }
    if (!checkpoint && !fs->lfs_writeifile) {
        (void)lfs_writeseg(fs, fs->lfs_segstate);
        fs->lfs_writeifile = 0;
        return false;
    }
    return true;
}

int lfs_segwrite(mount* mp, uint16_t flags)
{
    lfs* fs = mount_to_lfs(mp);
    if (fs->lfs_readonly)
        return EROFS;
    lfs_imtime(fs);
    bool due = checkpoint_due(fs, flags);
    bool registered = false;
    if (due && lfs_seglock_held(fs)) {
        // An open directory operation may need the segment lock before it can end (a create allocates its
        // inode under it), so its holder never waits for one. If one is open the write is a plain one,
        // and the checkpoint is left to the next write.
        registered = due = lfs_writer_tryenter(fs);
        if (!due)
            flags &= uint16_t(~SW_CHECKPOINT);
    } else if (due) {
        lfs_writer_enter(fs, "ckpwriter");
        registered = true;
    }
    if (due) {
        (void)lfs_seglock(fs, uint16_t((flags & ~SW_SINGLE) | SW_CHECKPOINT));
    } else {
        (void)lfs_seglock(fs, flags);
    }
    const bool checkpoint = (fs->lfs_segstate->sg_flags & (SW_CLEANER | SW_CHECKPOINT)) || due;

    if (write_files(fs, mp, checkpoint, &registered)) {
        retire_active_segments(fs);
        const bool real = write_ifile(fs, checkpoint);
        fs->lfs_writeifile = 0;
        if (checkpoint && !real)
            fs->lfs_segstate->sg_flags &= ~SW_CHECKPOINT;
    }
    if (registered)
        lfs_writer_leave(fs);
    if (lfs_dostats) {
        lfs_stats.nwrites++;
        if (fs->lfs_segstate->sg_flags & SW_SYNC)
            lfs_stats.nsync_writes++;
        if (fs->lfs_segstate->sg_flags & SW_CHECKPOINT)
            lfs_stats.ncheckpoints++;
    }
    lfs_segunlock(fs);
    if (!(flags & (SW_PROTECT | SW_CLEANER)) && !lfs_seglock_held(fs))
        lfs_unmark_dirop(fs);
    return 0;
}

int lfs_vflush(vnode* vp)
{
    ulfs_inode* ip = vnode_to_ulfs(vp);
    lfs* fs = ip->i_lfs;
    mount* mp = vp->mount;
    if (fs->lfs_readonly)
        return 0;
    {
        // Dirty buffers without a mark are waited for only while a write holds the lock that will end it.
        mutex_guard interlock(vp->interlock);
        while (vp->numoutput > 0 ||
               (write_in_progress(vp) && fs->lfs_seglockcnt != 0 && !lfs_seglock_held(fs)))
            (void)cv_timedwait(&vp->cv, vp->interlock, hz / 10 + 1); // the lock's release wakes nobody here
        mutex_guard held(lfs_lock);
        if (!vp->dirty_bufs.empty() && !(ip->i_state & IN_ALLMOD))
            lfs_mark(ip, IN_MODIFIED);
    }
    (void)lfs_seglock(fs, SW_SYNC);
    fs->lfs_flushingvp = vp;
    // With the lock held only the try: a directory operation that is open writes the file alone.
    if (checkpoint_due(fs, fs->lfs_segstate->sg_flags) && lfs_writer_tryenter(fs)) {
        const int error = lfs_segwrite(mp, SW_CHECKPOINT | SW_SYNC);
        lfs_writer_leave(fs);
        fs->lfs_flushingvp = nullptr;
        lfs_segunlock(fs);
        vnode_wait_for_output(vp);
        return error;
    }
    if (lfs_dostats && (!is_empty(vp) || (ip->i_state & IN_ALLMOD)))
        lfs_stats.vflush_invoked++;
    bool again;
    do {
        if (!is_empty(vp)) {
            (void)lfs_writefile(fs, fs->lfs_segstate, vp);
            if (ip->i_number == LFS_IFILE_INUM) {
                (void)lfs_writefile(fs, fs->lfs_segstate, vp);
                (void)lfs_writefile(fs, fs->lfs_segstate, vp);
            }
        }
        while (lfs_writeinode(fs, fs->lfs_segstate, ip) != 0)
            (void)lfs_writefile(fs, fs->lfs_segstate, vp);
        again = lfs_writeseg(fs, fs->lfs_segstate) != 0;
    } while (again && ip->i_number == LFS_IFILE_INUM);
    if (lfs_dostats) {
        lfs_stats.nwrites++;
        lfs_stats.nsync_writes++;
    }
    if (fs->lfs_seglockcnt > 1) {
        mutex_guard held(lfs_lock);
        while (fs->iocount > 1)
            mtsleep(&fs->iocount, 0, "lfs_vflush", 0, &lfs_lock);
    }
    lfs_segunlock(fs);
    vnode_wait_for_output(vp);
    fs->lfs_flushingvp = nullptr;
    return 0;
}

list_link<ulfs_inode>& lfs_pchain_link(ulfs_inode* ip) { return ip->i_ext->lfs_pchain; }
list_link<ulfs_inode>& lfs_dchain_link(ulfs_inode* ip) { return ip->i_ext->lfs_dchain; }

void lfs_pchain_add(ulfs_inode* ip)
{
    if (ip->i_state & IN_PAGING)
        return;
    ip->i_state |= IN_PAGING;
    ip->i_lfs->lfs_pagingchain.push_back(ip);
}

void lfs_pchain_remove(ulfs_inode* ip)
{
    if (!(ip->i_state & IN_PAGING))
        return;
    ip->i_state &= ~IN_PAGING;
    ip->i_lfs->lfs_pagingchain.remove(ip);
}

// One file of the directory-operation chain: the blocks of a file other than a regular one (a regular file's
// data goes through the page cache) and the inode, which is marked again so that the next write takes up
// whatever is left. EAGAIN ends a single-segment write's walk.
static int flush_dirop_file(lfs* fs, vnode* vp)
{
    ulfs_inode* ip = vnode_to_ulfs(vp);
    if (ip->i_mode == 0 || (ip->i_ext->lfs_iflags & LFSI_DELETED))
        return 0; // freed: nothing more to write
    auto stops = [fs](int error) { return error != 0 && (fs->lfs_segstate->sg_flags & SW_SINGLE); };
    if (vp->type != VREG && ((ip->i_state & IN_ALLMOD) || !is_empty(vp))) {
        const int error = lfs_writefile(fs, fs->lfs_segstate, vp);
        remark_if_left(vp);
        if (stops(error))
            return EAGAIN;
    }
    if (stops(lfs_writeinode(fs, fs->lfs_segstate, ip)))
        return EAGAIN;
    mutex_guard held(lfs_lock);
    lfs_mark(ip, IN_MODIFIED);
    return 0;
}

// Called as a writer, so no directory operation opens while the chain is walked; the marker keeps the walk's
// place while lfs_lock is dropped for the writes.
int lfs_flush_dirops(lfs* fs)
{
    if (fs->lfs_readonly)
        return EROFS;
    {
        mutex_guard held(lfs_lock);
        if (fs->lfs_diropchain.empty())
            return 0;
    }
    if (lfs_dostats)
        lfs_stats.flush_invoked++;
    ulfs_inode* marker = lfs_chain_marker_create();
    lfs_imtime(fs);
    (void)lfs_seglock(fs, 0);
    int error = 0;
    {
        mutex_guard held(lfs_lock);
        lfs_walk_dirop_chain(fs, marker, [fs, &error](ulfs_inode* ip) {
            vnode* vp = ip->i_vnode;
            vref(vp); // the chain's own reference holds it until here
            mutex_released unlocked(lfs_lock);
            error = flush_dirop_file(fs, vp);
            vrele(vp);
            return error == 0;
        });
    }
    lfs_summary_set_flags(&fs->lfs_segstate->sg_summary, 0, PS_CONT); // this partial segment ends them
    lfs_finalize_fs_seguse(fs);
    (void)lfs_writeseg(fs, fs->lfs_segstate);
    lfs_segunlock(fs);
    lfs_chain_marker_destroy(marker);
    if (!lfs_seglock_held(fs))
        lfs_unmark_dirop(fs); // the files just written leave the chain
    return error;
}

// The chain is taken off whole under lfs_lock; a file whose vnode cannot be had without waiting goes back on
// it for the next pass, since the writer must never wait for a vnode while it holds the segment lock.
int lfs_flush_pchain(lfs* fs)
{
    if (fs->lfs_readonly)
        return EROFS;
    {
        mutex_guard held(lfs_lock);
        if (fs->lfs_pagingchain.empty())
            return 0;
    }
    TRY(lfs_flush_dirops(fs));
    if (lfs_dostats)
        lfs_stats.flush_invoked++;
    lfs_imtime(fs);
    (void)lfs_seglock(fs, 0);
    // Room for the chain as it is now; files that join it meanwhile wait for the next pass.
    unsigned length = 0, count = 0;
    {
        mutex_guard held(lfs_lock);
        for (ulfs_inode* ip = fs->lfs_pagingchain.first(); ip; ip = fs->lfs_pagingchain.next(ip))
            length++;
    }
    auto* vnodes = kmem_new_array<vnode*>(length + 1);
    {
        mutex_guard held(lfs_lock);
        list<ulfs_inode, lfs_pchain_link> busy;
        while (count < length && !fs->lfs_pagingchain.empty()) {
            ulfs_inode* ip = fs->lfs_pagingchain.pop_front();
            ip->i_state &= ~IN_PAGING;
            if (vcache_tryvget(ip->i_vnode) == 0)
                vnodes[count++] = ip->i_vnode;
            else
                busy.push_back(ip); // being loaded or reclaimed
        }
        while (ulfs_inode* ip = busy.pop_front())
            lfs_pchain_add(ip);
    }
    for (unsigned i = 0; i < count; i++) {
        vnode* vp = vnodes[i];
        ulfs_inode* ip = vnode_to_ulfs(vp);
        if (vn_lock(vp, VL_EXCLUSIVE | VL_NOWAIT) != 0) {
            mutex_guard held(lfs_lock);
            lfs_pchain_add(ip);
        } else {
            if (vp->type == VREG && !(vp->uflag & VU_DIROP) && ip->i_mode != 0) {
                (void)lfs_writefile(fs, fs->lfs_segstate, vp);
                remark_if_left(vp);
                (void)lfs_writeinode(fs, fs->lfs_segstate, ip);
            }
            VOP_UNLOCK(vp);
        }
        vrele(vp);
    }
    kmem_delete_array(vnodes, length + 1);
    (void)lfs_writeseg(fs, fs->lfs_segstate);
    lfs_segunlock(fs);
    return 0;
}
