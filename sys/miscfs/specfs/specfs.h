// Device special files. Whatever file system holds the node forwards its operations here.
//
// All vnodes of one device number and type share a specdev_info. device_lock guards both records; drivers are
// called without it and without the vnode lock.
#pragma once

#include "miscfs/genfs/genfs.h"

struct lockf;

struct specdev_info {
    mount* sd_mountpoint; // the file system on this block device
    lockf* sd_lockf;
    vnode* sd_bdevvp; // the vnode through which a block device is open
    uint32_t sd_opencnt;
    uint32_t sd_refcnt;
    dev_t sd_rdev;
    uint32_t sd_iocnt; // calls inside the driver; changes atomically
    bool sd_opened;    // an open has succeeded since the last close
    bool sd_closing;
};

struct specnode {
    vnode* sn_next; // in the hash chain
    specdev_info* sn_dev;
    dev_t sn_rdev;
    uint32_t sn_opencnt; // opens through this vnode
    bool sn_gone;        // revoked: its opens have been closed, it takes no more opens nor calls
};

inline dev_t vnode_rdev(const vnode* vp) { return vp->specnode->sn_rdev; }

extern vnodeop_p spec_vnodeop_p;
extern const opv_desc spec_vnodeop_opv_desc;

void spec_init();
void spec_node_init(vnode* vp, dev_t rdev);
void spec_node_revoke(vnode* vp);
// Makes `count` opens counted in `from` those of `to`, another vnode of the same device, as far as a revoke
// has not closed them meanwhile.
void spec_node_move_opens(vnode* to, vnode* from, uint32_t count);
// Closes the opens of every vnode of a character device, for a revoke, before any of them is reclaimed. It
// waits for the calls inside the driver, one of which may be a stopped process's: the caller holds no lock
// and no suspension, so that the process can be continued meanwhile and leave. A terminal's stopped callers
// are let out instead.
void spec_node_end_opens(vtype type, dev_t dev);
void spec_node_destroy(vnode* vp);

// Both give a referenced vnode, or ENOENT. VDEAD_NOWAIT skips dying vnodes instead of waiting for them.
[[nodiscard]] int spec_node_lookup_by_dev(vtype type, dev_t dev, int flags, vnode** vpp);
[[nodiscard]] int spec_node_lookup_by_mount(mount* mp, vnode** vpp);

inline mount* spec_node_getmountedfs(const vnode* vp) { return vp->specnode->sn_dev->sd_mountpoint; }
void spec_node_setmountedfs(vnode* vp, mount* mp);

// The file system that a vnode's blocks belong to: for a block device, the one on it (or null).
inline mount* vnode_block_mount(const vnode* vp)
{
    return vp->type == VBLK ? spec_node_getmountedfs(vp) : vp->mount;
}

bool is_memory_device(dev_t dev); // any minor of the memory driver, at either of its majors
bool iskmemdev(dev_t dev);
bool iskmemvp(vnode* vp);

int spec_lookup(vop_lookup_args* ap);
int spec_open(vop_open_args* ap);
int spec_close(vop_close_args* ap);
int spec_read(vop_read_args* ap);
int spec_write(vop_write_args* ap);
int spec_fdiscard(vop_fdiscard_args* ap);
int spec_ioctl(vop_ioctl_args* ap);
int spec_poll(vop_poll_args* ap);
int spec_kqfilter(vop_kqfilter_args* ap);
int spec_mmap(vop_mmap_args* ap);
int spec_fsync(vop_fsync_args* ap);
int spec_inactive(vop_inactive_args* ap);
int spec_reclaim(vop_reclaim_args* ap);
int spec_bmap(vop_bmap_args* ap);
int spec_strategy(vop_strategy_args* ap);
int spec_print(vop_print_args* ap);
int spec_pathconf(vop_pathconf_args* ap);
int spec_advlock(vop_advlock_args* ap);

// The table of a device that is in no file system. One that stores device nodes starts from a copy, in a
// constexpr function or lambda, and replaces the operations on the node itself.
inline constexpr vnodeops spec_vnodeop_entries = {
    .fallback = vn_default_error,
    .bwrite = vn_bwrite,
    .parsepath = genfs_parsepath,
    .lookup = spec_lookup,
    .create = genfs_badop,
    .mknod = genfs_badop,
    .open = spec_open,
    .close = spec_close,
    .access = genfs_ebadf,
    .accessx = genfs_ebadf,
    .getattr = genfs_ebadf,
    .setattr = genfs_ebadf,
    .read = spec_read,
    .write = spec_write,
    .fallocate = genfs_eopnotsupp,
    .fdiscard = spec_fdiscard,
    .ioctl = spec_ioctl,
    .fcntl = genfs_fcntl,
    .poll = spec_poll,
    .kqfilter = spec_kqfilter,
    .revoke = genfs_revoke,
    .mmap = spec_mmap,
    .fsync = spec_fsync,
    .seek = genfs_nullop,
    .remove = genfs_badop,
    .link = genfs_badop,
    .rename = genfs_badop,
    .mkdir = genfs_badop,
    .rmdir = genfs_badop,
    .symlink = genfs_badop,
    .readdir = genfs_badop,
    .readlink = genfs_badop,
    .abortop = genfs_badop,
    .inactive = spec_inactive,
    .reclaim = spec_reclaim,
    .lock = genfs_lock,
    .unlock = genfs_unlock,
    .bmap = spec_bmap,
    .strategy = spec_strategy,
    .print = spec_print,
    .islocked = genfs_islocked,
    .pathconf = spec_pathconf,
    .advlock = spec_advlock,
    .getpages = genfs_getpages,
    .putpages = genfs_putpages,
};

// The start of the table of the device nodes that a file system stores: a node is no directory, to parse a
// path in or to hold whiteouts.
inline constexpr vnodeops spec_node_vnodeop_entries = [] {
    vnodeops ops = spec_vnodeop_entries;
    ops.parsepath = genfs_badop;
    ops.whiteout = genfs_badop;
    return ops;
}();
