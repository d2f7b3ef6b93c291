// The vnode operations: the root lists the terminals in use through its mount, and the device nodes pass
// their transfers to the pseudo-terminal driver.
#include "abi/dirent.h"
#include "fs/ptyfs/ptyfs.h"
#include "kern/alloc/kmem.h"
#include "kern/device/devsw.h"
#include "kern/log/printf.h"
#include "kern/proc/lwp.h"
#include "kern/security/kauth.h"
#include "kern/tty/pty.h"
#include "kern/vfs/namei.h"
#include "lib/string.h"
#include "miscfs/genfs/genfs.h"
#include "miscfs/genfs/genfs_listing.h"
#include "miscfs/specfs/specfs.h"

static constexpr size_t RECORD_LENGTH = 32;
static constexpr off_t ROOT_SIZE = 512;
static constexpr int BLOCK_SIZE = 4096;
static constexpr uint32_t SETTABLE_ONLY_BY_FLAGS = 0x60006; // immutable and append-only, user and system
static constexpr uint32_t USER_FLAGS = 0xffff;

static bool is_device(const ptyfs_node* node) { return node->key.kind != PTYFS_ROOT; }
static bool is_readonly(const vnode* vp) { return vp->mount->flag & MNT_RDONLY; }

// Names.

// A terminal's number; anything but decimal digits, or a number beyond the driver's, is none.
static bool number_named(const lookup_component* cnp, int* number)
{
    if (cnp->namelen == 0)
        return false;
    uint64_t value = 0;
    for (size_t i = 0; i < cnp->namelen; i++) {
        const char c = cnp->name[i];
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c - '0');
        if (value >= uint64_t(npty))
            return false;
    }
    *number = int(value);
    return true;
}

static int ptyfs_lookup(vop_lookup_args* ap)
{
    vnode* dvp = ap->dvp;
    lookup_component* cnp = ap->cnp;
    *ap->vpp = nullptr;
    if (cnp->nameiop == NAMEI_DELETE || cnp->nameiop == NAMEI_RENAME)
        return EROFS;
    if (cnp->namelen == 1 && cnp->name[0] == '.') {
        vref(dvp);
        *ap->vpp = dvp;
        return 0;
    }
    if (vnode_to_ptyfs(dvp)->key.kind != PTYFS_ROOT)
        return ENOTDIR;
    if (cnp->flags & NF_DOTDOT)
        return EIO;

    const int absent = cnp->nameiop == NAMEI_LOOKUP ? ENOENT : EROFS;
    ptyfs_mount_data* pmnt = vfs_to_ptyfs(dvp->mount);
    int number;
    if (!number_named(cnp, &number) || ptyfs_next_active(pmnt, number) != number)
        return absent;
    vnode* vp;
    TRY(ptyfs_allocvp(dvp->mount, &vp, PTYFS_SLAVE, number));
    if (ptyfs_next_active(pmnt, number) != number) {
        vrele(vp);
        return ENOENT;
    }
    *ap->vpp = vp;
    return 0;
}

// Lists the root up to `terminals`, the driver's count as the listing began: the table may grow while the
// listing waits for the map or a copy, and the cookies have room only for what there was then.
static int read_root(vnode* vp, genfs_listing* out, int terminals)
{
    static constexpr off_t FIRST_TERMINAL_OFFSET = 2;
    static constexpr ino_t ROOT_FILENO = 2;
    uio* io = out->io;
    ptyfs_mount_data* pmnt = vfs_to_ptyfs(vp->mount);
    while (io->resid >= RECORD_LENGTH && io->offset < off_t(terminals) + FIRST_TERMINAL_OFFSET) {
        const off_t at = io->offset;
        off_t next;
        if (at < FIRST_TERMINAL_OFFSET) {
            next = at + 1;
            TRY(genfs_listing_put(out, next, ROOT_FILENO, DT_DIR, "..", at + 1));
        } else {
            const int number = ptyfs_next_active(pmnt, at - FIRST_TERMINAL_OFFSET);
            if (number < 0)
                break;
            char name[24];
            const int length = snprintf(name, sizeof name, "%lld", static_cast<long long>(number));
            next = number + FIRST_TERMINAL_OFFSET + 1;
            TRY(genfs_listing_put(out, next, (ino_t{uint32_t(number)} + 1) * 2 + 1, DT_CHR, name, length));
        }
        io->offset = next;
    }
    return 0;
}

static int ptyfs_readdir(vop_readdir_args* ap)
{
    vnode* vp = ap->vp;
    uio* io = ap->uio;
    if (io->resid < RECORD_LENGTH || io->offset < 0)
        return EINVAL;
    if (vnode_to_ptyfs(vp)->key.kind != PTYFS_ROOT)
        return ENOTDIR;

    const int terminals = npty;
    genfs_listing out = genfs_listing_begin(ap, RECORD_LENGTH, off_t(terminals) - io->offset + 2);
    const int error = genfs_listing_end(ap, &out, read_root(vp, &out, terminals));
    if (ap->eofflag)
        *ap->eofflag = false;
    return error;
}

// Attributes.

static int ptyfs_getattr(vop_getattr_args* ap)
{
    vnode* vp = ap->vp;
    ptyfs_node* node = vnode_to_ptyfs(vp);
    vattr* vap = ap->vap;
    ptyfs_itimes(node, nullptr, nullptr, nullptr);
    vattr_null(vap);
    vap->type = vp->type;
    vap->fsid = dev_t(int64_t{vp->mount->stat.f_fsidx.val[0]});
    vap->fileid = node->fileno;
    vap->flags = node->flags;
    vap->blocksize = BLOCK_SIZE;
    vap->atime = node->atime;
    vap->mtime = node->mtime;
    vap->ctime = node->ctime;
    vap->birthtime = node->birthtime;
    vap->mode = node->mode;
    vap->uid = node->uid;
    vap->gid = node->gid;
    switch (node->key.kind) {
    case PTYFS_ROOT:
        vap->nlink = 2;
        vap->rdev = 0;
        vap->size = vap->bytes = ROOT_SIZE;
        return 0;
    case PTYFS_SLAVE:
    case PTYFS_MASTER:
        if (pty_isfree(node->key.number, true))
            return ENOENT;
        vap->nlink = 1;
        vap->rdev = vnode_rdev(vp);
        vap->size = vap->bytes = 0;
        return 0;
    default:
        return EOPNOTSUPP;
    }
}

static int authorize(vnode* vp, kauth_cred* cred, kauth_action action, int verdict)
{
    return kauth_authorize_vnode(cred, action, vp, nullptr, verdict);
}

static int set_flags(vnode* vp, ptyfs_node* node, uint32_t flags, kauth_cred* cred)
{
    if (is_readonly(vp))
        return EROFS;
    if (flags & SETTABLE_ONLY_BY_FLAGS)
        return EINVAL;
    if ((flags ^ node->flags) & SF_SNAPSHOT)
        return EPERM;
    if (((flags ^ node->flags) & ~USER_FLAGS) == 0) {
        TRY(authorize(vp, cred, KAUTH_VNODE_WRITE_FLAGS, genfs_can_chflags(vp, cred, node->uid, false)));
        node->flags = (node->flags & ~USER_FLAGS) | (flags & USER_FLAGS);
    } else {
        TRY(authorize(vp, cred, KAUTH_VNODE_WRITE_FLAGS | KAUTH_VNODE_WRITE_SYSTEM_FLAGS,
                      genfs_can_chflags(vp, cred, node->uid, true)));
        node->flags = flags;
    }
    node->update |= PTYFS_CHANGE;
    return 0;
}

static int set_owner(vnode* vp, ptyfs_node* node, const vattr* vap, kauth_cred* cred)
{
    if (is_readonly(vp))
        return EROFS;
    const uid_t uid = vap->uid == VNOVAL ? node->uid : vap->uid;
    const gid_t gid = vap->gid == VNOVAL ? node->gid : vap->gid;
    TRY(authorize(vp, cred, KAUTH_VNODE_CHANGE_OWNER,
                  genfs_can_chown(vp, cred, node->uid, node->gid, uid, gid)));
    node->uid = uid;
    node->gid = gid;
    return 0;
}

static bool is_given(const timespec& time) { return time.tv_sec != VNOVAL; }

static int set_times(vnode* vp, ptyfs_node* node, const vattr* vap, kauth_cred* cred)
{
    if (is_readonly(vp))
        return EROFS;
    if (node->flags & SF_SNAPSHOT)
        return EPERM;
    TRY(authorize(vp, cred, KAUTH_VNODE_WRITE_TIMES, genfs_can_chtimes(vp, cred, node->uid, vap->vaflags)));
    const uint32_t mount_flags = vp->mount->flag;
    if (is_given(vap->atime) && !(mount_flags & MNT_NOATIME))
        node->update |= PTYFS_ACCESS;
    if (is_given(vap->mtime))
        node->update |= PTYFS_MODIFY | PTYFS_CHANGE | (mount_flags & MNT_RELATIME ? PTYFS_ACCESS : 0);
    else
        node->update |= PTYFS_CHANGE;
    if (is_given(vap->birthtime))
        node->birthtime = vap->birthtime;
    // A time not given is now, as for the access time that a relative mount brings along with the change.
    ptyfs_itimes(node, is_given(vap->atime) ? &vap->atime : nullptr,
                 is_given(vap->mtime) ? &vap->mtime : nullptr, nullptr);
    return 0;
}

static int set_mode(vnode* vp, ptyfs_node* node, mode_t mode, kauth_cred* cred)
{
    static constexpr mode_t WRITE_OR_EXECUTE = 0333;
    if (is_readonly(vp))
        return EROFS;
    if ((node->flags & SF_SNAPSHOT) && (mode & WRITE_OR_EXECUTE))
        return EPERM;
    TRY(authorize(vp, cred, KAUTH_VNODE_CHANGE_MODE, genfs_can_chmod(vp, cred, node->uid, node->gid, mode)));
    node->mode = (node->mode & ~ALLPERMS) | (mode & ALLPERMS);
    return 0;
}

static int ptyfs_setattr(vop_setattr_args* ap)
{
    vnode* vp = ap->vp;
    ptyfs_node* node = vnode_to_ptyfs(vp);
    const vattr* vap = ap->vap;
    kauth_cred* cred = ap->cred;
    if (vap->size != VNOVAL) {
        if (node->key.kind == PTYFS_ROOT)
            return EISDIR;
        if (!is_device(node))
            return EINVAL;
    }
    if (vap->flags != VNOVAL)
        TRY(set_flags(vp, node, vap->flags, cred));
    if (vap->uid != VNOVAL || vap->gid != VNOVAL)
        TRY(set_owner(vp, node, vap, cred));
    if (is_given(vap->atime) || is_given(vap->mtime) || is_given(vap->birthtime))
        TRY(set_times(vp, node, vap, cred));
    if (vap->mode != VNOVAL)
        TRY(set_mode(vp, node, vap->mode, cred));
    return 0;
}

// The devices.

static int ptyfs_open(vop_open_args* ap)
{
    const ptyfs_node* node = vnode_to_ptyfs(ap->vp);
    if (node->key.kind == PTYFS_ROOT)
        return 0;
    return is_device(node) ? spec_open(ap) : EINVAL;
}

static int ptyfs_close(vop_close_args* ap)
{
    vnode* vp = ap->vp;
    ptyfs_node* node = vnode_to_ptyfs(vp);
    if (node->key.kind == PTYFS_ROOT)
        return 0;
    if (!is_device(node))
        return EINVAL;
    {
        mutex_guard held(vp->interlock);
        if (vrefcnt(vp) > 1)
            ptyfs_itimes(node, nullptr, nullptr, nullptr);
    }
    return spec_close(ap);
}

static void mark(vnode* vp, unsigned bits)
{
    ptyfs_node* node = vnode_to_ptyfs(vp);
    node->update |= bits;
    if (!is_readonly(vp))
        ptyfs_itimes(node, nullptr, nullptr, nullptr);
}

static int ptyfs_read(vop_read_args* ap)
{
    vnode* vp = ap->vp;
    const ptyfs_node* node = vnode_to_ptyfs(vp);
    if (node->key.kind == PTYFS_ROOT)
        return EISDIR;
    mark(vp, PTYFS_ACCESS);
    vnode_unlock_guard unlocked(vp, VL_EXCLUSIVE);
    return cdev_read(vnode_rdev(vp), ap->uio, ap->ioflag);
}

static int ptyfs_write(vop_write_args* ap)
{
    vnode* vp = ap->vp;
    if (!is_device(vnode_to_ptyfs(vp)))
        return EOPNOTSUPP;
    mark(vp, PTYFS_MODIFY);
    vnode_unlock_guard unlocked(vp, VL_EXCLUSIVE);
    return cdev_write(vnode_rdev(vp), ap->uio, ap->ioflag);
}

static int ptyfs_ioctl(vop_ioctl_args* ap)
{
    if (!is_device(vnode_to_ptyfs(ap->vp)))
        return EOPNOTSUPP;
    return cdev_ioctl(vnode_rdev(ap->vp), ap->command, ap->data, ap->fflag, curlwp);
}

static int ptyfs_poll(vop_poll_args* ap)
{
    if (!is_device(vnode_to_ptyfs(ap->vp)))
        return genfs_poll(ap);
    return cdev_poll(vnode_rdev(ap->vp), ap->events, curlwp);
}

static int ptyfs_kqfilter(vop_kqfilter_args* ap)
{
    if (!is_device(vnode_to_ptyfs(ap->vp)))
        return genfs_kqfilter(ap);
    return cdev_kqfilter(vnode_rdev(ap->vp), ap->kn);
}

static int ptyfs_advlock(vop_advlock_args* ap)
{
    return is_device(vnode_to_ptyfs(ap->vp)) ? spec_advlock(ap) : EOPNOTSUPP;
}

// The end of a vnode: the node stays, with its attributes.

static int ptyfs_inactive(vop_inactive_args* ap)
{
    vnode* vp = ap->vp;
    const ptyfs_node* node = vnode_to_ptyfs(vp);
    if (node->key.kind == PTYFS_MASTER)
        ptyfs_clr_active(vfs_to_ptyfs(vp->mount), node->key.number);
    *ap->recycle = false;
    return 0;
}

static int ptyfs_reclaim(vop_reclaim_args* ap)
{
    VOP_UNLOCK(ap->vp);
    ap->vp->data = nullptr;
    return 0;
}

static int ptyfs_print(vop_print_args* ap)
{
    const ptyfs_node* node = vnode_to_ptyfs(ap->vp);
    printf("tag VT_PTYFS, type %d, pty %d\n", int(node->key.kind), int(node->key.number));
    return 0;
}

static constexpr vnodeops ptyfs_vnodeop_entries = {
    .fallback = vn_default_error,
    .bwrite = genfs_eopnotsupp,
    .parsepath = genfs_parsepath,
    .lookup = ptyfs_lookup,
    .create = genfs_eopnotsupp,
    .mknod = genfs_eopnotsupp,
    .open = ptyfs_open,
    .close = ptyfs_close,
    .access = genfs_pseudo_access,
    .accessx = genfs_accessx,
    .getattr = ptyfs_getattr,
    .setattr = ptyfs_setattr,
    .read = ptyfs_read,
    .write = ptyfs_write,
    .fallocate = genfs_eopnotsupp,
    .fdiscard = genfs_eopnotsupp,
    .ioctl = ptyfs_ioctl,
    .fcntl = genfs_fcntl,
    .poll = ptyfs_poll,
    .kqfilter = ptyfs_kqfilter,
    .revoke = genfs_revoke,
    .mmap = genfs_eopnotsupp,
    .fsync = genfs_nullop,
    .seek = genfs_nullop,
    .remove = genfs_eopnotsupp,
    .link = genfs_eopnotsupp,
    .rename = genfs_eopnotsupp,
    .mkdir = genfs_eopnotsupp,
    .rmdir = genfs_eopnotsupp,
    .symlink = genfs_eopnotsupp,
    .readdir = ptyfs_readdir,
    .readlink = genfs_eopnotsupp,
    .abortop = genfs_abortop,
    .inactive = ptyfs_inactive,
    .reclaim = ptyfs_reclaim,
    .lock = genfs_lock,
    .unlock = genfs_unlock,
    .bmap = genfs_eopnotsupp,
    .strategy = genfs_badop,
    .print = ptyfs_print,
    .islocked = genfs_islocked,
    .pathconf = genfs_pseudo_pathconf,
    .advlock = ptyfs_advlock,
    .putpages = genfs_null_putpages,
};

vnodeop_p ptyfs_vnodeop_p;

static constexpr opv_desc ptyfs_vnodeop_opv_desc = {&ptyfs_vnodeop_p, &ptyfs_vnodeop_entries};
const opv_desc* const ptyfs_vnodeopv_descs[] = {&ptyfs_vnodeop_opv_desc, nullptr};
