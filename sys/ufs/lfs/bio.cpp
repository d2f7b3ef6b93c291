// Admission in front of the segment writer: locked delayed writes and their limits, room in the log, the
// flushes of one or every mount, the writer thread, and the writer's own buffers.
//
// A delayed write is a locked buffer: the buffer cache, the syncer and vflush leave it alone, and only the
// segment writer takes it to the disk. The counters are shared by every mount and guarded by lfs_lock.
#include "kern/alloc/kmem.h"
#include "kern/log/printf.h"
#include "kern/proc/lwp.h"
#include "kern/proc/proc.h"
#include "kern/sched/kthread.h"
#include "kern/sync/sleepq.h"
#include "kern/time/time.h"
#include "kern/vfs/internal.h"
#include "lib/string.h"
#include "ufs/lfs/namespace.h"
#include "ufs/lfs/segment.h"
#include "uvm/page.h"
#include "uvm/uvm.h"

constinit int locked_queue_count = 0;
constinit int64_t locked_queue_bytes = 0;
constinit int locked_queue_waiters = 0;
constinit int locked_queue_rcount = 0;
constinit int64_t locked_queue_rbytes = 0;
constinit int lfs_subsys_pages = 0;
constinit condvar locked_queue_cv{};
constinit condvar lfs_writerd_cv{};
static constinit int lfs_writing = 0; // a flush of lfs_flush runs; one asked for meanwhile is dropped
constinit condvar lfs_writing_cv{};   // the end of such a flush
static constinit lwp* lfs_writer_daemon = nullptr;
static constinit bool lfs_writer_starting = false;
// The writer thread's priority.
inline constexpr int LFS_WRITER_PRI = 123;

// Ten 4096-byte pages below the buffer memory's bounds.
inline constexpr int64_t BYTE_SLACK = 40960;

int lfs_max_bufs() { return int(buf_nbuf() / 4) - 10; }
int lfs_wait_bufs() { return int(buf_nbuf() / 2 - buf_nbuf() / 8) - 10; }

// Pages that could be paged out or are free.
static int pageable()
{
    int active, inactive;
    uvm_estimatepageable(&active, &inactive);
    return active + inactive + uvm_availmem(false);
}
int lfs_max_pages() { return (pageable() >> 2) - 10; }
int lfs_wait_pages() { return (pageable() >> 1) - (pageable() >> 3) - 10; }
static uint64_t max_bytes() { return uint64_t(bufmem_lowater / 4) - BYTE_SLACK; }
static uint64_t wait_bytes() { return uint64_t(bufmem_lowater / 2 - bufmem_lowater / 8) - BYTE_SLACK; }

static void wake_locked_waiters()
{
    if (locked_queue_count < lfs_wait_bufs() && uint64_t(locked_queue_bytes) < wait_bytes())
        cv_broadcast(&locked_queue_cv);
}

void lfs_lock_buffer(buf* bp)
{
    if (!(bp->b_flags & B_LOCKED) && !bp->b_iodone) {
        mutex_guard held(lfs_lock);
        locked_queue_count++;
        locked_queue_bytes += bp->b_bufsize;
    }
    bp->b_flags |= B_LOCKED;
}

void lfs_unlock_buffer(buf* bp)
{
    if ((bp->b_flags & B_LOCKED) && !bp->b_iodone) {
        mutex_guard held(lfs_lock);
        locked_queue_count--;
        locked_queue_bytes -= bp->b_bufsize;
        wake_locked_waiters();
    }
    bp->b_flags &= ~B_LOCKED;
}

bool lfs_fits(const lfs* fs, int64_t fsb)
{
    const uint32_t inode_blocks = uint32_t((fs->uinodes() + fs->inopb()) / fs->inopb() + fs->segtabsz() + 1);
    const int64_t needed =
        fsb + fs->bytes_to_frags(fs->sumsize()) + (int64_t(inode_blocks) << (fs->bshift() - fs->ffshift()));
    return needed < fs->avail();
}

int lfs_availwait(lfs* fs, int64_t fsb)
{
    {
        mutex_guard held(lfs_lock);
        if (lfs_seglock_held(fs) && fs->lfs_segstate &&
            (fs->lfs_segstate->sg_flags & (SW_CLEANER | SW_FORCECKP)))
            return 0;
    }
    while (!lfs_fits(fs, fsb)) {
        (void)lfs_update_cleanerinfo(fs, false, 0, 0);
        lfs_wakeup_cleaner(fs);
        mutex_guard held(lfs_lock);
        if (lfs_fits(fs, fsb))
            break;
        TRY(mtsleep(&fs->lfs_availchan, SLEEP_CATCH, "cleaner", 0, &lfs_lock));
    }
    return 0;
}

// A thread inside a directory operation, the segment unlock's inactivation, or whoever holds the segment
// lock (a truncation inside the writer) must never wait here: what they wait for could only come from a
// segment write they hold off.
static bool may_wait(const lfs* fs, const vnode* vp)
{
    return !(vnode_to_ulfs(vp)->i_state & IN_ADIROP) && vp != fs->lfs_unlockingvp && !lfs_seglock_held(fs);
}

// Room in the log for an operation, counted in lfs::resvavail until it is given back.
static int lfs_reserveavail(lfs* fs, vnode* vp, int64_t fsb, lfs_reservation kind)
{
    mutex_guard held(lfs_lock);
    const bool waits = may_wait(fs, vp);
    // An operation that frees room (a removal, a shrinking truncation) gives it back only once it is in the
    // log: in a log filled without a cleaner it would wait for ever for itself. It goes on while the writer
    // is not starved for clean segments.
    const bool frees = kind == lfs_reservation::frees_room;
    auto fits = [&] {
        return lfs_fits(fs, fsb + fs->lfs_resvavail + fs->lfs_regavail) ||
               (frees && fs->nclean() >= fs->resvseg());
    };
    while (waits && fsb > 0 && !fits()) {
        {
            mutex_released unlocked(lfs_lock);
            (void)lfs_update_cleanerinfo(fs, false, 0, 0);
            lfs_wakeup_cleaner(fs);
        }
        if (fits())
            break;
        TRY(mtsleep(&fs->lfs_availchan, SLEEP_CATCH, "lfs_reserve", 0, &lfs_lock));
    }
    fs->lfs_resvavail += fsb;
    return 0;
}

int lfs_reserve(lfs* fs, vnode* vp, vnode* vp2, int64_t fsb, lfs_reservation kind)
{
    if (vp2) {
        mutex_guard held(lfs_lock);
        while (fs->lfs_runflags & LFS_UNDIROP)
            mtsleep(&fs->lfs_runflags, 0, "lfsrundirop", 0, &lfs_lock);
    }
    TRY(lfs_reserveavail(fs, vp, fsb, kind));
    const int64_t bytes = fsb << fs->ffshift();
    mutex_guard held(lfs_lock);
    const bool waits = may_wait(fs, vp);
    while (waits && fsb > 0 &&
           (locked_queue_count + locked_queue_rcount + fsb > lfs_wait_bufs() ||
            uint64_t(locked_queue_rbytes + locked_queue_bytes + bytes) > wait_bytes())) {
        // A flush waits for the open directory operations to end; with some open, the writer's next pass
        // or their end makes the room.
        if (fs->lfs_diropcnt == 0)
            lfs_flush(fs, 0, false);
        locked_queue_waiters++;
        const int error = cv_timedwait_sig(&locked_queue_cv, &lfs_lock, 2 * hz);
        locked_queue_waiters--;
        if (error && error != EWOULDBLOCK) {
            mutex_released unlocked(lfs_lock);
            (void)lfs_reserveavail(fs, vp, -fsb, kind);
            return error;
        }
    }
    locked_queue_rcount += int(fsb);
    locked_queue_rbytes += bytes;
    if (fsb < 0 && locked_queue_waiters > 0)
        cv_broadcast(&locked_queue_cv);
    return 0;
}

int lfs_bwrite_ext(buf* bp, int flags)
{
    vnode* vp = bp->b_vp;
    ulfs_inode* ip = vnode_to_ulfs(vp);
    lfs* fs = ip->i_lfs;
    if (fs->lfs_readonly || (fs->pflags() & PF_CLEAN)) {
        // The data is dropped: nothing may reach this disk.
        bp->b_error = 0;
        mutex_guard held(bufcache_lock);
        {
            mutex_guard object(bp->b_objlock);
            bp->b_dstate &= ~BD_DELWRI;
            reassignbuf(bp, vp);
        }
        lfs_unlock_buffer(bp);
        if (bp->b_iodone == lfs_free_aiodone)
            bp->b_cstate &= ~BC_BUSY;
        else
            brelsel(bp, BC_INVAL);
        return fs->lfs_readonly ? EROFS : 0;
    }
    mutex_guard cache(bufcache_lock);
    if (!(bp->b_flags & B_LOCKED)) {
        {
            mutex_guard held(lfs_lock);
            lfs_mark(ip, flags & BW_CLEAN ? IN_CLEANING : IN_MODIFIED);
            fs->set_avail(fs->avail() - fs->bytes_to_frags(bp->b_bcount));
        }
        mutex_guard object(bp->b_objlock);
        bp->b_dstate = (bp->b_dstate | BD_DELWRI) & ~BD_DONE;
        lfs_lock_buffer(bp);
        bp->b_flags &= ~B_READ;
        bp->b_error = 0;
        reassignbuf(bp, vp);
    } else if (!(bp->b_dstate & BD_DELWRI)) {
        // Locked but written since: dirty again, already charged.
        mutex_guard object(bp->b_objlock);
        bp->b_dstate |= BD_DELWRI;
        reassignbuf(bp, vp);
        mutex_guard held(lfs_lock);
        lfs_mark(ip, flags & BW_CLEAN ? IN_CLEANING : IN_MODIFIED);
    }
    if (bp->b_iodone)
        bp->b_cstate &= ~BC_BUSY;
    else
        brelsel(bp, 0);
    return 0;
}

int lfs_bwrite(vop_bwrite_args* ap) { return lfs_bwrite_ext(ap->bp, 0); }

buf* lfs_newbuf(lfs* fs, vnode* vp, daddr_t daddr, size_t size, int type)
{
    buf* bp = getiobuf(nullptr, true);
    if (size != 0)
        bp->b_data = lfs_malloc(fs, fs->frag_roundup(off_t(size)), type);
    bp->b_bufsize = bp->b_bcount = int(size);
    bp->b_lblkno = bp->b_blkno = daddr;
    bp->b_error = bp->b_resid = 0;
    bp->b_iodone = lfs_free_aiodone;
    bp->b_ownerdata = fs;
    bp->b_cstate = BC_BUSY | BC_NOCACHE;
    if (vp) {
        mutex_guard cache(bufcache_lock);
        mutex_guard held(vp->interlock);
        bgetvp(vp, bp);
    }
    return bp;
}

void lfs_freebuf(lfs* fs, buf* bp)
{
    if (vnode* vp = bp->b_vp) {
        mutex_guard cache(bufcache_lock);
        mutex_guard held(vp->interlock);
        brelvp(bp);
    }
    if (bp->b_data && !(bp->b_cstate & BC_INVAL))
        lfs_free(fs, bp->b_data, size_t(fs->frag_roundup(bp->b_bufsize)));
    bp->b_data = nullptr;
    putiobuf(bp);
}

void lfs_flush_fs(lfs* fs, uint16_t flags)
{
    if (fs->lfs_readonly)
        return;
    if (lfs_dostats)
        lfs_stats.flush_invoked++;
    fs->lfs_pdaemonflush = 0;
    mutex_exit(&lfs_lock);
    lfs_writer_enter(fs, "fldirop");
    (void)lfs_segwrite(vnode_to_ulfs(fs->lfs_ifilevp)->i_vnode->mount, flags);
    lfs_writer_leave(fs);
    mutex_enter(&lfs_lock);
    fs->lfs_regavail = 0;
}

static bool is_lfs(const mount* mp)
{
    return strncmp(mp->stat.f_fstypename, MOUNT_LFS, sizeof mp->stat.f_fstypename) == 0;
}

void lfs_flush(lfs* fs, uint16_t flags, bool only_onefs)
{
    if (lfs_dostats)
        lfs_stats.write_exceeded++;
    if (lfs_writing)
        return;
    lfs_writing = 1;
    mutex_exit(&lfs_lock);
    if (only_onefs) {
        mount* mp = fs->lfs_ifilevp->mount;
        if (vfs_busy(mp) == 0) {
            {
                mutex_guard held(lfs_lock);
                lfs_flush_fs(fs, flags);
            }
            vfs_unbusy(mp);
        }
    } else {
        locked_fakequeue_count = 0;
        mount_iterator mounts;
        while (mount* mp = mounts.next()) {
            if (!is_lfs(mp) || !mp->data)
                continue;
            mutex_guard held(lfs_lock);
            lfs_flush_fs(mount_to_lfs(mp), flags);
        }
    }
    wakeup(&lfs_subsys_pages);
    mutex_enter(&lfs_lock);
    lfs_writing = 0;
    cv_broadcast(&lfs_writing_cv);
}

// Marked vnodes hold references until written: past these limits they are written.
bool lfs_dirops_over_limit(const lfs* fs)
{
    const uint64_t dinode = fs->dinode_size();
    const uint64_t per_mount = fs->nclean() <= fs->resvseg() ? 0
                                                             : uint64_t(fs->nclean() - fs->resvseg()) *
                                                                   fs->ssize() / (4 * (fs->bsize() + dinode));
    const bool global = lfs_dirvcount > (desiredvnodes >> 2) + (desiredvnodes >> 3);
    return fs->lfs_fsdirvcnt > 0 && (fs->lfs_fsdirvcnt > per_mount || global);
}

int lfs_check(vnode* vp, int64_t, uint16_t flags)
{
    ulfs_inode* ip = vnode_to_ulfs(vp);
    if (ip->i_number == LFS_IFILE_INUM || (ip->i_state & IN_ADIROP))
        return 0;
    lfs* fs = ip->i_lfs;
    mutex_guard held(lfs_lock);
    auto inode_bufs = [fs] { return int64_t((fs->uinodes() + fs->inopb() - 1) / fs->inopb()); };
    auto inode_bytes = [fs] { return int64_t(fs->uinodes()) * fs->dinode_size(); };
    auto over_hard = [&] {
        return inode_bufs() + locked_queue_count > lfs_max_bufs() ||
               uint64_t(inode_bytes() + locked_queue_bytes) > max_bytes() ||
               lfs_subsys_pages > lfs_max_pages();
    };
    auto dirops_over = [fs] { return lfs_dirops_over_limit(fs) || fs->lfs_diropwaiters > 0; };
    // No flush can run while directory operations are open: wait for them to end.
    while (fs->lfs_diropcnt > 0 && (over_hard() || dirops_over())) {
        fs->lfs_diropwaiters++;
        mtsleep(&fs->lfs_writercnt, 0, "bufdirop", 0, &lfs_lock);
        fs->lfs_diropwaiters--;
    }
    if (dirops_over()) {
        // No operation is open now, and none opens while this caller counts as a writer.
        fs->lfs_writercnt++;
        {
            mutex_released unlocked(lfs_lock);
            (void)lfs_flush_dirops(fs);
        }
        if (--fs->lfs_writercnt == 0)
            cv_broadcast(&fs->lfs_diropcv);
    } else if (over_hard()) {
        lfs_flush(fs, flags, false);
    } else if (lfs_fs_pagetrip && fs->lfs_dirtypages > lfs_fs_pagetrip) {
        fs->lfs_pdaemonflush++;
        cv_broadcast(&lfs_writerd_cv);
    }
    for (;;) {
        if (inode_bufs() + locked_queue_count < lfs_wait_bufs() &&
            uint64_t(inode_bytes() + locked_queue_bytes) < wait_bytes() &&
            lfs_subsys_pages <= lfs_wait_pages() && !lfs_dirops_over_limit(fs))
            return 0;
        if (lfs_dostats)
            lfs_stats.wait_exceeded++;
        locked_queue_waiters++;
        const int error = cv_timedwait_sig(&locked_queue_cv, &lfs_lock, 2 * hz);
        locked_queue_waiters--;
        if (error && error != EWOULDBLOCK)
            return error;
        if (error == EWOULDBLOCK && (inode_bufs() + locked_queue_count >= lfs_max_bufs() ||
                                     uint64_t(inode_bytes() + locked_queue_bytes) >= max_bytes()))
            lfs_flush(fs, flags | SW_CHECKPOINT, false);
    }
}

// Flushes whatever has passed its limits, about ten times a second, for every mount.
static void lfs_writerd(void*)
{
    vfsops* type = vfs_getopsbyname(MOUNT_LFS);
    mutex_enter(&lfs_lock);
    lfs_writer_daemon = curlwp;
    lfs_writer_starting = false;
    bool wrote = false;
    for (;;) {
        if (!wrote)
            (void)cv_timedwait(&lfs_writerd_cv, &lfs_lock, hz / 10 + 1);
        wrote = false;
        if (locked_queue_count > lfs_max_bufs() || uint64_t(locked_queue_bytes) > max_bytes() ||
            lfs_subsys_pages > lfs_max_pages()) {
            lfs_flush(nullptr, SW_WRITERD, false);
            continue;
        }
        mutex_exit(&lfs_lock);
        int found = 0;
        {
            mount_iterator mounts;
            while (mount* mp = mounts.next()) {
                if (!is_lfs(mp) || !mp->data)
                    continue;
                found++;
                lfs* fs = mount_to_lfs(mp);
                mutex_guard held(lfs_lock);
                const int64_t offset = fs->offset();
                if (fs->lfs_readonly || (fs->lfs_wrapstopped && fs->nextseg() < fs->curseg()))
                    continue;
                if (fs->nclean() < fs->resvseg()) {
                    mutex_released unlocked(lfs_lock);
                    lfs_wakeup_cleaner(fs);
                    continue;
                }
                if (fs->lfs_diropcnt == 0 && lfs_dirops_over_limit(fs)) {
                    lfs_flush_fs(fs, SW_CHECKPOINT);
                } else if (fs->lfs_pdaemonflush) {
                    lfs_flush_fs(fs, SW_SINGLE);
                } else if (!fs->lfs_pagingchain.empty()) {
                    mutex_released unlocked(lfs_lock);
                    lfs_writer_enter(fs, "wrdirop");
                    (void)lfs_flush_pchain(fs);
                    lfs_writer_leave(fs);
                }
                if (fs->offset() != offset)
                    wrote = true;
            }
        }
        mutex_enter(&lfs_lock);
        if (found == 0) {
            lfs_writer_daemon = nullptr;
            mutex_exit(&lfs_lock);
            if (type)
                vfs_delref(type);
            kthread_exit(0);
        }
    }
}

void lfs_start_writer()
{
    {
        mutex_guard held(lfs_lock);
        if (lfs_writer_daemon || lfs_writer_starting)
            return;
        lfs_writer_starting = true;
    }
    if (kthread_create(LFS_WRITER_PRI, 0, nullptr, lfs_writerd, nullptr, nullptr, "lfs_writer") != 0)
        panic("fork lfs_writer");
}
