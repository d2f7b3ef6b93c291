// File associations: private data that a subsystem attaches to files, by their handles.
#pragma once

#include "lib/base.h"

struct vnode;

// Set once associations are in use.
inline constinit int (*fileassoc_file_delete_hook)(vnode* vp) = nullptr;

// The file is being removed: forget all that is attached to it. ENOENT if there was nothing.
inline int fileassoc_file_delete(vnode* vp)
{
    return fileassoc_file_delete_hook ? fileassoc_file_delete_hook(vp) : ENOENT;
}
