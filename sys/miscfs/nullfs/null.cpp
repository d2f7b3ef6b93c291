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

// Mounts the tree or file that a path names as a layer over itself. The mount call looks the
// target up and passes the vnode found to layerfs_mount_root with a flavour that names this file
// system's tag, operation vector and bypass. The vector is set up from the layer core's shared
// entries, so no vnode operation is defined here.
vnodeop_p null_vnodeop_p;

static int lookup_target(user_ptr<const char> target, vnode** vpp)
{
    pathbuf_ref pb;
    TRY(pathbuf_copyin(target, pb.out()));
    // A symbolic link at the end is followed, so its destination is what gets mounted. The vnode
    // comes back locked, as layerfs_mount_root also gets it from the overlay.
    namei_data nd(NAMEI_LOOKUP, NF_FOLLOWLAST | NF_LOCKRESULT, pb);
    TRY(namei(&nd));
    *vpp = nd.vp;
    return 0;
}

static int nullfs_mount(mount* mp, user_ptr<const char> path, void* data, size_t* data_length)
{
    auto* args = static_cast<layer_args*>(data);
    if (!args || *data_length < sizeof *args)
        return EINVAL;
    // Tested before MNT_UPDATE, so a request with both flags still gets the arguments.
    if (mp->flag & MNT_GETARGS)
        return layerfs_getargs(mp, args, data_length);
    if (mp->flag & MNT_UPDATE)
        return EOPNOTSUPP;

    const user_ptr<const char> target(args->target);
    vnode* lowerrootvp;
    TRY(lookup_target(target, &lowerrootvp));
    // Only what the file system below has of these two flags is claimed for the layer.
    mp->iflag |= lowerrootvp->mount->iflag & (IMNT_MPSAFE | IMNT_SHRLOOKUP);
    const layer_flavour flavour = {VT_NULL, &null_vnodeop_p, MOUNT_NULL, layer_bypass};
    return layerfs_mount_root(mp, lowerrootvp, flavour, path, target);
}

static int nullfs_unmount(mount* mp, int flags) { return layerfs_unmount(mp, flags); }

static constexpr opv_desc null_vnodeop_opv_desc = {&null_vnodeop_p, &layer_vnodeop_entries};
static const opv_desc* const nullfs_vnodeopv_descs[] = {&null_vnodeop_opv_desc, nullptr};

constinit vfsops nullfs_vfsops =
    layerfs_vfsops(MOUNT_NULL, sizeof(layer_args), nullfs_mount, nullfs_unmount, nullfs_vnodeopv_descs);

MODULE(MODULE_CLASS_VFS, null, "layerfs");

static int null_modcmd(module_cmd command, void*) { return layerfs_flavour_modcmd(&nullfs_vfsops, command); }

SYSCTL_SETUP(nullfs_sysctl_setup)
{
    sysctl_dir(log, {CTL_VFS}).node("null", "Loopback file system", {.number = VFS_NULL});
}
