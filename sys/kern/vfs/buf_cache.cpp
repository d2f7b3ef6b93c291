// The buffer cache: the hash, the free queues, and reading and writing through them.

#include "abi/disk.h"
#include "kern/alloc/hashinit.h"
#include "kern/alloc/pool.h"
#include "kern/device/devsw.h"
#include "kern/entropy/cprng.h"
#include "kern/fd/file.h"
#include "kern/proc/lwp.h"
#include "kern/sched/sched.h"
#include "kern/security/kauth.h"
#include "kern/vfs/fstrans.h"
#include "kern/vfs/internal.h"
#include "kern/vfs/journal.h"
#include "miscfs/specfs/specfs.h"
#include "uvm/uvm.h"

using buf_chain = hlist<buf, &buf::b_hashlink>;

mutex bufcache_lock;
mutex buffer_lock;
condvar needbuffer_cv{};
constinit buf_free_queue bufqueues[BQ_COUNT] = {};

static constinit object_cache<buf> buf_cache{};
static buf_chain* bufhashtbl;
static uint32_t bufhash;              // mask
static constinit buf_chain invalhash; // the buffers of geteblk()

static buf_chain& chain_of(const vnode* vp, daddr_t lblkno)
{
    return bufhashtbl[((reinterpret_cast<intptr_t>(vp) >> 8) + uint32_t(lblkno)) & bufhash];
}

static void unhash(buf* bp)
{
    if (bp->b_hashlink.linked())
        buf_chain::remove(bp);
}

static mount* mount_of(const buf* bp) { return bp->b_vp ? vnode_block_mount(bp->b_vp) : nullptr; }

// True for a write that must go through the mount's journal, as all do but the journal's own.
static bool is_for_journal(const buf* bp, const mount* mp)
{
    return mp && mp->wapbl && bp->b_iodone != mp->wapbl_op->biodone;
}

static void bufhash_stats(hashstat_record* record)
{
    for (uint32_t i = 0; i <= bufhash; i++) {
        {
            mutex_guard held(bufcache_lock);
            hashstat_add_chain(record, bufhashtbl[i].count());
        }
        preempt_point();
    }
}

void bufinit()
{
    cv_init(&needbuffer_cv, "needbuf");
    bufmem_init();
    buf_cache.init("bufpl", IPL_SOFTBIO);
    bufio_init();
    bufhashtbl = hashinit<buf_chain>(buf_nbuf(), true, &bufhash);
    hashstat_register("bufhash", "buffer hash", bufhash_stats);
}

// No kernel configuration keeps a history of block I/O.
void biohist_init() {}

unsigned buf_records_in_use() { return pool_cache_nget(&buf_cache) - pool_cache_nput(&buf_cache); }

void bremfree(buf* bp)
{
    buf_free_queue& queue = bufqueues[bp->b_freequeue];
    queue.buffers.remove(bp);
    queue.bytes -= bp->b_bufsize;
    if (queue.marker == bp)
        queue.marker = nullptr;
}

static void enqueue_free(buf* bp)
{
    const bool invalid = bp->b_cstate & BC_INVAL;
    if (!invalid && (bp->b_flags & B_LOCKED))
        bp->b_freequeue = BQ_LOCKED;
    else
        bp->b_freequeue = invalid || (bp->b_cstate & BC_AGE) ? BQ_AGE : BQ_LRU;

    buf_free_queue& queue = bufqueues[bp->b_freequeue];
    queue.bytes += bp->b_bufsize;
    if (invalid)
        queue.buffers.push_front(bp);
    else
        queue.buffers.push_back(bp);
}

buf* incore(vnode* vp, daddr_t lblkno)
{
    return chain_of(vp, lblkno).find([=](buf* bp) {
        return bp->b_vp == vp && bp->b_lblkno == lblkno && !(bp->b_cstate & BC_INVAL);
    });
}

static int wait_on(condvar* cv, bool interruptible, int timeout)
{
    return interruptible ? cv_timedwait_sig(cv, &bufcache_lock, timeout)
                         : cv_timedwait(cv, &bufcache_lock, timeout);
}

int bbusy(buf* bp, bool intr, int timo, mutex* interlock)
{
    if (!(bp->b_cstate & BC_BUSY)) {
        bp->b_cstate |= BC_BUSY;
        return 0;
    }
    if (uvm_lwp_is_pagedaemon(curlwp))
        return EDEADLK;

    bp->b_cstate |= BC_WANTED;
    if (interlock)
        mutex_exit(interlock);
    const int error = wait_on(&bp->b_busywait_cv, intr, timo); // the buffer may be gone after this
    if (interlock)
        mutex_enter(interlock);
    return error ? error : EPASSON;
}

// Past this many blocks kept after a failed write, a block whose write fails goes as it did before: a disk
// that fails every write must not fill the cache with blocks that nothing frees.
static constexpr unsigned FAILED_WRITES_KEPT_MAX = 16;
static unsigned failed_writes_kept; // buffers marked BC_WRITE_FAILED

static void mark_failed_write(buf* bp)
{
    if (!(bp->b_cstate & BC_WRITE_FAILED)) {
        bp->b_cstate |= BC_WRITE_FAILED;
        failed_writes_kept++;
    }
}

void unmark_failed_write(buf* bp)
{
    if (bp->b_cstate & BC_WRITE_FAILED) {
        bp->b_cstate &= ~BC_WRITE_FAILED;
        failed_writes_kept--;
    }
}

// Makes a buffer stand for no block.
static void forget_block(buf* bp)
{
    unmark_failed_write(bp);
    unhash(bp);
    mutex_guard held(bp->b_objlock);
    bp->b_dstate &= ~(BD_DONE | BD_DELWRI);
    if (bp->b_vp)
        brelvp(bp);
}

// A failed asynchronous write leaves the block as the file system last made it, and the cache holds the only
// copy that is right: read again from the disk, the old one would be taken for it. So the buffer stays,
// dirty, for a later sync to write again; whoever waits for the vnode's writes hears of the failure through
// its counts. (A synchronous writer is told, and undoes its change: the block goes.) Only a failure that a
// later write may cure keeps the block: not a device that has gone away or a vnode that has been reclaimed,
// which nobody would write again, nor one past the cache's share for such blocks.
static void keep_failed_write(buf* bp)
{
    if (bp->b_error != EIO || bp->b_dev == DEV_NONE || !bdev_present(bp->b_dev))
        return;
    if (!(bp->b_cstate & BC_WRITE_FAILED) && failed_writes_kept >= FAILED_WRITES_KEPT_MAX)
        return;
    mutex_guard held(bp->b_objlock);
    if (bp->b_vp->state == VS_RECLAIMED)
        return;
    bp->b_error = bp->b_resid = 0;
    mark_failed_write(bp);
    bp->b_dstate = BD_DELWRI;
    reassignbuf(bp, bp->b_vp);
}

void brelsel(buf* bp, uint32_t set_cstate)
{
    bp->b_cstate |= set_cstate;
    cv_signal(&needbuffer_cv);
    if (bp->b_cstate & BC_WANTED)
        bp->b_cstate &= ~(BC_WANTED | BC_AGE);

    // A clean block may be overwritten behind the hooks' backs before it is next changed here.
    if (!(bp->b_dstate & BD_DELWRI))
        bp->b_flags &= ~B_COWDONE;

    // The journal's buffers stay, to be written again.
    const bool locked = bp->b_flags & B_LOCKED;
    if (locked)
        bp->b_error = 0;
    if (unlikely(bp->b_error) && !(bp->b_flags & B_READ)) {
        if (mount* mp = mount_of(bp))
            mp->lost_write = true;
        // Unless the caller has given the block up.
        if ((bp->b_flags & B_ASYNC) && bp->b_vp && bp->b_bufsize > 0 &&
            !(bp->b_cstate & (BC_INVAL | BC_NOCACHE)))
            keep_failed_write(bp);
    }
    if ((bp->b_cstate & BC_NOCACHE) || bp->b_error || bp->b_bufsize <= 0)
        bp->b_cstate |= BC_INVAL;

    bool queued = bp->b_cstate & BC_VFLUSH;
    if (queued && (locked || (bp->b_cstate & (BC_INVAL | BC_AGE)))) {
        bremfree(bp);
        queued = false;
    }
    if (bp->b_cstate & BC_INVAL) {
        if (mount* mp = locked ? mount_of(bp) : nullptr; mp && mp->wapbl)
            mp->wapbl_op->remove_buf(mp->wapbl, bp);
        forget_block(bp);
        cv_broadcast(&bp->b_busywait_cv);
    }
    if (bp->b_bufsize <= 0) {
        buf_destroy(bp);
        return buf_cache.put(bp);
    }
    if (!queued)
        enqueue_free(bp);
    bp->b_cstate &= ~(BC_AGE | BC_BUSY | BC_NOCACHE | BC_VFLUSH);
    bp->b_flags &= ~B_ASYNC;
    cv_signal(&bp->b_busywait_cv);
}

void brelse(buf* bp, uint32_t set_cstate)
{
    mutex_guard held(bufcache_lock);
    brelsel(bp, set_cstate);
}

// Between the water marks, the fuller the cache the less likely it is to grow.
static bool should_grow()
{
    constexpr size_t steps = 16;

    if (bufmem < bufmem_lowater)
        return true;
    if (bufmem > bufmem_hiwater || !bufqueues[BQ_AGE].buffers.empty())
        return false;
    return bufmem - bufmem_lowater <= (bufmem_hiwater - bufmem_lowater) / steps * (cprng_fast32() % steps);
}

static buf* create_buffer()
{
    mutex_released unlocked(bufcache_lock);
    buf* bp = buf_create(&buf_cache, PR_NOWAIT);
    if (bp)
        bp->b_cstate = BC_BUSY;
    return bp;
}

namespace {

// The transactions that writing a dirty victim needs: on the vnode's mount, and on the file system that a
// block device carries. Whoever looks for a buffer must not wait for a suspension to end.
class victim_transactions : noncopyable {
public:
    ~victim_transactions() { end(); }

    bool try_start(const buf* bp)
    {
        for (mount* mp : {bp->b_vp->mount, mount_of(bp)}) {
            if (!mp)
                continue;
            if (fstrans_start_nowait(mp) != 0) {
                end();
                return false;
            }
            started[count++] = mp;
        }
        return true;
    }

private:
    void end()
    {
        while (count > 0)
            fstrans_done(started[--count]);
    }

    mount* started[2];
    unsigned count = 0;
};

} // namespace

static buf* choose_victim(victim_transactions& transactions)
{
    // A block whose write has failed is written again by a sync, not each time a buffer is wanted.
    const auto will_do = [&](buf* bp) {
        if (bp->b_cstate & BC_VFLUSH)
            return true;
        if (!(bp->b_dstate & BD_DELWRI))
            return true;
        return !(bp->b_cstate & BC_WRITE_FAILED) && transactions.try_start(bp);
    };
    buf* bp = bufqueues[BQ_AGE].buffers.find(will_do);
    return bp ? bp : bufqueues[BQ_LRU].buffers.find(will_do);
}

// When nothing else will do, a block whose write has failed goes, as it would have when the write failed.
static buf* choose_failed_write()
{
    if (failed_writes_kept == 0)
        return nullptr;
    const auto failed = [](buf* bp) {
        return (bp->b_cstate & (BC_WRITE_FAILED | BC_VFLUSH)) == BC_WRITE_FAILED;
    };
    buf* bp = bufqueues[BQ_AGE].buffers.find(failed);
    return bp ? bp : bufqueues[BQ_LRU].buffers.find(failed);
}

// The data memory stays, for allocbuf() to use again.
static void make_empty(buf* bp)
{
    forget_block(bp);
    bp->b_cstate = BC_BUSY;
    bp->b_flags = 0;
    bp->b_dev = DEV_NONE;
    bp->b_blkno = bp->b_lblkno = bp->b_rawblkno = 0;
    bp->b_iodone = nullptr;
    bp->b_error = bp->b_resid = bp->b_bcount = 0;
}

// A busy buffer of no block, or null after having slept or written a victim.
buf* getnewbuf(int slpflag, int slptimeo, bool from_bufq)
{
    for (;;) {
        if (!from_bufq && should_grow())
            if (buf* bp = create_buffer())
                return bp;

        victim_transactions transactions;
        buf* bp = choose_victim(transactions);
        if (!bp && (bp = choose_failed_write())) {
            bremfree(bp);
            bp->b_cstate |= BC_BUSY;
            cv_broadcast(&bp->b_busywait_cv);
            make_empty(bp);
            return bp;
        }
        if (!bp) {
            if (!from_bufq || !uvm_lwp_is_pagedaemon(curlwp))
                wait_on(&needbuffer_cv, slpflag & GETBLK_CATCH, slptimeo);
            return nullptr;
        }
        bremfree(bp);
        bp->b_cstate |= BC_BUSY;
        cv_broadcast(&bp->b_busywait_cv);

        if (bp->b_cstate & BC_VFLUSH) {
            // It is being written; see that it is reused soon after.
            bp->b_cstate = (bp->b_cstate & ~BC_VFLUSH) | BC_AGE;
        } else if (bp->b_dstate & BD_DELWRI) {
            bp->b_cstate |= BC_AGE;
            mutex_released unlocked(bufcache_lock);
            bawrite(bp);
            return nullptr;
        } else {
            make_empty(bp);
            return bp;
        }
    }
}

// Makes the block's buffer busy, entering one if there is none.
static buf* claim_block(vnode* vp, daddr_t lblkno, int slpflag, int slptimeo, bool* was_cached)
{
    mutex_guard held(bufcache_lock);
    for (;;) {
        if (buf* bp = incore(vp, lblkno)) {
            const int error = bbusy(bp, slpflag & GETBLK_CATCH, slptimeo, nullptr);
            if (error == EPASSON)
                continue;
            if (error)
                return nullptr;
            bremfree(bp);
            *was_cached = true;
            return bp;
        }

        buf* bp = getnewbuf(slpflag, slptimeo, false);
        if (!bp)
            continue;
        if (incore(vp, lblkno)) {
            brelsel(bp, BC_INVAL);
            continue;
        }
        bp->b_blkno = bp->b_rawblkno = bp->b_lblkno = lblkno;
        chain_of(vp, lblkno).push_front(bp);
        mutex_guard attached(vp->interlock);
        bgetvp(vp, bp);
        *was_cached = false;
        return bp;
    }
}

buf* getblk(vnode* vp, daddr_t lblkno, int size, int slpflag, int slptimeo)
{
    bool was_cached;
    buf* bp = claim_block(vp, lblkno, slpflag, slptimeo, &was_cached);
    if (!bp)
        return nullptr;

    // A buffer whose memory and count are both the size asked, as a cached block's mostly are, is left as
    // it is: allocbuf() would change nothing.
    const bool fits = size > 0 && bp->b_bufsize == size && bp->b_bcount == size;
    if (!(bp->b_flags & B_LOCKED) && !fits && allocbuf(bp, size, was_cached) != 0) {
        brelse(bp, was_cached ? 0 : BC_INVAL);
        return nullptr;
    }
    bp->b_priority = BPRIO_DEFAULT;
    return bp;
}

buf* geteblk(int size)
{
    buf* bp;
    {
        mutex_guard held(bufcache_lock);
        while (!(bp = getnewbuf(0, 0, false)))
            continue;
        bp->b_cstate |= BC_INVAL;
        invalhash.push_front(bp);
    }
    bp->b_priority = BPRIO_DEFAULT;
    const int error = allocbuf(bp, size, false);
    KASSERT(error == 0);
    return bp;
}

// Gets a block and starts reading it unless it is valid. An asynchronous caller keeps nothing.
static buf* bio_doread(vnode* vp, daddr_t lblkno, int size, uint32_t async)
{
    buf* bp = getblk(vp, lblkno, size, 0, 0);
    if (!bp)
        return nullptr;

    if (!(bp->b_dstate & (BD_DONE | BD_DELWRI))) {
        bp->b_flags |= B_READ | async;
        bp->b_priority = async ? BPRIO_TIMELIMITED : BPRIO_TIMECRITICAL;
        VOP_STRATEGY(vp, bp);
        curlwp->rusage.ru_inblock++;
    } else if (async) {
        brelse(bp, 0);
    }
    if (mount* mp = vnode_block_mount(vp))
        (async ? mp->stat.f_asyncreads : mp->stat.f_syncreads)++;
    return bp;
}

static bool is_cached(vnode* vp, daddr_t lblkno)
{
    mutex_guard held(bufcache_lock);
    return incore(vp, lblkno);
}

int breadn(vnode* vp, daddr_t lblkno, int size, const daddr_t* rablks, const int* rasizes, int nrablks,
           int flags, buf** bpp)
{
    *bpp = nullptr;
    buf* bp = bio_doread(vp, lblkno, size, 0);
    if (!bp)
        return ENOMEM;

    for (int i = 0; i < nrablks; i++)
        if (!is_cached(vp, rablks[i]))
            bio_doread(vp, rablks[i], rasizes[i], B_ASYNC);

    int error = biowait(bp);
    if (!error && (flags & BREAD_MODIFY))
        error = fscow_run(bp, true);
    if (error)
        brelse(bp, 0);
    else
        *bpp = bp;
    return error;
}

int bread(vnode* vp, daddr_t lblkno, int size, int flags, buf** bpp)
{
    return breadn(vp, lblkno, size, nullptr, nullptr, 0, flags, bpp);
}

// Moves a buffer between its vnode's clean and dirty lists.
static void set_dirty(buf* bp, bool dirty)
{
    mutex_guard cache(bufcache_lock);
    mutex_guard held(bp->b_objlock);
    bp->b_dstate = dirty ? BD_DELWRI : 0;
    unmark_failed_write(bp);
    reassignbuf(bp, bp->b_vp);
    cv_broadcast(&bp->b_busywait_cv);
}

int bwrite(buf* bp)
{
    vnode* const vp = bp->b_vp;
    mount* const mp = mount_of(bp);
    const bool async = bp->b_flags & B_ASYNC;

    if (is_for_journal(bp, mp) || (!async && mp && (mp->flag & MNT_ASYNC))) {
        bdwrite(bp);
        return 0;
    }
    if (mp)
        (async ? mp->stat.f_asyncwrites : mp->stat.f_syncwrites)++;

    bp->b_error = 0;
    bp->b_flags &= ~B_READ;
    bp->b_priority = async ? BPRIO_TIMELIMITED : BPRIO_TIMECRITICAL;

    // Count the write before the buffer turns clean, so that a flush never finds it in neither state.
    vnode_count_output(vp, 1);
    if (bp->b_dstate & BD_DELWRI) {
        set_dirty(bp, false);
    } else {
        curlwp->rusage.ru_oublock++;
        mutex_guard held(bp->b_objlock);
        bp->b_dstate &= ~BD_DONE;
    }

    // Read once: an update of the mount may change them meanwhile.
    const uint32_t media = async || !mp ? 0 : mp->sync_media_flags & ~bp->b_flags;
    vnode* const flushed = async || !mp ? nullptr : mp->sync_flush_device;
    bp->b_flags |= media;
    VOP_STRATEGY(vp, bp);
    if (async)
        return 0;
    const int error = biowait(bp);
    bp->b_flags &= ~media;
    brelse(bp, 0);
    // The disk has the write. If it may not keep it, the file system is not to be called clean.
    int force = 0; // the write has marked the cache as holding something
    if (error == 0 && flushed && VOP_IOCTL(flushed, DIOCSYNCCACHE, &force, FWRITE, FSCRED) != 0)
        mp->lost_write = true;
    return error;
}

int vn_bwrite(vop_bwrite_args* ap) { return bwrite(ap->bp); }

void bawrite(buf* bp)
{
    bp->b_flags |= B_ASYNC;
    VOP_BWRITE(bp->b_vp, bp);
}

void bdwrite(buf* bp)
{
    // A tape must be written in order.
    if (bp->b_dev != DEV_NONE && bdev_type(bp->b_dev) == DEVSW_TYPE_TAPE)
        return bawrite(bp);

    if (mount* mp = mount_of(bp); is_for_journal(bp, mp))
        mp->wapbl_op->add_buf(mp->wapbl, bp);

    if (!(bp->b_dstate & BD_DELWRI)) {
        curlwp->rusage.ru_oublock++;
        set_dirty(bp, true);
    }
    brelse(bp, 0);
}

void binvalbuf(vnode* vp, daddr_t lblkno)
{
    mutex_guard held(bufcache_lock);
    while (buf* bp = incore(vp, lblkno)) {
        const int error = bbusy(bp, false, 0, nullptr);
        if (error == EPASSON)
            continue;
        if (error)
            return;

        bremfree(bp);
        if (!(bp->b_dstate & BD_DELWRI))
            return brelsel(bp, BC_INVAL);
        bp->b_cstate |= BC_NOCACHE;
        mutex_released unlocked(bufcache_lock);
        bwrite(bp);
        return;
    }
}
