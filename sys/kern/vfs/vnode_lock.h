// VOP_LOCK()'s wrapper in line, for vn_lock() itself and for the scopes that every read of a file and every
// positioned transfer's check go through.
//
// The lock is taken in a transaction on the vnode's mount, which ends once the lock is given back (see
// vnode_unlock.h). The common case, a plain lock of a type (genfs_lock_is_plain()) by a thread whose first
// transaction record is the mount's, calls nothing before the lock's operation, and none at all for the
// generic lock uncontended; the other cases are calls. The transaction's steps are fstrans_start_inline()'s.
#pragma once

#include "kern/vfs/fstrans_inline.h"
#include "kern/vfs/vnode_ops.h"
#include "miscfs/genfs/genfs_lock.h"

// Every way into the lock but the common one, from the start.
int vn_lock_uncommonly(vnode* vp, int flags);
// The vnode moved to another mount while the transaction on `mp` began: it starts again.
int vn_lock_on_moved(vnode* vp, int flags, mount* mp);
// In the transaction on `mp`, the lock's own operation; the transaction ends if that fails.
int vn_lock_by_operation(int (*lock)(vop_lock_args*), vnode* vp, int flags, mount* mp);
// The thread has announced its first transaction on a mount that it found changing.
int vn_lock_after_waiting(vnode* vp, int flags, fstrans_lwp_info* record, mount* mp);

// With a transaction on the mount that was the vnode's when it began. The operation is read with the mount,
// and used only if the vnode is still there; the generic lock's uncontended take is made in line. `Section`
// is that of the take (see rw_change_unless()).
template <typename Section>
[[gnu::always_inline]] inline int vn_lock_entered(vnode* vp, int flags, mount* mp)
{
    const auto lock = vp->op->lock.call;
    if (unlikely(mp != vp->mount))
        return vn_lock_on_moved(vp, flags, mp);
    if (likely(lock == genfs_lock) && likely(genfs_lock_uncontended<Section>(vp, flags)))
        return 0;
    return vn_lock_by_operation(lock, vp, flags, mp);
}

template <typename Section>
[[gnu::always_inline]] inline int vn_lock_inline(vnode* vp, int flags)
{
    mount* mp = vp->mount;
    fstrans_lwp_info* record = fstrans_first_record(mp);
    // A type without a try, an upgrade or a downgrade: the flags among these five are 1, 2 or 3.
    constexpr unsigned TYPE = VL_SHARED | VL_EXCLUSIVE;
    static_assert(TYPE == 3);
    if (unlikely((unsigned(flags) & (TYPE | VL_NOWAIT | VL_UPGRADE | VL_DOWNGRADE)) - 1 >= TYPE || !record))
        return vn_lock_uncommonly(vp, flags);
    if (unlikely(!fstrans_count_in(record)))
        return vn_lock_after_waiting(vp, flags, record, mp);
    return vn_lock_entered<Section>(vp, flags, mp);
}

// The same for a caller that ignores the error, as a take with VL_RETRY may: the thread's record that counts
// the lock's transaction where the take went the common way, else null. The record stays while it counts, and
// the vnode keeps its mount while it is locked, so the lock's release may end the transaction there (see
// unlock_recorded()).
template <typename Section>
[[gnu::always_inline]] inline fstrans_lwp_info* vn_lock_recording(vnode* vp, int flags)
{
    mount* mp = vp->mount;
    fstrans_lwp_info* record = fstrans_first_record(mp);
    constexpr unsigned TYPE = VL_SHARED | VL_EXCLUSIVE;
    if (unlikely((unsigned(flags) & (TYPE | VL_NOWAIT | VL_UPGRADE | VL_DOWNGRADE)) - 1 >= TYPE || !record)) {
        (void)vn_lock_uncommonly(vp, flags);
        return nullptr;
    }
    if (unlikely(!fstrans_count_in(record))) {
        (void)vn_lock_after_waiting(vp, flags, record, mp);
        return nullptr;
    }
    const auto lock = vp->op->lock.call;
    if (unlikely(mp != vp->mount)) {
        (void)vn_lock_on_moved(vp, flags, mp);
        return nullptr;
    }
    if (likely(lock == genfs_lock) && likely(genfs_lock_uncontended<Section>(vp, flags)))
        return record;
    (void)vn_lock_by_operation(lock, vp, flags, mp);
    return nullptr;
}
