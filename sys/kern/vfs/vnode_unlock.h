// VOP_UNLOCK()'s wrapper in line, for its own definition and for the callers that give a vnode lock back on
// every call.
//
// The lock was taken in a transaction on the vnode's mount (see vn_lock()), which ends once the lock is
// given back. The mount is read first: a vnode reclaimed meanwhile has moved to the dead mount. The generic
// lock's uncontended release and the transaction's usual end are made in line; every other case is a call
// in tail position, so that a caller with nothing more to do needs no stack frame.
#pragma once

#include "kern/vfs/fstrans_inline.h"
#include "kern/vfs/vnode_lock.h"
#include "kern/vfs/vnode_ops.h"
#include "miscfs/genfs/genfs_lock.h"

// Gives the lock back through the vnode's operation, and ends the transaction on `mp`.
int unlock_by_operation(vop_unlock_args* ap, mount* mp);
// VOP_UNLOCK(vp) with its wrapper, as unlock_in_transaction() below.
int unlock_vnode_in_transaction(vnode* vp);
// The uncommon ends of the transaction (see fstrans_done_then()) once a lock has been given back; they
// return 0.
int unlocked_ending(mount* mp);
int unlocked_finishing(const fstrans_lwp_info* record);

// True where the vnode's lock is the generic one and was given back in line; false where nothing changed.
// What follows is the transaction's end, which does not touch the status: the build's scan vouches for it.
[[gnu::always_inline]] inline bool generic_unlock_uncontended(vnode* vp)
{
    return likely(vp->op->unlock.call == genfs_unlock) &&
           likely(genfs_unlock_uncontended<interrupts_off_unpadded>(vp));
}

[[gnu::always_inline]] inline int unlock_in_transaction(vop_unlock_args* ap)
{
    vnode* vp = ap->vp;
    mount* mp = vp->mount;
    if (unlikely(!generic_unlock_uncontended(vp)))
        return unlock_by_operation(ap, mp);
    return fstrans_done_then(
        mp, [] { return 0; }, unlocked_ending, unlocked_finishing);
}

// The same for a lock whose take gave the record that counts its transaction (see vn_lock_recording()), or
// null; the release's uncommon cases are left to the call.
[[gnu::always_inline]] inline int unlock_recorded(vnode* vp, fstrans_lwp_info* record)
{
    if (unlikely(!record) || unlikely(!generic_unlock_uncontended(vp)))
        return unlock_vnode_in_transaction(vp);
    return fstrans_done_in_then(
        record, [] { return 0; }, unlocked_finishing);
}

// vnode_lock_guard with the wrappers of VOP_LOCK() and VOP_UNLOCK() in line, for the scopes that every read
// of a file and every stat by path go through. The release ends the transaction in the record that the take
// found. What follows the take in line does not touch the status: the build's scan vouches for it.
class inline_unlock_guard {
public:
    [[gnu::always_inline]] inline_unlock_guard(vnode* vp, int type)
        : vp_(vp), record_(vn_lock_recording<interrupts_off_unpadded>(vp, type | VL_RETRY))
    {}
    inline_unlock_guard(const inline_unlock_guard&) = delete;
    [[gnu::always_inline]] ~inline_unlock_guard() { unlock_recorded(vp_, record_); }
    fstrans_lwp_info* record() const { return record_; } // null where the take went another way

private:
    vnode* vp_;
    fstrans_lwp_info* record_;
};
