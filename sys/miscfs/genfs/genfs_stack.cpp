// The opens for writing that stacked file systems count in the nodes below theirs, and the lock of a stacked
// node that went while a call below waited.

#include "miscfs/genfs/genfs_stack.h"

#include "kern/log/printf.h"
#include "kern/vfs/vnode.h"
#include "kern/vfs/vnode_ops.h"

namespace {

// Filled at the file systems' start, read only afterwards.
genfs_writers_below stacked[4];

vnode* writers_below(const vnode* vp)
{
    for (genfs_writers_below below : stacked) {
        if (!below)
            break;
        if (vnode* lowervp = below(vp))
            return lowervp;
    }
    return nullptr;
}

} // namespace

void genfs_stacked_file_system(genfs_writers_below below)
{
    for (genfs_writers_below& entry : stacked) {
        if (entry == below)
            return;
        if (!entry) {
            entry = below;
            return;
        }
    }
    panic("genfs: too many stacked file systems");
}

// The stack shares one interlock, under which a node below that has started to go away is left as it is: it
// gives its own count back to the one below it.
void genfs_forget_writers(vnode* vp, vnode* lowervp)
{
    mutex_guard hold(vp->interlock);
    const int writers = vp->writecount;
    for (vnode* below = lowervp; writers != 0;) {
        below->writecount -= writers;
        const bool intact = below->state != VS_RECLAIMING && below->state != VS_RECLAIMED;
        vnode* next = intact ? writers_below(below) : nullptr;
        if (!next || next->interlock != vp->interlock)
            return;
        below = next;
    }
}

bool genfs_is_stacked(const vnode* vp) { return writers_below(vp) != nullptr; }

bool genfs_gone_meanwhile(vnode* vp)
{
    mutex_guard held(vp->interlock);
    // A device's node may instead stay with its users as the device's own vnode, without its stacked node.
    return vdead_check(vp, 0) != 0 || !vp->data;
}

void genfs_take_dead_lock(vnode* vp, vnode* below)
{
    const int held = VOP_ISLOCKED(below) == VL_EXCLUSIVE ? VL_EXCLUSIVE : VL_SHARED;
    VOP_UNLOCK(below);
    vop_lock_args own{&vop_lock_desc, vp, held | VL_RETRY};
    (void)vp->op->lock.call(&own);
}
