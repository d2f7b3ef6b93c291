// A process's directories and creation mask, and the way from a directory back to its path.
#pragma once

#include "kern/sync/rwlock.h"
#include "lib/base.h"

struct lwp;
struct proc;
struct vnode;

// The vnodes are referenced.
struct cwd_info {
    vnode* cdir;
    vnode* rdir; // null: rootvnode
    vnode* edir; // the emulation's root, or null
    mode_t cmask;
    uint32_t refcnt; // changes atomically
    rwlock lock;     // guards the directories
};

inline constexpr mode_t CMASK_DEFAULT = 022;

extern cwd_info cwdi0; // of the first process; ready from the start

void cwd_sys_init();
cwd_info* cwdinit(); // a copy of the current process's
void cwdshare(proc* child);
void cwdunshare(proc* p);
void cwdexec(proc* p);
void cwdfree(cwd_info* cwdi);

inline constexpr int GETCWD_ACCESSCHECK = 0x1;

// Climbs at most `limit` levels from `dir` to `root` (null: the process's), putting the path in front of
// *cursor, if there is one.
[[nodiscard]] int getcwd_common(vnode* dir, vnode* root, char** cursor, char* buffer, int limit, int flags,
                                lwp* l);
bool vn_isunder(vnode* dir, vnode* root, lwp* l);
bool proc_isunder(proc* p, lwp* l);
[[nodiscard]] int vnode_to_path(char* buffer, size_t length, vnode* vp, lwp* l, proc* p);
