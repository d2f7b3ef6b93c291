// The loopback file system: another tree, or a single file, shown again at the mount point. Everything is
// handed to the layer core.
#include "abi/layer.h"
#include "kern/alloc/kmem.h"
#include "kern/module/module.h"
#include "kern/proc/proc.h"
#include "kern/sysctl/sysctl.h"
#include "kern/vfs/extattr.h"
#include "kern/vfs/namei.h"
#include "miscfs/genfs/genfs.h"
#include "miscfs/layerfs/layer.h"

vnodeop_p null_vnodeop_p;

static int lookup_target(user_ptr<const char> target, vnode** vpp)
{
    pathbuf_ref pb;
    TRY(pathbuf_copyin(target, pb.out()));
    namei_data nd(NAMEI_LOOKUP, NF_FOLLOWLAST | NF_LOCKRESULT, pb);
    TRY(namei(&nd));
    *vpp = nd.vp;
    return 0;
}

static void free_layer_mount(mount* mp)
{
    kmem_delete(mount_to_layer(mp));
    mp->data = nullptr;
}

static int nullfs_mount(mount* mp, user_ptr<const char> path, void* data, size_t* data_length)
{
    auto* args = static_cast<layer_args*>(data);
    if (!args || *data_length < sizeof *args)
        return EINVAL;
    if (mp->flag & MNT_GETARGS) {
        if (!mp->data)
            return EIO;
        args->target = nullptr;
        *data_length = sizeof *args;
        return 0;
    }
    if (mp->flag & MNT_UPDATE)
        return EOPNOTSUPP;

    const user_ptr<const char> target(args->target);
    vnode* lowerrootvp;
    TRY(lookup_target(target, &lowerrootvp));

    auto* lmp = kmem_new<layer_mount>();
    mp->data = lmp;
    mp->iflag |= lowerrootvp->mount->iflag & (IMNT_MPSAFE | IMNT_SHRLOOKUP);
    vfs_getnewfsid(mp);
    int error = vfs_set_lowermount(mp, lowerrootvp->mount);
    if (error) {
        vput(lowerrootvp);
        free_layer_mount(mp);
        return error;
    }
    lmp->size = sizeof(layer_node);
    lmp->tag = VT_NULL;
    lmp->bypass = layer_bypass;
    lmp->vector = &null_vnodeop_p;

    VOP_UNLOCK(lowerrootvp);
    vnode* vp;
    error = layer_node_create(mp, lowerrootvp, &vp);
    if (error) {
        vrele(lowerrootvp);
        free_layer_mount(mp);
        return error;
    }
    vn_lock(vp, VL_EXCLUSIVE | VL_RETRY);
    vp->vflag |= VF_ROOT;
    lmp->rootvp = vp;
    VOP_UNLOCK(vp);

    error = set_statvfs_info(path.for_user(), UIO_USERSPACE, target.for_user(), UIO_USERSPACE, MOUNT_NULL, mp,
                             curlwp);
    if (error) {
        // The mount code discards the record; the root must not outlive it.
        vgone(vp);
        free_layer_mount(mp);
        return error;
    }
    if (mp->lower->flag & MNT_LOCAL)
        mp->flag |= MNT_LOCAL;
    return 0;
}

static int nullfs_unmount(mount* mp, int mntflags)
{
    layer_mount* lmp = mount_to_layer(mp);
    vnode* rootvp = lmp->rootvp;
    int flags = 0;
    if (mntflags & MNT_FORCE)
        flags = VFLUSH_FORCE;
    else if (rootvp && vrefcnt(rootvp) > 1)
        return EBUSY;
    TRY(vflush(mp, rootvp, flags));
    if (rootvp)
        vgone(rootvp);
    free_layer_mount(mp);
    return 0;
}

static constexpr vnodeops null_vnodeop_entries = {
    .fallback = layer_bypass,
    .lookup = layer_lookup,
    .open = layer_open,
    .close = layer_close,
    .access = layer_access,
    .accessx = genfs_accessx,
    .getattr = layer_getattr,
    .setattr = layer_setattr,
    .revoke = layer_revoke,
    .fsync = layer_fsync,
    .remove = layer_remove,
    .rename = layer_rename,
    .rmdir = layer_rmdir,
    .inactive = layer_inactive,
    .reclaim = layer_reclaim,
    .bmap = layer_bmap,
    .print = layer_print,
    .getpages = layer_getpages,
    .putpages = layer_putpages,
};

static constexpr opv_desc null_vnodeop_opv_desc = {&null_vnodeop_p, &null_vnodeop_entries};
static const opv_desc* const nullfs_vnodeopv_descs[] = {&null_vnodeop_opv_desc, nullptr};

constinit vfsops nullfs_vfsops = {
    .name = MOUNT_NULL,
    .min_mount_data = sizeof(layer_args),
    .mount = nullfs_mount,
    .start = layerfs_start,
    .unmount = nullfs_unmount,
    .root = layerfs_root,
    .quotactl = layerfs_quotactl,
    .statvfs = layerfs_statvfs,
    .sync = layerfs_sync,
    .vget = layerfs_vget,
    .loadvnode = layerfs_loadvnode,
    .newvnode = nullptr,
    .fhtovp = layerfs_fhtovp,
    .vptofh = layerfs_vptofh,
    .init = layerfs_init,
    .reinit = nullptr,
    .done = layerfs_done,
    .mountroot = nullptr,
    .snapshot = layerfs_snapshot,
    .extattrctl = vfs_stdextattrctl,
    .suspendctl = layerfs_suspendctl,
    .renamelock_enter = layerfs_renamelock_enter,
    .renamelock_exit = layerfs_renamelock_exit,
    .fsync = layerfs_fsync,
    .opv_descs = nullfs_vnodeopv_descs,
};

MODULE(MODULE_CLASS_VFS, null, "layerfs");

static int null_modcmd(module_cmd command, void*)
{
    switch (command) {
    case MODULE_CMD_INIT:
        return vfs_attach(&nullfs_vfsops);
    case MODULE_CMD_FINI:
        return vfs_detach(&nullfs_vfsops);
    default:
        return ENOTTY;
    }
}

SYSCTL_SETUP(nullfs_sysctl_setup)
{
    sysctl_dir(log, {CTL_VFS}).node("null", "Loopback file system", {.number = VFS_NULL});
}
