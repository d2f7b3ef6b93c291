// The segment writer: how dirty blocks and inodes of a mount reach the log.
//
// Only the holder of a mount's segment lock builds partial segments; the lock is recursive for its owner,
// and its outermost release of a checkpoint writes the superblocks. Everything here but the completion
// routines runs under it. Lock order: bufcache_lock, vnode interlock, lfs_lock. lfs_lock is released
// around every block read or write. The writer's own blocks (summaries, superblock images, copies of
// indirect blocks) live outside the buffer cache; inode blocks are cache buffers of the device.
#pragma once

#include "ufs/lfs/lfs.h"

// Write flags: segstate::flags, and the flags of lfs_seglock and lfs_segwrite.
inline constexpr uint16_t SW_CHECKPOINT = 0x001; // write the index file and the superblocks
inline constexpr uint16_t SW_CLEANER = 0x002;
inline constexpr uint16_t SW_SYNC = 0x004;       // the lock holder waits for the writes
inline constexpr uint16_t SW_PROTECT = 0x008;    // keep directory-operation vnodes held
inline constexpr uint16_t SW_PAGEDAEMON = 0x010; // never wait for the lock
inline constexpr uint16_t SW_WRITERD = 0x020;
inline constexpr uint16_t SW_FORCECKP = 0x040; // checkpoint at once, without writing files first
inline constexpr uint16_t SW_RECLAIM = 0x080;
inline constexpr uint16_t SW_SINGLE = 0x100; // stop once the write has left the segment it began in

// The partial segment being built, owned by the segment lock's holder.
struct segstate {
    lfs* sg_fs;
    buf** sg_bufs;          // in disk order; the summary first
    unsigned sg_maxbufs;    // room in bufs
    unsigned sg_nextbuf;    // next free slot
    unsigned sg_setstart;   // first buffer gathered but not yet given an address
    buf* sg_inoblk;         // inode block being filled, or null
    char* sg_ifileino;      // the index file's inode in this partial segment, or null
    lfs_summary sg_summary; // the summary in the first buffer
    uint32_t sg_setblk;     // summary offset of the current set's first block number
    vnode* sg_vp;           // whose buffers are being gathered
    uint32_t sg_ninodes;
    int32_t sg_segleft; // bytes still free in the segment
    uint32_t sg_segno;
    uint16_t sg_flags;
    uint32_t sg_iocount; // cluster writes of a synchronous write still in flight
    int32_t sg_ndupino;
    uint32_t sg_nindir; // indirect blocks gathered that may need a copy (see LFS_RESERVED_IBLOCKS)
    uint32_t failures;  // fs->write_failures when the lock was taken

    uint32_t sg_sumleft() const { return sg_summary.left; } // summary bytes still free
    lfs_open_filerec sg_filerec() const { return lfs_summary_open_record(&sg_summary); }
};

// Reserved memory the writer falls back on when the allocator has nothing to give.
enum lfs_restype { RES_SUMMARY, RES_SBLOCK, RES_IBLOCK, RES_CLUSTER, RES_CLEAN, RES_BLKIOV, RES_TYPES };
inline constexpr int RES_ANY = -1;
// Reserved copies of indirect blocks. The writer copies every indirect block of a partial segment that
// still holds unwritten marks, and holds those copies until the segment's writes complete: with memory
// exhausted it would wait for ever for copies it holds itself. A partial segment therefore gathers no more
// indirect blocks than this; the copies of earlier ones come back as their writes complete.
inline constexpr unsigned LFS_RESERVED_IBLOCKS = 16;

// The segment lock and the writer's memory.
[[nodiscard]] int lfs_seglock(lfs* fs, uint16_t flags); // EWOULDBLOCK for the page daemon only
void lfs_segunlock(lfs* fs);
void lfs_segunlock_relock(lfs* fs);
bool lfs_seglock_held(const lfs* fs); // by the calling thread
void lfs_writer_enter(lfs* fs, const char* wmesg);
bool lfs_writer_tryenter(lfs* fs);
void lfs_writer_leave(lfs* fs);
void lfs_wakeup_cleaner(lfs* fs);
void lfs_setup_resblks(lfs* fs);
// The pools of segment records, device-write clusters and buffer-pointer arrays, for every mount.
void lfs_setup_pools(lfs* fs);
void lfs_free_pools(lfs* fs);
unsigned lfs_max_segbufs(const lfs* fs); // buffers of one partial segment, the summary's included
pool_cache* lfs_cluster_pool_create();
uint64_t lfs_resblks_size(const lfs* fs); // what lfs_setup_resblks pins
void lfs_free_resblks(lfs* fs);
void* lfs_malloc(lfs* fs, size_t size, int type);
void lfs_free(lfs* fs, void* data, size_t size);
// Marks an empty dirty segment clean: 0, EBUSY, EALREADY or EINVAL. The segment lock is held.
[[nodiscard]] int lfs_do_segclean(lfs* fs, uint32_t segment);
void lfs_auto_segclean(lfs* fs);
extern condvar lfs_allclean_wakeup; // the cleaner of any mount waits here

// Partial segments and superblocks.
int lfs_initseg(lfs* fs);
int lfs_writeseg(lfs* fs, segstate* sp);
void lfs_writesuper(lfs* fs, int64_t address);
void lfs_rewind(lfs* fs, int64_t segment);
void lfs_unset_inval_all(lfs* fs);
void lfs_free_aiodone(buf* bp);
// Writes again what failed before: 0, or the error of the first that fails again.
int lfs_retry_failed_writes(lfs* fs);
// For a caller that promises its writes on the disk: waits for the synchronous writes issued under the
// segment lock, which is held, and writes again what failed since it was taken (kept until then for the next
// checkpoint). 0, or the error of a write that failed again or could not be kept.
[[nodiscard]] int lfs_retry_failed_clusters(lfs* fs);
void lfs_drop_failed_writes(lfs* fs); // at unmount

// Index-file entries read for modification; write_back() hands the block back as a delayed write.
struct lfs_usage_ref {
    buf* bp;
    seguse_v1* entry; // the first 16 bytes of either form
    bool gathered;    // the block is already in the partial segment being built
};
[[nodiscard]] int lfs_usage_get(lfs* fs, uint32_t segment, lfs_usage_ref* ref);
void lfs_usage_put(lfs* fs, uint32_t segment, lfs_usage_ref* ref);
void lfs_usage_release(lfs_usage_ref* ref);
// The free count that the disk states: the fragments taken neither by metadata nor by blocks in the log.
// Allocation charges dlfs_bfree at once, but a checkpoint covers a block only once it is written, and
// blocks are allocated while a checkpoint is being written and waited for. lfs_lock held.
int64_t lfs_logged_bfree(const lfs* fs);

// The cleaner information kept in step with the superblock: ci_bfree and ci_avail (and, with `counts`,
// ci_clean and ci_dirty). Returns 1 when its block was not yet gathered.
[[nodiscard]] int lfs_update_cleanerinfo(lfs* fs, bool counts, uint32_t set_flags, uint32_t clear_flags);

// Version 2 keeps an inode's access time in its map entry; this sets it there, as a delayed write.
[[nodiscard]] int lfs_set_map_atime(lfs* fs, ino_t ino, const timespec& atime);

// Gathering blocks and writing inodes.
int lfs_writefile(lfs* fs, segstate* sp, vnode* vp);
void lfs_acquire_finfo(lfs* fs, segstate* sp, ino_t ino, uint32_t version);
void lfs_release_finfo(segstate* sp);
// Appends a buffer to the partial segment: 1 when the segment had to be written first and the caller must
// offer it again. Gathered buffers get their disk addresses from lfs_updatemeta.
int lfs_gatherblock(segstate* sp, buf* bp, mutex* held);
void lfs_updatemeta(segstate* sp);
void lfs_release_live(lfs* fs, int64_t address, uint32_t oldsize);
void lfs_gather_indirect(lfs* fs, segstate* sp, vnode* vp);
// A piece of a page write: a buffer over busy pages, outside the buffer cache and every vnode's lists,
// whose write was counted when it was made. Its completion finishes its share of the pages.
bool lfs_is_page_piece(const buf* bp);
// The contiguity test of page writes: written or reserved blocks form one run, and so do holes.
bool lfs_issequential_hole(const lfs* fs, int64_t daddr0, int64_t daddr1);
int lfs_writeinode(lfs* fs, segstate* sp, ulfs_inode* ip);
// Puts the times the inode's marks ask for into its dinode, and clears the marks.
void lfs_itimes(ulfs_inode* ip);

// Usage corrections of truncations, applied when the writer writes the inode (or, for files freed inside
// a directory operation, at the next checkpoint). The segment lock is held.
void lfs_update_seguse(lfs* fs, ulfs_inode* ip, int64_t segment, uint32_t num);
// Charges a freed block to its segment; runs of one segment cost one record.
void lfs_blkfree(lfs* fs, ulfs_inode* ip, int64_t daddr, uint32_t size, int64_t* lastseg, uint32_t* num);
void lfs_finalize_ino_seguse(lfs* fs, ulfs_inode* ip);
void lfs_finalize_fs_seguse(lfs* fs);
void lfs_defer_seguse(lfs* fs, ulfs_inode* ip); // the inode's records join the mount's
void lfs_drop_seguse(segdelta** list);          // at unmount and reclaim, when nothing can apply them

// The paging chain: files whose pages the page daemon could not put, for the writer thread. lfs_lock held.
void lfs_pchain_add(ulfs_inode* ip);
void lfs_pchain_remove(ulfs_inode* ip);
// Writes the files of open directory operations, and of the paging chain, as the writer thread does.
// Both are called as a registered writer (lfs_writer_enter); EROFS on a read-only mount.
[[nodiscard]] int lfs_flush_dirops(lfs* fs);
[[nodiscard]] int lfs_flush_pchain(lfs* fs);

// Whole writes.
[[nodiscard]] int lfs_segwrite(mount* mp, uint16_t flags);
[[nodiscard]] int lfs_vflush(vnode* vp);
void lfs_imtime(lfs* fs);
[[nodiscard]] int lfs_flushfiles(mount* mp, int flags);

// Delayed writes and the writer's own buffers.
inline constexpr int BW_CLEAN = 0x1; // on behalf of the cleaner
[[nodiscard]] int lfs_bwrite_ext(buf* bp, int flags);
int lfs_bwrite(vop_bwrite_args* ap);
buf* lfs_newbuf(lfs* fs, vnode* vp, daddr_t daddr, size_t size, int type);
void lfs_freebuf(lfs* fs, buf* bp);
// Charges and discharges a locked buffer; bufcache_lock held.
void lfs_lock_buffer(buf* bp);
void lfs_unlock_buffer(buf* bp);
bool lfs_fits(const lfs* fs, int64_t fsb);
[[nodiscard]] int lfs_availwait(lfs* fs, int64_t fsb);
// Reserves fsb fragments of log space and as many buffers for an operation on vp (and vp2); the same call
// with -fsb gives them back, and never sleeps. lfs_lock must not be held. An operation that frees room (a
// removal, a shrinking truncation) may go into the segment reserve above the writer's own. Reserve before
// taking the segment lock: its holder, a directory operation and the segment unlock's inactivation are
// counted but never wait.
[[nodiscard]] int lfs_reserve(lfs* fs, vnode* vp, vnode* vp2, int64_t fsb,
                              lfs_reservation kind = lfs_reservation::takes_room);
void lfs_flush_fs(lfs* fs, uint16_t flags);               // lfs_lock held
void lfs_flush(lfs* fs, uint16_t flags, bool only_onefs); // lfs_lock held
[[nodiscard]] int lfs_check(vnode* vp, int64_t lbn, uint16_t flags);
void lfs_start_writer();

// Block allocation: the block holding `startoffset`, of which the caller writes `iosize` bytes. Charges the
// free counts and marks new blocks unwritten; ENOSPC changes nothing. lfs::fraglk must not be held.
inline constexpr int BA_CLRBUF = 0x1; // a new block's buffer is zeroed
[[nodiscard]] int lfs_balloc(vnode* vp, off_t startoffset, int iosize, kauth_cred* cred, int flags,
                             buf** bpp);
[[nodiscard]] int lfs_fragextend(vnode* vp, int osize, int nsize, int64_t lbn, buf** bpp, kauth_cred* cred);

// Blocks allocated for pages, without a buffer, from lfs_balloc until the segment writer or truncation
// takes them: each has committed a block of room in the log. Registering a block twice counts once.
struct lfs_lbnentry {
    lfs_lbnentry* left;
    lfs_lbnentry* right;
    int64_t lbn;
};
void lfs_register_block(vnode* vp, int64_t lbn); // may sleep
void lfs_deregister_block(vnode* vp, int64_t lbn);
void lfs_deregister_all(vnode* vp);
void lfs_lbnentry_init();
void lfs_lbnentry_done();
extern uint64_t locked_fakequeue_count; // registered blocks, charged as if they were locked buffers

// Inode marks that count in dlfs_uinodes; lfs_lock held.
void lfs_mark(ulfs_inode* ip, uint32_t marks);
void lfs_unmark(ulfs_inode* ip, uint32_t marks);
inline constexpr uint32_t IN_ALLMOD =
    IN_ACCESS | IN_CHANGE | IN_UPDATE | IN_MODIFIED | IN_ACCESSED | IN_CLEANING | IN_MODIFY;

// The locked delayed writes of every mount, guarded by lfs_lock.
extern int locked_queue_count;
extern int64_t locked_queue_bytes;
extern int locked_queue_waiters;
extern int locked_queue_rcount;     // buffers reserved by lfs_reserve
extern int64_t locked_queue_rbytes; // and their bytes
extern int lfs_subsys_pages;
extern condvar locked_queue_cv;
extern condvar lfs_writerd_cv;
extern condvar lfs_writing_cv;
int lfs_max_bufs();
int lfs_wait_bufs();
int lfs_max_pages();
int lfs_wait_pages();
