// The overlay file system: mounted on a directory, it shows that directory's own tree over it. Everything is
// handed to the layer core.
#include "abi/layer.h"
#include "kern/alloc/kmem.h"
#include "kern/module/module.h"
#include "kern/proc/proc.h"
#include "kern/sysctl/sysctl.h"
#include "kern/vfs/extattr.h"
#include "miscfs/genfs/genfs.h"
#include "miscfs/layerfs/layer.h"

vnodeop_p overlay_vnodeop_p;

static int ov_mount(mount* mp, user_ptr<const char> path, void* data, size_t* data_length)
{
    auto* args = static_cast<layer_args*>(data);
    if (!args || *data_length < sizeof *args)
        return EINVAL;
    if (mp->flag & MNT_GETARGS)
        return layerfs_getargs(mp, args, data_length);
    if (mp->flag & MNT_UPDATE)
        return EOPNOTSUPP;

    // The tree shown is the one covered; the target is only a name to show.
    vnode* lowerrootvp = mp->vnodecovered;
    vref(lowerrootvp);
    if (const int error = vn_lock(lowerrootvp, VL_EXCLUSIVE)) {
        vrele(lowerrootvp);
        return error;
    }
    const user_ptr<const char> target(args->target);
    const layer_flavour flavour = {VT_OVERLAY, &overlay_vnodeop_p, MOUNT_OVERLAY, layer_bypass};
    return layerfs_mount_root(mp, lowerrootvp, flavour, path, target);
}

static int ov_unmount(mount* mp, int flags) { return layerfs_unmount(mp, flags); }

static constexpr opv_desc overlay_vnodeop_opv_desc = {&overlay_vnodeop_p, &layer_vnodeop_entries};
static const opv_desc* const ov_vnodeopv_descs[] = {&overlay_vnodeop_opv_desc, nullptr};

constinit vfsops overlay_vfsops =
    layerfs_vfsops(MOUNT_OVERLAY, sizeof(layer_args), ov_mount, ov_unmount, ov_vnodeopv_descs);

MODULE(MODULE_CLASS_VFS, overlay, "layerfs");

static int overlay_modcmd(module_cmd command, void*)
{
    return layerfs_flavour_modcmd(&overlay_vfsops, command);
}

SYSCTL_SETUP(overlay_sysctl_setup) { sysctl_dir(log, {CTL_VFS}).node("overlay", "Overlay file system"); }
