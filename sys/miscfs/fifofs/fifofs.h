// Named pipes, built on a pair of local stream sockets.
//
// A file system that stores FIFOs names vn_fifo_bypass in its table for the operations it leaves to this one.
#pragma once

#include "kern/vfs/vnode_ops.h"
#include "miscfs/genfs/genfs.h"

extern vnodeop_p fifo_vnodeop_p;
extern const opv_desc fifo_vnodeop_opv_desc;

// The table of a file system's FIFOs: every operation passed on to this one but those no FIFO has. The file
// system starts from a copy, in a constexpr function or lambda, and replaces the operations on the node.
inline constexpr vnodeops fifo_node_vnodeop_entries = {
    .fallback = vn_default_error,
    .bwrite = genfs_nullop,
    .parsepath = genfs_badop,
    .lookup = vn_fifo_bypass,
    .create = vn_fifo_bypass,
    .mknod = vn_fifo_bypass,
    .open = vn_fifo_bypass,
    .close = vn_fifo_bypass,
    .read = vn_fifo_bypass,
    .write = vn_fifo_bypass,
    .fallocate = vn_fifo_bypass,
    .fdiscard = vn_fifo_bypass,
    .ioctl = vn_fifo_bypass,
    .poll = vn_fifo_bypass,
    .kqfilter = vn_fifo_bypass,
    .revoke = vn_fifo_bypass,
    .mmap = vn_fifo_bypass,
    .fsync = vn_fifo_bypass,
    .seek = vn_fifo_bypass,
    .remove = vn_fifo_bypass,
    .link = vn_fifo_bypass,
    .rename = vn_fifo_bypass,
    .mkdir = vn_fifo_bypass,
    .rmdir = vn_fifo_bypass,
    .symlink = vn_fifo_bypass,
    .readdir = vn_fifo_bypass,
    .readlink = vn_fifo_bypass,
    .abortop = vn_fifo_bypass,
    .bmap = vn_fifo_bypass,
    .strategy = vn_fifo_bypass,
    .pathconf = vn_fifo_bypass,
    .advlock = vn_fifo_bypass,
    .whiteout = vn_fifo_bypass,
    .getpages = genfs_badop,
    .putpages = vn_fifo_bypass,
};
