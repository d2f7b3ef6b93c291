// File-control commands on the root directory or the index file: the cleaner's calls in their file-control
// forms, the index file's handle, making emptied segments reusable, and the stop of the log's wrap to the
// start of the disk, which an outside agent holds while it looks at a snapshot.
//
// Only one lwp holds the wrap stop; the others wait for it on lfs::stopwrapcv. The stopper and a passer sleep
// on the address of lfs::wrapstopped, which the writer wakes at the wrap. All of these count among the
// sleepers that an unmount wakes and waits for. lfs_lock guards all of it. The holder gives the stop back at
// its last close of the vnode, or else when it exits: the descriptor may live on in a child, and nobody else
// can give the stop back.
#include "abi/compat_time.h"
#include "abi/mount.h"
#include "arch/mips/copy.h"
#include "kern/alloc/kmem.h"
#include "kern/device/disk.h"
#include "kern/log/printf.h"
#include "kern/proc/lwp.h"
#include "kern/security/kauth.h"
#include "kern/sync/sleepq.h"
#include "kern/vfs/fstrans.h"
#include "lib/string.h"
#include "miscfs/genfs/genfs.h"
#include "ufs/lfs/cleaner.h"
#include "ufs/lfs/namespace.h"
#include "ufs/lfs/segment.h"
#include "ufs/ufs/buffer.h"
#include "uvm/pager.h"

#include <optional>

namespace {

// Counts the caller in lfs::nsleepers while it is inside the mount.
class sleeper {
public:
    explicit sleeper(lfs* fs) : fs_(fs)
    {
        mutex_guard held(lfs_lock);
        fs_->lfs_nsleepers++;
    }
    sleeper(const sleeper&) = delete;
    ~sleeper()
    {
        mutex_guard held(lfs_lock);
        if (--fs_->lfs_nsleepers == 0)
            cv_broadcast(&fs_->lfs_sleepcv);
    }

private:
    lfs* fs_;
};

} // namespace

static int wait(lfs* fs, const fsid_t* fsid, const timeval& timeout)
{
    sleeper counted(fs);
    return lfs_segwait(fsid, timeout);
}

// The query or the rewrite, with records in the current form or the old one.
static int run_records(lfs* fs, mount* mp, const lfs_markv_args& args, bool markv, bool old)
{
    if (args.blkcnt < 0 || args.blkcnt > LFS_MARKV_MAXBLKCNT)
        return EINVAL;
    const size_t n = size_t(args.blkcnt);
    if (n == 0)
        return markv ? lfs_markv(mp, nullptr, 0) : 0;
    blkinfo* records = kmem_new_array<blkinfo>(n);
    scope_exit free([=] { kmem_delete_array(records, n); });
    const user_ptr<void> at(args.blkiov);
    if (old) {
        for (size_t i = 0; i < n; i++) {
            blkinfo_old record;
            TRY(copyin(user_ptr<const void>(at.address() + i * sizeof record), &record, sizeof record));
            records[i] = lfs_widen_record(record);
        }
    } else {
        TRY(copyin(user_ptr<const void>(at), records, n * sizeof *records));
    }
    {
        sleeper counted(fs);
        TRY(markv ? lfs_markv(mp, records, args.blkcnt) : lfs_bmapv(curlwp, mp, records, args.blkcnt));
    }
    if (!old)
        return copyout(records, at, n * sizeof *records);
    for (size_t i = 0; i < n; i++) {
        const auto record = lfs_narrow_record<blkinfo_old>(records[i]);
        TRY(copyout(&record, user_ptr<void>(at.address() + i * sizeof record), sizeof record));
    }
    return 0;
}

// A checkpoint at once, so that the segments it empties are clean when the lock goes.
static int reclaim_segments(lfs* fs, mount* mp)
{
    lfs_writer_enter(fs, "pndirop");
    TRY(lfs_seglock(fs, SW_FORCECKP | SW_CHECKPOINT));
    (void)lfs_flush_dirops(fs); // the checkpoint below writes no files
    (void)lfs_update_cleanerinfo(fs, true, 0, 0);
    const int error = fs->lfs_readonly ? EROFS : lfs_segwrite(mp, SW_FORCECKP);
    fs->lfs_segstate->sg_flags |= SW_PROTECT;
    lfs_segunlock(fs);
    lfs_writer_leave(fs);
    return error;
}

static int ifile_handle(lfs* fs, mount* mp, void* data, size_t offered)
{
    char* out = static_cast<char*>(data);
    memcpy(out, &mp->stat.f_fsidx, sizeof mp->stat.f_fsidx);
    size_t size = offered;
    return lfs_vptofh(fs->lfs_ifilevp, reinterpret_cast<fid*>(out + sizeof(fsid_t)), &size);
}

static int invalidate_segment(lfs* fs, uint32_t segment)
{
    if (segment >= fs->nseg())
        return EINVAL;
    TRY(lfs_seglock(fs, SW_PROTECT));
    scope_exit unlock([fs] { lfs_segunlock(fs); });
    lfs_usage_ref ref;
    TRY(lfs_usage_get(fs, segment, &ref));
    if (ref.entry->seg_livebytes != 0) {
        lfs_usage_release(&ref);
        lfs_unset_inval_all(fs);
        return EBUSY;
    }
    ref.entry->seg_flags |= SEG_INVAL;
    (void)lfs_bwrite_ext(std::exchange(ref.bp, nullptr), 0);
    return 0;
}

static int rewind_log(lfs* fs, int64_t segment)
{
    if (fs->lfs_readonly)
        return EROFS;
    TRY(lfs_seglock(fs, SW_PROTECT));
    // The rewind stops the system where it finds no clean segment; here that is a refusal.
    const int error = fs->nclean() == 0 ? ENOSPC : 0;
    if (error == 0)
        lfs_rewind(fs, segment);
    lfs_segunlock(fs);
    return error;
}

// The logs whose wrap is stopped; lfs_lock.
static constinit list<lfs, &lfs::lfs_stoplink> stopped_logs{};
// Set, to the lwp itself, on every lwp that has stopped a wrap.
static specificdata_key stop_holder_key;

// lfs_lock held; the caller holds the stop, or has gone.
static int lfs_wrapgo(lfs* fs, bool wait_for_cleaner)
{
    fs->lfs_stopwraplwp = nullptr;
    stopped_logs.remove(fs);
    cv_signal(&fs->lfs_stopwrapcv);
    if (fs->lfs_wrapstopped <= 0)
        return 0;
    if (--fs->lfs_wrapstopped == 0) {
        log(LOG_NOTICE, "%.90s: re-enabled log wrap\n", fs->fsmnt());
        wakeup(&fs->lfs_wrappass);
        {
            mutex_released unlocked(lfs_lock);
            lfs_wakeup_cleaner(fs);
        }
    }
    if (wait_for_cleaner)
        (void)cv_wait_sig(&fs->lfs_nextsegcv, &lfs_lock);
    return 0;
}

void lfs_wrapgo_on_close(lfs* fs)
{
    mutex_guard held(lfs_lock);
    if (fs->lfs_stopwraplwp == curlwp) {
        log(LOG_NOTICE, "lfs_close: releasing log wrap control\n");
        (void)lfs_wrapgo(fs, false);
    }
}

// An lwp's exit, perhaps with proc_lock held. Only the holder puts its stops on the list and only the
// holder or the unmount takes them off, so an empty list needs no lock: that is also how the values go
// at the module's unload, after lfs_lock is gone.
static void holder_exits(void* holder)
{
    if (stopped_logs.empty())
        return;
    mutex_guard held(lfs_lock);
    while (lfs* fs = stopped_logs.find([holder](lfs* other) { return other->lfs_stopwraplwp == holder; })) {
        log(LOG_NOTICE, "%.90s: the holder of log wrap control has exited\n", fs->fsmnt());
        (void)lfs_wrapgo(fs, false);
    }
}

int lfs_wrap_stops_init() { return lwp_specific_key_create(&stop_holder_key, holder_exits); }

void lfs_wrap_stops_fini() { lwp_specific_key_delete(stop_holder_key); }

void lfs_wrap_stop_unmount(lfs* fs)
{
    mutex_guard held(lfs_lock);
    if (fs->lfs_stopwraplwp) {
        fs->lfs_stopwraplwp = nullptr;
        stopped_logs.remove(fs);
    }
}

// Sleeps until the writer reaches the wrap, saying so before and after; lfs_lock held. An unmount wakes the
// sleeper and waits for it to leave the record: ESHUTDOWN.
static int wait_at_wrap(lfs* fs, const char* waiting, const char* done)
{
    printf("%s", waiting);
    fs->lfs_nsleepers++;
    int error = fs->unmounting ? 0 : mtsleep(&fs->lfs_wrapstopped, SLEEP_CATCH, "segwrap", 0, &lfs_lock);
    if (fs->unmounting)
        error = ESHUTDOWN;
    if (--fs->lfs_nsleepers == 0)
        cv_broadcast(&fs->lfs_sleepcv);
    printf("%s", done);
    return error;
}

static int stop_wrap(lfs* fs, bool wait)
{
    if (!lwp_getspecific(stop_holder_key))
        lwp_setspecific(stop_holder_key, curlwp);
    mutex_guard held(lfs_lock);
    if (fs->lfs_stopwraplwp == curlwp)
        return EALREADY;
    if (fs->lfs_stopwraplwp) {
        // The record goes with the mount: an unmount sends the waiter away.
        fs->lfs_nsleepers++;
        while (fs->lfs_stopwraplwp && !fs->unmounting)
            cv_wait(&fs->lfs_stopwrapcv, &lfs_lock);
        if (--fs->lfs_nsleepers == 0)
            cv_broadcast(&fs->lfs_sleepcv);
        if (fs->lfs_stopwraplwp)
            return ESHUTDOWN;
    }
    fs->lfs_stopwraplwp = curlwp;
    stopped_logs.push_back(fs);
    if (fs->lfs_wrapstopped++ == 0)
        log(LOG_NOTICE, "%.90s: disabled log wrap\n", fs->fsmnt());
    if (!wait)
        return 0;
    const int error = wait_at_wrap(fs, "LFCNSTOPWRAP waiting for log wrap\n", "LFCNSTOPWRAP done waiting\n");
    if (error != 0 && fs->lfs_stopwraplwp == curlwp)
        (void)lfs_wrapgo(fs, false);
    return error == ESHUTDOWN ? error : 0; // an interrupted wait is not reported
}

static int pass_wrap(lfs* fs, vnode* vp, bool wait)
{
    ulfs_inode* ip = vnode_to_ulfs(vp);
    mutex_guard held(lfs_lock);
    if ((ip->i_ext->lfs_iflags & LFSI_WRAPWAIT) || fs->lfs_stopwraplwp != curlwp)
        return EALREADY;
    if (fs->lfs_wrapstopped == 0)
        return EBUSY;
    fs->lfs_wrappass = 1;
    wakeup(&fs->lfs_wrappass);
    if (!wait)
        return 0;
    {
        mutex_released unlocked(lfs_lock);
        vref(vp);
    }
    ip->i_ext->lfs_iflags |= LFSI_WRAPWAIT;
    const int error = wait_at_wrap(fs, "LFCNPASS waiting for log wrap\n", "LFCNPASS done waiting\n");
    ip->i_ext->lfs_iflags &= ~LFSI_WRAPWAIT;
    mutex_released unlocked(lfs_lock);
    vrele(vp);
    return error;
}

namespace {

// What leaves with the segments a shrink removes.
struct removed_segments {
    int64_t superblock_bytes = 0, clean = 0, clean_superblock_bytes = 0;
};

} // namespace

static int check_removable(lfs* fs, uint32_t from, uint32_t to, removed_segments* removed)
{
    // The writer goes on in its current segment and then in the one it has chosen, invalid or not: neither
    // may go, or the log runs on past the end of the volume.
    for (const int64_t address : {fs->curseg(), fs->nextseg()})
        if (lfs_segment_of(fs, address) >= from)
            return EBUSY;
    for (uint32_t segment = from; segment < to; segment++) {
        uint32_t flags, livebytes;
        TRY(lfs_read_usage(fs, segment, &flags, &livebytes));
        const int64_t superblock = flags & SEG_SUPERBLOCK ? LFS_SBPAD : 0;
        removed->superblock_bytes += superblock;
        if (!(flags & SEG_DIRTY)) {
            removed->clean++;
            removed->clean_superblock_bytes += superblock;
        }
        if (livebytes != 0 || !(flags & SEG_INVAL))
            return EBUSY;
    }
    return 0;
}

// Copies index-file block `from` over block `to`.
static int copy_ifile_block(lfs* fs, int64_t from, int64_t to)
{
    buf *source, *target;
    TRY(bread(fs->lfs_ifilevp, from, fs->bsize(), 0, &source));
    if (const int error = bread(fs->lfs_ifilevp, to, fs->bsize(), BREAD_MODIFY, &target)) {
        brelse(source, 0);
        return error;
    }
    memcpy(target->b_data, source->b_data, fs->bsize());
    brelse(source, 0);
    return lfs_bwrite_ext(target, 0);
}

static int zero_usage(lfs* fs, uint32_t from, uint32_t to)
{
    for (uint32_t segment = from; segment < to; segment++) {
        lfs_usage_ref ref;
        TRY(lfs_usage_get(fs, segment, &ref));
        memset(ref.entry, 0, fs->usage_entry_size());
        (void)lfs_bwrite_ext(std::exchange(ref.bp, nullptr), 0);
    }
    return 0;
}

static void resize_flag_rows(lfs* fs, uint32_t n)
{
    const uint32_t o = fs->nseg();
    for (uint32_t*& row : fs->lfs_segflags) {
        uint32_t* resized = kmem_new_array<uint32_t>(n);
        memcpy(resized, row, min(o, n) * sizeof *row);
        kmem_delete_array(row, o);
        row = resized;
    }
}

// Moves the inode map by `d` blocks, so that the usage table takes `n` entries; the segment lock is held.
static int move_inode_map(lfs* fs, int64_t d, int64_t nlast)
{
    ulfs_inode* ip = vnode_to_ulfs(fs->lfs_ifilevp);
    const int64_t ilast = int64_t(ip->i_size >> fs->bshift());
    if (d > 0) {
        for (int64_t b = ilast; b < ilast + d; b++) {
            buf* bp;
            TRY(lfs_balloc(fs->lfs_ifilevp, fs->lbn_to_byte(b), int(fs->bsize()), NOCRED, BA_CLRBUF, &bp));
            memset(bp->b_data, 0, fs->bsize());
            ip->i_size += fs->bsize();
            ip->with_dinode([ip](auto& di) { di.di_size = ip->i_size; });
            ip->i_ext->lfs_hiblk = b;
            uvm_vnp_setsize(fs->lfs_ifilevp, off_t(ip->i_size));
            TRY(lfs_bwrite_ext(bp, 0));
        }
        for (int64_t to = ilast + d - 1; to >= nlast; to--)
            TRY(copy_ifile_block(fs, to - d, to));
    } else if (d < 0) {
        for (int64_t to = nlast; to <= ilast + d - 1; to++)
            TRY(copy_ifile_block(fs, to - d, to));
    }
    return 0;
}

static int lfs_resize_fs(lfs* fs, mount* mp, int requested)
{
    if (fs->v1())
        return EOPNOTSUPP;
    if (fs->lfs_readonly)
        return EROFS;
    if (requested <= 0)
        return EINVAL;
    const uint32_t n = uint32_t(requested), o = fs->nseg();
    if (n == o)
        return 0;
    if (lfs_segment_of(fs, fs->sboffs(1)) >= n)
        return EFBIG;
    uint64_t sectors;
    unsigned sector_size;
    TRY(getdisksize(fs->lfs_devvnode, &sectors, &sector_size));
    if (uint64_t(fs->s0addr() + int64_t(n) * fs->fsbpseg()) > (sectors * sector_size) >> fs->ffshift())
        return EFBIG; // past the partition
    TRY(lfs_seglock(fs, SW_PROTECT));
    scope_exit unlock([fs] { lfs_segunlock(fs); });
    removed_segments removed;
    if (n < o)
        TRY(check_removable(fs, n, o, &removed));

    const int64_t olast = int64_t(fs->cleansz()) + fs->segtabsz();
    const int64_t nlast = int64_t(fs->cleansz()) + (n + fs->sepb() - 1) / fs->sepb();
    const int64_t d = nlast - olast;
    const int64_t frags = fs->fsbpseg();
    {
        rw_guard exclusive(fs->lfs_ifilelk, RW_WRITER);
        TRY(move_inode_map(fs, d, nlast));
    }
    fs->set_segtabsz(uint32_t(nlast - int64_t(fs->cleansz())));
    if (n > o) {
        // The blocks the map left hold no usage yet.
        resize_flag_rows(fs, n);
        for (uint32_t* row : fs->lfs_segflags)
            memset(row + o, 0, (n - o) * sizeof *row);
        fs->set_nseg(n);
        for (int64_t b = olast; b < nlast; b++) {
            buf* bp;
            TRY(bread(fs->lfs_ifilevp, b, fs->bsize(), BREAD_MODIFY, &bp));
            memset(bp->b_data, 0, fs->bsize());
            TRY(lfs_bwrite_ext(bp, 0));
        }
        TRY(zero_usage(fs, o, n));
    } else {
        resize_flag_rows(fs, n);
        fs->set_nseg(n);
    }
    for (unsigned i = 2; i < LFS_MAXNUMSB; i++)
        if (fs->sboffs(i) != 0 && lfs_segment_of(fs, fs->sboffs(i)) >= n) {
            if (fs->lfs_is64)
                fs->lfs_dlfs_u.u_64.dlfs_sboffs[i] = 0;
            else
                fs->lfs_dlfs_u.u_32.dlfs_sboffs[i] = 0;
        }
    const int64_t g = int64_t(n) - int64_t(o);
    {
        mutex_guard held(lfs_lock);
        fs->set_size(uint64_t(int64_t(fs->size()) + g * frags));
        fs->set_dsize(
            uint64_t(int64_t(fs->dsize()) + g * frags - fs->bytes_to_frags(removed.superblock_bytes)));
        fs->set_bfree(fs->bfree() + g * frags - fs->bytes_to_frags(removed.superblock_bytes));
        if (g > 0) {
            fs->set_nclean(uint32_t(int64_t(fs->nclean()) + g));
            fs->set_avail(fs->avail() + g * frags);
        } else {
            fs->set_nclean(uint32_t(int64_t(fs->nclean()) - removed.clean));
            fs->set_avail(fs->avail() -
                          (removed.clean * frags - fs->bytes_to_frags(removed.clean_superblock_bytes)));
        }
        fs->lfs_runflags |= LFS_IFDIRTY;
    }
    if (d < 0) {
        ulfs_inode* ip = vnode_to_ulfs(fs->lfs_ifilevp);
        TRY(lfs_truncate(fs->lfs_ifilevp, off_t(ip->i_size) + fs->lbn_to_byte(d), NOCRED));
    }
    {
        mutex_guard held(lfs_lock);
        lfs_mark(vnode_to_ulfs(fs->lfs_ifilevp), IN_CHANGE | IN_MODIFIED);
    }
    (void)lfs_update_cleanerinfo(fs, true, 0, 0);
    (void)mp;
    return 0;
}

static int int_parameter(const void* data)
{
    int value;
    memcpy(&value, data, sizeof value);
    return value;
}

static bool changes_volume(unsigned command)
{
    switch (command) {
    case LFCNBMAP_OLD:
    case LFCNMARK_OLD:
    case LFCNBMAP:
    case LFCNMARK:
    case LFCNRECLAIMSEGS:
    case LFCNREWINDLOG:
    case LFCNINVALSEG:
    case LFCNRESIZEFS:
        return true;
    default:
        return false;
    }
}

int lfs_fcntl(vop_fcntl_args* ap)
{
    vnode* vp = ap->vp;
    const ulfs_inode* ip = vnode_to_ulfs(vp);
    if (ip->i_number != LFS_IFILE_INUM && ip->i_number != LFS_ROOT_INUM)
        return genfs_fcntl(ap);
    mount* mp = vp->mount;
    lfs* fs = ip->i_lfs;
    const unsigned command = ap->command;
    switch (command) {
    case LFCNWAITALL_OLD:
    case LFCNWAITALL_OLD_OUT:
    case LFCNWAIT_OLD:
    case LFCNWAIT_OLD_OUT:
    case LFCNWAITALL:
    case LFCNWAIT:
    case LFCNBMAP_OLD:
    case LFCNMARK_OLD:
    case LFCNBMAP:
    case LFCNMARK:
    case LFCNRECLAIMSEGS:
    case LFCNIFILEHANDLE_OLD:
    case LFCNIFILEHANDLE_28:
    case LFCNIFILEHANDLE:
    case LFCNREWINDLOG:
    case LFCNINVALSEG:
    case LFCNRESIZEFS:
    case LFCNSTOPWRAP:
    case LFCNSTOPWRAP_WAIT:
    case LFCNGOWRAP:
    case LFCNGOWRAP_WAIT:
    case LFCNPASS:
    case LFCNWRAPSTATE:
        break;
    default:
        return genfs_fcntl(ap);
    }
    // As the cleaner's system calls do, the commands that change the volume run in a transaction: a change
    // to read-only suspends the mount, and so waits for one that began before it and keeps a later one out
    // until the volume is read-only, when it is refused. The waits and the wrap stop stay outside, or a
    // stopper would hold up every suspension.
    std::optional<fstrans_guard> in_transaction;
    if (changes_volume(command)) {
        in_transaction.emplace(mp);
        if (vp->mount != mp) // a forced unmount took the vnode away while the command waited
            return ESHUTDOWN;
    }
    if (mp->iflag & IMNT_UNMOUNT)
        return ESHUTDOWN;
    TRY(kauth_authorize_system(ap->cred, KAUTH_SYSTEM_LFS, KAUTH_SYSTEM_LFS_FCNTL, nullptr, nullptr,
                               nullptr));
    const fsid_t* fsid = &mp->stat.f_fsidx;

    switch (command) {
    case LFCNWAITALL_OLD:
    case LFCNWAITALL_OLD_OUT:
    case LFCNWAIT_OLD:
    case LFCNWAIT_OLD_OUT: {
        timeval50 old;
        memcpy(&old, ap->data, sizeof old);
        const bool all = command == LFCNWAITALL_OLD || command == LFCNWAITALL_OLD_OUT;
        return wait(fs, all ? nullptr : fsid, timeval{old.tv_sec, old.tv_usec}); // seconds sign-extend
    }
    case LFCNWAITALL:
    case LFCNWAIT: {
        timeval timeout;
        memcpy(&timeout, ap->data, sizeof timeout);
        return wait(fs, command == LFCNWAITALL ? nullptr : fsid, timeout);
    }
    case LFCNBMAP_OLD:
    case LFCNMARK_OLD:
    case LFCNBMAP:
    case LFCNMARK: {
        lfs_markv_args args;
        memcpy(&args, ap->data, sizeof args);
        const bool markv = command == LFCNMARK_OLD || command == LFCNMARK;
        return run_records(fs, mp, args, markv, command == LFCNBMAP_OLD || command == LFCNMARK_OLD);
    }
    case LFCNRECLAIMSEGS:
        return reclaim_segments(fs, mp);
    case LFCNIFILEHANDLE_OLD:
        TRY(kauth_authorize_system(ap->cred, KAUTH_SYSTEM_FILE_HANDLE, kauth_system_request(0), nullptr,
                                   nullptr, nullptr));
        return ifile_handle(fs, mp, ap->data, sizeof(lfs_fid));
    case LFCNIFILEHANDLE_28:
    case LFCNIFILEHANDLE:
        return ifile_handle(fs, mp, ap->data, sizeof(lfs_fid) + 4);
    case LFCNREWINDLOG:
        return rewind_log(fs, int_parameter(ap->data));
    case LFCNINVALSEG:
        return invalidate_segment(fs, uint32_t(int_parameter(ap->data)));
    case LFCNRESIZEFS:
        return lfs_resize_fs(fs, mp, int_parameter(ap->data));
    case LFCNSTOPWRAP:
        return stop_wrap(fs, int_parameter(ap->data) == 1);
    case LFCNSTOPWRAP_WAIT:
        return stop_wrap(fs, true);
    case LFCNGOWRAP:
    case LFCNGOWRAP_WAIT: {
        mutex_guard held(lfs_lock);
        if (fs->lfs_stopwraplwp != curlwp)
            return EBUSY;
        return lfs_wrapgo(fs, command == LFCNGOWRAP_WAIT || int_parameter(ap->data) != 0);
    }
    case LFCNPASS:
        return pass_wrap(fs, vp, int_parameter(ap->data) != 0);
    case LFCNWRAPSTATE: {
        mutex_guard held(lfs_lock);
        memcpy(ap->data, &fs->lfs_wrapstate, sizeof fs->lfs_wrapstate);
        return 0;
    }
    }
    return genfs_fcntl(ap);
}
