// Names: changing directories, the bracket of a directory operation, and inode numbers.
//
// A directory operation changes a directory and inodes together; the inodes and blocks it touches reach
// the log in partial segments marked as directory operations, and no segment write starts while one is
// open. Every operation runs lfs_set_dirop, its changes, lfs_unmark_vnode of each vnode that took part and
// lfs_unset_dirop. A marked vnode (VU_DIROP) keeps a reference until the writer has written it.
// The counters live in the lfs record and are guarded by lfs_lock.
#pragma once

#include "ufs/lfs/lfs.h"

struct lookup_component;

// lfs_inoext::lfs_iflags
inline constexpr uint32_t LFSI_NOPAGEWRITE = 0x1; // a put that only frees pages writes none of them
inline constexpr uint32_t LFSI_DELETED = 0x2;
inline constexpr uint32_t LFSI_WRAPWAIT = 0x8; // its holder waits to pass the log's wrap

// The inode number that marks a whiteout entry.
inline constexpr ino_t ULFS_WINO = 1;

// Directory entries. `where` is the result of the lookup that chose the place.
[[nodiscard]] int ulfs_direnter(vnode* dvp, const ulfs_lookup_results* where, ino_t ino, uint8_t type,
                                const lookup_component* cnp);
// Removes the entry the lookup found (or makes it a whiteout), and drops ip's link if ip is given.
[[nodiscard]] int ulfs_dirremove(vnode* dvp, const ulfs_lookup_results* where, ulfs_inode* ip,
                                 uint32_t name_flags);
// Points the entry at `offset` at another inode, dropping old_ip's link; `state` marks the directory.
[[nodiscard]] int ulfs_dirrewrite(ulfs_inode* dp, int offset, ulfs_inode* old_ip, ino_t ino, uint8_t type,
                                  uint32_t state);
// Only ".", ".." naming `parent`, free entries and whiteouts.
bool ulfs_dirempty(ulfs_inode* ip, ino_t parent);
// The inode number in the ".." entry of a directory: 0, ENOTDIR or a read error.
[[nodiscard]] int ulfs_read_dotdot(ulfs_inode* dp, ino_t* parent);
// Size of a directory entry with a name of that length.
int ulfs_entry_size(const lfs* fs, int namlen);
uint8_t ulfs_entry_type(mode_t mode);
// An entry's inode number, type and name, padded with zeros to its size; the record length is the caller's.
void ulfs_direntry_assign(const lfs* fs, char* at, const char* name, int namlen, ino_t ino, uint8_t type);
// A whole entry at `at`, its name padded with zeros to its size.
void ulfs_fill_entry(const lfs* fs, char* at, ino_t ino, uint8_t type, const char* name, int namlen,
                     int reclen);
// Changes of a link count, in the inode and its dinode.
void ulfs_add_links(ulfs_inode* ip, int change);

// The layer's start and end, counted: the first start and the last end bring directory hashing up and down.
void ulfs_init();
void ulfs_reinit();
void ulfs_done();
void ulfs_snapgone(ulfs_inode* ip); // the last link of an inode with the snapshot flag went

// Quota-1 records and quota values, blocks and files; a stored limit of 0 is no limit.
struct dqblk;
struct quota_value_record;
void lfs_dqblk_to_quotavals(const dqblk* record, quota_value_record* blocks, quota_value_record* files);
void lfs_quotavals_to_dqblk(const quota_value_record* blocks, const quota_value_record* files, dqblk* record);

// The bracket of a directory operation; a removal's frees room.
[[nodiscard]] int lfs_set_dirop(vnode* dvp, vnode* vp, lfs_reservation kind = lfs_reservation::takes_room);
void lfs_unset_dirop(lfs* fs, vnode* dvp, const char* name);
void lfs_mark_vnode(vnode* vp);
void lfs_unmark_vnode(vnode* vp);
// Gives up the references of marked vnodes that the writer has written; after a segment write.
void lfs_unmark_dirop(lfs* fs);
// Takes a vnode that is being reclaimed off the chain, with the reference of its mark, if it has one.
void lfs_forget_dirop(vnode* vp);
extern uint32_t lfs_dirvcount;             // marked vnodes of every mount; lfs_lock
bool lfs_dirops_over_limit(const lfs* fs); // lfs_lock held

// Visits the inodes of the mount's chain of marked vnodes in order, other walkers' markers left out, with
// lfs_lock held as the caller holds it. A visit may drop the lock: the marker keeps the walk's place while
// the chain changes. It answers false to end the walk.
template <typename Visit>
void lfs_walk_dirop_chain(lfs* fs, ulfs_inode* marker, Visit visit)
{
    auto& chain = fs->lfs_diropchain;
    chain.push_front(marker);
    while (ulfs_inode* ip = chain.next(marker)) {
        chain.remove(marker);
        chain.insert_after(ip, marker);
        if (!(ip->i_state & IN_CHAINMARK) && !visit(ip))
            break;
    }
    chain.remove(marker);
}

// Inode time stamps and the inode's way to the log: with UPDATE_WAIT the inode is written now.
inline constexpr int UPDATE_WAIT = 0x1, UPDATE_DIROP = 0x2, UPDATE_CLOSE = 0x4;
[[nodiscard]] int lfs_update(vnode* vp, int flags);

// Inode numbers. The callers do not hold the segment lock.
[[nodiscard]] int lfs_valloc(vnode* dvp, kauth_cred* cred, ino_t* ino, uint32_t* version);
[[nodiscard]] int lfs_valloc_fixed(lfs* fs, ino_t ino, uint32_t version);
[[nodiscard]] int lfs_vfree(vnode* vp);
[[nodiscard]] int lfs_extend_ifile(lfs* fs, kauth_cred* cred); // the segment lock is held
// Marks an unlinked inode that is still open, so that the next mount frees it if it is not freed before.
void lfs_orphan(lfs* fs, ino_t ino);
// At a writable mount: orders the free list, builds the bitmap of free numbers, and frees the orphans.
[[nodiscard]] int lfs_prepare_inodes(mount* mp, lfs* fs);
void lfs_free_inobitmap(lfs* fs);

// Vnode operations of the name space.
int lfs_create(vop_create_args* ap);
int lfs_mknod(vop_mknod_args* ap);
int lfs_mkdir(vop_mkdir_args* ap);
int lfs_symlink(vop_symlink_args* ap);
int lfs_remove(vop_remove_args* ap);
int lfs_rmdir(vop_rmdir_args* ap);
int lfs_link(vop_link_args* ap);
int lfs_rename(vop_rename_args* ap);
int ulfs_whiteout(vop_whiteout_args* ap);
