// The dead file system: the home of vnodes that have lost their own, and of devices that never had one.
#pragma once

#include "kern/vfs/mount.h"
#include "kern/vfs/vnode_ops.h"

extern vfsops dead_vfsops;
extern vnodeop_p dead_vnodeop_p;
extern const opv_desc dead_vnodeop_opv_desc;
