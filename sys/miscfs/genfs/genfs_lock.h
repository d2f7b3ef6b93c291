// The uncontended take and release of the generic vnode lock in line, for genfs_lock() and genfs_unlock()
// themselves and for the vnode layer's lock wrappers, which make them without a call where a vnode's lock
// operations are these two, as they are for most file systems. Each answers false where the operation must do
// the rest, having changed nothing. For the kernel's own build (see rwlock_reader.h).
#pragma once

#include "kern/sync/rwlock_reader.h"
#include "kern/vfs/vnode.h"
#include "miscfs/genfs/genfs.h"

// A take of a type that waits, neither a downgrade nor an upgrade.
[[gnu::always_inline]] inline bool genfs_lock_is_plain(int flags)
{
    return !(flags & (VL_DOWNGRADE | VL_UPGRADE | VL_NOWAIT));
}

// For flags of which genfs_lock_is_plain() holds. `Section` as for rw_change_unless().
template <typename Section = interrupts_off>
[[gnu::always_inline]] inline bool genfs_lock_uncontended(vnode* vp, int flags)
{
    unsigned writer = flags & VL_EXCLUSIVE;
    if (!__builtin_constant_p(writer))
        asm("" : "+r"(writer)); // the type is known before the section, which both types share
    Section blocked;
    return rw_enter_blocked(&vp->lock, writer);
}

// For a caller that has turned interrupts off already, and whose vnodes are mostly locked exclusively, as
// the path walk leaves them.
[[gnu::always_inline]] inline bool genfs_unlock_blocked(vnode* vp)
{
    return rw_exit_held_blocked<rw_release_layout::writer_first>(&vp->lock);
}

template <typename Section = interrupts_off>
[[gnu::always_inline]] inline bool genfs_unlock_uncontended(vnode* vp)
{
    return rw_exit_held_uncontended<Section, rw_release_layout::reader_in_delay>(&vp->lock);
}
