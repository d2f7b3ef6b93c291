// Stacked file systems: a node of one passes each open for writing on to the node below it, which counts it
// too, and so on down the stack. A node going away takes its writers, which no close will ever give back
// through it, off every node below it, whichever stacked file systems the stack is made of. For that each
// stacked file system names, for a node of its own, the node below that counts its writers. A node may also
// go while a call below waits with its lock given up, and then trades that lock for its own.
#pragma once

struct vnode;
struct vop_advlock_args;

// The node below `vp` that counts its writers if `vp` is one of the file system's own nodes, else null.
using genfs_writers_below = vnode* (*)(const vnode* vp);

// At the file system's start, before it has nodes; again is harmless.
void genfs_stacked_file_system(genfs_writers_below below);

// From the reclaim of `vp`, whose writers were counted in `lowervp` and in the stack below that.
void genfs_forget_writers(vnode* vp, vnode* lowervp);

// Whether `vp` is a node of a stacked file system.
bool genfs_is_stacked(const vnode* vp);

// The node at the bottom of the stack that `vp` stands on, which holds the file itself; `vp` if it is no
// stacked node. Each node holds a reference on the one below, so the caller's on `vp` keeps them all.
vnode* genfs_stack_bottom(vnode* vp);

// A fifo, a terminal or a device below gives the lock of a stacked node, which is the lock of the node below,
// up while a call waits, and the stacked node may be taken away meanwhile: the vnode is then dead, or a
// device's own vnode left to its users (see vcache_make_anon()). Whether `vp` went so, once a reclaim under
// way has ended; the caller holds the lock below again, so the node cannot start to go now.
bool genfs_gone_meanwhile(vnode* vp);

// For such a node: the caller then gives the vnode's own lock back, so the lock below, taken again by the
// call, is given back, ending the transaction that came with it, and the vnode's own is taken in the same
// mode by its operation, in no transaction, as the dead mount is never suspended.
void genfs_take_dead_lock(vnode* vp, vnode* below);

// Advisory locks taken through a stacked node lie on the node below that the request went to, which for a
// union changes at a copy-up. A node notes which owners have locks on which node below, so that an unlock
// reaches each of them, and lets go of its owners' locks below when it goes: their unlocks would then reach
// only the dead vnode. A device's node keeps no list, as it may stay as the device's own vnode, whose locks
// are the device's.
struct genfs_lock_owner {
    void* id;     // a process or an open file, as VOP_ADVLOCK() has it
    int flags;    // ADVLOCK_POSIX or ADVLOCK_FLOCK
    vnode* below; // referenced by the node for as long as it lives
    genfs_lock_owner* next;
};

// VOP_ADVLOCK() of a stacked vnode, sent to `below`. `owners` is the node's list, guarded by the vnode's
// interlock, or null for a device's node.
[[nodiscard]] int genfs_stacked_advlock(vop_advlock_args* ap, vnode* below, genfs_lock_owner** owners);

// From the reclaim: clears the vnode's data, so that a request still under way finds its node gone, and takes
// the node's list with it. The list's locks are then let go of below, while those nodes are still referenced.
genfs_lock_owner* genfs_take_lock_owners(vnode* vp, genfs_lock_owner** owners);
void genfs_let_go_of_locks(genfs_lock_owner* owners);
