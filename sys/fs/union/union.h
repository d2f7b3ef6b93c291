// The union file system: two trees shown as one at the mount point. The upper layer takes every change; the
// lower one is only read. A name in both layers is one object, the upper one, except that directories of both
// are merged. A lower file is copied up the first time it is written, a removed lower name is hidden by a
// whiteout in the upper layer, and a lower directory that is looked up gets an empty twin (a shadow) above.
//
// Each union vnode has a node naming its two layer vnodes. Nodes are found again through a global cache keyed
// by the pair; the vnode cache keys a union vnode by its node's address. A union vnode shares its interlock,
// page-object lock and notes with its upper vnode when there is one, else with its lower vnode, and its lock
// is the upper vnode's lock once there is an upper vnode.
//
// Lock order: uhash_lock, then a node's lock. Neither is held across calls into the layers, but for the one
// lock attempt of a no-wait lock request. Vnode locks go from a directory to what is found in it, and from
// the upper layer to the lower one: no lock of the lower layer is held while one of the upper layer (or of a
// union vnode, which is the upper one's) is waited for.
#pragma once

#include "abi/union.h"
#include "kern/sync/mutex.h"
#include "kern/vfs/mount.h"
#include "kern/vfs/vnode_ops.h"
#include "lib/list.h"
#include "miscfs/genfs/genfs_stack.h"

struct file;
struct lookup_component;
struct lwp;

struct union_mount_info {
    vnode* uppervp;        // root of the upper layer, referenced
    vnode* lowervp;        // root of the lower layer, referenced; null in replace mode
    kauth_cred* cred;      // the mounter's, held
    mode_t dircreate_mode; // of shadow directories: 0777 less the mounter's creation mask
    uint32_t op;           // UNMNT_ABOVE, UNMNT_BELOW or UNMNT_REPLACE
};

inline constexpr uint32_t UN_CACHED = 0x10; // linked in its chain of the node cache

// The opens of a fifo or a device that a node passed to its layers, by their modes' FREAD and FWRITE bits.
inline constexpr int UNION_OPEN_MODES = 4;
enum union_layer { UNION_ABOVE, UNION_BELOW, UNION_LAYERS };

struct union_node {
    mutex lock;                  // the upper vnode, the sizes and the hand-over of the vnode lock
    hlist_link<union_node> link; // its chain of the node cache; uhash_lock
    int32_t refs;                // uhash_lock; the vnode cache holds one once loaded
    mount* um;                   // the union mount
    vnode* vp;                   // the union vnode: back pointer; null before load and after reclaim
    vnode* uppervp;              // referenced; set once, never cleared
    vnode* lowervp;              // referenced; set once, never cleared
    vnode* dirvp;                // the upper directory the name was found in, referenced
    vnode* pvp;                  // the parent union vnode, referenced
    char* path;                  // the name found under; with dirvp
    int32_t openl;               // opens handed to the lower vnode
    uint32_t flags;              // UN_*; uhash_lock
    bool hooknode;               // made to read a deeper layer of a directory stack
    vnode** dircache;            // null-terminated, referenced layer vnodes of a directory stack
    int64_t uppersz, lowersz;    // last known sizes; VNOVAL when unknown
    // Of a fifo or a device, not yet closed in the layer they were passed to; lock.
    uint32_t opens[UNION_LAYERS][UNION_OPEN_MODES];
    genfs_lock_owner* lock_owners; // see genfs_stacked_advlock(); the vnode's interlock
};

inline union_node* vnode_to_union(const vnode* vp) { return static_cast<union_node*>(vp->data); }
inline union_mount_info* mount_to_union(const mount* mp) { return static_cast<union_mount_info*>(mp->data); }
inline vnode* union_upper(const vnode* vp) { return vnode_to_union(vp)->uppervp; }
inline vnode* union_lower(const vnode* vp) { return vnode_to_union(vp)->lowervp; }
// The vnode that operations go to: the upper one when there is one.
inline vnode* union_chosen(const vnode* vp) { return union_upper(vp) ? union_upper(vp) : union_lower(vp); }

extern vnodeop_p union_vnodeop_p;

// Opens for writing are counted in the layer vnode too, which the layer's own file system looks at.
inline void union_count_writers(vnode* vp, int change)
{
    mutex_guard held(vp->interlock);
    vp->writecount += change;
}
extern const opv_desc union_vnodeop_opv_desc;
// The upper vnode of a union vnode, which counts its opens for writing too; null for another file system's.
vnode* union_writers_below(const vnode* vp);

// The node cache.
void union_init();
void union_reinit();
void union_done();

// Makes or finds the union vnode of a pair of layer vnodes. It takes over the references on `uppervp` and
// `lowervp` on success; on failure they stay with the caller. The result is referenced, and unlocked unless
// it is `dvp`'s own upper vnode (the lookup of "."), which stays locked as the directory is.
[[nodiscard]] int union_allocvp(vnode** vpp, mount* mp, vnode* undvp, vnode* dvp, lookup_component* cnp,
                                vnode* uppervp, vnode* lowervp, bool docache);
int union_loadvnode(mount* mp, vnode* vp, const void* key, size_t key_length, const void** new_key);
void union_newupper(union_node* un, vnode* uppervp);             // the union vnode locked exclusively
void union_newsize(vnode* vp, int64_t uppersz, int64_t lowersz); // takes the node lock's hold and drops it
void union_freevp(vnode* vp);
bool union_is_cached(union_node* un);

// Changes to the upper layer.
// Prepares `cnp` for creating `path` in `dvp` (locked): 0 when the name is free, EEXIST when it is taken.
[[nodiscard]] int union_do_lookup(vnode* dvp, lookup_component* cnp, kauth_cred* cred, const char* path);
// Gives a node found only below its upper twin. The caller holds the union vnode locked, shared or
// exclusively, and holds it so again on return; to take the upper directory first it may let the vnode go a
// moment, and a revoke of the vnode then gives ENOENT.
[[nodiscard]] int union_copyup(union_node* un, bool docopy, kauth_cred* cred, lwp* l);
[[nodiscard]] int union_mkshadow(union_mount_info* um, vnode* dvp, lookup_component* cnp, vnode** vpp);
[[nodiscard]] int union_mkwhiteout(union_mount_info* um, vnode* dvp, lookup_component* cnp);
[[nodiscard]] int union_vn_close(vnode* vp, int fmode, kauth_cred* cred, lwp* l);
bool union_dowhiteout(union_node* un, kauth_cred* cred);
void union_removed_upper(union_node* un);
[[nodiscard]] int union_check_rmdir(union_node* un, kauth_cred* cred);

// Directory stacks.
vnode* union_dircache(vnode* vp, lwp* l);
void union_diruncache(union_node* un);
int union_readdirhook(vnode** vpp, file* fp, lwp* l);
