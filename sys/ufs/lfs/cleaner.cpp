// The cleaner's side of the kernel: where blocks are now, the rewrite of live blocks into the log, the
// declaration of a clean segment and the wait for work; and the system calls that carry them.
//
// A cleaner reads dirty segments from the raw device on its own. The rewrite and the segment clean run
// under the segment lock with the mount busy; the query takes neither and locks its vnodes shared.
#include "ufs/lfs/cleaner.h"
#include "abi/statvfs.h"
#include "arch/mips/copy.h"
#include "kern/alloc/kmem.h"
#include "kern/exec/syscall.h"
#include "kern/log/printf.h"
#include "kern/module/compat_hooks.h"
#include "kern/proc/lwp.h"
#include "kern/security/kauth.h"
#include "kern/sync/sleepq.h"
#include "kern/time/time.h"
#include "lib/string.h"
#include "syscalls/lfs.h"
#include "ufs/lfs/namespace.h"
#include "ufs/lfs/segment.h"
#include "ufs/ufs/buffer.h"

static bool is_lfs_mount(const mount* mp)
{
    return mp && mp->data && strncmp(mp->stat.f_fstypename, MOUNT_LFS, sizeof mp->stat.f_fstypename) == 0;
}

static int authorize(lwp* l, kauth_system_request request)
{
    return kauth_authorize_system(l->cred, KAUTH_SYSTEM_LFS, request, nullptr, nullptr, nullptr);
}

namespace {

// A mount found by its id and held busy.
class busy_mount {
public:
    busy_mount() = default;
    busy_mount(const busy_mount&) = delete;
    ~busy_mount()
    {
        if (mp_)
            vfs_unbusy(mp_);
    }
    int find(const fsid_t& fsid)
    {
        mount* mp = vfs_getvfs(&fsid);
        if (!is_lfs_mount(mp))
            return ENOENT;
        TRY(vfs_busy(mp));
        mp_ = mp;
        return 0;
    }
    mount* get() const { return mp_; }

private:
    mount* mp_ = nullptr;
};

// The vnode of the record being looked at, kept while the records name the same inode.
class record_vnode {
public:
    record_vnode() = default;
    record_vnode(const record_vnode&) = delete;
    ~record_vnode() { release(); }
    void release()
    {
        if (vp_)
            vput(std::exchange(vp_, nullptr));
    }
    void set(vnode* vp) { vp_ = vp; }
    vnode* get() const { return vp_; }

private:
    vnode* vp_ = nullptr;
};

} // namespace

int lfs_fastvget(mount* mp, ino_t ino, int lock_flags, vnode** vpp, const blkinfo* hint)
{
    *vpp = nullptr;
    vnode* vp;
    lfs* fs = mount_to_lfs(mp);
    fs->lfs_cleanerhint = hint;
    const int found = vcache_get(mp, &ino, sizeof ino, &vp);
    fs->lfs_cleanerhint = nullptr;
    TRY(found);
    if (const int error = vn_lock(vp, lock_flags)) {
        vrele(vp);
        return error == EBUSY ? EAGAIN : error;
    }
    *vpp = vp;
    return 0;
}

// Where the index file or an inode lies now: 0 for a free inode.
static int inode_address(lfs* fs, ino_t ino, int64_t* daddr)
{
    if (ino == LFS_IFILE_INUM) {
        *daddr = fs->idaddr();
        return 0;
    }
    lfs_map_entry entry{};
    TRY(lfs_read_map_entry(fs, ino, &entry));
    *daddr = entry.daddr;
    return 0;
}

// The bytes of logical block lbn: whole blocks but for a direct block that is not wholly inside the file.
static int32_t block_size(const ulfs_inode* ip, int64_t lbn)
{
    const lfs* fs = ip->i_lfs;
    if (lbn < 0 || lbn >= int64_t(LFS_NDADDR) || fs->lbn_to_byte(lbn + 1) <= off_t(ip->i_size))
        return int32_t(fs->bsize());
    return int32_t(fs->frag_roundup(off_t(fs->block_offset(ip->i_size))));
}

int lfs_bmapv(lwp* l, mount* mp, blkinfo* records, int count)
{
    lfs* fs = mount_to_lfs(mp);
    {
        mutex_guard held(lfs_lock);
        if (!fs->lfs_cleanerlwp)
            fs->lfs_cleanerlwp = l;
    }
    record_vnode current;
    ino_t last = 0;
    bool skip = false;
    for (int i = 0; i < count; i++) {
        blkinfo& record = records[i];
        if (record.bk_ino != last || i == 0) {
            current.release();
            last = record.bk_ino;
            skip = true;
            // A number beyond the inode map names no inode, so none of its blocks is live. Where the map
            // cannot be read, the records stay as the cleaner gave them.
            int64_t address = 0;
            if (const int error = inode_address(fs, record.bk_ino, &address); error != 0 && error != ENOENT)
                continue;
            if (address == 0) {
                record.bk_daddr = 0;
                continue;
            }
            vnode* vp;
            if (lfs_fastvget(mp, record.bk_ino, VL_SHARED, &vp) != 0)
                continue;
            current.set(vp);
            skip = false;
        }
        if (skip)
            continue;
        vnode* vp = current.get();
        if (record.bk_lbn == -1) {
            (void)inode_address(fs, record.bk_ino, &record.bk_daddr);
            continue;
        }
        daddr_t sector;
        if (VOP_BMAP(vp, record.bk_lbn, nullptr, &sector, nullptr) != 0) {
            record.bk_daddr = 0;
            continue;
        }
        record.bk_daddr = sector < 0 ? sector : sector >> fs->lfs_ulfs_bptrtodb;
        record.bk_size = block_size(vnode_to_ulfs(vp), record.bk_lbn);
    }
    return 0;
}

// A data block of a file other than the index file goes into the log from the cleaner's copy; an indirect
// block or a block of the index file from the cache, if the cache has it.
static int queue_block(lfs* fs, vnode* vp, const blkinfo& record)
{
    const ulfs_inode* ip = vnode_to_ulfs(vp);
    buf* bp;
    if (record.bk_lbn >= 0 && ip->i_number != LFS_IFILE_INUM) {
        bp = lfs_newbuf(fs, vp, record.bk_lbn, size_t(record.bk_size), RES_CLEAN);
        if (const int error =
                copyin(user_ptr<const void>(record.bk_data), bp->b_data, size_t(record.bk_size))) {
            lfs_freebuf(fs, bp);
            return error;
        }
        bp->b_bcount = bp->b_bufsize = record.bk_size;
        bp->b_blkno = fs->fsb_to_db(record.bk_daddr);
    } else {
        bp = getblk(vp, record.bk_lbn, record.bk_size, 0, 0);
        if (!bp)
            return ENOMEM;
        if (!buf_is_valid(bp) && !(bp->b_dstate & BD_DELWRI)) {
            if (const int error =
                    copyin(user_ptr<const void>(record.bk_data), bp->b_data, size_t(record.bk_size))) {
                brelse(bp, BC_INVAL);
                return error;
            }
            bp->b_blkno = fs->fsb_to_db(record.bk_daddr);
        }
    }
    return lfs_bwrite_ext(bp, BW_CLEAN);
}

// Whether the record still names where the block lies, at the size it has there.
static bool still_there(lfs* fs, vnode* vp, const blkinfo& record)
{
    // Only files, directories and links keep blocks in the log; a device's or a FIFO's block map answers
    // every number with itself, and a block past the end or one the file does not have is of size 0.
    const ulfs_inode* ip = vnode_to_ulfs(vp);
    if (vp->type != VREG && vp->type != VDIR && vp->type != VLNK)
        return false;
    if (record.bk_lbn >= 0 && fs->lbn_to_byte(record.bk_lbn) >= int64_t(ip->i_size))
        return false;
    daddr_t sector;
    if (VOP_BMAP(vp, record.bk_lbn, nullptr, &sector, nullptr) != 0 || sector < 0 ||
        (sector >> fs->lfs_ulfs_bptrtodb) != record.bk_daddr)
        return false;
    const int64_t expected = record.bk_lbn < 0 || record.bk_lbn >= int64_t(LFS_NDADDR)
                                 ? int64_t(fs->bsize())
                                 : int64_t(ip->i_ext->lfs_fragsize[record.bk_lbn]);
    return expected > 0 && expected == record.bk_size;
}

// Whether the log has room for a cleaner block of `bytes`. The cleaner may write into the clean segments
// kept back from everyone else, all but two: the segment the writer has chosen to go on to, and one to
// choose after it.
static bool room_for(lfs* fs, int32_t bytes)
{
    constexpr int64_t SEGMENTS_KEPT = 2;
    const int64_t reserve = max<int64_t>(0, int64_t(fs->minfreeseg()) - SEGMENTS_KEPT) * fs->fsbpseg();
    mutex_guard held(lfs_lock);
    return lfs_fits(fs, fs->bytes_to_frags(bytes) - reserve);
}

int lfs_markv(mount* mp, blkinfo* records, int count)
{
    lfs* fs = mount_to_lfs(mp);
    if (fs->lfs_readonly)
        return EROFS;
    const uint64_t inodes = fs->inode_count();
    TRY(lfs_seglock(fs, SW_CHECKPOINT | SW_CLEANER | SW_SYNC));
    scope_exit unlock([fs] { lfs_segunlock(fs); });
    record_vnode current;
    ino_t last = 0;
    bool skip = false, again = false;
    int result = 0, blocks = 0, loaded = 0;
    for (int i = 0; i < count; i++) {
        const blkinfo& record = records[i];
        if (record.bk_ino == 0 || record.bk_ino >= inodes)
            return EINVAL;
        if (record.bk_ino != last || i == 0) {
            current.release();
            last = record.bk_ino;
            skip = true;
            vnode* vp;
            if (const int error = lfs_fastvget(mp, record.bk_ino, VL_EXCLUSIVE | VL_NOWAIT, &vp, &record)) {
                if (error == EAGAIN)
                    again = true;
                result = error == EAGAIN ? 0 : error;
                continue;
            }
            current.set(vp);
            skip = false;
            loaded++;
            result = 0;
        }
        if (skip)
            continue;
        vnode* vp = current.get();
        ulfs_inode* ip = vnode_to_ulfs(vp);
        if (vp->type == VDIR && (vp->uflag & VU_DIROP)) {
            again = true;
            continue;
        }
        if (record.bk_lbn == -1) {
            int64_t address;
            if (ip->i_number != LFS_IFILE_INUM && inode_address(fs, ip->i_number, &address) == 0 &&
                address == record.bk_daddr) {
                mutex_guard held(lfs_lock);
                lfs_mark(ip, IN_CLEANING);
            }
            continue;
        }
        if (!still_there(fs, vp, record)) {
            again = true;
            continue;
        }
        // Cleaner blocks pass the writers' wait for room: a rewrite past the room left would leave the
        // segment writer without a clean segment to go on to, and stop the system.
        if (!room_for(fs, record.bk_size))
            return ENOSPC;
        TRY(queue_block(fs, vp, record));
        if (++blocks + ((int64_t(loaded) * fs->dinode_size()) >> fs->bshift()) > lfs_max_bufs()) {
            (void)lfs_segwrite(mp, SW_CLEANER);
            blocks = loaded = 0;
        }
    }
    current.release();
    (void)lfs_segwrite(mp, SW_CHECKPOINT | SW_CLEANER | SW_SYNC);
    return result != 0 ? result : again ? EAGAIN : 0;
}

int lfs_segwait(const fsid_t* fsid, const timeval& timeout)
{
    mount* mp = fsid ? vfs_getvfs(fsid) : nullptr;
    condvar* cv = is_lfs_mount(mp) ? &mount_to_lfs(mp)->lfs_nextsegcv : &lfs_allclean_wakeup;
    const int ticks = timeout.tv_sec == 0 && timeout.tv_usec == 0 ? 0 : max(tvtohz(&timeout), 1);
    mutex_guard held(lfs_lock);
    const int error = cv_timedwait_sig(cv, &lfs_lock, ticks);
    return error == EINTR || error == ERESTART ? EINTR : 0;
}

// The query and the rewrite, as run_records calls them.
using records_fn = int (*)(lwp*, mount*, blkinfo*, int);

static int bmapv_records(lwp* l, mount* mp, blkinfo* records, int count)
{
    return lfs_bmapv(l, mp, records, count);
}
static int markv_records(lwp*, mount* mp, blkinfo* records, int count)
{
    return lfs_markv(mp, records, count);
}

static int run_records(lwp* l, kauth_system_request request, user_ptr<const fsid_t> ufsid,
                       user_ptr<blkinfo_sc> urecords, int count, records_fn run)
{
    TRY(authorize(l, request));
    fsid_t fsid;
    TRY(copyin(ufsid, &fsid));
    if (count < 0 || count > LFS_MARKV_MAXBLKCNT)
        return EINVAL;
    busy_mount mp;
    TRY(mp.find(fsid));
    const size_t n = size_t(count);
    blkinfo_sc* calls = n ? kmem_new_array<blkinfo_sc>(n) : nullptr;
    blkinfo* records = n ? kmem_new_array<blkinfo>(n) : nullptr;
    scope_exit free([=] {
        if (n) {
            kmem_delete_array(calls, n);
            kmem_delete_array(records, n);
        }
    });
    if (n)
        TRY(copyin(user_ptr<const void>(urecords), calls, n * sizeof *calls));
    for (size_t i = 0; i < n; i++)
        records[i] = lfs_widen_record(calls[i]);
    TRY(run(l, mp.get(), records, count));
    for (size_t i = 0; i < n; i++)
        calls[i] = lfs_narrow_record<blkinfo_sc>(records[i]);
    return n ? copyout(calls, user_ptr<void>(urecords), n * sizeof *calls) : 0;
}

int sys_lfs_bmapv(lwp* l, const sys_lfs_bmapv_args& args, syscall_result&)
{
    return run_records(l, KAUTH_SYSTEM_LFS_BMAPV, args.fsid, args.records, args.count, bmapv_records);
}

int sys_lfs_markv(lwp* l, const sys_lfs_markv_args& args, syscall_result&)
{
    return run_records(l, KAUTH_SYSTEM_LFS_MARKV, args.fsid, args.records, args.count, markv_records);
}

int sys_lfs_segclean(lwp* l, const sys_lfs_segclean_args& args, syscall_result&)
{
    TRY(authorize(l, KAUTH_SYSTEM_LFS_SEGCLEAN));
    fsid_t fsid;
    TRY(copyin(args.fsid, &fsid));
    busy_mount mp;
    TRY(mp.find(fsid));
    lfs* fs = mount_to_lfs(mp.get());
    if (fs->lfs_readonly)
        return EROFS;
    if (args.segment >= fs->nseg())
        return EINVAL;
    TRY(lfs_seglock(fs, SW_PROTECT));
    const int error = lfs_do_segclean(fs, uint32_t(args.segment));
    lfs_segunlock(fs);
    return error;
}

static int segwait_call(lwp* l, user_ptr<const fsid_t> ufsid, const timeval* given)
{
    TRY(authorize(l, KAUTH_SYSTEM_LFS_SEGWAIT));
    fsid_t fsid;
    TRY(copyin(ufsid, &fsid));
    timeval timeout{};
    if (given) {
        timeout = *given;
        TRY(itimerfix(&timeout));
    }
    return lfs_segwait(&fsid, timeout);
}

int sys___lfs_segwait50(lwp* l, const sys___lfs_segwait50_args& args, syscall_result&)
{
    timeval given;
    if (args.timeout) {
        TRY(copyin(args.timeout, &given));
        return segwait_call(l, args.fsid, &given);
    }
    return segwait_call(l, args.fsid, nullptr);
}

static int old_segwait(lwp* l, user_ptr<const fsid_t> fsid, const timeval* given)
{
    return segwait_call(l, fsid, given);
}

int lfs_cleaner_calls_init()
{
    TRY(syscall_establish(nullptr, lfs_syscalls));
    lfs_segwait_hook.set(old_segwait);
    return 0;
}

int lfs_cleaner_calls_fini()
{
    lfs_segwait_hook.unset();
    return withdraw_calls(lfs_syscalls, [] { return false; });
}
