// Reports on buffers, vnodes and mounts for the debugger. They take no locks.
#pragma once

#include "kern/log/printf.h"
#include "kern/vfs/vnode.h"

const char* vstate_name(vnode_state state);
void vprint_common(vnode* vp, const char* prefix, print_function print);
void vfs_buf_print(buf* bp, bool full, print_function print);
void vfs_vnode_print(vnode* vp, bool full, print_function print);
void vfs_vnode_lock_print(const void* lock, bool full, print_function print);
void vfs_mount_print(mount* mp, bool full, print_function print);
void vfs_mount_print_all(bool full, print_function print);
void namecache_print(vnode* vp, print_function print);
void printlockedvnodes();
