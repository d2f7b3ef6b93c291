// File-control commands on the root directory or the index file: the cleaner's calls in their file-control
// forms, the index file's handle, making emptied segments reusable, and the stop of the log's wrap to the
// start of the disk, which an outside agent holds while it looks at a snapshot.
//
// Only one lwp holds the wrap stop; the others wait for it on the address of lfs::stopwraplwp. The stopper
// and a passer sleep on the address of lfs::wrapstopped, which the writer wakes at the wrap. lfs_lock
// guards all of it.
#include "abi/compat_time.h"
#include "abi/mount.h"
#include "arch/mips/copy.h"
#include "compat/convert.h"
#include "kern/alloc/kmem.h"
#include "kern/log/printf.h"
#include "kern/proc/lwp.h"
#include "kern/security/kauth.h"
#include "kern/sync/sleepq.h"
#include "lib/string.h"
#include "miscfs/genfs/genfs.h"
#include "ufs/lfs/cleaner.h"
#include "ufs/lfs/namespace.h"
#include "ufs/lfs/segment.h"

namespace {

// Counts the caller in lfs::nsleepers while it is inside the mount.
class sleeper {
public:
    explicit sleeper(lfs* fs) : fs_(fs)
    {
        mutex_guard held(lfs_lock);
        fs_->nsleepers++;
    }
    sleeper(const sleeper&) = delete;
    ~sleeper()
    {
        mutex_guard held(lfs_lock);
        if (--fs_->nsleepers == 0)
            wakeup(&fs_->nsleepers);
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
    (void)lfs_update_cleanerinfo(fs, true, 0, 0);
    const int error = fs->readonly ? EROFS : lfs_segwrite(mp, SW_FORCECKP);
    fs->sp->flags |= SW_PROTECT;
    lfs_segunlock(fs);
    lfs_writer_leave(fs);
    return error;
}

static int ifile_handle(lfs* fs, mount* mp, void* data, size_t offered)
{
    char* out = static_cast<char*>(data);
    memcpy(out, &mp->stat.f_fsidx, sizeof mp->stat.f_fsidx);
    size_t size = offered;
    return lfs_vptofh(fs->ifilevp, reinterpret_cast<fid*>(out + sizeof(fsid_t)), &size);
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
    if (fs->readonly)
        return EROFS;
    TRY(lfs_seglock(fs, SW_PROTECT));
    // The rewind stops the system where it finds no clean segment; here that is a refusal.
    const int error = fs->nclean() == 0 ? ENOSPC : 0;
    if (error == 0)
        lfs_rewind(fs, segment);
    lfs_segunlock(fs);
    return error;
}

// lfs_lock held; the caller holds the stop.
static int wrap_go(lfs* fs, bool wait_for_cleaner)
{
    fs->stopwraplwp = nullptr;
    wakeup(&fs->stopwraplwp); // the first to run takes the stop; the others sleep again
    if (fs->wrapstopped <= 0)
        return 0;
    if (--fs->wrapstopped == 0) {
        log(LOG_NOTICE, "%.90s: re-enabled log wrap\n", fs->fsmnt());
        wakeup(&fs->wrappass);
        {
            mutex_released unlocked(lfs_lock);
            lfs_wakeup_cleaner(fs);
        }
    }
    if (wait_for_cleaner)
        (void)mtsleep(&fs->nextsegchan, SLEEP_CATCH, "segment", 0, &lfs_lock);
    return 0;
}

void lfs_wrapgo_on_close(lfs* fs)
{
    mutex_guard held(lfs_lock);
    if (fs->stopwraplwp == curlwp)
        (void)wrap_go(fs, false);
}

// Sleeps until the writer reaches the wrap; lfs_lock held.
static int wait_at_wrap(lfs* fs, const char* who)
{
    printf("%s waiting for log wrap\n", who);
    const int error = mtsleep(&fs->wrapstopped, SLEEP_CATCH, "segwrap", 0, &lfs_lock);
    printf("%s done waiting\n", who);
    return error;
}

static int stop_wrap(lfs* fs, bool wait)
{
    mutex_guard held(lfs_lock);
    if (fs->stopwraplwp == curlwp)
        return EALREADY;
    while (fs->stopwraplwp)
        (void)mtsleep(&fs->stopwraplwp, 0, "lfsstop", 0, &lfs_lock);
    fs->stopwraplwp = curlwp;
    if (fs->wrapstopped++ == 0)
        log(LOG_NOTICE, "%.90s: disabled log wrap\n", fs->fsmnt());
    if (wait && wait_at_wrap(fs, "LFCNSTOPWRAP") != 0 && fs->stopwraplwp == curlwp)
        (void)wrap_go(fs, false);
    return 0;
}

static int pass_wrap(lfs* fs, vnode* vp, bool wait)
{
    ulfs_inode* ip = vnode_to_ulfs(vp);
    mutex_guard held(lfs_lock);
    if ((ip->i_ext->lfs_iflags & LFSI_WRAPWAIT) || fs->stopwraplwp != curlwp)
        return EALREADY;
    if (fs->wrapstopped == 0)
        return EBUSY;
    fs->wrappass = 1;
    wakeup(&fs->wrappass);
    if (!wait)
        return 0;
    {
        mutex_released unlocked(lfs_lock);
        vref(vp);
    }
    ip->i_ext->lfs_iflags |= LFSI_WRAPWAIT;
    const int error = wait_at_wrap(fs, "LFCNPASS");
    ip->i_ext->lfs_iflags &= ~LFSI_WRAPWAIT;
    mutex_released unlocked(lfs_lock);
    vrele(vp);
    return error;
}

static int int_parameter(const void* data)
{
    int value;
    memcpy(&value, data, sizeof value);
    return value;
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
        return wait(fs, all ? nullptr : fsid, widen(old));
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
    case LFCNSTOPWRAP:
        return stop_wrap(fs, int_parameter(ap->data) == 1);
    case LFCNSTOPWRAP_WAIT:
        return stop_wrap(fs, true);
    case LFCNGOWRAP:
    case LFCNGOWRAP_WAIT: {
        mutex_guard held(lfs_lock);
        if (fs->stopwraplwp != curlwp)
            return EBUSY;
        return wrap_go(fs, command == LFCNGOWRAP_WAIT || int_parameter(ap->data) != 0);
    }
    case LFCNPASS:
        return pass_wrap(fs, vp, int_parameter(ap->data) != 0);
    case LFCNWRAPSTATE: {
        mutex_guard held(lfs_lock);
        memcpy(ap->data, &fs->wrapstate, sizeof fs->wrapstate);
        return 0;
    }
    }
    return genfs_fcntl(ap);
}
