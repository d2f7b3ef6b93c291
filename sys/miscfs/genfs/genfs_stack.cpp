// The opens for writing that stacked file systems count in the nodes below theirs, and the lock of a stacked
// node that went while a call below waited.

#include "miscfs/genfs/genfs_stack.h"

#include "abi/fcntl.h"
#include "abi/unistd.h"
#include "kern/alloc/kmem.h"
#include "kern/log/printf.h"
#include "kern/vfs/advlock.h"
#include "kern/vfs/vnode.h"
#include "kern/vfs/vnode_ops.h"

#include <span>
#include <utility>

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

vnode* genfs_stack_bottom(vnode* vp)
{
    while (vnode* below = writers_below(vp))
        vp = below;
    return vp;
}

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

namespace {

constexpr int LOCK_KINDS = ADVLOCK_POSIX | ADVLOCK_FLOCK;
constexpr int MOST_NODES_BELOW = 2; // a union's two layers

int advlock_on(vnode* below, vop_advlock_args* ap)
{
    vnode* vp = std::exchange(ap->vp, below);
    const int error = vop_call(below->op, ap);
    ap->vp = vp;
    return error;
}

void unlock_whole(vnode* below, void* id, int flags)
{
    struct flock whole = {.l_start = 0, .l_len = 0, .l_pid = 0, .l_type = F_UNLCK, .l_whence = SEEK_SET};
    (void)VOP_ADVLOCK(below, id, F_UNLCK, &whole, flags & LOCK_KINDS);
}

// What a close does: an open file's lock goes whole, and a process's with any of its descriptors.
bool unlocks_whole_file(const vop_advlock_args* ap)
{
    const struct flock* range = ap->fl;
    return ap->op == F_UNLCK && ((ap->flags & ADVLOCK_FLOCK) ||
                                 (range->l_whence == SEEK_SET && range->l_start == 0 && range->l_len == 0));
}

bool is_owner(const genfs_lock_owner* owner, const vop_advlock_args* ap)
{
    return owner->id == ap->id && owner->flags == (ap->flags & LOCK_KINDS);
}

// The other nodes below that hold locks of the request's owner, referenced. With the interlock.
int others_holding(genfs_lock_owner* owners, const vop_advlock_args* ap, vnode* below, vnode** found)
{
    int count = 0;
    for (genfs_lock_owner* owner = owners; owner && count < MOST_NODES_BELOW; owner = owner->next) {
        if (!is_owner(owner, ap) || owner->below == below)
            continue;
        if (count == 0 || found[0] != owner->below) {
            vref(owner->below);
            found[count++] = owner->below;
        }
    }
    return count;
}

} // namespace

int genfs_stacked_advlock(vop_advlock_args* ap, vnode* below, genfs_lock_owner** owners)
{
    vnode* vp = ap->vp;
    const void* node = vp->data;
    vnode* others[MOST_NODES_BELOW];
    int count = 0;
    if (owners && ap->op == F_UNLCK) {
        mutex_guard held(vp->interlock);
        count = others_holding(*owners, ap, below, others);
    }
    for (vnode* other : std::span(others, count)) {
        (void)advlock_on(other, ap);
        vrele(other);
    }

    vref(below); // a request that waits may outlive the node and its reference
    kmem_ptr<genfs_lock_owner> added(owners && ap->op == F_SETLK ? kmem_new<genfs_lock_owner>() : nullptr);
    int error = advlock_on(below, ap);
    genfs_lock_owner* done = nullptr;
    bool gone = false;
    if (owners) {
        mutex_guard held(vp->interlock);
        gone = vp->data != node; // and the list with it
        if (!gone && added && error == 0) {
            genfs_lock_owner** link = owners;
            while (*link && !(is_owner(*link, ap) && (*link)->below == below))
                link = &(*link)->next;
            if (!*link) {
                *added = {.id = ap->id, .flags = ap->flags & LOCK_KINDS, .below = below, .next = *owners};
                *owners = added.release();
            }
        } else if (!gone && unlocks_whole_file(ap)) {
            for (genfs_lock_owner** link = owners; *link;) {
                if (!is_owner(*link, ap)) {
                    link = &(*link)->next;
                    continue;
                }
                genfs_lock_owner* owner = *link;
                *link = owner->next;
                owner->next = std::exchange(done, owner);
            }
        }
    }
    while (genfs_lock_owner* owner = done) {
        done = owner->next;
        kmem_delete(owner);
    }
    if (gone && added && error == 0) {
        unlock_whole(below, ap->id, ap->flags);
        error = EBADF;
    }
    vrele(below);
    return error;
}

genfs_lock_owner* genfs_take_lock_owners(vnode* vp, genfs_lock_owner** owners)
{
    mutex_guard held(vp->interlock);
    vp->data = nullptr;
    return std::exchange(*owners, nullptr);
}

void genfs_let_go_of_locks(genfs_lock_owner* owners)
{
    while (genfs_lock_owner* owner = owners) {
        owners = owner->next;
        unlock_whole(owner->below, owner->id, owner->flags);
        kmem_delete(owner);
    }
}
