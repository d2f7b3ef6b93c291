// The pseudo-terminal file system: the slave of every pseudo-terminal in use, as a device node named by its
// number, and the back end that names and hands out terminals to the multiplexer while it is mounted.
//
// Nodes hold the attributes of one side of one terminal, are shared by all mounts and live for the rest of
// the system's life, so that what a grant set stays. A number shows in a mount while a master allocated
// through that mount is in use; each mount keeps these numbers in a bit map guarded by its own mutex.
#pragma once

#include "abi/ptyfs.h"
#include "kern/sync/mutex.h"
#include "kern/vfs/mount.h"
#include "kern/vfs/vnode_ops.h"
#include "lib/list.h"

enum ptyfs_kind : uint32_t { PTYFS_SLAVE, PTYFS_MASTER, PTYFS_ROOT };

// The vnode cache's key: 8 bytes without padding, kept in the node.
struct ptyfs_key {
    ptyfs_kind kind;
    uint32_t number;
};
static_assert(sizeof(ptyfs_key) == 8);

// Pending time updates.
inline constexpr unsigned PTYFS_ACCESS = 0x1;
inline constexpr unsigned PTYFS_MODIFY = 0x2;
inline constexpr unsigned PTYFS_CHANGE = 0x4;

struct ptyfs_node {
    hlist_link<ptyfs_node> hash_link; // ptyfs_hashlock
    ptyfs_key key;
    ino_t fileno;
    unsigned update; // pending PTYFS_ bits
    uid_t uid;
    gid_t gid;
    mode_t mode;
    uint32_t flags;
    timespec ctime, mtime, atime, birthtime;
};

struct ptyfs_mount_data {
    mutex lock; // guards the map
    list_link<ptyfs_mount_data> link;
    struct mount* mount;
    gid_t gid;
    mode_t mode;
    int32_t flags;
    size_t map_size; // bytes
    uint8_t* map;    // bit n: terminal n has a master in use here
};

inline ptyfs_mount_data* vfs_to_ptyfs(const mount* mp) { return static_cast<ptyfs_mount_data*>(mp->data); }
inline ptyfs_node* vnode_to_ptyfs(const vnode* vp) { return static_cast<ptyfs_node*>(vp->data); }

// Nodes and their vnodes.
void ptyfs_hashinit();
void ptyfs_hashdone();
ptyfs_node* ptyfs_get_node(ptyfs_kind kind, uint32_t number);
[[nodiscard]] int ptyfs_allocvp(mount* mp, vnode** vpp, ptyfs_kind kind, uint32_t number); // unlocked
int ptyfs_loadvnode(mount* mp, vnode* vp, const void* key, size_t key_length, const void** new_key);
void ptyfs_itimes(ptyfs_node* node, const timespec* access, const timespec* modify, const timespec* change);

// The numbers in use through a mount.
void ptyfs_set_active(ptyfs_mount_data* pmnt, int number);
void ptyfs_clr_active(ptyfs_mount_data* pmnt, int number);
int ptyfs_next_active(ptyfs_mount_data* pmnt, int number); // -1: none

extern vnodeop_p ptyfs_vnodeop_p;
extern const opv_desc* const ptyfs_vnodeopv_descs[];
