// File-system transactions, suspension and copy-on-write hooks.
//
// Whatever changes a file system runs inside a transaction on its mount (a locked vnode holds one). A
// suspension waits for them to end and keeps new ones out; the suspending thread itself is never kept out.
// Transactions nest, and one on a stacked mount is one on the mount at the bottom of the stack.
#pragma once

#include "lib/base.h"

struct buf;
struct lwp;
struct mount;

enum fstrans_state { FST_NORMAL, FST_SUSPENDED, FST_SUSPENDING };

void fstrans_init();
int fstrans_mount(mount* mp);
void fstrans_unmount(mount* mp); // frees the mount's memory, sooner or later
void fstrans_lwp_dtor(lwp* l);

void fstrans_start(mount* mp);
void fstrans_start_lazy(mount* mp); // still admitted while the mount is suspending
[[nodiscard]] int fstrans_start_nowait(mount* mp);
void fstrans_done(mount* mp);
bool fstrans_held(mount* mp);
bool fstrans_is_owner(mount* mp);

class fstrans_guard {
public:
    explicit fstrans_guard(mount* mp) : mp_(mp) { fstrans_start(mp); }
    fstrans_guard(const fstrans_guard&) = delete;
    ~fstrans_guard() { fstrans_done(mp_); }

private:
    mount* mp_;
};

[[nodiscard]] int fstrans_setstate(mount* mp, fstrans_state state);
fstrans_state fstrans_getstate(mount* mp);

// One file system in the whole system can be suspended at a time.
[[nodiscard]] int vfs_suspend(mount* mp, bool nowait);
[[nodiscard]] int vfs_suspend_uninterruptible(mount* mp);
void vfs_resume(mount* mp);

// A hook sees every block of the file system before it is overwritten.
using fscow_function = int (*)(void* argument, buf* bp, bool data_valid);
int fscow_establish(mount* mp, fscow_function function, void* argument);
int fscow_disestablish(mount* mp, fscow_function function, void* argument);
[[nodiscard]] int fscow_run(buf* bp, bool data_valid);

void fstrans_dump(bool full);
