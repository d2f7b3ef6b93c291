// Advisory byte-range locks. A file system keeps one list for each file and hands every request on.
#pragma once

#include "lib/base.h"

struct lockf;
struct vnode;
struct vop_advlock_args;

// Flags of VOP_ADVLOCK().
inline constexpr int ADVLOCK_WAIT = 0x10;
inline constexpr int ADVLOCK_FLOCK = 0x20; // the owner is an open file
inline constexpr int ADVLOCK_POSIX = 0x40; // the owner is a process

void lf_init();

// *head starts out null; `size` is the file's, for ranges that count from its end. A request that waits gives
// up with EBADF once the file is being reclaimed.
[[nodiscard]] int lf_advlock(vop_advlock_args* ap, lockf** head, off_t size);
// Wakes the requests that wait on the file's list, for its reclaim.
void lf_file_going(vnode* vp);
// A descriptor of the file is being closed: the requests that `process` or `open_file` makes there give up
// with EBADF, so that the close need not wait for the locks.
void lf_file_closing(vnode* vp, const void* process, const void* open_file);
// Frees the locks on a list whose file is reclaimed: their holders can no longer reach the list to let go of
// them, and their records are charged to their users.
void lf_purge(lockf** head);
