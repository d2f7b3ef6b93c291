// The small generic operations: refusals, the vnode lock, event filters, and those on a whole file system.

#include "miscfs/genfs/genfs.h"

#include "abi/poll.h"
#include "abi/unistd.h"
#include "kern/fd/event.h"
#include "kern/fd/file.h"
#include "kern/vfs/fstrans.h"
#include "kern/vfs/mount.h"
#include "miscfs/genfs/genfs_lock.h"

// Supplies default vnode operations that a file system can put in its own table, and a few that
// act on a whole mount. Most refusals just return an error, but the one for unsupported operations
// first gives back the name and vnodes it was handed, which it finds through the offsets and flags
// of the operation's descriptor. Locking works on the rwlock inside the vnode, with a short path
// for the uncontended case and the full lock routines behind it. Event filters are picked when a
// knote is attached and reach their vnode through the knote's hook.
int genfs_badop(vop_args*) { panic("genfs: bad op"); }
int genfs_nullop(vop_args*) { return 0; }
int genfs_einval(vop_args*) { return EINVAL; }
int genfs_ebadf(vop_args*) { return EBADF; }
int genfs_enoioctl(vop_args*) { return EPASSON; }
int genfs_abortop(vop_abortop_args*) { return 0; }
int genfs_mmap(vop_mmap_args*) { return 0; }
int genfs_poll(vop_poll_args* ap) { return ap->events & (POLLIN | POLLOUT | POLLRDNORM); }
int genfs_seek(vop_seek_args* ap) { return ap->newoff < 0 ? EINVAL : 0; }
int genfs_fcntl(vop_fcntl_args* ap) { return ap->command == F_SETFL ? 0 : EOPNOTSUPP; }
int genfs_access(vop_access_args* ap) { return VOP_ACCESSX(ap->vp, ap->accmode, ap->cred); }

// Cuts the finer access bits down to the classic ones and asks VOP_ACCESS(); if none are left,
// access is granted. As genfs_access() goes the other way, a file system must supply one of the
// two itself, or they would call each other without end.
int genfs_accessx(vop_accessx_args* ap)
{
    accmode_t accmode = ap->accmode;
    TRY(vfs_unixify_accmode(&accmode));
    return accmode == 0 ? 0 : VOP_ACCESS(ap->vp, accmode, ap->cred);
}

template <typename T>
static T* argument_at(vop_args* ap, int offset)
{
    // The offset counts bytes from the start of the argument structure to the pointer stored
    // there, so one routine can serve the arguments of every operation.
    return *reinterpret_cast<T**>(reinterpret_cast<char*>(ap) + offset);
}

void genfs_release_arguments(vop_args* ap)
{
    const vop_desc* desc = ap->desc;
    const vnode* unlocked = nullptr; // two arguments may be one vnode, locked once

    // The flags say for each position whether the operation gives up the reference and whether the
    // lock goes too. Arguments may be null and are then passed over.
    for (int i = 0; desc->vnode_offsets[i] != VOP_NO_OFFSET; i++) {
        vnode* vp = argument_at<vnode>(ap, desc->vnode_offsets[i]);
        if (!vp || !(desc->flags & vop_releases(i)))
            continue;
        // If the same vnode comes twice in a row, the first turn unlocks and releases it and the
        // second only drops the other reference. A second vput() would unlock a lock no longer
        // held.
        if ((desc->flags & vop_unlocks(i)) && std::exchange(unlocked, vp) != vp)
            vput(vp);
        else
            vrele(vp);
    }
}

int genfs_eopnotsupp(vop_args* ap)
{
    const vop_desc* desc = ap->desc;
    // The name is given up while the vnodes are still referenced, as the call needs one. An abort
    // is exempt because it would come straight back here.
    if (desc->component_offset != VOP_NO_OFFSET && desc != &vop_rename_desc && desc != &vop_abortop_desc)
        VOP_ABORTOP(ap->vp, argument_at<lookup_component>(ap, desc->component_offset));
    genfs_release_arguments(ap);
    return EOPNOTSUPP;
}

int genfs_erofs_link(vop_link_args* ap)
{
    VOP_ABORTOP(ap->dvp, ap->cnp);
    return EROFS;
}

int genfs_erofs_symlink(vop_symlink_args* ap)
{
    VOP_ABORTOP(ap->dvp, ap->cnp);
    return EROFS;
}

int genfs_revoke(vop_revoke_args* ap) { return vrevoke(ap->vp); }

int genfs_parsepath(vop_parsepath_args* ap)
{
    const char* end = ap->name;
    // Stops at the first slash or at the end of the string: "usr/bin" gives 3, and a name that
    // starts with a slash gives 0.
    while (*end != '/' && *end != '\0')
        end++;
    *ap->length = end - ap->name;
    return 0;
}

int genfs_pathconf(vop_pathconf_args* ap)
{
    switch (ap->name) {
    case _PC_PATH_MAX:
        *ap->retval = PATH_MAX;
        return 0;
    case _PC_ACL_EXTENDED:
    case _PC_ACL_NFS4:
        *ap->retval = 0;
        return 0;
    default:
        return EINVAL;
    }
}

// The table is searched first, so its answers win over those of `otherwise`. With no match and a
// null `otherwise` the name is refused with EINVAL.
int genfs_pathconf_answer_of(vop_pathconf_args* ap, std::span<const genfs_pathconf_answer> answers,
                             int (*otherwise)(vop_pathconf_args*))
{
    for (const genfs_pathconf_answer& answer : answers) {
        if (answer.name == ap->name) {
            *ap->retval = answer.value;
            return 0;
        }
    }
    return otherwise ? otherwise(ap) : EINVAL;
}

int genfs_local_pathconf(vop_pathconf_args* ap)
{
    static constexpr int PIPE_BUFFER = 512;
    static constexpr genfs_pathconf_answer answers[] = {
        {_PC_PIPE_BUF, PIPE_BUFFER},
        {_PC_CHOWN_RESTRICTED, 1},
        {_PC_NO_TRUNC, 1},
        {_PC_SYNC_IO, 1},
    };
    return genfs_pathconf_answer_of(ap, answers, genfs_pathconf);
}

int genfs_special_pathconf(vop_pathconf_args* ap)
{
    switch (ap->name) {
    case _PC_LINK_MAX:
        *ap->retval = LINK_MAX;
        return 0;
    case _PC_PIPE_BUF:
        *ap->retval = PIPE_BUF;
        return 0;
    case _PC_CHOWN_RESTRICTED:
    case _PC_SYNC_IO:
        *ap->retval = true;
        return 0;
    default:
        return genfs_pathconf(ap);
    }
}

// The uncontended take and release of the lock keep no stack frame: the rest is a call in tail position, so
// the return or that call follows each section at once.
[[gnu::noinline]] static int lock_slowly(vop_lock_args* ap)
{
    rwlock* lock = &ap->vp->lock;
    const rw_op op = ap->flags & VL_EXCLUSIVE ? RW_WRITER : RW_READER;

    // Changing the mode presumes that the caller already holds the lock. An upgrade never waits,
    // even without VL_NOWAIT: if it can't be had at once, the answer is EBUSY.
    if (likely(!(ap->flags & (VL_DOWNGRADE | VL_UPGRADE | VL_NOWAIT)))) {
        if (op == RW_READER)
            rw_enter_reader(lock);
        else
            rw_enter_writer(lock);
    } else if (ap->flags & VL_DOWNGRADE)
        rw_downgrade(lock);
    else if (!(ap->flags & VL_UPGRADE ? rw_tryupgrade(lock) : rw_tryenter(lock, op)))
        return EBUSY;
    return 0;
}

int genfs_lock(vop_lock_args* ap)
{
    // Only plain requests may try the short path; if it doesn't get the lock, lock_slowly() starts
    // afresh with the same arguments.
    if (likely(genfs_lock_is_plain(ap->flags)) &&
        likely(genfs_lock_uncontended<interrupts_off_to_jump>(ap->vp, ap->flags)))
        return 0;
    return lock_slowly(ap);
}

[[gnu::noinline]] static int unlock_slowly(rwlock* lock)
{
    rw_exit(lock);
    return 0;
}

int genfs_unlock(vop_unlock_args* ap)
{
    return likely(genfs_unlock_uncontended<interrupts_off_to_jump>(ap->vp)) ? 0
                                                                            : unlock_slowly(&ap->vp->lock);
}

int genfs_islocked(vop_islocked_args* ap)
{
    const rwlock* lock = &ap->vp->lock;
    return rw_write_held(lock) ? VL_EXCLUSIVE : rw_read_held(lock) ? VL_SHARED : VL_NONE;
}

// A dead vnode is locked only for callers that say with VL_RETRY that they accept one. Others get
// ENOENT and hold no lock.
int genfs_deadlock(vop_lock_args* ap) { return ap->flags & VL_RETRY ? genfs_lock(ap) : ENOENT; }
int genfs_deadunlock(vop_unlock_args* ap) { return genfs_unlock(ap); }

// The filters are called with the interlock held when there is a hint, and without it when there is none.

static vnode* vnode_of(struct knote* kn) { return static_cast<vnode*>(kn->hook); }

static void filt_genfsdetach(struct knote* kn) { vn_knote_detach(vnode_of(kn), kn); }

int genfs_filt_read(struct knote* kn, long hint)
{
    if (hint == NOTE_REVOKE) {
        knote_set_eof(kn, EV_ONESHOT);
        return true;
    }
    vnode* vp = vnode_of(kn);
    if (hint == 0)
        mutex_enter(vp->interlock);
    // The difference is signed: size 100 at offset 40 gives 60, and at offset 120 gives -20, which
    // also counts as an event. Only a reader exactly at the end waits.
    kn->kev.data = vp->size - static_cast<file*>(kn->object)->offset;
    if (hint == 0)
        mutex_exit(vp->interlock);
    return kn->kev.data != 0 || (kn->kev.flags & EV_EOF);
}

static int filt_genfswrite(struct knote* kn, long hint)
{
    if (hint == NOTE_REVOKE)
        knote_set_eof(kn, EV_ONESHOT);
    else
        kn->kev.data = 0;
    return true;
}

// Gathers in `fflags` the events that the user asked for, so one hint stays visible until the
// knote is read. A revoke fires whether or not it was asked for, and a zero hint only looks at
// what has gathered.
int genfs_filt_vnode(struct knote* kn, long hint)
{
    if (hint == NOTE_REVOKE)
        knote_set_eof(kn, 0);
    if (hint != 0)
        kn->kev.fflags |= hint & kn->saved_fflags;
    return hint == NOTE_REVOKE || kn->kev.fflags != 0;
}

// No filter has an attach function, since genfs_kqfilter() does the attaching.
static constexpr int FILTER_FLAGS = FILTEROP_ISFD | FILTEROP_MPSAFE;
static constexpr filterops genfsread_filtops = {
    .flags = FILTER_FLAGS, .detach = filt_genfsdetach, .event = genfs_filt_read};
static constexpr filterops genfswrite_filtops = {
    .flags = FILTER_FLAGS, .detach = filt_genfsdetach, .event = filt_genfswrite};
static constexpr filterops genfsvnode_filtops = {
    .flags = FILTER_FLAGS, .detach = filt_genfsdetach, .event = genfs_filt_vnode};

int genfs_kqfilter(vop_kqfilter_args* ap)
{
    struct knote* kn = ap->kn;
    switch (kn->kev.filter) {
    case EVFILT_READ:
        kn->ops = &genfsread_filtops;
        break;
    case EVFILT_WRITE:
        kn->ops = &genfswrite_filtops;
        break;
    case EVFILT_VNODE:
        kn->ops = &genfsvnode_filtops;
        break;
    default:
        return EINVAL;
    }
    // The hook must be set before the knote is attached, because from then on a hint may call the
    // filter, which follows it.
    kn->hook = ap->vp;
    vn_knote_attach(ap->vp, kn);
    return 0;
}

int genfs_statvfs(mount* mp, struct statvfs* sbp)
{
    sbp->f_bsize = sbp->f_frsize = sbp->f_iosize = DEV_BSIZE;
    sbp->f_blocks = 2; // a whole kilobyte, so that nobody divides by zero
    sbp->f_bfree = sbp->f_bavail = sbp->f_bresvd = 0;
    sbp->f_files = sbp->f_ffree = sbp->f_favail = sbp->f_fresvd = 0;
    copy_statvfs_info(sbp, mp);
    return 0;
}

// Suspending takes two steps, and if the first fails the mount never enters the second. Resuming
// goes back to normal in one.
int genfs_suspendctl(mount* mp, int command)
{
    switch (command) {
    case SUSPEND_SUSPEND:
        TRY(fstrans_setstate(mp, FST_SUSPENDING));
        return fstrans_setstate(mp, FST_SUSPENDED);
    case SUSPEND_RESUME:
        return fstrans_setstate(mp, FST_NORMAL);
    default:
        panic("%s: bogus command %d", "genfs_suspendctl", command);
    }
}

int genfs_renamelock_enter(mount* mp)
{
    mutex_enter(mp->rename_lock);
    return 0;
}

void genfs_renamelock_exit(mount* mp) { mutex_exit(mp->rename_lock); }
