// VOP_READ()'s wrapper in line, for its own definition and for vn_read(), which every read of an open file
// goes through.
//
// A read that succeeds is news for those who watch the vnode.
#pragma once

#include "abi/event.h"
#include "kern/vfs/vnode_ops.h"

// `vp` is ap->vp, for a caller that keeps it in a register anyway.
[[gnu::always_inline]] inline int read_and_post(vnode* vp, vop_read_args* ap)
{
    const int error = vp->op->read.call(ap);
    if (likely(error == 0))
        vn_knote(vp, NOTE_READ);
    return error;
}

[[gnu::always_inline]] inline int read_and_post(vop_read_args* ap) { return read_and_post(ap->vp, ap); }
