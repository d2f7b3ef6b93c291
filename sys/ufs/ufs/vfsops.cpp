// The file-system operations that need nothing but inode numbers, and the set-up of the layer.
#include "kern/log/printf.h"
#include "kern/module/module.h"
#include "kern/proc/lwp.h"
#include "ufs/ufs/dirhash.h"
#include "ufs/ufs/quota.h"
#include "ufs/ufs/ufs.h"

// Turns inode numbers and file handles into vnodes, guards quota requests, and records damage
// found in a file system. It also counts the users of the layer, so that the first sets up the
// shared tables and the last tears them down.
static int ufs_initcount;

int ufs_corrupt(fs* fs, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
    printf("\n");

    // A file system mounted read-only keeps its superblock as it is.
    if (!fs->fs_ronly) {
        fs->fs_clean = FS_NOT_CLEAN;
        fs->fs_fmod = 1;
    }
    return EIO;
}

int ufs_start(mount*, int) { return 0; }

int ufs_root(mount* mp, int lock_type, vnode** vpp) { return VFS_VGET(mp, UFS_ROOT_INO, lock_type, vpp); }

int ufs_vget(mount* mp, ino_t ino, int lock_type, vnode** vpp)
{
    *vpp = nullptr;
    vnode_ref vp;
    TRY(vcache_get(mp, &ino, sizeof ino, vp.out()));
    // If the lock fails, vp gives the reference back and *vpp stays null.
    if (lock_type != VL_NONE)
        TRY(vn_lock(vp, lock_type));
    *vpp = vp.release();
    return 0;
}

int ufs_fhtovp(mount* mp, const ufs_fid* handle, int lock_type, vnode** vpp)
{
    if (const int error = VFS_VGET(mp, handle->number, lock_type, vpp))
        return error == ENOENT ? ESTALE : error;

    const inode* ip = vnode_to_inode(*vpp);
    const bool removed = ip->mode == 0 || (S_ISDIR(ip->mode) && ip->size == 0);
    // An inode number can be used again for another file. A handle with generation 7 is stale once
    // the inode has 8.
    if (!removed && uint32_t(ip->generation) == handle->generation)
        return 0;
    (lock_type != VL_NONE ? vput : vrele)(std::exchange(*vpp, nullptr));
    return ESTALE;
}

int ufs_quotactl(mount* mp, quotactl_request* request)
{
    TRY(vfs_busy(mp));
    scope_exit unbusy([mp] { vfs_unbusy(mp); });
    // Declared last, so it is released before the mount is unbusied.
    mutex_guard updating(mp->updating);
    return quota_handle_cmd(mp, curlwp, request);
}

void ufs_init()
{
    if (ufs_initcount++ > 0)
        return;
    ufs_directory_init();
    dqinit();
    ufsdirhash_init();
    ufs_extattr_init();
}

void ufs_reinit() { dqreinit(); }

void ufs_done()
{
    // With two users, the first call leaves 1 and returns; the second reaches 0 and goes on.
    if (--ufs_initcount > 0)
        return;
    dqdone();
    ufs_directory_done();
    ufsdirhash_done();
    ufs_extattr_done();
}

MODULE(MODULE_CLASS_MISC, ufs, "wapbl");

static int ufs_modcmd(module_cmd command, void*)
{
    if (command == MODULE_CMD_INIT)
        ufs_init();
    else if (command == MODULE_CMD_FINI)
        ufs_done();
    else
        return ENOTTY;
    return 0;
}
