// Buffers: the unit of every block transfer, and the cache of file-system metadata.
//
// Whoever holds a buffer busy owns it until exactly one of brelse(), bwrite(), bawrite(), bdwrite() or
// putiobuf(). Every transfer ends in exactly one biodone(), which may be called from an interrupt.
// Lock order: bufcache_lock, then the buffer's b_objlock.
#pragma once

#include "kern/sched/workqueue.h"
#include "kern/sync/condvar.h"
#include "kern/sync/mutex.h"
#include "lib/base.h"
#include "lib/list.h"
#include "lib/rbtree.h"

struct cpu_info;
struct proc;
struct vnode;

// buf::b_flags: the request. They belong to the buffer's owner.
inline constexpr uint32_t B_WRITE = 0;
inline constexpr uint32_t B_ASYNC = 0x00000004;   // nobody waits: completion releases the buffer
inline constexpr uint32_t B_COWDONE = 0x00000400; // the copy-on-write hooks have run
inline constexpr uint32_t B_GATHERED = 0x00001000;
inline constexpr uint32_t B_LOCKED = 0x00004000; // stays in memory: the journal has it
inline constexpr uint32_t B_PHYS = 0x00040000;   // to or from user memory
inline constexpr uint32_t B_RAW = 0x00080000;
inline constexpr uint32_t B_READ = 0x00100000;
inline constexpr uint32_t B_DEVPRIVATE = 0x02000000;
inline constexpr uint32_t B_MEDIA_FUA = 0x08000000; // force unit access
inline constexpr uint32_t B_MEDIA_DPO = 0x10000000; // disable page out
inline constexpr uint32_t B_MEDIA_FLAGS = B_MEDIA_FUA | B_MEDIA_DPO;

// buf::b_cstate: the place in the cache. Guarded by bufcache_lock.
inline constexpr uint32_t BC_AGE = 0x00000001; // reuse it early
inline constexpr uint32_t BC_BUSY = 0x00000010;
inline constexpr uint32_t BC_INVAL = 0x00002000;
inline constexpr uint32_t BC_NOCACHE = 0x00008000; // invalidate on release
inline constexpr uint32_t BC_WANTED = 0x00800000;
inline constexpr uint32_t BC_VFLUSH = 0x04000000;       // busy, but still on its free queue
inline constexpr uint32_t BC_WRITE_FAILED = 0x20000000; // dirty again after its write failed: not a victim

// buf::b_dstate: completion. Guarded by b_objlock.
inline constexpr uint32_t BD_DELWRI = 0x00000080; // dirty
inline constexpr uint32_t BD_DONE = 0x00000200;

// buf::b_priority
inline constexpr int BPRIO_TIMENONCRITICAL = 0;
inline constexpr int BPRIO_TIMELIMITED = 1;
inline constexpr int BPRIO_TIMECRITICAL = 2; // a thread waits for it
inline constexpr int BPRIO_DEFAULT = BPRIO_TIMELIMITED;

inline constexpr int MAXBSIZE = 65536; // the largest buffer

struct buf {
    // The buffer is on one driver's queue, one work queue or the completion queue, never on two.
    union {
        list_link<buf> b_qlink = {};
        rb_node b_qnode;
        work b_work;
    };
    void (*b_iodone)(buf*); // takes the buffer over at completion
    int b_error;
    int b_resid;
    uint32_t b_flags; // B_*
    int b_priority;
    int b_bufsize; // bytes of memory at b_data
    int b_bcount;  // bytes requested, or valid
    dev_t b_dev;
    void* b_data;
    daddr_t b_blkno;    // in DEV_BSIZE units from the start of the partition
    daddr_t b_rawblkno; // from the start of the disk
    proc* b_userproc;   // whose memory a B_PHYS transfer uses
    void* b_saveaddr;   // what keeps the user pages mapped
    cpu_info* b_cpu;
    void* b_ownerdata;
    off_t b_dirofs;

    // Guarded by bufcache_lock.
    condvar b_busywait_cv;
    hlist_link<buf> b_hashlink;
    hlist_link<buf> b_vnlink;
    list_link<buf> b_freelink;
    list_link<buf> b_journallink; // guarded by the journal
    daddr_t b_lblkno;
    int b_freequeue;
    uint32_t b_cstate; // BC_*
    vnode* b_vp;

    // Guarded by b_objlock, which is the vnode's interlock, or buffer_lock without a vnode.
    condvar b_done_cv;
    uint32_t b_dstate; // BD_*
    mutex* b_objlock;
};

using buf_queue = list<buf, &buf::b_qlink>;
using buf_vnode_list = hlist<buf, &buf::b_vnlink>;

inline buf* work_to_buf(work* item) { return reinterpret_cast<buf*>(item); }
inline char* buf_bytes(const buf* bp) { return static_cast<char*>(bp->b_data); }

extern mutex bufcache_lock;
extern mutex buffer_lock;
extern size_t bufpages; // a fixed size for the cache, or 0

void bufinit();
void bufinit2();
void biohist_init();
[[nodiscard]] int buf_setvalimit(size_t bytes);
size_t buf_memcalc();
unsigned buf_nbuf();

inline constexpr int GETBLK_CATCH = 0x100; // slpflag: signals end the wait
inline constexpr int BREAD_MODIFY = 0x1;   // the caller will change the block

// These return busy buffers. A failed read leaves *bpp null.
buf* getblk(vnode* vp, daddr_t lblkno, int size, int slpflag, int slptimeo);
buf* geteblk(int size);
[[nodiscard]] int bread(vnode* vp, daddr_t lblkno, int size, int flags, buf** bpp);
[[nodiscard]] int breadn(vnode* vp, daddr_t lblkno, int size, const daddr_t* rablks, const int* rasizes,
                         int nrablks, int flags, buf** bpp);
[[nodiscard]] int allocbuf(buf* bp, int size, bool preserve);

// These give a busy buffer up.
int bwrite(buf* bp);
void bawrite(buf* bp);
void bdwrite(buf* bp);
void brelse(buf* bp, uint32_t set_cstate);

void binvalbuf(vnode* vp, daddr_t lblkno);

// With bufcache_lock held.
void brelsel(buf* bp, uint32_t set_cstate);
void bremfree(buf* bp);
buf* incore(vnode* vp, daddr_t lblkno);
void unmark_failed_write(buf* bp);
// EPASSON: the caller slept and must look the buffer up again.
[[nodiscard]] int bbusy(buf* bp, bool intr, int timo, mutex* interlock);
// Frees buffers until so many bytes are freed, but not below the low-water mark unless `below_lowater`: the
// mark keeps the cache from being squeezed by an ordinary shortage, not from giving memory back when nothing
// else can.
int buf_drain(int bytes, bool below_lowater = false);
// Gives the empty pages of the data pools back to the system at once, rather than once they have been empty
// for a while: for memory wanted now, after a drain below the mark.
void buf_give_back_pages();

// With bufcache_lock and the vnode's interlock held.
void bgetvp(vnode* vp, buf* bp);
void brelvp(buf* bp);
void reassignbuf(buf* bp, vnode* vp);

// Completion.
void biodone(buf* bp);
int biowait(buf* bp);
void vwakeup(buf* bp); // one write of the buffer's vnode has ended; b_objlock is held

// Fails a transfer that was never started.
inline void biofail(buf* bp, int error)
{
    bp->b_error = error;
    bp->b_resid = bp->b_bcount;
    biodone(bp);
}

// Ends a transfer that a file system has served without the device, all of it, or that failed before one
// started; returns the error.
inline int biocomplete(buf* bp, int error)
{
    bp->b_error = error;
    bp->b_resid = error ? bp->b_bcount : 0;
    biodone(bp);
    return error;
}

// Buffers outside the cache.
buf* getiobuf(vnode* vp, bool waitok);
void putiobuf(buf* bp);
void buf_init(buf* bp);
void buf_destroy(buf* bp);

// A master completes once its pieces, and what nestiobuf_done() skips, add up to its b_resid.
void nestiobuf_setup(buf* master, buf* piece, int offset, size_t size);
void nestiobuf_iodone(buf* piece);
void nestiobuf_done(buf* master, int donebytes, int error);
