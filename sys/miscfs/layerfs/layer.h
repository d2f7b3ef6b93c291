// The core of the stacked file systems that show a lower tree again: each vnode of such a mount stands for
// one vnode below and hands nearly every operation down to it.
#pragma once

#include "abi/layer.h"
#include "kern/module/module.h"
#include "kern/vfs/extattr.h"
#include "kern/vfs/mount.h"
#include "kern/vfs/vnode_ops.h"
#include "miscfs/genfs/genfs.h"
#include "miscfs/genfs/genfs_stack.h"

inline constexpr uint32_t LAYERFS_REMOVED = 0x1; // the layer removed the object: recycle at inactive

// The opens of a fifo or a device that a node passed below, by their modes' FREAD and FWRITE bits.
inline constexpr int LAYER_OPEN_MODES = 4;

struct layer_node {
    vnode* lowervp; // referenced from load to reclaim; its address is the cache key
    vnode* uppervp;
    uint32_t flags;
    uint32_t opens[LAYER_OPEN_MODES]; // not yet closed below; interlock
    genfs_lock_owner* lock_owners;    // see genfs_stacked_advlock(); interlock
};

struct layer_mount {
    vnode* rootvp;    // the live root; cleared when reclaimed
    vnode* held_root; // the mount's own use reference on the root, dropped at unmount even after a reclaim
    uint32_t debug;
    uint32_t size; // of the flavour's node
    vtagtype tag;
    vop_function bypass;
    vnodeop_p* vector;
    uint32_t record_size; // of the whole record, with what the flavour appends
};

inline layer_node* vnode_to_layer(const vnode* vp) { return static_cast<layer_node*>(vp->data); }
inline vnode* layer_lower(const vnode* vp) { return vnode_to_layer(vp)->lowervp; }
inline layer_mount* mount_to_layer(const mount* mp) { return static_cast<layer_mount*>(mp->data); }

// What tells one flavour's mounts from another's.
struct layer_flavour {
    vtagtype tag;
    vnodeop_p* vector;
    const char* type_name;
    vop_function bypass;
};

// Completes a mount over `lowerrootvp` (referenced and locked; consumed in every case): the record, the
// identity and the root. `target` is shown as the name mounted from. A flavour that appends to the record
// allocates it zero-filled, with `record_size` set, and chooses the file-system id, before the call; the
// record is freed on failure.
[[nodiscard]] int layerfs_mount_root(mount* mp, vnode* lowerrootvp, const layer_flavour& flavour,
                                     user_ptr<const char> path, user_ptr<const char> target);
[[nodiscard]] int layerfs_getargs(mount* mp, layer_args* args, size_t* data_length);
[[nodiscard]] int layerfs_unmount(mount* mp, int flags);

[[nodiscard]] int layer_node_create(mount* mp, vnode* lowervp, vnode** vpp);

int layer_bypass(vop_args* ap);
int layer_lookup(vop_lookup_args* ap);
int layer_getattr(vop_getattr_args* ap);
int layer_setattr(vop_setattr_args* ap);
int layer_access(vop_access_args* ap);
int layer_open(vop_open_args* ap);
int layer_close(vop_close_args* ap);
int layer_read(vop_read_args* ap);
int layer_write(vop_write_args* ap);
int layer_advlock(vop_advlock_args* ap);
int layer_fsync(vop_fsync_args* ap);
int layer_inactive(vop_inactive_args* ap);
int layer_reclaim(vop_reclaim_args* ap);
// The node below a layer node, which counts its opens for writing too; null for another file system's node.
vnode* layer_writers_below(const vnode* vp);
int layer_print(vop_print_args* ap);
int layer_remove(vop_remove_args* ap);
int layer_rename(vop_rename_args* ap);
int layer_rmdir(vop_rmdir_args* ap);
int layer_revoke(vop_revoke_args* ap);
int layer_bmap(vop_bmap_args* ap);
int layer_getpages(vop_getpages_args* ap);
int layer_putpages(vop_putpages_args* ap);

int layerfs_start(mount* mp, int flags);
int layerfs_root(mount* mp, int lock_type, vnode** vpp);
int layerfs_quotactl(mount* mp, quotactl_request* request);
int layerfs_statvfs(mount* mp, struct statvfs* sbp);
int layerfs_sync(mount* mp, int waitfor, kauth_cred* cred);
int layerfs_vget(mount* mp, ino_t ino, int lock_type, vnode** vpp);
int layerfs_loadvnode(mount* mp, vnode* vp, const void* key, size_t key_length, const void** new_key);
int layerfs_fhtovp(mount* mp, fid* fidp, int lock_type, vnode** vpp);
int layerfs_vptofh(vnode* vp, fid* fidp, size_t* size);
void layerfs_init();
void layerfs_done();
int layerfs_snapshot(mount* mp, vnode* vp, timespec* taken);
int layerfs_suspendctl(mount* mp, int command);
int layerfs_renamelock_enter(mount* mp);
void layerfs_renamelock_exit(mount* mp);
int layerfs_fsync(vnode* devvp, int flags); // EOPNOTSUPP

// A flavour's table: the core's operations, with the flavour's own name, record size, mount, unmount and
// vnode tables.
constexpr vfsops layerfs_vfsops(const char* name, size_t min_mount_data, decltype(vfsops::mount) mount,
                                decltype(vfsops::unmount) unmount, decltype(vfsops::opv_descs) descs)
{
    return {.name = name,
            .min_mount_data = min_mount_data,
            .mount = mount,
            .start = layerfs_start,
            .unmount = unmount,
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
            .opv_descs = descs};
}

// A flavour's module command: it attaches and detaches its table.
int layerfs_flavour_modcmd(vfsops* ops, module_cmd command);

// The vector of the flavours that hand everything else to layer_bypass.
inline constexpr vnodeops layer_vnodeop_entries = {
    .fallback = layer_bypass,
    .lookup = layer_lookup,
    .open = layer_open,
    .close = layer_close,
    .access = layer_access,
    .accessx = genfs_accessx,
    .getattr = layer_getattr,
    .setattr = layer_setattr,
    .read = layer_read,
    .write = layer_write,
    .revoke = layer_revoke,
    .fsync = layer_fsync,
    .remove = layer_remove,
    .rename = layer_rename,
    .rmdir = layer_rmdir,
    .inactive = layer_inactive,
    .reclaim = layer_reclaim,
    .bmap = layer_bmap,
    .print = layer_print,
    .advlock = layer_advlock,
    .getpages = layer_getpages,
    .putpages = layer_putpages,
};
