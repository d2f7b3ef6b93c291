// vop_call_in_transaction() in line, for a caller that holds the vnode's lock on every call and so already
// has a transaction on the vnode's mount (see vn_lock()): the operation's own transaction then nests in it
// and is only counted. Every other case is the call.
//
// The count comes back down in the record found before the call: a thread's record is not freed while it
// counts a transaction (only records at 0 are), it is the one that a search for the mount would find (it has
// no alias), and the outer transaction keeps its count above 0, so that nothing else is due.
#pragma once

#include "kern/vfs/fstrans_inline.h"
#include "kern/vfs/vnode_ops.h"

// `slot` is the operation's own, that of `ap->desc`.
template <class Args>
[[gnu::always_inline]] inline int call_in_nested_transaction(vop_slot<Args> vnodeops::*slot, Args* ap)
{
    vnode* vp = ap->vp;
    mount* mp = vp->mount;
    fstrans_lwp_info* record = fstrans_first_record(mp);
    if (unlikely(!record || record->ftl_depth <= 0))
        return vop_call_in_transaction(vop_generic(ap));
    record->ftl_depth++;
    const int error = (vp->op->*slot).call(ap);
    record->ftl_depth--;
    return error;
}
