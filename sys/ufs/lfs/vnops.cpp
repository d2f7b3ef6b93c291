// The vnode operations of files: data through the page cache, directories and long links through the
// buffer cache, attributes from the inode; and the operation tables.
#include "abi/device.h"
#include "abi/stat.h"
#include "abi/unistd.h"
#include "kern/fd/file.h"
#include "kern/log/printf.h"
#include "kern/security/kauth.h"
#include "kern/sync/sleepq.h"
#include "kern/time/time.h"
#include "kern/vfs/advlock.h"
#include "kern/vfs/namei.h"
#include "lib/string.h"
#include "miscfs/genfs/genfs.h"
#include "miscfs/specfs/specfs.h"
#include "ufs/lfs/cleaner.h"
#include "ufs/lfs/dirhash.h"
#include "ufs/lfs/namespace.h"
#include "ufs/lfs/segment.h"
#include "uvm/pager.h"
#include "uvm/ubc.h"

static constexpr uint32_t FLAGS_IMMUTABLE = UF_IMMUTABLE | SF_IMMUTABLE;
static constexpr uint32_t FLAGS_APPEND = UF_APPEND | SF_APPEND;
static constexpr accmode_t AM_CHANGE_CONTENTS = AM_WRITE | AM_APPEND | AM_DELETE_CHILD | AM_DELETE;
static constexpr accmode_t AM_CHANGE_ANYTHING = AM_CHANGE_CONTENTS | AM_ADMIN_PERMS;
static constexpr mode_t ANY_EXECUTE = S_IXUSR | S_IXGRP | S_IXOTH;

static int unmap_flag(const vnode* vp) { return vp->vflag & VF_MAPPED ? UBC_UNMAP : 0; }

int lfs_read(vop_read_args* ap)
{
    vnode* vp = ap->vp;
    ulfs_inode* ip = vnode_to_ulfs(vp);
    uio* io = ap->uio;
    if (vp->type != VREG)
        return vp->type == VDIR || (vp->type == VLNK && !ip->is_short_link()) ? lfs_bufrd(vp, io, ap->ioflag)
                                                                              : EOPNOTSUPP;
    if (io->offset < 0 || uint64_t(io->offset) > ip->i_lfs->lfs_ulfs_maxfilesize)
        return EFBIG;
    int error = 0;
    while (error == 0 && io->resid > 0 && io->offset < off_t(ip->i_size))
        error = ubc_uiomove(&vp->uobj, io, min<off_t>(ip->i_size - io->offset, io->resid),
                            ap->ioflag & VIO_ADVICE_MASK, UBC_READ | UBC_PARTIALOK | unmap_flag(vp));
    if (!(vp->mount->flag & MNT_NOATIME))
        ip->i_state |= IN_ACCESS;
    return error;
}

static int ulfs_open(vop_open_args* ap)
{
    const bool overwrites = (ap->mode & (FWRITE | O_APPEND)) == FWRITE;
    return overwrites && (vnode_to_ulfs(ap->vp)->i_flags & FLAGS_APPEND) ? EPERM : 0;
}

// While others still use the vnode its pending times go into the inode now, not at its last release.
static void apply_pending_times(vnode* vp)
{
    ulfs_inode* ip = vnode_to_ulfs(vp);
    if (vrefcnt(vp) <= 1 || !(ip->i_state & IN_TIMES) || ip->i_lfs->lfs_readonly)
        return;
    {
        mutex_guard held(lfs_lock);
        lfs_mark(ip, IN_MODIFIED);
    }
    lfs_itimes(ip);
}

int lfs_close(vop_close_args* ap)
{
    ulfs_inode* ip = vnode_to_ulfs(ap->vp);
    if (ip->i_number == LFS_ROOT_INUM || ip->i_number == LFS_IFILE_INUM)
        lfs_wrapgo_on_close(ip->i_lfs);
    if (ip->i_number != LFS_IFILE_INUM)
        apply_pending_times(ap->vp);
    return 0;
}

static int lfsspec_close(vop_close_args* ap)
{
    apply_pending_times(ap->vp);
    return spec_close(ap);
}

static int lfsfifo_close(vop_close_args* ap)
{
    apply_pending_times(ap->vp);
    return vn_fifo_bypass(vop_generic(ap));
}

// The index file is read and written only by the file system and the cleaner, never through a mapping.
static int lfs_mmap(vop_mmap_args* ap)
{
    return vnode_to_ulfs(ap->vp)->i_number == LFS_IFILE_INUM ? EOPNOTSUPP : genfs_mmap(ap);
}

// Extended attributes are not kept.
static int lfs_openextattr(vop_openextattr_args*) { return EOPNOTSUPP; }
static int lfs_closeextattr(vop_closeextattr_args*) { return EOPNOTSUPP; }
static int lfs_getextattr(vop_getextattr_args*) { return EOPNOTSUPP; }
static int lfs_setextattr(vop_setextattr_args*) { return EOPNOTSUPP; }
static int lfs_listextattr(vop_listextattr_args*) { return EOPNOTSUPP; }
static int lfs_deleteextattr(vop_deleteextattr_args*) { return EOPNOTSUPP; }

static int ulfs_access(vop_accessx_args* ap)
{
    vnode* vp = ap->vp;
    const ulfs_inode* ip = vnode_to_ulfs(vp);
    accmode_t accmode = ap->accmode;
    if ((accmode & AM_CHANGE_ANYTHING) && (vp->type == VREG || vp->type == VDIR || vp->type == VLNK) &&
        (vp->mount->flag & MNT_RDONLY))
        return EROFS;
    if ((accmode & AM_CHANGE_CONTENTS) && (ip->i_flags & FLAGS_IMMUTABLE))
        return EPERM;
    TRY(vfs_unixify_accmode(&accmode));
    kauth_action action = kauth_accmode_to_action(accmode);
    if (vp->type == VDIR || (ip->i_mode & ANY_EXECUTE))
        action |= KAUTH_VNODE_FILE_IS_EXECUTABLE;
    const int verdict =
        genfs_can_access(vp, ap->cred, ip->i_uid, ip->i_gid, ip->i_mode & ALLPERMS, nullptr, accmode);
    return kauth_authorize_vnode(ap->cred, action, vp, nullptr, verdict);
}

static timespec make_time(int64_t seconds, int32_t nanoseconds)
{
    timespec time{};
    time.tv_sec = seconds;
    time.tv_nsec = nanoseconds;
    return time;
}

int lfs_getattr(vop_getattr_args* ap)
{
    vnode* vp = ap->vp;
    const ulfs_inode* ip = vnode_to_ulfs(vp);
    vattr* vap = ap->vap;
    vap->type = vp->type;
    vap->mode = ip->i_mode & ALLPERMS;
    vap->nlink = ip->i_nlink;
    vap->uid = ip->i_uid;
    vap->gid = ip->i_gid;
    vap->fsid = ip->i_dev;
    vap->fileid = ip->i_number;
    vap->size = vp->size;
    vap->blocksize = vp->type == VBLK ? BLKDEV_IOSIZE : vp->type == VCHR ? MAXBSIZE : ip->i_lfs->bsize();
    ip->with_dinode([vap](const auto& di) {
        vap->atime = make_time(di.di_atime, di.di_atimensec);
        vap->mtime = make_time(di.di_mtime, di.di_mtimensec);
        vap->ctime = make_time(di.di_ctime, di.di_ctimensec);
    });
    vap->birthtime =
        ip->i_lfs->lfs_is64 ? make_time(ip->i_din64->di_birthtime, ip->i_din64->di_birthnsec) : timespec{};
    vap->gen = ip->i_gen;
    vap->flags = ip->i_flags;
    vap->rdev = vnode_is_device(vp) ? dev_t(ip->db(0)) : dev_t{VNOVAL};
    vap->bytes = ip->i_ext->lfs_effnblks << ip->i_lfs->ffshift();
    vap->filerev = ip->i_modrev;
    return 0;
}

static int ulfs_pathconf(vop_pathconf_args* ap)
{
    constexpr int FILESIZEBITS = 42;
    static constexpr genfs_pathconf_answer answers[] = {
        {_PC_LINK_MAX, LINK_MAX}, {_PC_NAME_MAX, NAME_MAX},         {_PC_PATH_MAX, PATH_MAX},
        {_PC_PIPE_BUF, PIPE_BUF}, {_PC_CHOWN_RESTRICTED, 1},        {_PC_NO_TRUNC, 1},
        {_PC_SYNC_IO, 1},         {_PC_FILESIZEBITS, FILESIZEBITS}, {_PC_SYMLINK_MAX, PATH_MAX},
        {_PC_2_SYMLINKS, 1},
    };
    return genfs_pathconf_answer_of(ap, answers);
}

static int check_writable(const vnode* vp) { return vp->mount->flag & MNT_RDONLY ? EROFS : 0; }

static int authorize(vnode* vp, kauth_cred* cred, kauth_action action, int verdict)
{
    return kauth_authorize_vnode(cred, action, vp, nullptr, verdict);
}

// A change of the inode alone: the writer takes it to the log with the inode's next write.
static void changed(ulfs_inode* ip)
{
    mutex_guard held(lfs_lock);
    lfs_mark(ip, IN_CHANGE | IN_MODIFIED);
}

static int set_flags(vnode* vp, uint32_t flags, kauth_cred* cred)
{
    ulfs_inode* ip = vnode_to_ulfs(vp);
    TRY(check_writable(vp));
    const uint32_t differ = flags ^ ip->i_flags;
    if (differ & (SF_SNAPSHOT | SF_SNAPINVAL))
        return EPERM;
    kauth_action action = KAUTH_VNODE_WRITE_FLAGS;
    if (ip->i_flags & (SF_IMMUTABLE | SF_APPEND))
        action |= KAUTH_VNODE_FILE_HAS_SYSTEM_FLAGS;
    if (differ & SF_SETTABLE)
        action |= KAUTH_VNODE_WRITE_SYSTEM_FLAGS;
    TRY(authorize(vp, cred, action, genfs_can_chflags(vp, cred, ip->i_uid, differ & SF_SETTABLE)));
    ip->i_flags = differ & SF_SETTABLE ? flags : (ip->i_flags & SF_SETTABLE) | (flags & UF_SETTABLE);
    changed(ip);
    return 0;
}

static int set_owner(vnode* vp, const vattr* vap, kauth_cred* cred)
{
    ulfs_inode* ip = vnode_to_ulfs(vp);
    TRY(check_writable(vp));
    const uid_t uid = vap->uid == uid_t(VNOVAL) ? ip->i_uid : vap->uid;
    const gid_t gid = vap->gid == gid_t(VNOVAL) ? ip->i_gid : vap->gid;
    TRY(authorize(vp, cred, KAUTH_VNODE_CHANGE_OWNER,
                  genfs_can_chown(vp, cred, ip->i_uid, ip->i_gid, uid, gid)));
    ip->i_uid = uid;
    ip->i_gid = gid;
    changed(ip);
    return 0;
}

// Given times go into the inode as they are; version 2 keeps the access time in the inode map as well,
// which is where loading the inode takes it from.
static int set_times(vnode* vp, const vattr* vap, kauth_cred* cred)
{
    ulfs_inode* ip = vnode_to_ulfs(vp);
    lfs* fs = ip->i_lfs;
    TRY(check_writable(vp));
    TRY(authorize(vp, cred, KAUTH_VNODE_WRITE_TIMES, genfs_can_chtimes(vp, cred, ip->i_uid, vap->vaflags)));
    const bool atime = vap->atime.tv_sec != VNOVAL && !(vp->mount->flag & MNT_NOATIME);
    if (atime && !fs->v1())
        TRY(lfs_set_map_atime(fs, ip->i_number, vap->atime));
    ip->with_dinode([&](auto& di) {
        using seconds = decltype(di.di_mtime);
        if (atime) {
            di.di_atime = seconds(vap->atime.tv_sec);
            di.di_atimensec = int32_t(vap->atime.tv_nsec);
        }
        if (vap->mtime.tv_sec != VNOVAL) {
            di.di_mtime = seconds(vap->mtime.tv_sec);
            di.di_mtimensec = int32_t(vap->mtime.tv_nsec);
        }
    });
    if (vap->birthtime.tv_sec != VNOVAL && fs->lfs_is64) {
        ip->i_din64->di_birthtime = vap->birthtime.tv_sec;
        ip->i_din64->di_birthnsec = int32_t(vap->birthtime.tv_nsec);
    }
    ip->i_state &= ~(IN_ACCESS | IN_UPDATE | IN_MODIFY); // or the write would take the present instead
    changed(ip);
    return 0;
}

static int set_mode(vnode* vp, mode_t mode, kauth_cred* cred)
{
    ulfs_inode* ip = vnode_to_ulfs(vp);
    TRY(check_writable(vp));
    TRY(authorize(vp, cred, KAUTH_VNODE_CHANGE_MODE, genfs_can_chmod(vp, cred, ip->i_uid, ip->i_gid, mode)));
    ip->i_mode = uint16_t((ip->i_mode & S_IFMT) | (mode & ALLPERMS));
    changed(ip);
    return 0;
}

// The checks come in the order in which they answer.
static int ulfs_setattr(vop_setattr_args* ap)
{
    const vattr* vap = ap->vap;
    vnode* vp = ap->vp;
    const ulfs_inode* ip = vnode_to_ulfs(vp);
    const bool unchangeable = vap->type != VNON || vap->nlink != uint32_t(VNOVAL) ||
                              vap->fsid != dev_t(VNOVAL) || vap->fileid != ino_t(VNOVAL) ||
                              vap->blocksize != int32_t(VNOVAL) || vap->rdev != dev_t(VNOVAL) ||
                              uint32_t(vap->bytes) != uint32_t(VNOVAL) || vap->gen != uint32_t(VNOVAL);
    if (unchangeable)
        return EINVAL;
    if (vap->flags != uint32_t(VNOVAL))
        TRY(set_flags(vp, vap->flags, ap->cred));
    if (ip->i_flags & (FLAGS_IMMUTABLE | FLAGS_APPEND))
        return vap->flags != uint32_t(VNOVAL) ? 0 : EPERM;
    if (vap->uid != uid_t(VNOVAL) || vap->gid != gid_t(VNOVAL))
        TRY(set_owner(vp, vap, ap->cred));
    if (vap->size != uint64_t(VNOVAL)) {
        switch (vp->type) {
        case VDIR:
            return EISDIR;
        case VREG:
            TRY(check_writable(vp));
            TRY(lfs_truncate(vp, off_t(vap->size), ap->cred));
            break;
        case VBLK:
        case VCHR:
        case VFIFO:
            break;
        default:
            return EOPNOTSUPP;
        }
    }
    if (vap->atime.tv_sec != VNOVAL || vap->mtime.tv_sec != VNOVAL || vap->birthtime.tv_sec != VNOVAL)
        TRY(set_times(vp, vap, ap->cred));
    return vap->mode != mode_t(VNOVAL) ? set_mode(vp, vap->mode, ap->cred) : 0;
}

// Admission first: the change may dirty the inode and, for a truncation, blocks.
static int lfs_setattr(vop_setattr_args* ap)
{
    vnode* vp = ap->vp;
    if (!(vp->mount->flag & MNT_RDONLY) && vnode_to_ulfs(vp)->i_number != LFS_IFILE_INUM)
        TRY(lfs_check(vp, -1, 0));
    return ulfs_setattr(ap);
}

static int ulfs_advlock(vop_advlock_args* ap)
{
    ulfs_inode* ip = vnode_to_ulfs(ap->vp);
    return lf_advlock(ap, &ip->i_lockf, ip->i_size);
}

// A block of a partial segment that the cleaner is still writing is read once the write is done: its
// only copy in memory is the cleaner's own buffer. The lock holder waits only for writes in flight.
static void wait_for_cleaner_writes(lfs* fs, daddr_t sector)
{
    const int64_t address = sector >> fs->lfs_ulfs_bptrtodb;
    constexpr int MOST_CLEAN2_SLEEPS = 25;
    int sleeps = 0;
    mutex_guard held(lfs_lock);
    while (fs->lfs_seglockcnt != 0) {
        bool inside = false;
        for (int i = 0; i < fs->lfs_ncleanranges && !inside; i++)
            inside = lfs_segment_of(fs, fs->lfs_cleanranges[i]) == lfs_segment_of(fs, address) &&
                     address >= fs->lfs_cleanranges[i];
        if (!inside)
            return;
        if (lfs_seglock_held(fs)) {
            if (fs->iocount <= 1) // the holder's own count: nothing is in flight
                return;
            if (++sleeps > MOST_CLEAN2_SLEEPS) {
                printf("lfs_strategy: breaking out of clean2 loop\n");
                return;
            }
            (void)mtsleep(&fs->iocount, 0, "clean2", hz / 10 + 1, &lfs_lock);
        } else {
            (void)mtsleep(&fs->lfs_seglockcnt, 0, "clean1", 0, &lfs_lock);
        }
    }
}

int lfs_strategy(vop_strategy_args* ap)
{
    buf* bp = ap->bp;
    ulfs_inode* ip = vnode_to_ulfs(ap->vp);
    if (vnode_is_device(ap->vp))
        panic("lfs_strategy: spec");
    if (!(bp->b_flags & B_READ))
        return biocomplete(bp, EROFS);
    if (bp->b_blkno == bp->b_lblkno)
        if (const int error = ulfs_bmaparray(ap->vp, bp->b_lblkno, &bp->b_blkno, nullptr, nullptr, nullptr))
            return biocomplete(bp, error);
    if (bp->b_blkno < 0) {
        memset(bp->b_data, 0, bp->b_bcount);
        return biocomplete(bp, 0);
    }
    wait_for_cleaner_writes(ip->i_lfs, bp->b_blkno);
    return VOP_STRATEGY(ip->i_devvp, bp);
}

// The last reference to an inode without links frees its blocks and its number. A read-only mount keeps
// every inode: nothing is freed or written.
static int ulfs_inactive(vnode* vp, bool* recycle)
{
    ulfs_inode* ip = vnode_to_ulfs(vp);
    lfs* fs = ip->i_lfs;
    if (ip->i_mode != 0 && ip->i_nlink <= 0 && !fs->lfs_readonly) {
        if (const int error = lfs_truncate(vp, 0, NOCRED))
            printf("lfs_inactive: ino %llu: truncate error %d\n", uint64_t(ip->i_number), error);
        ip->i_mode = 0;
        ip->with_dinode([](auto& di) { di.di_mode = 0; });
        if (const int error = lfs_vfree(vp))
            printf("lfs_inactive: ino %llu: free error %d\n", uint64_t(ip->i_number), error);
    }
    *recycle = ip->i_mode == 0;
    return 0;
}

// The index file is released only at unmount, with nothing left for the writer.
static int lfs_inactive(vop_inactive_args* ap)
{
    vnode* vp = ap->vp;
    ulfs_inode* ip = vnode_to_ulfs(vp);
    lfs_unmark_vnode(vp);
    if (ip->i_number != LFS_IFILE_INUM)
        return ulfs_inactive(vp, ap->recycle);
    *ap->recycle = false;
    return 0;
}

static void ulfs_reclaim(vnode* vp)
{
    ulfs_inode* ip = vnode_to_ulfs(vp);
    ulfsdirhash_free(ip);
    lf_purge(&ip->i_lockf);
    vrele(ip->i_devvp);
}

int lfs_reclaim(vop_reclaim_args* ap)
{
    vnode* vp = ap->vp;
    ulfs_inode* ip = vnode_to_ulfs(vp);
    // What the log has not taken yet goes there before the inode is forgotten; a freed inode has nothing.
    if (!ip->i_lfs->lfs_readonly && ip->i_number != LFS_IFILE_INUM && ip->i_mode != 0 &&
        ((ip->i_state & IN_ALLMOD) || !vp->dirty_bufs.empty()))
        (void)lfs_vflush(vp);
    lfs_deregister_all(vp);
    {
        mutex_guard held(lfs_lock);
        if (ip->i_state & IN_PAGING) {
            printf("%.90s: reclaimed vnode is IN_PAGING\n", ip->i_lfs->fsmnt());
            lfs_pchain_remove(ip);
        }
    }
    lfs_forget_dirop(vp);
    if (ip->i_ext->lfs_segdhd && lfs_seglock(ip->i_lfs, SW_PROTECT) == 0) {
        // Corrections the writer did not apply with the inode wait for the next checkpoint.
        lfs_defer_seguse(ip->i_lfs, ip);
        lfs_segunlock(ip->i_lfs);
    }
    {
        mutex_guard held(lfs_lock);
        lfs_unmark(ip, IN_ALLMOD);
    }
    VOP_UNLOCK(vp);
    ulfs_reclaim(vp);
    genfs_node_destroy(vp);
    lfs_deinit_vnode(vp);
    return 0;
}

// Devices and FIFOs note their times in the inode; they may be read and written on a read-only mount.
static int ulfsspec_read(vop_read_args* ap)
{
    if (!(ap->vp->mount->flag & MNT_NODEVMTIME))
        vnode_to_ulfs(ap->vp)->i_state |= IN_ACCESS;
    return spec_read(ap);
}

static int ulfsspec_write(vop_write_args* ap)
{
    if (!(ap->vp->mount->flag & MNT_NODEVMTIME))
        vnode_to_ulfs(ap->vp)->i_state |= IN_MODIFY;
    return spec_write(ap);
}

static int ulfsfifo_read(vop_read_args* ap)
{
    vnode_to_ulfs(ap->vp)->i_state |= IN_ACCESS;
    return vn_fifo_bypass(vop_generic(ap));
}

static int ulfsfifo_write(vop_write_args* ap)
{
    vnode_to_ulfs(ap->vp)->i_state |= IN_MODIFY;
    return vn_fifo_bypass(vop_generic(ap));
}

static int ulfs_print(vop_print_args* ap)
{
    const ulfs_inode* ip = vnode_to_ulfs(ap->vp);
    printf("tag VT_ULFS, ino %llu, on dev %llu, %llu", uint64_t(ip->i_number), uint64_t(major(ip->i_dev)),
           uint64_t(minor(ip->i_dev)));
    printf(" flags 0x%x, nlink %d\n", ip->i_state, ip->i_nlink);
    printf("\tmode 0%o, owner %d, group %d, size %llu\n", ip->i_mode, ip->i_uid, ip->i_gid, ip->i_size);
    return 0;
}

// What the file holds reaches the log; a waiting caller also gets a checkpoint, since only a superblock makes
// the log's new blocks reachable after a crash. A write that failed since the last checkpoint fails it.
static int lfs_fsync(vop_fsync_args* ap)
{
    vnode* vp = ap->vp;
    ulfs_inode* ip = vnode_to_ulfs(vp);
    lfs* fs = ip->i_lfs;
    if ((ap->flags & FSYNC_LAZY) && !fs->lfs_readonly && !lfs_ignore_lazy_sync && vp->type == VREG) {
        // The syncer's pass: the writer thread writes the pages.
        mutex_guard held(lfs_lock);
        lfs_pchain_add(ip);
        cv_broadcast(&lfs_writerd_cv);
        return 0;
    }
    if (fs->lfs_readonly || (ap->flags & FSYNC_LAZY) || ((ap->flags & FSYNC_RECLAIM) && ip->i_mode == 0))
        return 0;
    if (ip->i_number == LFS_IFILE_INUM || !(ap->flags & FSYNC_WAIT))
        return 0;
    // The reclaim writes what is left; no checkpoint for each vnode. But the vnode's buffers are thrown away
    // before that, dirty or not: the blocks that a directory operation holds back for the writer, and the
    // indirect blocks to which writing the pages has just given new pointers. A vnode with dirty buffers,
    // or with a directory operation's mark, is written here.
    if (ap->flags & FSYNC_RECLAIM)
        return vp->uflag & VU_DIROP || !vp->dirty_bufs.empty() ? lfs_vflush(vp) : 0;
    // A starved log refuses the pages until the cleaner has made room; a signal ends the wait.
    for (int error; vp->type == VREG;) {
        rw_enter(vp->uobj.lock, RW_WRITER); // the operation releases it
        error = VOP_PUTPAGES(vp, 0, 0, PGF_CLEANIT | PGF_ALLPAGES | PGF_SYNCIO);
        if (error != EAGAIN) {
            TRY(error);
            break;
        }
        mutex_guard held(lfs_lock);
        if (error = mtsleep(&fs->lfs_availchan, SLEEP_CATCH, "lfs_fsync", hz / 100 + 1, &lfs_lock);
            error != 0 && error != EWOULDBLOCK)
            return error;
    }
    TRY(lfs_vflush(vp));
    lfs_writer_enter(fs, "lfs_fsync");
    int error = lfs_segwrite(vp->mount, SW_CHECKPOINT | SW_SYNC);
    lfs_writer_leave(fs);
    mutex_guard interlock(vp->interlock);
    mutex_guard held(lfs_lock);
    // What was dirtied meanwhile brings the writer back to the file.
    if (!vp->dirty_bufs.empty() || (vp->type == VREG && (vp->iflag & VI_ONWORKLST)) ||
        ip->i_ext->lfs_nbtree > 0)
        lfs_mark(ip, IN_MODIFIED);
    if (!error && fs->lost_write)
        error = EIO;
    return error;
}

// Only the file's last block, when it is a direct one, is stored in fragments; in memory every block is
// whole.
static void lfs_gop_size(vnode* vp, off_t size, off_t* end, int flags)
{
    const ulfs_inode* ip = vnode_to_ulfs(vp);
    const lfs* fs = ip->i_lfs;
    const int64_t lbn = fs->lbn_of(size);
    if (!(flags & GOP_SIZE_MEM) && lbn < int64_t(LFS_NDADDR) && lbn >= fs->lbn_of(off_t(ip->i_size)))
        *end = fs->frag_roundup(size);
    else
        *end = fs->lbn_to_byte(fs->lbn_of(size + fs->bsize() - 1));
}

static void ulfs_gop_markupdate(vnode* vp, int which)
{
    ulfs_inode* ip = vnode_to_ulfs(vp);
    if (which & GOP_UPDATE_ACCESSED)
        ip->i_state |= IN_ACCESS;
    if (which & GOP_UPDATE_MODIFIED)
        ip->i_state |= vp->type == VREG ? IN_CHANGE | IN_UPDATE : IN_MODIFY;
}

const genfsops lfs_genfsops = {
    .size = lfs_gop_size,
    .alloc = ulfs_gop_alloc,
    .write = lfs_gop_write,
    .markupdate = ulfs_gop_markupdate,
    .putrange = genfs_gop_putrange,
};

static constexpr vnodeops with_inode_operations(vnodeops ops)
{
    ops.access = genfs_access;
    ops.accessx = ulfs_access;
    ops.getattr = lfs_getattr;
    ops.setattr = lfs_setattr;
    ops.fcntl = genfs_fcntl;
    ops.inactive = lfs_inactive;
    ops.reclaim = lfs_reclaim;
    ops.lock = genfs_lock;
    ops.unlock = genfs_unlock;
    ops.print = ulfs_print;
    ops.islocked = genfs_islocked;
    ops.getacl = genfs_eopnotsupp;
    ops.setacl = genfs_eopnotsupp;
    ops.aclcheck = genfs_eopnotsupp;
    ops.closeextattr = lfs_closeextattr;
    ops.getextattr = lfs_getextattr;
    ops.listextattr = lfs_listextattr;
    ops.openextattr = lfs_openextattr;
    ops.deleteextattr = lfs_deleteextattr;
    ops.setextattr = lfs_setextattr;
    return ops;
}

static constexpr vnodeops lfs_vnodeop_entries = with_inode_operations({
    .fallback = vn_default_error,
    .bwrite = lfs_bwrite,
    .parsepath = genfs_parsepath,
    .lookup = ulfs_lookup,
    .create = lfs_create,
    .mknod = lfs_mknod,
    .open = ulfs_open,
    .close = lfs_close,
    .read = lfs_read,
    .write = lfs_write,
    .fallocate = genfs_eopnotsupp,
    .fdiscard = genfs_eopnotsupp,
    .ioctl = genfs_enoioctl,
    .poll = genfs_poll,
    .kqfilter = genfs_kqfilter,
    .revoke = genfs_revoke,
    .mmap = lfs_mmap,
    .fsync = lfs_fsync,
    .seek = genfs_seek,
    .remove = lfs_remove,
    .link = lfs_link,
    .rename = lfs_rename,
    .mkdir = lfs_mkdir,
    .rmdir = lfs_rmdir,
    .symlink = lfs_symlink,
    .readdir = ulfs_readdir,
    .readlink = ulfs_readlink,
    .abortop = genfs_abortop,
    .bmap = ulfs_bmap,
    .strategy = lfs_strategy,
    .pathconf = ulfs_pathconf,
    .advlock = ulfs_advlock,
    .whiteout = ulfs_whiteout,
    .getpages = lfs_getpages,
    .putpages = lfs_putpages,
});

static constexpr vnodeops lfs_vnodeop_table = [] {
    vnodeops ops = lfs_vnodeop_entries;
    ops.fcntl = lfs_fcntl;
    return ops;
}();

static constexpr vnodeops lfs_specop_entries = [] {
    vnodeops ops = with_inode_operations(spec_vnodeop_entries);
    ops.read = ulfsspec_read;
    ops.write = ulfsspec_write;
    ops.close = lfsspec_close;
    ops.fsync = lfs_fsync;
    return ops;
}();

static constexpr vnodeops lfs_fifoop_entries = with_inode_operations({
    .fallback = vn_fifo_bypass,
    .bwrite = lfs_bwrite,
    .parsepath = genfs_badop,
    .close = lfsfifo_close,
    .read = ulfsfifo_read,
    .write = ulfsfifo_write,
    .fsync = lfs_fsync,
    .bmap = ulfs_bmap,
    .pathconf = ulfs_pathconf,
    .getpages = genfs_badop,
});

vnodeop_p lfs_vnodeop_p, lfs_specop_p, lfs_fifoop_p;

static constexpr opv_desc lfs_vnodeop_opv_desc = {&lfs_vnodeop_p, &lfs_vnodeop_table};
static constexpr opv_desc lfs_specop_opv_desc = {&lfs_specop_p, &lfs_specop_entries};
static constexpr opv_desc lfs_fifoop_opv_desc = {&lfs_fifoop_p, &lfs_fifoop_entries};
const opv_desc* const lfs_vnodeopv_descs[] = {&lfs_vnodeop_opv_desc, &lfs_specop_opv_desc,
                                              &lfs_fifoop_opv_desc, nullptr};
