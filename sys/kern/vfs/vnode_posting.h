// VOP_OPEN()'s and VOP_CLOSE()'s wrappers in line, for their own definitions and for vn_open() and
// vn_close(), which have frames of their own around them anyway.
//
// Each runs the file system's operation and, if it succeeds, tells the vnode's listeners. A vnode that the
// close left dead has none to tell.
#pragma once

#include "abi/event.h"
#include "kern/vfs/vnode.h"
#include "kern/vfs/vnode_ops.h"
#include "miscfs/deadfs/deadfs.h"

[[gnu::always_inline]] inline int open_and_post(vop_open_args* ap)
{
    vnode* vp = ap->vp;
    TRY(vp->op->open.call(ap));
    vn_knote(vp, NOTE_OPEN);
    return 0;
}

[[gnu::always_inline]] inline int close_and_post(vop_close_args* ap)
{
    vnode* vp = ap->vp;
    TRY(vp->op->close.call(ap));
    if (vp->op != dead_vnodeop_p)
        vn_knote(vp, ap->fflag & FWRITE ? NOTE_CLOSE_WRITE : NOTE_CLOSE);
    return 0;
}
