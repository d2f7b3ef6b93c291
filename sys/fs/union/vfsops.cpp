// Mounting and unmounting a union, its root and statistics, and the module.
#include "abi/statvfs.h"
#include "arch/mips/copy.h"
#include "fs/union/union.h"
#include "kern/alloc/kmem.h"
#include "kern/module/module.h"
#include "kern/proc/proc.h"
#include "kern/security/kauth.h"
#include "kern/sysctl/sysctl.h"
#include "kern/vfs/extattr.h"
#include "kern/vfs/namei.h"
#include "kern/vfs/syscall_support.h"
#include "kern/vfs/vfs_module.h"
#include "kern/vfs/vnode_file.h"
#include "lib/string.h"
#include "miscfs/genfs/genfs.h"

// Builds the per-mount record of two layer root vnodes, hangs it on the mount's data pointer and
// answers the mount-wide operations from it. Mounting resolves the target directory, decides by
// mode whether it or the covered directory is the upper layer, and hands the record its vnode
// references. The root operation then pairs those vnodes through the node cache, while statistics
// and the rename lock are forwarded to the mounts the layers live on. Unmounting has to flush the
// union's vnodes before the record and its references go.
static const char* mount_prefix(uint32_t op)
{
    switch (op) {
    case UNMNT_ABOVE:
        return "<above>:";
    case UNMNT_BELOW:
        return "<below>:";
    default:
        return "";
    }
}

// The name mounted from: the mode's prefix and as much of the target's path as fits, ended by a NUL.
static void set_mounted_from(mount* mp, uint32_t op, user_ptr<const char> target)
{
    // Zeroing the whole buffer first leaves no stale bytes behind the name. The prefix "<above>:"
    // takes 8 bytes, so the path starts at offset 8 and has size - 8 bytes to fit in.
    char* name = mp->stat.f_mntfromname;
    const size_t size = sizeof mp->stat.f_mntfromname;
    memset(name, 0, size);
    const size_t prefix = strlcpy(name, mount_prefix(op), size);
    size_t copied = 0;
    const int error = copyinstr(target, name + prefix, size - prefix, &copied);
    if (error == ENAMETOOLONG)
        name[size - 1] = '\0';
    else if (error)
        memset(name + prefix, 0, size - prefix); // only the prefix is known for certain
}

// Serves failed mounts as well as unmounting, hence the null tests: the lower vnode is null in
// replace mode, and the credentials are not yet set while the upper layer is still being checked.
static void release_layers(union_mount_info* um)
{
    if (um->uppervp)
        vrele(um->uppervp);
    if (um->lowervp)
        vrele(um->lowervp);
    if (um->cred)
        kauth_cred_free(um->cred);
    kmem_delete(um);
}

static int union_mount(mount* mp, user_ptr<const char> path, void* data, size_t* data_length)
{
    auto* args = static_cast<union_args*>(data);
    if (!args || *data_length < sizeof *args)
        return EINVAL;
    if (mp->flag & MNT_GETARGS) {
        const union_mount_info* um = mount_to_union(mp);
        if (!um)
            return EIO;
        // The target path is not kept in the mount's record, so a query gets back just the mode.
        args->target = nullptr;
        args->mntflags = um->op;
        *data_length = sizeof *args;
        return 0;
    }
    if (mp->flag & MNT_UPDATE)
        return EOPNOTSUPP;

    // The argument block is read directly, but the path inside it is still a user address, which
    // is why it goes through namei_simple_user() here and copyinstr() in set_mounted_from().
    const user_ptr<const char> target_path(args->target);
    vnode_ref covered(mp->vnodecovered);
    // The record needs a reference of its own on the covered directory. Until release() hands it
    // over, an early return drops it through the vnode_ref.
    vref(covered);
    vnode_ref target;
    TRY(namei_simple_user(target_path, NSM_FOLLOW_NOEMULROOT, target.out()));
    if (target->type != VDIR)
        return EINVAL;
    const uint32_t op = args->mntflags & UNMNT_OPMASK;
    if (op == 0)
        return EINVAL;

    auto* um = kmem_new<union_mount_info>();
    um->op = op;
    switch (op) {
    case UNMNT_ABOVE:
        um->uppervp = target.release();
        um->lowervp = covered.release();
        break;
    case UNMNT_BELOW:
        um->uppervp = covered.release();
        um->lowervp = target.release();
        break;
    // In replace mode the covered directory takes no part: its reference is dropped and the lower
    // vnode stays null, which later code has to test for.
    default:
        um->uppervp = target.release();
        covered.reset();
        break;
    }
    mount* upper_mount = um->uppervp->mount;
    mount* lower_mount = um->lowervp ? um->lowervp->mount : nullptr;

    // Operations end up in both layers, so the union can claim this only when each layer that
    // exists does.
    if ((upper_mount->iflag & IMNT_MPSAFE) && (!lower_mount || (lower_mount->iflag & IMNT_MPSAFE)))
        mp->iflag |= IMNT_MPSAFE;

    if (!(mp->flag & MNT_RDONLY)) {
        // Without whiteouts above, a removed lower name would come back.
        lookup_component empty = {};
        vnode_lock_guard locked(um->uppervp, VL_EXCLUSIVE);
        if (const int error = VOP_WHITEOUT(um->uppervp, &empty, NAMEI_LOOKUP)) {
            release_layers(um);
            return error;
        }
    }

    um->cred = curlwp->cred;
    kauth_cred_hold(um->cred);
    // With a creation mask of 022 this gives 0755.
    um->dircreate_mode = without_umask(0777);

    if (op == UNMNT_ABOVE && (upper_mount->flag & MNT_LOCAL) &&
        (!lower_mount || (lower_mount->flag & MNT_LOCAL)))
        mp->flag |= MNT_LOCAL;
    // Every change goes to the upper layer, so a union cannot be writable above a read-only one.
    if (upper_mount->flag & MNT_RDONLY)
        mp->flag |= MNT_RDONLY;

    mp->data = um;
    vfs_getnewfsid(mp);
    int error = vfs_set_lowermount(mp, upper_mount);
    if (!error)
        error =
            set_statvfs_info(path.for_user(), UIO_USERSPACE, nullptr, UIO_SYSSPACE, MOUNT_UNION, mp, curlwp);
    if (error) {
        // The record is about to be freed, so the mount must not keep pointing at it.
        mp->data = nullptr;
        release_layers(um);
        return error;
    }
    // set_statvfs_info() was given no source name, so it is filled in here, after the last step
    // that can fail.
    set_mounted_from(mp, op, target_path);

    // The hook is global and serves every union mount, so a later mount leaves it as it is.
    if (!vn_union_readdir_hook)
        vn_union_readdir_hook = union_readdirhook;
    return 0;
}

static int union_start(mount*, int) { return 0; }

// Counts through the context and rejects each vnode, so a single next() call runs through the
// whole list and returns none.
static bool union_unmount_selector(void* context, vnode*)
{
    ++*static_cast<int*>(context);
    return false;
}

static int count_vnodes(mount* mp)
{
    int count = 0;
    vnode_iterator vnodes(mp);
    (void)vnodes.next(union_unmount_selector, &count);
    return count;
}

// With counts of 5, 3 and 3 after failed flushes, the third pass ends the loop and its error
// stands, unless MNT_FORCE asks for a forced flush, whose result then replaces it.
static int union_unmount(mount* mp, int flags)
{
    // Each pass can free nodes whose parent references held other vnodes; stop when one frees nothing.
    int error;
    for (int previous = 0;;) {
        error = vflush(mp, nullptr, 0);
        if (!error)
            break;
        const int count = count_vnodes(mp);
        if (count == previous)
            break;
        previous = count;
    }
    if (flags & MNT_FORCE)
        error = vflush(mp, nullptr, VFLUSH_FORCE);
    // Remaining vnodes still depend on the layers and on the mount's record, so a failed flush
    // must return before either is released.
    TRY(error);
    release_layers(mount_to_union(mp));
    mp->data = nullptr;
    return 0;
}

static int union_root(mount* mp, int lock_type, vnode** vpp)
{
    union_mount_info* um = mount_to_union(mp);
    // A layer forced away took the union's vnodes with it; its roots lead nowhere now.
    if (um->uppervp->mount == dead_rootmount || (um->lowervp && um->lowervp->mount == dead_rootmount)) {
        *vpp = nullptr;
        return EINVAL;
    }
    // union_allocvp() takes over one reference per layer on success, so extra ones are taken to
    // leave the mount's own intact. On failure they are still ours and are dropped below.
    vref(um->uppervp);
    if (um->lowervp)
        vref(um->lowervp);
    if (const int error = union_allocvp(vpp, mp, nullptr, nullptr, nullptr, um->uppervp, um->lowervp, true)) {
        vrele(um->uppervp);
        if (um->lowervp)
            vrele(um->lowervp);
        return error;
    }
    // With no parent directory passed, union_allocvp() returns the vnode unlocked, so a requested
    // lock is taken here.
    if (lock_type != VL_NONE)
        vn_lock(*vpp, lock_type | VL_RETRY);
    return 0;
}

// Free space is the upper layer's alone, since new data goes there; the lower layer adds just what
// it has in use. If the upper has 1000 blocks with 300 free and the lower uses 600 of the same
// size, the total is 1600 with 300 free, so 1300 show as used.
static int union_statvfs(mount* mp, struct statvfs* sbp)
{
    union_mount_info* um = mount_to_union(mp);
    auto* layer = kmem_new<struct statvfs>();
    scope_exit release([=] { kmem_delete(layer); });

    uint64_t lower_blocks = 0, lower_files = 0;
    unsigned long lower_bsize = 0;
    if (um->lowervp) {
        TRY(VFS_STATVFS(um->lowervp->mount, layer));
        lower_bsize = layer->f_bsize;
        lower_blocks = layer->f_blocks - layer->f_bfree;
        lower_files = layer->f_files - layer->f_ffree;
    }

    // The buffer is reused for the upper layer; clearing it keeps lower values from showing
    // through in fields that layer does not fill.
    zero(*layer);
    TRY(VFS_STATVFS(um->uppervp->mount, layer));
    sbp->f_flag = layer->f_flag;
    sbp->f_bsize = layer->f_bsize;
    sbp->f_frsize = layer->f_frsize;
    sbp->f_iosize = layer->f_iosize;
    // A layer may say its blocks have no size (a user-space server's word): its count is then taken as is.
    if (lower_bsize && layer->f_bsize && layer->f_bsize != lower_bsize)
        lower_blocks = lower_blocks * lower_bsize / layer->f_bsize;
    sbp->f_blocks = layer->f_blocks + lower_blocks;
    sbp->f_bfree = layer->f_bfree;
    sbp->f_bavail = layer->f_bavail;
    sbp->f_bresvd = layer->f_bresvd;
    sbp->f_files = layer->f_files + lower_files;
    sbp->f_ffree = layer->f_ffree;
    sbp->f_favail = layer->f_favail;
    sbp->f_fresvd = layer->f_fresvd;
    copy_statvfs_info(sbp, mp);
    return 0;
}

// Reports success without work, as written data belongs to the upper layer, a mounted file system
// in its own right.
static int union_sync(mount*, int, kauth_cred*) { return 0; }
// Union nodes are keyed by a pair of layer vnodes, so an inode number alone cannot find one.
static int union_vget(mount*, ino_t, int, vnode**) { return EOPNOTSUPP; }
static int union_quotactl(mount*, quotactl_request*) { return EOPNOTSUPP; }
// Without file handles in either direction, a union cannot be exported over NFS.
static int union_fhtovp(mount*, fid*, int, vnode**) { return EOPNOTSUPP; }
static int union_vptofh(vnode*, fid*, size_t*) { return EOPNOTSUPP; }
static int union_snapshot(mount*, vnode*, timespec*) { return EOPNOTSUPP; }
static int union_fsync(vnode*, int) { return EOPNOTSUPP; }

// Renames take place in the upper layer, so its mount's lock is the one that counts; it also
// excludes renames made there directly, outside the union. Enter and exit reach the same mount
// because the upper root stays the same while mounted.
static int union_renamelock_enter(mount* mp)
{
    mount* upper = mount_to_union(mp)->uppervp->mount;
    return upper->op->renamelock_enter(upper);
}

static void union_renamelock_exit(mount* mp)
{
    mount* upper = mount_to_union(mp)->uppervp->mount;
    upper->op->renamelock_exit(upper);
}

static const opv_desc* const union_vnodeopv_descs[] = {&union_vnodeop_opv_desc, nullptr};

constinit vfsops union_vfsops = {
    .name = MOUNT_UNION,
    .min_mount_data = sizeof(union_args),
    .mount = union_mount,
    .start = union_start,
    .unmount = union_unmount,
    .root = union_root,
    .quotactl = union_quotactl,
    .statvfs = union_statvfs,
    .sync = union_sync,
    .vget = union_vget,
    .loadvnode = union_loadvnode,
    .newvnode = nullptr,
    .fhtovp = union_fhtovp,
    .vptofh = union_vptofh,
    .init = union_init,
    .reinit = union_reinit,
    .done = union_done,
    .mountroot = nullptr,
    .snapshot = union_snapshot,
    .extattrctl = vfs_stdextattrctl,
    .suspendctl = genfs_suspendctl,
    .renamelock_enter = union_renamelock_enter,
    .renamelock_exit = union_renamelock_exit,
    .fsync = union_fsync,
    .opv_descs = union_vnodeopv_descs,
};

MODULE(MODULE_CLASS_VFS, union, nullptr);

static int union_modcmd(module_cmd command, void* arg)
{
    return vfs_module_command<&union_vfsops>(command, arg);
}

SYSCTL_SETUP(unionfs_sysctl_setup)
{
    sysctl_dir(log, {CTL_VFS}).node("union", "Union file system", {.number = VFS_UNION});
}
