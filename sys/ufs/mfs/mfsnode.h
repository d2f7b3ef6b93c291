// The disk of a memory file system: a block-device vnode whose sectors are memory.
//
// That memory is the kernel's own for the mini-root. Otherwise it belongs to the process that made the mount,
// which stays in the system call as the server and does every transfer.
#pragma once

#include "kern/device/bufq.h"
#include "kern/vfs/vnode_ops.h"

inline constexpr int MFS_MAJOR = 255;

// mfs_lock guards the last four.
struct mfsnode {
    char* base;
    size_t size;
    proc* server; // null for the mini-root
    condvar work;
    bufq* requests;
    bool shutdown; // the server is to leave
    int refs;      // the vnode's and the server's
};

extern mutex mfs_lock;
extern const opv_desc* const mfs_vnodeopv_descs[];

inline mfsnode* vnode_to_mfsnode(const vnode* vp) { return static_cast<mfsnode*>(vp->data); }

// Turns a vnode fresh from bdevvp() into such a disk.
void mfs_attach(vnode* vp, void* base, size_t size, proc* server);
void mfs_release(mfsnode* node);

// In the server, with mfs_lock held: does the queued transfers.
void mfs_serve_requests(mfsnode* node);
