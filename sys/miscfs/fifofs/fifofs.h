// Named pipes, built on a pair of local stream sockets.
//
// A file system that stores FIFOs names vn_fifo_bypass in its table for the operations it leaves to this one.
#pragma once

#include "kern/vfs/vnode_ops.h"

extern vnodeop_p fifo_vnodeop_p;
extern const opv_desc fifo_vnodeop_opv_desc;
