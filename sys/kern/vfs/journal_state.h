// A running journal. Private to the journal.
#pragma once

#include "kern/alloc/kmem.h"
#include "kern/log/evcnt.h"
#include "kern/vfs/journal_format.h"

struct lwp;

// A committed transaction whose blocks are on their way home.
struct wapbl_entry {
    list_link<wapbl_entry> link;
    wapbl* journal; // null once that has been discarded; bufcache_lock
    size_t writes;  // still in progress
    size_t log_bytes;
    int error;
};

struct wapbl_ino {
    hlist_link<wapbl_ino> link;
    ino_t number;
    mode_t mode;
};
using wapbl_ino_chain = hlist<wapbl_ino, &wapbl_ino::link>;

// A thread inside operations on the journal, and how many it has open. Only its first operation takes
// jl_rwlock; the ones it opens inside that neither flush nor take the lock again, since a flush waiting for
// the lock would keep them out while it waits for the first to end.
struct wapbl_holder {
    list_link<wapbl_holder> link;
    const lwp* thread;
    unsigned depth;
};

// Gathers log writes that follow each other on the disk.
struct wapbl_logbuf {
    list_link<wapbl_logbuf> link;
    buf* bp;
    char* data; // MAXPHYS bytes, wired, from the kernel map
    daddr_t address;
    size_t filled;
    uint32_t media_flags;
};
using wapbl_logbuf_list = list<wapbl_logbuf, &wapbl_logbuf::link>;

struct wapbl {
    // Constant.
    vnode* jl_logvp;
    vnode* jl_devvp;
    mount* jl_mount;
    daddr_t jl_logstart;
    int jl_log_bshift;
    int jl_fs_bshift;
    journal_area jl_area;
    size_t jl_maxbufs;
    size_t jl_maxbytes;
    int jl_maxfrees;
    size_t jl_entries_per_rec;
    int jl_diskcache;           // DISK_CACHE_*
    uint32_t jl_logwrite_flags; // the B_MEDIA_ flags that the disk takes
    wapbl_flush_fn jl_preflush;
    wapbl_flush_fn jl_flush_failed;

    rwlock jl_rwlock; // operations hold it shared, a flush exclusively

    // These belong to whoever flushes.
    kmem_buffer jl_commit_hdr;
    kmem_buffer jl_rec_scratch;
    wapbl_logbuf_list jl_logbufs; // the first may hold data
    wapbl_logbuf_list jl_logbufs_busy;
    int jl_log_error; // the first since the last commit

    mutex jl_mutex; // guards all below
    unsigned jl_opcount;
    list<wapbl_holder, &wapbl_holder::link> jl_holders;
    bool jl_empty_wanted;
    off_t jl_head; // as last committed
    off_t jl_tail;
    list<buf, &buf::b_journallink> jl_buflist; // the open transaction
    list<buf, &buf::b_journallink> jl_retry;   // failed on the way home; they join the next transaction
    size_t jl_nbufs;
    size_t jl_bytes;       // their memory
    size_t jl_bytes_valid; // their data
    wapbl_dealloc_list jl_frees;
    int jl_nfrees;
    wapbl_ino_chain* jl_inode_hash;
    uint32_t jl_inode_hash_mask;
    int jl_inode_count;
    list<wapbl_entry, &wapbl_entry::link> jl_pending; // oldest first
    condvar jl_reclaim_cv;
    size_t jl_reclaim_bytes; // of the log, which the tail may pass
    size_t jl_inode_reserve; // those of the last inode list, which it may not
    int jl_error_state;      // a block has not reached home

    char jl_ev_group[48];
    evcnt jl_ev_commit, jl_ev_journalwrite, jl_ev_jbufs_bio_nowait, jl_ev_metawrite, jl_ev_cacheflush;

    size_t block_size() const { return size_t{1} << jl_log_bshift; }
};

extern int wapbl_verbose_commit;

// Writing the log. A failed write shows at the commit, which then writes no header. ENOMEM: the log's
// buffers could not be had, and memory cannot be reclaimed; wapbl_log_fini() still frees what was taken.
[[nodiscard]] int wapbl_log_init(wapbl* wl);
void wapbl_log_fini(wapbl* wl);
void wapbl_write_blocks(wapbl* wl, off_t* offset);
void wapbl_write_revocations(wapbl* wl, off_t* offset);
void wapbl_write_inodes(wapbl* wl, off_t* offset);
[[nodiscard]] int wapbl_write_commit(wapbl* wl, off_t head, off_t tail);

inline journal_commit* commit_header(wapbl* wl) { return wl->jl_commit_hdr.as<journal_commit>(); }
