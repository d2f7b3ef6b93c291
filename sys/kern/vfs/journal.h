// The journal: a write-ahead log of a file system's metadata blocks.
//
// A file system brackets each change with wapbl_begin() and wapbl_end(); the buffers it dirties meanwhile
// stay in memory until wapbl_flush() has committed them to the log. The core reaches the journal only through
// mount::wapbl_op, so a kernel can be linked without it. An operation ends in the thread that began it. One
// that the thread begins inside it on the same journal (a page fault while a write copies in, say) only
// nests: it neither flushes nor takes the journal's lock again. Lock order: bufcache_lock, then the journal's
// mutex.
#pragma once

#include "kern/vfs/mount.h"

struct wapbl;
struct wapbl_replay;

// Blocks freed in the open transaction, which must not be reused before it commits.
struct wapbl_dealloc {
    list_link<wapbl_dealloc> link;
    daddr_t blkno;
    int length;
};
using wapbl_dealloc_list = list<wapbl_dealloc, &wapbl_dealloc::link>;

// Called before every flush or discard, and after a flush that failed.
using wapbl_flush_fn = void (*)(mount* mp, wapbl_dealloc_list* freed);

// An inode that was allocated but had no name when the log ended.
struct wapbl_unlinked_inode {
    uint32_t number;
    uint32_t mode;
};

struct wapbl_replay {
    vnode* jr_logvp;
    vnode* jr_devvp;
    daddr_t jr_logstart;
    int jr_log_bshift;
    int jr_fs_bshift;
    off_t jr_area_off;
    off_t jr_area_size;
    uint32_t jr_gen;

    // Only while the replay is open.
    void* jr_readbuf;
    struct wapbl_block_chain* jr_blockmap;
    uint32_t jr_blockmap_mask;
    size_t jr_blockmap_count;

    off_t jr_ino_start; // the part of the log that holds the inode list
    off_t jr_ino_end;
    unsigned jr_ino_count;
    wapbl_unlinked_inode* jr_ino_list;
};

// The log is `count` blocks of `blksize` bytes at `off` in `vp`. Block numbers are in DEV_BSIZE units.
[[nodiscard]] int wapbl_replay_start(wapbl_replay** wrp, vnode* vp, daddr_t off, size_t count,
                                     size_t blksize);
bool wapbl_replay_isopen1(wapbl_replay* wr);
bool wapbl_replay_lies_below(const wapbl_replay* wr, daddr_t end); // whether every logged block ends by `end`
bool wapbl_replay_can_read(wapbl_replay* wr, daddr_t blk, long length);
[[nodiscard]] int wapbl_replay_read(wapbl_replay* wr, void* data, daddr_t blk, long length);
[[nodiscard]] int wapbl_replay_write(wapbl_replay* wr, vnode* fsdevvp);
void wapbl_replay_stop(wapbl_replay* wr); // keeps the inode list
void wapbl_replay_free(wapbl_replay* wr);

[[nodiscard]] int wapbl_start(wapbl** wlp, mount* mp, vnode* vp, daddr_t off, size_t count, size_t blksize,
                              wapbl_replay* wr, wapbl_flush_fn preflush, wapbl_flush_fn flush_failed);
[[nodiscard]] int wapbl_stop(wapbl* wl, bool force);
[[nodiscard]] int wapbl_begin(wapbl* wl, const char* file, int line);
void wapbl_end(wapbl* wl);
[[nodiscard]] int wapbl_flush(wapbl* wl, bool waitfor);
void wapbl_empty_after_commit(wapbl* wl); // the next flush leaves nothing to replay
bool wapbl_is_idle(wapbl* wl);            // no operation is open at this moment
void wapbl_discard(wapbl* wl);

void wapbl_add_buf(wapbl* wl, buf* bp);
void wapbl_remove_buf(wapbl* wl, buf* bp);
void wapbl_resize_buf(wapbl* wl, buf* bp, long old_size, long old_count);
void wapbl_biodone(buf* bp);

[[nodiscard]] int wapbl_register_deallocation(wapbl* wl, daddr_t blk, int length, bool force, void** cookiep);
void wapbl_unregister_deallocation(wapbl* wl, void* cookie);
void wapbl_register_inode(wapbl* wl, ino_t ino, mode_t mode);
void wapbl_unregister_inode(wapbl* wl, ino_t ino, mode_t mode);

void wapbl_jlock_assert(wapbl* wl);
void wapbl_junlock_assert(wapbl* wl);

// Synchronous transfers that bypass the buffer cache.
[[nodiscard]] int wapbl_read(void* data, size_t length, vnode* devvp, daddr_t blk);
[[nodiscard]] int wapbl_write(const void* data, size_t length, vnode* devvp, daddr_t blk);

void wapbl_print(wapbl* wl, bool full, void (*print)(const char*, ...));
void wapbl_dump(wapbl* wl);

struct wapbl_ops {
    void (*discard)(wapbl*);
    bool (*replay_isopen)(wapbl_replay*);
    bool (*replay_can_read)(wapbl_replay*, daddr_t, long);
    int (*replay_read)(wapbl_replay*, void*, daddr_t, long);
    void (*add_buf)(wapbl*, buf*);
    void (*remove_buf)(wapbl*, buf*);
    void (*resize_buf)(wapbl*, buf*, long, long);
    int (*begin)(wapbl*, const char*, int);
    void (*end)(wapbl*);
    void (*junlock_assert)(wapbl*);
    void (*jlock_assert)(wapbl*);
    void (*biodone)(buf*);
};

// What a file system stores in mount::wapbl_op.
extern const struct wapbl_ops wapbl_ops;
