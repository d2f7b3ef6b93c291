// The kernel's side of a cleaner: the block-map query, the rewrite of live blocks and the wait for work.
//
// The rewrite returns EAGAIN when some of its blocks had moved or were busy: the cleaner asks again.
#pragma once

#include "abi/lfs.h"
#include "ufs/lfs/lfs.h"

struct fsid_t;
struct lwp;
struct timeval;

// The vnode of an inode, locked with `lock_flags`; EAGAIN when VL_NOWAIT finds it locked.
// `hint`, the cleaner's record of the inode, may give a vnode that is loaded its inode without a read.
[[nodiscard]] int lfs_fastvget(mount* mp, ino_t ino, int lock_flags, vnode** vpp,
                               const blkinfo* hint = nullptr);
[[nodiscard]] int lfs_bmapv(lwp* l, mount* mp, blkinfo* records, int count);
[[nodiscard]] int lfs_markv(mount* mp, blkinfo* records, int count);
// Sleeps until the mount named (or, for none, any mount) wakes its cleaner, or the time runs out (none for
// a zero time): 0, or EINTR for a signal.
[[nodiscard]] int lfs_segwait(const fsid_t* fsid, const timeval& timeout);

// The module's system calls.
[[nodiscard]] int lfs_cleaner_calls_init();
[[nodiscard]] int lfs_cleaner_calls_fini();

// File-control commands of the root directory and the index file.
int lfs_fcntl(vop_fcntl_args* ap);
// The lwp that stopped the log's wrap gives the stop up when it closes the vnode, or when it exits.
void lfs_wrapgo_on_close(lfs* fs);
[[nodiscard]] int lfs_wrap_stops_init();
void lfs_wrap_stops_fini();
// The unmount of a log whose stop may still be held.
void lfs_wrap_stop_unmount(lfs* fs);

// The records of the system calls and of the old file-control commands, widened to the kernel's form and
// narrowed back: the inode number and creation time zero-extended, the block number and address
// sign-extended.
template <typename Narrow>
blkinfo lfs_widen_record(const Narrow& in)
{
    blkinfo out{};
    out.bk_ino = in.bk_ino;
    out.bk_lbn = in.bk_lbn;
    out.bk_daddr = in.bk_daddr;
    out.bk_segcreate = in.bk_segcreate;
    out.bk_version = in.bk_version;
    out.bk_size = in.bk_size;
    out.bk_data = in.bk_data;
    return out;
}

template <typename Narrow>
Narrow lfs_narrow_record(const blkinfo& in)
{
    Narrow out{};
    out.bk_ino = uint32_t(in.bk_ino);
    out.bk_lbn = int32_t(in.bk_lbn);
    out.bk_daddr = int32_t(in.bk_daddr);
    out.bk_segcreate = decltype(out.bk_segcreate)(in.bk_segcreate);
    out.bk_version = in.bk_version;
    out.bk_size = in.bk_size;
    out.bk_data = in.bk_data;
    return out;
}
