// Access checks, and getting and setting a file's attributes.
#include "kern/security/kauth.h"
#include "miscfs/genfs/genfs.h"
#include "ufs/ufs/quota.h"
#include "ufs/ufs/ufs.h"

static constexpr accmode_t AM_CHANGE_CONTENTS = AM_WRITE | AM_APPEND | AM_DELETE_CHILD | AM_DELETE;
static constexpr accmode_t AM_CHANGE_ANYTHING = AM_CHANGE_CONTENTS | AM_ADMIN_PERMS;
static constexpr mode_t ANY_EXECUTE = S_IXUSR | S_IXGRP | S_IXOTH, ANY_WRITE = S_IWUSR | S_IWGRP | S_IWOTH;

static int check_writable(const inode* ip) { return ip->ump->mount->flag & MNT_RDONLY ? EROFS : 0; }

// The verdict of the mode and the listeners' say on it.
[[gnu::noinline]] static int authorize(vop_accessx_args* ap, accmode_t accmode, kauth_action action)
{
    vnode* vp = ap->vp;
    const inode* ip = vnode_to_inode(vp);
    const int verdict =
        genfs_everybody_may(ip->mode, accmode)
            ? 0
            : genfs_can_access(vp, ap->cred, ip->uid, ip->gid, ip->mode & ALLPERMS, nullptr, accmode);
    return kauth_authorize_vnode(ap->cred, action, vp, nullptr, verdict);
}

// Everything after the file system's own checks. In line, with a tail call for whatever needs calls, so that
// a check that the mode answers for everybody, and that no listener may deny, needs no frame.
[[gnu::always_inline]] static inline int judge_access(vop_accessx_args* ap)
{
    const vnode* vp = ap->vp;
    const inode* ip = vnode_to_inode(vp);
    accmode_t accmode = ap->accmode;
    if (ip->is_snapshot() || ((accmode & AM_CHANGE_CONTENTS) && (ip->flags & FLAGS_IMMUTABLE)))
        return EPERM;

    TRY(vfs_unixify_accmode(&accmode));
    kauth_action action = kauth_accmode_to_action(accmode);
    if (vp->type == VDIR || (ip->mode & ANY_EXECUTE))
        action |= KAUTH_VNODE_FILE_IS_EXECUTABLE;
    if (genfs_everybody_may(ip->mode, accmode) && kauth_vnode_undeniable(action))
        return 0;
    return authorize(ap, accmode, action);
}

// A check for a change: the file system must be writable and the quota not exceeded.
[[gnu::noinline]] static int judge_change(vop_accessx_args* ap)
{
    inode* ip = vnode_to_inode(ap->vp);
    TRY(check_writable(ip));
    TRY(chkdq(ip, 0, ap->cred, 0));
    return judge_access(ap);
}

int ufs_accessx(vop_accessx_args* ap)
{
    const vnode* vp = ap->vp;
    if ((ap->accmode & AM_CHANGE_ANYTHING) && (vp->type == VREG || vp->type == VDIR || vp->type == VLNK))
        return judge_change(ap);
    return judge_access(ap);
}

// Each field in its place: a record made apart and copied would stay on the stack as well.
static void set_time(timespec& time, time_t seconds, int32_t nanoseconds)
{
    time.tv_sec = seconds;
    time.tv_nsec = nanoseconds;
    time.padding = 0;
}

// The attributes of a node whose times are folded in. In line in ufs_getattr(), which then needs no frame.
// The node's fields are read into locals before the record is written: without strict aliasing each store
// would otherwise have to come before the next load, and each load would wait for its value.
[[gnu::always_inline]] static inline void fill_attributes(vnode* vp, inode* ip, vattr* vap)
{
    const vtype type = vp->type;
    const mode_t mode = ip->mode & ALLPERMS;
    const uint32_t nlink = ip->nlink;
    const uid_t uid = ip->uid;
    const gid_t gid = ip->gid;
    const dev_t fsid = ip->ump->dev;
    const ino_t fileid = ip->number;
    const uint64_t size = vp->size;
    const int32_t blocksize = type == VBLK ? BLKDEV_IOSIZE : type == VCHR ? MAXBSIZE : ip->fs->fs_bsize;
    vap->type = type;
    vap->mode = mode;
    vap->nlink = nlink;
    vap->uid = uid;
    vap->gid = gid;
    vap->fsid = fsid;
    vap->fileid = fileid;
    vap->size = size;
    vap->blocksize = blocksize;
    ip->with_dinode([vap](const auto& di) {
        set_time(vap->atime, di.di_atime, di.di_atimensec);
        set_time(vap->mtime, di.di_mtime, di.di_mtimensec);
        set_time(vap->ctime, di.di_ctime, di.di_ctimensec);
        // Only UFS2 keeps the time of birth.
        if constexpr (requires { di.di_birthtime; })
            set_time(vap->birthtime, di.di_birthtime, di.di_birthnsec);
        else
            set_time(vap->birthtime, 0, 0);
    });
    const uint32_t generation = ip->generation;
    const uint32_t flags = ip->flags;
    const dev_t rdev = vnode_is_device(vp) ? dev_t(ip->pointers()[0]) : dev_t{VNOVAL};
    const uint64_t bytes = dbtob(ip->blocks);
    const uint64_t revision = ip->revision;
    vap->gen = generation;
    vap->flags = flags;
    vap->rdev = rdev;
    vap->bytes = bytes;
    vap->filerev = revision;
}

[[gnu::noinline]] static int fold_times_and_fill(vnode* vp, inode* ip, vattr* vap)
{
    ufs_fold_times(ip);
    fill_attributes(vp, ip, vap);
    return 0;
}

// Times marked for an update are folded in first, which takes a call: apart, so that the usual case calls
// nothing.
int ufs_getattr(vop_getattr_args* ap)
{
    vnode* vp = ap->vp;
    inode* ip = vnode_to_inode(vp);
    if (unlikely(ip->state & IN_TIMES))
        return fold_times_and_fill(vp, ip, ap->vap);
    fill_attributes(vp, ip, ap->vap);
    return 0;
}

static int authorize(const inode* ip, kauth_cred* cred, kauth_action action, int verdict)
{
    return kauth_authorize_vnode(cred, action, ip->vnode, nullptr, verdict);
}

// Makes a change inside a journal operation, and notes the time of it.
template <typename Change>
static int change_inode(inode* ip, Change change)
{
    journal_op op(ip->ump->mount);
    TRY(op.begin());
    TRY(change());
    ip->state |= IN_CHANGE;
    ufs_journal_update(ip);
    return 0;
}

static int set_flags(inode* ip, uint32_t flags, kauth_cred* cred)
{
    TRY(check_writable(ip));
    const uint32_t changed = flags ^ ip->flags;
    if (changed & (FLAGS_SNAPSHOT_STATE | SF_LOG))
        return EPERM;

    kauth_action action = KAUTH_VNODE_WRITE_FLAGS;
    if (ip->flags & (SF_IMMUTABLE | SF_APPEND))
        action |= KAUTH_VNODE_FILE_HAS_SYSTEM_FLAGS;
    if (changed & SF_SETTABLE)
        action |= KAUTH_VNODE_WRITE_SYSTEM_FLAGS;
    TRY(authorize(ip, cred, action, genfs_can_chflags(ip->vnode, cred, ip->uid, changed & SF_SETTABLE)));
    return change_inode(ip, [=] {
        ip->flags = flags;
        return 0;
    });
}

// Gives a file that is charged to nobody to an owner, if that owner's quotas allow it.
static int charge_to(inode* ip, uid_t uid, gid_t gid, kauth_cred* cred, int flags)
{
    ip->uid = uid;
    ip->gid = gid;
    TRY(chkdq(ip, ip->blocks, cred, flags));
    const int error = chkiq(ip, 1, cred, flags);
    if (error != 0)
        chkdq(ip, -ip->blocks, cred, QUOTA_FORCE);
    return error;
}

static int set_owner(inode* ip, const vattr* vap, kauth_cred* cred)
{
    TRY(check_writable(ip));
    const uid_t old_uid = ip->uid, uid = vap->uid == VNOVAL ? old_uid : vap->uid;
    const gid_t old_gid = ip->gid, gid = vap->gid == VNOVAL ? old_gid : vap->gid;
    TRY(authorize(ip, cred, KAUTH_VNODE_CHANGE_OWNER,
                  genfs_can_chown(ip->vnode, cred, old_uid, old_gid, uid, gid)));

    return change_inode(ip, [=] {
        rw_guard node_lock(ip->node.lock, RW_WRITER); // a page fault must not allocate in between
        chkdq(ip, -ip->blocks, cred, 0);
        chkiq(ip, -1, cred, 0);
        const int error = charge_to(ip, uid, gid, cred, 0);
        if (error != 0)
            charge_to(ip, old_uid, old_gid, cred, QUOTA_FORCE);
        return error;
    });
}

static int set_size(inode* ip, off_t size, kauth_cred* cred)
{
    switch (ip->vnode->type) {
    case VDIR:
        return EISDIR;
    case VBLK:
    case VCHR:
    case VFIFO:
        return 0;
    case VREG:
        TRY(check_writable(ip));
        return ip->is_snapshot() ? EPERM : ufs_truncate_retry(ip->vnode, 0, size, cred);
    default:
        return EOPNOTSUPP;
    }
}

static bool is_set(const timespec& time) { return time.tv_sec != VNOVAL; }

static int set_times(inode* ip, const vattr* vap, kauth_cred* cred)
{
    TRY(check_writable(ip));
    if (ip->is_snapshot())
        return EPERM;
    TRY(authorize(ip, cred, KAUTH_VNODE_WRITE_TIMES,
                  genfs_can_chtimes(ip->vnode, cred, ip->uid, vap->vaflags)));

    journal_op op(ip->ump->mount);
    TRY(op.begin());
    ufs_fold_times(ip); // or an older mark would take a time that was not given
    const uint32_t mount_flags = ip->ump->mount->flag;
    if (is_set(vap->atime) && !(mount_flags & MNT_NOATIME))
        ip->state |= IN_ACCESS;
    if (is_set(vap->mtime))
        ip->state |= IN_CHANGE | IN_UPDATE | (mount_flags & MNT_RELATIME ? IN_ACCESS : 0);
    if (is_set(vap->birthtime) && ip->fs->is_ufs2()) {
        ip->din2->di_birthtime = vap->birthtime.tv_sec;
        ip->din2->di_birthnsec = vap->birthtime.tv_nsec;
        ip->state |= IN_MODIFIED;
    }
    return ip->ump->ops->update(ip->vnode, is_set(vap->atime) ? &vap->atime : nullptr, &vap->mtime, 0);
}

static int set_mode(inode* ip, mode_t mode, kauth_cred* cred)
{
    TRY(check_writable(ip));
    if (ip->is_snapshot() && (mode & (ANY_WRITE | ANY_EXECUTE)))
        return EPERM;
    TRY(authorize(ip, cred, KAUTH_VNODE_CHANGE_MODE,
                  genfs_can_chmod(ip->vnode, cred, ip->uid, ip->gid, mode)));
    return change_inode(ip, [=] {
        ip->mode = (ip->mode & S_IFMT) | (mode & ALLPERMS);
        return 0;
    });
}

int ufs_setattr(vop_setattr_args* ap)
{
    inode* ip = vnode_to_inode(ap->vp);
    const vattr* vap = ap->vap;
    scope_exit tell_name_cache([ip] { ufs_cache_identity(ip); });

    if (vap->type != VNON || vap->nlink != VNOVAL || vap->fsid != VNOVAL || vap->fileid != VNOVAL ||
        vap->blocksize != VNOVAL || vap->rdev != VNOVAL || uint32_t(vap->bytes) != VNOVAL ||
        vap->gen != VNOVAL)
        return EINVAL;

    if (vap->flags != VNOVAL)
        TRY(set_flags(ip, vap->flags, ap->cred));
    if (ip->flags & FLAGS_PROTECTED)
        return vap->flags != VNOVAL ? 0 : EPERM;

    if (vap->uid != VNOVAL || vap->gid != VNOVAL)
        TRY(set_owner(ip, vap, ap->cred));
    if (vap->size != VNOVAL)
        TRY(set_size(ip, vap->size, ap->cred));
    if (is_set(vap->atime) || is_set(vap->mtime) || is_set(vap->birthtime))
        TRY(set_times(ip, vap, ap->cred));
    return vap->mode != VNOVAL ? set_mode(ip, vap->mode, ap->cred) : 0;
}
