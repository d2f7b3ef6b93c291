// VOP_UNLOCK()'s wrapper in line, for its own definition and for vput(), which ends most look-ups.
//
// The lock was taken in a transaction on the vnode's mount (see vn_lock()), which ends once the lock is
// given back. The mount is read first: a vnode reclaimed meanwhile has moved to the dead mount.
#pragma once

#include "kern/vfs/fstrans_inline.h"
#include "kern/vfs/vnode_ops.h"

[[gnu::always_inline]] inline int unlock_in_transaction(vop_unlock_args* ap)
{
    vnode* vp = ap->vp;
    mount* mp = vp->mount;
    const int error = vp->op->unlock.call(ap);
    fstrans_done_inline(mp);
    return error;
}
