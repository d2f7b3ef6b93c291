// The operation tables, the module and its settings.
#include "kern/module/module.h"
#include "abi/ufs.h"
#include "kern/log/printf.h"
#include "kern/security/kauth.h"
#include "kern/sysctl/sysctl.h"
#include "kern/vfs/extattr.h"
#include "miscfs/specfs/specfs.h"
#include "ufs/ffs/ffs.h"

// A small file's last block may be fragments; one that lies before the file's present end is whole.
static void ffs_gop_size(vnode* vp, off_t size, off_t* end, int)
{
    // With 16 KB blocks and 2 KB fragments, a size of 5000 in an empty file ends at 6144. If the
    // file already reaches into block 1, block 0 is whole and the end is 16384.
    const inode* ip = vnode_to_inode(vp);
    const daddr_t lbn = ip->fs->byte_to_lbn(size);
    // Fragments are possible only in blocks that the inode points to directly.
    const bool may_be_short = lbn < UFS_NDADDR && lbn >= ip->fs->byte_to_lbn(ip->size);
    *end = may_be_short ? ip->fs->frag_roundup(size) : ip->fs->block_roundup(size);
}

// The generic page code asks for sizes and blocks through this table. The journal allocates its
// log file through an alloc entry of the same kind.
const genfsops ffs_genfsops = {
    .size = ffs_gop_size,
    .alloc = ufs_gop_alloc,
    .write = genfs_gop_write,
    .markupdate = ufs_gop_markupdate,
    .putrange = genfs_gop_putrange,
};

// ffs_mountfs hangs this table on the mount, and the code shared under ufs reaches the FFS
// routines through it.
const ufsops ffs_ufsops = {
    .itimes = ffs_itimes,
    .update = ffs_update,
    .truncate = ffs_truncate,
    .balloc = ffs_balloc,
    .snapgone = ffs_snapgone,
    .bufrd = ffs_bufrd,
    .bufwr = ffs_bufwr,
};

// Adds the operations on the inode itself, which every kind of file has.
static constexpr vnodeops with_inode_operations(vnodeops ops)
{
    // The table was passed by value, so these assignments replace what the caller had in the same
    // slots and leave its own table unchanged.
    ops.bwrite = vn_bwrite;
    ops.access = genfs_access;
    ops.accessx = ufs_accessx;
    ops.getattr = ufs_getattr;
    ops.setattr = ufs_setattr;
    ops.fcntl = genfs_fcntl;
    ops.inactive = ufs_inactive;
    ops.reclaim = ffs_reclaim;
    ops.lock = genfs_lock;
    ops.unlock = genfs_unlock;
    ops.print = ufs_print;
    ops.islocked = genfs_islocked;
    // Access-control lists are refused here for every kind of file, in line with ffs_acls, which
    // warns that there is no support for them.
    ops.getacl = genfs_eopnotsupp;
    ops.setacl = genfs_eopnotsupp;
    ops.aclcheck = genfs_eopnotsupp;
    ops.closeextattr = ffs_closeextattr;
    ops.getextattr = ffs_getextattr;
    ops.listextattr = ffs_listextattr;
    ops.openextattr = ffs_openextattr;
    ops.deleteextattr = ffs_deleteextattr;
    ops.setextattr = ffs_setextattr;
    return ops;
}

// Regular files, directories and symbolic links use this table. An operation set neither here nor
// by with_inode_operations ends in the fallback, vn_default_error.
static constexpr vnodeops ffs_vnodeop_entries = with_inode_operations({
    .fallback = vn_default_error,
    .parsepath = genfs_parsepath,
    .lookup = ufs_lookup,
    .create = ufs_create,
    .mknod = ufs_mknod,
    .open = ufs_open,
    .close = ufs_close,
    .read = ffs_read,
    .write = ffs_write,
    .fallocate = genfs_eopnotsupp,
    .fdiscard = genfs_eopnotsupp,
    .ioctl = genfs_enoioctl,
    .poll = genfs_poll,
    .kqfilter = genfs_kqfilter,
    .revoke = genfs_revoke,
    .mmap = genfs_mmap,
    .fsync = ffs_fsync,
    .seek = genfs_seek,
    .remove = ufs_remove,
    .link = ufs_link,
    .rename = ufs_rename,
    .mkdir = ufs_mkdir,
    .rmdir = ufs_rmdir,
    .symlink = ufs_symlink,
    .readdir = ufs_readdir,
    .readlink = ufs_readlink,
    .abortop = genfs_abortop,
    .bmap = ufs_bmap,
    .strategy = ufs_strategy,
    .pathconf = ufs_pathconf,
    .advlock = ufs_advlock,
    .whiteout = ufs_whiteout,
    .getpages = genfs_getpages,
    .putpages = genfs_putpages,
});

static constexpr vnodeops ffs_specop_entries = [] {
    // Starts from the device table, so whatever is not replaced here goes to the device and not to
    // blocks of this file system.
    vnodeops ops = with_inode_operations(spec_vnodeop_entries);
    // These four need both sides: the inode belongs to this file system, the data to the device.
    ops.close = ufsspec_close;
    ops.read = ufsspec_read;
    ops.write = ufsspec_write;
    ops.fsync = ffs_spec_fsync;
    return ops;
}();

// What is not named goes to the fifo code through vn_fifo_bypass. The genfs_badop entries stand
// for calls that must not arrive here.
static constexpr vnodeops ffs_fifoop_entries = with_inode_operations({
    .fallback = vn_fifo_bypass,
    .parsepath = genfs_badop,
    .close = ufsfifo_close,
    .read = ufsfifo_read,
    .write = ufsfifo_write,
    .fsync = ffs_fsync,
    .bmap = ufs_bmap,
    .strategy = ffsext_strategy,
    .pathconf = ufs_pathconf,
    .getpages = genfs_badop,
});

// Filled in when vfs_attach builds the operation vectors from the descriptions below, so they are
// of no use before that.
vnodeop_p ffs_vnodeop_p, ffs_specop_p, ffs_fifoop_p;

static constexpr opv_desc ffs_vnodeop_opv_desc = {&ffs_vnodeop_p, &ffs_vnodeop_entries};
static constexpr opv_desc ffs_specop_opv_desc = {&ffs_specop_p, &ffs_specop_entries};
static constexpr opv_desc ffs_fifoop_opv_desc = {&ffs_fifoop_p, &ffs_fifoop_entries};
// One vector each for ordinary files, devices and fifos; the null pointer ends the list.
const opv_desc* const ffs_vnodeopv_descs[] = {&ffs_vnodeop_opv_desc, &ffs_specop_opv_desc,
                                              &ffs_fifoop_opv_desc, nullptr};

static int ffs_extattrctl(mount* mp, int command, vnode* vp, int attrnamespace, const char* name)
{
    // The on-disk format decides: UFS2 takes the standard routine, while UFS1 keeps its attributes
    // in backing files that have to be controlled.
    return (mount_to_ufs(mp)->fs->is_ufs2() ? vfs_stdextattrctl : ufs_extattrctl)(mp, command, vp,
                                                                                  attrnamespace, name);
}

// ffs_modcmd attaches and detaches this table. ffs_mount tests the argument size again, since its
// data pointer may be null.
constinit vfsops ffs_vfsops = {
    .name = MOUNT_FFS,
    .min_mount_data = sizeof(ufs_args),
    .mount = ffs_mount,
    .start = ufs_start,
    .unmount = ffs_unmount,
    .root = ufs_root,
    .quotactl = ufs_quotactl,
    .statvfs = ffs_statvfs,
    .sync = ffs_sync,
    .vget = ufs_vget,
    .loadvnode = ffs_loadvnode,
    .newvnode = ffs_newvnode,
    .fhtovp = ffs_fhtovp,
    .vptofh = ffs_vptofh,
    .init = ffs_init,
    .reinit = ffs_reinit,
    .done = ffs_done,
    .mountroot = ffs_mountroot,
    .snapshot = ffs_snapshot,
    .extattrctl = ffs_extattrctl,
    .suspendctl = genfs_suspendctl,
    .renamelock_enter = genfs_renamelock_enter,
    .renamelock_exit = genfs_renamelock_exit,
    .fsync = ffs_vfs_fsync,
    .opv_descs = ffs_vnodeopv_descs,
};

// The owner of a file may make it a snapshot.
static kauth_result ffs_snapshot_listener(const kauth_request& rq)
{
    // The action is tested first, because arg2 is taken to be a vnode only for this one. Deferring
    // leaves other requests to the other listeners.
    if (rq.action != KAUTH_SYSTEM_FS_SNAPSHOT)
        return KAUTH_RESULT_DEFER;
    return kauth_allow_if(kauth_cred_geteuid(rq.cred) == vnode_to_inode(rq.arg2.as<vnode*>())->uid);
}

// The modules named here must be present before this one, which calls into both.
MODULE(MODULE_CLASS_VFS, ffs, "ufs,wapbl");

static int ffs_modcmd(module_cmd command, void*)
{
    // Static, because the listener made by one call is released by another.
    static kauth_listener* listener;
    switch (command) {
    case MODULE_CMD_INIT:
        // If attaching fails, no listener has been registered yet and nothing needs undoing.
        TRY(vfs_attach(&ffs_vfsops));
        listener = kauth_listen_scope(KAUTH_SCOPE_SYSTEM, ffs_snapshot_listener);
        // Loading goes on without the listener; only the owner's right to make snapshots is then
        // not granted here.
        if (!listener)
            printf("ffs_modcmd: can't listen on system scope.\n");
        return 0;
    case MODULE_CMD_FINI:
        // If the detach is refused, the module stays in use, so the listener must stay too.
        TRY(vfs_detach(&ffs_vfsops));
        if (listener)
            kauth_unlisten_scope(std::exchange(listener, nullptr));
        return 0;
    default:
        return ENOTTY;
    }
}

SYSCTL_SETUP(ffs_sysctl_setup)
{
    const sysctl_dir dir = sysctl_dir(log, {CTL_VFS}).node("ffs", "Fast File System", {.number = VFS_FFS});
    // These three names keep their numbers, but have no variable behind them and are answered by
    // sysctl_notavail.
    dir.computed<int>("doclusterread", nullptr, sysctl_notavail, {FFS_CLUSTERREAD, SYSCTL_F_READWRITE});
    dir.computed<int>("doclusterwrite", nullptr, sysctl_notavail, {FFS_CLUSTERWRITE, SYSCTL_F_READWRITE});
    dir.computed<int>("doreallocblks", nullptr, sysctl_notavail, {FFS_REALLOCBLKS, SYSCTL_F_READWRITE});
    // This setting and the next work directly on kernel variables, so a write takes effect without
    // a remount.
    dir.value("log_changeopt", "Log changes in optimization strategy", &ffs_log_changeopt,
              {FFS_LOG_CHANGEOPT, SYSCTL_F_READWRITE});
    dir.value("extattr_autocreate", "Size of attribute for backing file autocreation",
              &ufs_extattr_autocreate, {FFS_EXTATTR_AUTOCREATE, SYSCTL_F_READWRITE});
}
