// The kernel's side of a cleaner: the block-map query, the rewrite of live blocks and the wait for work.
//
// The rewrite returns EAGAIN when some of its blocks had moved or were busy: the cleaner asks again.
#pragma once

#include "ufs/lfs/lfs.h"

struct blkinfo;
struct fsid_t;
struct lwp;
struct timeval;

// The vnode of an inode, locked with `lock_flags`; EAGAIN when VL_NOWAIT finds it locked.
[[nodiscard]] int lfs_fastvget(mount* mp, ino_t ino, int lock_flags, vnode** vpp);
[[nodiscard]] int lfs_bmapv(lwp* l, mount* mp, blkinfo* records, int count);
[[nodiscard]] int lfs_markv(mount* mp, blkinfo* records, int count);
// Sleeps until the mount named (or, for none, any mount) wakes its cleaner, or the time runs out (none for
// a zero time): 0, or EINTR for a signal.
[[nodiscard]] int lfs_segwait(const fsid_t* fsid, const timeval& timeout);

// The module's system calls.
[[nodiscard]] int lfs_cleaner_calls_init();
[[nodiscard]] int lfs_cleaner_calls_fini();
