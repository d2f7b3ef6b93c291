// Page I/O for file systems that map file blocks to disk blocks. The PGF_ flags are in uvm/pager.h.
//
// Such a file system's node begins with a genfs_node. Its lock keeps size changes and block allocation apart
// from page I/O; the file system takes it as writer to truncate or extend. It comes before the object lock.
#pragma once

#include "kern/fd/uio.h"
#include "kern/vfs/vnode.h"

struct vm_page;

inline constexpr int GOP_SIZE_MEM = 0x4; // the end as kept in memory, not on disk

inline constexpr int GOP_UPDATE_ACCESSED = 0x1;
inline constexpr int GOP_UPDATE_MODIFIED = 0x2;

struct genfsops {
    // Where a file of `size` bytes ends, rounded as the file system stores it.
    void (*size)(vnode* vp, off_t size, off_t* end, int flags) = nullptr;
    int (*alloc)(vnode* vp, off_t offset, off_t length, int flags, kauth_cred* cred) = nullptr;
    int (*write)(vnode* vp, vm_page** pages, int count, int flags) = nullptr;
    void (*markupdate)(vnode* vp, int which) = nullptr; // optional
    // What a write cluster around `offset` may cover; a high end of 0 is no bound.
    void (*putrange)(vnode* vp, off_t offset, off_t* low, off_t* high) = nullptr;
};

struct genfs_node {
    const genfsops* ops;
    rwlock lock;
};

inline genfs_node* vnode_to_genfs(vnode* vp) { return static_cast<genfs_node*>(vp->data); }

void genfs_node_init(vnode* vp, const genfsops* ops);
void genfs_node_destroy(vnode* vp);
inline void genfs_node_wrlock(vnode* vp) { rw_enter(&vnode_to_genfs(vp)->lock, RW_WRITER); }
inline void genfs_node_rdlock(vnode* vp) { rw_enter(&vnode_to_genfs(vp)->lock, RW_READER); }
inline bool genfs_node_rdtrylock(vnode* vp) { return rw_tryenter(&vnode_to_genfs(vp)->lock, RW_READER); }
inline void genfs_node_unlock(vnode* vp) { rw_exit(&vnode_to_genfs(vp)->lock); }
inline bool genfs_node_wrlocked(vnode* vp) { return rw_write_held(&vnode_to_genfs(vp)->lock); }

// Default hooks.
void genfs_size(vnode* vp, off_t size, off_t* end, int flags);
void genfs_gop_putrange(vnode* vp, off_t offset, off_t* low, off_t* high);
int genfs_gop_write(vnode* vp, vm_page** pages, int count, int flags);
int genfs_gop_write_rwmap(vnode* vp, vm_page** pages, int count, int flags);
int genfs_compat_gop_write(vnode* vp, vm_page** pages, int count, int flags);

// Ends a block allocation over busy pages that start the block: after success they are dirty, and
// writable up to `backed_end`, where the file's blocks end. Takes the object lock.
void genfs_release_allocated(vnode* vp, vm_page** pages, int count, off_t backed_end, int error);

// Consumes the object lock.
[[nodiscard]] int genfs_do_putpages(vnode* vp, off_t start, off_t end, int flags, vm_page** busy_page);

// Moves what it can straight between user memory and the disk; the caller moves the rest.
void genfs_directio(vnode* vp, uio* uio, int ioflag);
