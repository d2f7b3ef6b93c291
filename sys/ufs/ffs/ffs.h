// The Fast File System: allocation, and all that depends on where things lie on the disk.
//
// Whatever changes the file system is called inside a journal operation, unless it says otherwise. Disk
// addresses count fragments, and sizes bytes.
#pragma once

#include "ufs/ufs/buffer.h"
#include "ufs/ufs/ufs.h"

struct lwp;

extern vfsops ffs_vfsops;
extern const ufsops ffs_ufsops;
extern const genfsops ffs_genfsops;
extern vnodeop_p ffs_vnodeop_p, ffs_specop_p, ffs_fifoop_p;
extern const opv_desc* const ffs_vnodeopv_descs[];
extern int ffs_log_changeopt;
extern int doforce; // forced unmounts are allowed

// Metadata is cached under the device's vnode. Reading sees a journal that is replayed to memory.
[[nodiscard]] int ffs_bread(ufs_mountdata* ump, daddr_t sector, int size, int flags, buf** bpp);

// A buffer for a block that is about to be overwritten, unread; snapshots have saved what they need.
[[nodiscard]] int ffs_getblk(vnode* vp, daddr_t lbn, daddr_t sector, int size, bool clear, buf** bpp);

// The superblock and the summary area.

bool ffs_superblock_validate(const fs* fs);
// Finds the superblock and sets ump->fs; ffs_free_superblock() undoes that and ffs_read_summary().
[[nodiscard]] int ffs_load_superblock(ufs_mountdata* ump);
[[nodiscard]] int ffs_reload_superblock(ufs_mountdata* ump);
[[nodiscard]] int ffs_read_summary(ufs_mountdata* ump);
void ffs_free_superblock(ufs_mountdata* ump);
// Turns a copy of the in-memory superblock into its stored form.
void ffs_export_superblock(const ufs_mountdata* ump, fs* copy);
[[nodiscard]] int ffs_sbupdate(ufs_mountdata* ump, int waitfor);
[[nodiscard]] int ffs_cgupdate(ufs_mountdata* ump, int waitfor); // both
[[nodiscard]] int ffs_write_if_modified(ufs_mountdata* ump, int waitfor);

// File-system operations; they make their own journal operations.

void ffs_init();
void ffs_reinit();
void ffs_done();
int ffs_mount(mount* mp, user_ptr<const char> path, void* data, size_t* data_length);
[[nodiscard]] int ffs_mountfs(vnode* devvp, mount* mp, lwp* l);
int ffs_mountroot();
void ffs_finish_root_mount(mount* mp);
[[nodiscard]] int ffs_upgrade(mount* mp);
[[nodiscard]] int ffs_downgrade(mount* mp);
[[nodiscard]] int ffs_reload(mount* mp, kauth_cred* cred, lwp* l);
int ffs_unmount(mount* mp, int flags);
[[nodiscard]] int ffs_flushfiles(mount* mp, int flags, lwp* l);
int ffs_statvfs(mount* mp, struct statvfs* sbp);
int ffs_sync(mount* mp, int waitfor, kauth_cred* cred);
int ffs_vfs_fsync(vnode* devvp, int flags);
int ffs_loadvnode(mount* mp, vnode* vp, const void* key, size_t key_length, const void** new_key);
int ffs_newvnode(mount* mp, vnode* dvp, vnode* vp, vattr* vap, kauth_cred* cred, void* extra,
                 size_t* key_length, const void** new_key);
int ffs_fhtovp(mount* mp, fid* fidp, int lock_type, vnode** vpp);
int ffs_vptofh(vnode* vp, fid* fidp, size_t* size);

// Inodes.

[[nodiscard]] int ffs_reload_inode(inode* ip);
void ffs_itimes(inode* ip, const timespec* accessed, const timespec* modified, const timespec* changed);
[[nodiscard]] int ffs_update(vnode* vp, const timespec* accessed, const timespec* modified, int flags);
int ffs_truncate(vnode* vp, off_t length, int ioflag, kauth_cred* cred);
void ffs_shrink_attributes(inode* ip, int size);

// Allocation. These charge the inode's block count and quotas.

// Where a file's next block had best go, or 0. `table` holds the entry `index` being filled, or is null.
daddr_t ffs_blkpref(const inode* ip, daddr_t lbn, int index, int flags, block_table table);
[[nodiscard]] int ffs_alloc(inode* ip, daddr_t preference, int size, int flags, kauth_cred* cred,
                            daddr_t* address);
// Grows the fragments at *address, perhaps by moving them. With `bpp`, the data follows and the new part is
// zero.
[[nodiscard]] int ffs_realloccg(inode* ip, daddr_t lbn, daddr_t* address, daddr_t preference, int old_size,
                                int size, int flags, kauth_cred* cred, buf** bpp);
// The range lies within one block.
[[nodiscard]] int ffs_balloc(vnode* vp, off_t offset, int size, kauth_cred* cred, int flags, buf** bpp);
// Makes its own journal operation.
[[nodiscard]] int ffs_valloc(vnode* parent, mode_t mode, kauth_cred* cred, ino_t* ino);
void ffs_fserr(const fs* fs, kauth_cred* cred, const char* text);

// Freeing. These change only the maps; `ino` is for messages.

inline constexpr ino_t NO_INODE = ~ino_t{0};

void ffs_blkfree(ufs_mountdata* ump, daddr_t address, int size, ino_t ino);
void ffs_blkfree_cg(ufs_mountdata* ump, daddr_t address, int size);  // past snapshots and discard
int ffs_blkalloc_ump(ufs_mountdata* ump, daddr_t address, int size); // takes a free back
int ffs_freefile(ufs_mountdata* ump, ino_t ino, mode_t mode);
inline int ffs_vfree(inode* ip, mode_t mode) { return ffs_freefile(ip->ump, ip->number, mode); }

// The same in the image of a snapshot being made, whose superblock is `copy`.
void ffs_blkfree_snap(fs* copy, vnode* snapshot, daddr_t address, int size, ino_t ino);
int ffs_freefile_snap(fs* copy, vnode* snapshot, ino_t ino, mode_t mode);
// True also if the group cannot be read. Without a snapshot, about the live file system.
bool ffs_checkfreefile(ufs_mountdata* ump, vnode* snapshot, ino_t ino);

// With discard, freed blocks become free only once the device has been told.
void ffs_discard_init(ufs_mountdata* ump);
void ffs_discard_finish(ufs_mountdata* ump);
void ffs_discard(discard_state* state, daddr_t address, int size);

// The journal. None of these is called inside an operation.

[[nodiscard]] int ffs_wapbl_start(mount* mp);
[[nodiscard]] int ffs_wapbl_stop(mount* mp, bool force);
[[nodiscard]] int ffs_wapbl_replay_start(mount* mp);
void ffs_wapbl_replay_finish(mount* mp);
void ffs_wapbl_replay_free(mount* mp);

// Snapshots.

void ffs_snapshot_init(ufs_mountdata* ump);
void ffs_snapshot_fini(ufs_mountdata* ump);
int ffs_snapshot(mount* mp, vnode* vp, timespec* taken);
void ffs_snapshot_mount(mount* mp);
[[nodiscard]] int ffs_snapshot_recover(mount* mp); // after a replay, before anything is allocated
void ffs_snapshot_unmount(mount* mp);
bool ffs_snapshots_exist(ufs_mountdata* ump);
bool ffs_snapshots_busy(ufs_mountdata* ump); // somebody is using one
// True if the fragments must not be freed, because a snapshot has taken them or could not copy them.
bool ffs_snapblkfree(ufs_mountdata* ump, daddr_t address, int size);
// Makes a snapshot an ordinary file again. EAGAIN: partly done; call again in a new journal operation.
[[nodiscard]] int ffs_snapremove(vnode* vp);
void ffs_snapshot_deactivate(inode* ip); // no more blocks are saved for it
void ffs_snapgone(vnode* vp);
[[nodiscard]] int ffs_snapshot_read(vnode* vp, uio* io, int ioflag);

// Vnode operations.

int ffs_read(vop_read_args* ap);
int ffs_write(vop_write_args* ap);
int ffs_bufrd(vnode* vp, uio* io, int ioflag, kauth_cred* cred);
int ffs_bufwr(vnode* vp, uio* io, int ioflag, kauth_cred* cred);
int ffs_fsync(vop_fsync_args* ap);
int ffs_spec_fsync(vop_fsync_args* ap);
int ffs_reclaim(vop_reclaim_args* ap);
int ffs_openextattr(vop_openextattr_args* ap);
int ffs_closeextattr(vop_closeextattr_args* ap);
int ffs_getextattr(vop_getextattr_args* ap);
int ffs_setextattr(vop_setextattr_args* ap);
int ffs_listextattr(vop_listextattr_args* ap);
int ffs_deleteextattr(vop_deleteextattr_args* ap);
int ffsext_strategy(vop_strategy_args* ap);

// Keeps the first of several errors.
inline void keep_first(int& kept, int error)
{
    if (kept == 0)
        kept = error;
}
