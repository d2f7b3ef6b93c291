// Access checks, and reading and changing a node's attributes with their permission and flag rules.
#include "fs/tmpfs/tmpfs.h"
#include "kern/security/kauth.h"
#include "kern/vfs/namecache.h"
#include "lib/atomic.h"
#include "miscfs/genfs/genfs.h"
#include "uvm/ubc.h"

// Answers access checks on a tmpfs node, reports its attributes and changes them. A change request
// enters through tmpfs_setattr, which rejects attributes that can't be set and hands the others to
// one helper each. A helper tests mount and flags first, asks kauth with the genfs verdict as
// input, and only then writes the node and marks its times. Owner and mode changes are also copied
// to the name cache, and the timestamps are guarded by the node's timelock.
static constexpr mode_t ANY_EXECUTE = S_IXUSR | S_IXGRP | S_IXOTH;

static bool is_readonly(const vnode* vp) { return vp->mount->flag & MNT_RDONLY; }
static bool is_protected(const tmpfs_node* node) { return node->flags & (TMPFS_IMMUTABLE | TMPFS_APPEND); }

// Reads the values back from the node, so call it after the new ones are stored; otherwise the
// name cache keeps the old identity.
static void cache_identity(vnode* vp)
{
    const tmpfs_node* node = vnode_to_tmpfs(vp);
    cache_enter_id(vp, node->mode, node->uid, node->gid, true);
}

int tmpfs_access(vop_access_args* ap)
{
    vnode* vp = ap->vp;
    const tmpfs_node* node = vnode_to_tmpfs(vp);
    const bool writing = ap->accmode & AM_WRITE;
    switch (vp->type) {
    case VREG:
    case VDIR:
    case VLNK:
        // Only files, directories and links are refused on a read-only mount. Writing to a device,
        // socket or fifo doesn't change the file system, so those cases start below this test.
        if (writing && is_readonly(vp))
            return EROFS;
        [[fallthrough]];
    case VBLK:
    case VCHR:
    case VSOCK:
    case VFIFO:
        if (writing && (node->flags & TMPFS_IMMUTABLE))
            return EPERM;
        break;
    default:
        return EINVAL;
    }

    kauth_action action = kauth_accmode_to_action(ap->accmode);
    if (vp->type == VDIR || (node->mode & ANY_EXECUTE))
        action |= KAUTH_VNODE_FILE_IS_EXECUTABLE;
    const int verdict =
        genfs_can_access(vp, ap->cred, node->uid, node->gid, node->mode, nullptr, ap->accmode);
    return kauth_authorize_vnode(ap->cred, action, vp, nullptr, verdict);
}

int tmpfs_getattr(vop_getattr_args* ap)
{
    vnode* vp = ap->vp;
    tmpfs_node* node = vnode_to_tmpfs(vp);
    vattr* vap = ap->vap;
    vattr_null(vap);
    vap->type = vp->type;
    vap->mode = node->mode;
    vap->nlink = node->links;
    vap->uid = node->uid;
    vap->gid = node->gid;
    vap->fsid = dev_t(int64_t{vp->mount->stat.f_fsidx.val[0]});
    vap->fileid = node->id;
    vap->size = node->size;
    vap->blocksize = PAGE_SIZE;
    vap->gen = node->gen & TMPFS_NODE_GEN_MASK;
    vap->flags = node->flags;
    vap->rdev = vnode_is_device(vp) ? node->rdev : dev_t{VNOVAL};
    // Whole pages are reported: with 4096-byte pages, a size of 5000 gives 8192, and 0 stays 0.
    vap->bytes = roundup2<uint64_t>(node->size, PAGE_SIZE);
    vap->filerev = VNOVAL;
    vap->spare = VNOVAL;
    vap->vaflags = 0;

    mutex_guard held(node->timelock);
    // Passing 0 requests no new time change; the call comes before the copies so that they see
    // times already brought up to date.
    tmpfs_update_locked(vp, 0);
    vap->atime = node->atime;
    vap->mtime = node->mtime;
    vap->ctime = node->ctime;
    vap->birthtime = node->birthtime;
    return 0;
}

static int authorize(vnode* vp, kauth_cred* cred, kauth_action action, int verdict)
{
    return kauth_authorize_vnode(cred, action, vp, nullptr, verdict);
}

static int check_changeable(vnode* vp)
{
    if (is_readonly(vp))
        return EROFS;
    return is_protected(vnode_to_tmpfs(vp)) ? EPERM : 0;
}

// Doesn't use check_changeable, since an immutable or append-only node could then never have that
// flag cleared.
static int tmpfs_chflags(vnode* vp, uint32_t flags, kauth_cred* cred)
{
    tmpfs_node* node = vnode_to_tmpfs(vp);
    constexpr uint32_t SYSTEM_FLAGS = 0xffff0000, SYSTEM_PROTECTION = 0x60000;
    if (is_readonly(vp))
        return EROFS;
    // XOR leaves just the bits that differ: going from 0x10000 to 0x10002 gives 0x2, which the
    // mask drops, so no system flag counts as changed.
    const bool system_changes = (flags ^ node->flags) & SYSTEM_FLAGS;
    kauth_action action = KAUTH_VNODE_WRITE_FLAGS;
    if (system_changes)
        action |= KAUTH_VNODE_WRITE_SYSTEM_FLAGS;
    if (node->flags & SYSTEM_PROTECTION)
        action |= KAUTH_VNODE_FILE_HAS_SYSTEM_FLAGS;
    TRY(authorize(vp, cred, action, genfs_can_chflags(vp, cred, node->uid, system_changes)));
    node->flags = flags;
    tmpfs_update(vp, TMPFS_UPDATE_CTIME);
    return 0;
}

static int tmpfs_chsize(vnode* vp, uint64_t size)
{
    tmpfs_node* node = vnode_to_tmpfs(vp);
    switch (vp->type) {
    case VDIR:
        return EISDIR;
    // Succeeds without doing anything, even on a read-only mount, because the type is tested
    // before check_changeable.
    case VBLK:
    case VCHR:
    case VFIFO:
        return 0;
    case VREG:
        break;
    default:
        return EOPNOTSUPP;
    }
    TRY(check_changeable(vp));
    // The size arrives unsigned, so anything above the largest off_t turns negative here.
    if (off_t(size) < 0)
        return EINVAL;
    // An unchanged size skips the resize but still updates both times below.
    if (off_t(size) != node->size) {
        ubc_zero_behind_end(node->reg.aobj, node->size, size, vp->vflag & VF_MAPPED ? UBC_UNMAP : 0);
        TRY(tmpfs_reg_resize(vp, size));
    }
    tmpfs_update(vp, TMPFS_UPDATE_MTIME | TMPFS_UPDATE_CTIME);
    return 0;
}

static int tmpfs_chown(vnode* vp, uid_t uid, gid_t gid, kauth_cred* cred)
{
    tmpfs_node* node = vnode_to_tmpfs(vp);
    // VNOVAL means keep the current id. It is resolved before authorization, so genfs judges the
    // final pair.
    if (uid == VNOVAL)
        uid = node->uid;
    if (gid == VNOVAL)
        gid = node->gid;
    TRY(check_changeable(vp));
    TRY(authorize(vp, cred, KAUTH_VNODE_CHANGE_OWNER,
                  genfs_can_chown(vp, cred, node->uid, node->gid, uid, gid)));
    node->uid = uid;
    node->gid = gid;
    tmpfs_update(vp, TMPFS_UPDATE_CTIME);
    cache_identity(vp);
    return 0;
}

static int tmpfs_chmod(vnode* vp, mode_t mode, kauth_cred* cred)
{
    tmpfs_node* node = vnode_to_tmpfs(vp);
    TRY(check_changeable(vp));
    TRY(authorize(vp, cred, KAUTH_VNODE_CHANGE_MODE, genfs_can_chmod(vp, cred, node->uid, node->gid, mode)));
    // Drops file type bits: 0100644 is stored as 0644.
    node->mode = mode & ALLPERMS;
    tmpfs_update(vp, TMPFS_UPDATE_CTIME);
    cache_identity(vp);
    return 0;
}

static bool is_given(const timespec& time) { return time.tv_sec != VNOVAL; }

static int tmpfs_chtimes(vnode* vp, const vattr* vap, kauth_cred* cred)
{
    tmpfs_node* node = vnode_to_tmpfs(vp);
    TRY(check_changeable(vp));
    TRY(authorize(vp, cred, KAUTH_VNODE_WRITE_TIMES, genfs_can_chtimes(vp, cred, node->uid, vap->vaflags)));

    mutex_guard held(node->timelock);
    if (is_given(vap->atime)) {
        // Clears a pending access-time update, which could otherwise overwrite the explicit time
        // later.
        atomic_and_32(&node->tflags, ~TMPFS_UPDATE_ATIME);
        node->atime = vap->atime;
    }
    if (is_given(vap->mtime)) {
        atomic_and_32(&node->tflags, ~TMPFS_UPDATE_MTIME);
        node->mtime = vap->mtime;
    }
    if (is_given(vap->birthtime))
        node->birthtime = vap->birthtime;
    tmpfs_update_locked(vp, TMPFS_UPDATE_CTIME);
    return 0;
}

int tmpfs_setattr(vop_setattr_args* ap)
{
    vnode* vp = ap->vp;
    const vattr* vap = ap->vap;
    kauth_cred* cred = ap->cred;
    if (vap->type != VNON || vap->nlink != VNOVAL || vap->fsid != VNOVAL || vap->fileid != VNOVAL ||
        vap->blocksize != VNOVAL || is_given(vap->ctime) || vap->gen != VNOVAL || vap->rdev != VNOVAL ||
        vap->bytes != VNOVAL)
        return EINVAL;

    // Flags go first, so clearing immutable lets the later steps of the same request pass, while
    // setting it makes them fail with EPERM. Steps already done aren't undone on failure.
    if (vap->flags != VNOVAL)
        TRY(tmpfs_chflags(vp, vap->flags, cred));
    if (vap->size != VNOVAL)
        TRY(tmpfs_chsize(vp, vap->size));
    if (vap->uid != VNOVAL || vap->gid != VNOVAL)
        TRY(tmpfs_chown(vp, vap->uid, vap->gid, cred));
    // Runs after the owner change, so permission is judged against the new owner and group.
    if (vap->mode != VNOVAL)
        TRY(tmpfs_chmod(vp, vap->mode, cred));
    if (is_given(vap->atime) || is_given(vap->mtime) || is_given(vap->birthtime))
        TRY(tmpfs_chtimes(vp, vap, cred));
    return 0;
}
