// File associations: private data that a subsystem attaches to files, by their handles.
#pragma once

#include "lib/base.h"

struct vnode;

// Set once associations are in use.
inline int (*fileassoc_file_delete_hook)(vnode* vp) = nullptr;

// The file is being removed: forget all that is attached to it. ENOENT if there was nothing.
inline int fileassoc_file_delete(vnode* vp)
{
    return fileassoc_file_delete_hook ? fileassoc_file_delete_hook(vp) : ENOENT;
}

// A kind of datum. Nothing here takes a lock: each user serialises its own changes.
struct fileassoc;
struct mount;

// `cleanup`, if given, frees a datum; it is also called with null.
[[nodiscard]] int fileassoc_register(const char* name, void (*cleanup)(void*), fileassoc** hook);
void fileassoc_deregister(fileassoc* hook);

void* fileassoc_lookup(vnode* vp, const fileassoc* hook);
[[nodiscard]] int fileassoc_add(vnode* vp, const fileassoc* hook, void* datum);
int fileassoc_clear(vnode* vp, const fileassoc* hook);

// All files of a mount. EEXIST if none ever had an association.
int fileassoc_table_run(mount* mp, const fileassoc* hook, void (*visit)(void* datum, void* cookie),
                        void* cookie);
int fileassoc_table_clear(mount* mp, const fileassoc* hook);
int fileassoc_table_delete(mount* mp);
