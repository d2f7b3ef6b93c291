// The file-system table and the module.
#include "kern/module/module.h"
#include "kern/log/printf.h"
#include "kern/vfs/extattr.h"
#include "miscfs/genfs/genfs.h"
#include "ufs/lfs/dirhash.h"

static int lfs_start(mount*, int) { return 0; }

static int lfs_root(mount* mp, int lock_type, vnode** vpp)
{
    return lfs_vget(mp, LFS_ROOT_INUM, lock_type, vpp);
}

static int lfs_quotactl(mount*, quotactl_request*) { return EOPNOTSUPP; }

static int lfs_snapshot(mount*, vnode*, timespec*) { return EOPNOTSUPP; }

static int lfs_fsync(vnode*, int) { return EOPNOTSUPP; }

static int lfs_extattrctl(mount* mp, int command, vnode* vp, int attrnamespace, const char* name)
{
    return vfs_stdextattrctl(mp, command, vp, attrnamespace, name);
}

static int lfs_initcount;

void lfs_init()
{
    if (lfs_initcount++ > 0)
        return;
    lfs_inode_init();
    ulfsdirhash_init();
}

void lfs_reinit() {}

void lfs_done()
{
    if (--lfs_initcount > 0)
        return;
    ulfsdirhash_done();
    lfs_inode_done();
}

constinit vfsops lfs_vfsops = {
    .name = MOUNT_LFS,
    .min_mount_data = sizeof(lfs_args),
    .mount = lfs_mount,
    .start = lfs_start,
    .unmount = lfs_unmount,
    .root = lfs_root,
    .quotactl = lfs_quotactl,
    .statvfs = lfs_statvfs,
    .sync = lfs_sync,
    .vget = lfs_vget,
    .loadvnode = lfs_loadvnode,
    .newvnode = lfs_newvnode,
    .fhtovp = lfs_fhtovp,
    .vptofh = lfs_vptofh,
    .init = lfs_init,
    .reinit = lfs_reinit,
    .done = lfs_done,
    .mountroot = lfs_mountroot,
    .snapshot = lfs_snapshot,
    .extattrctl = lfs_extattrctl,
    .suspendctl = genfs_suspendctl,
    .renamelock_enter = genfs_renamelock_enter,
    .renamelock_exit = genfs_renamelock_exit,
    .fsync = lfs_fsync,
    .opv_descs = lfs_vnodeopv_descs,
};

MODULE(MODULE_CLASS_VFS, lfs, nullptr);

static int lfs_modcmd(module_cmd command, void*)
{
    switch (command) {
    case MODULE_CMD_INIT:
        return vfs_attach(&lfs_vfsops);
    case MODULE_CMD_FINI:
        return vfs_detach(&lfs_vfsops);
    default:
        return ENOTTY;
    }
}
