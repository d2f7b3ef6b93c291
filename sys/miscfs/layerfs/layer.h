// The core of the stacked file systems that show a lower tree again: each vnode of such a mount stands for
// one vnode below and hands nearly every operation down to it.
#pragma once

#include "kern/vfs/mount.h"
#include "kern/vfs/vnode_ops.h"

inline constexpr uint32_t LAYERFS_REMOVED = 0x1; // the layer removed the object: recycle at inactive

struct layer_node {
    vnode* lowervp; // referenced from load to reclaim; its address is the cache key
    vnode* uppervp;
    uint32_t flags;
};

struct layer_mount {
    vnode* rootvp; // referenced from mount to unmount; cleared when reclaimed
    uint32_t debug;
    uint32_t size; // of the flavour's node
    vtagtype tag;
    vop_function bypass;
    vnodeop_p* vector;
};

inline layer_node* vnode_to_layer(const vnode* vp) { return static_cast<layer_node*>(vp->data); }
inline vnode* layer_lower(const vnode* vp) { return vnode_to_layer(vp)->lowervp; }
inline layer_mount* mount_to_layer(const mount* mp) { return static_cast<layer_mount*>(mp->data); }

[[nodiscard]] int layer_node_create(mount* mp, vnode* lowervp, vnode** vpp);

int layer_bypass(vop_args* ap);
int layer_lookup(vop_lookup_args* ap);
int layer_getattr(vop_getattr_args* ap);
int layer_setattr(vop_setattr_args* ap);
int layer_access(vop_access_args* ap);
int layer_open(vop_open_args* ap);
int layer_close(vop_close_args* ap);
int layer_fsync(vop_fsync_args* ap);
int layer_inactive(vop_inactive_args* ap);
int layer_reclaim(vop_reclaim_args* ap);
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
