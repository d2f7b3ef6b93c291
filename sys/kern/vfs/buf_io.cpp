// The end of every block transfer, buffers outside the cache, and kern.buf.

#include "abi/vfs_stats.h"
#include "kern/alloc/pool.h"
#include "kern/device/devsw.h"
#include "kern/proc/proc.h"
#include "kern/sched/softint.h"
#include "kern/vfs/internal.h"

static constinit object_cache<buf> bufio_cache{};
static constinit buf_queue completed; // by hardware interrupts; guarded by IPL_VM
static softint_handler* biodone_sih;

// Ends a transfer in one of three ways: a callback takes the buffer over, an asynchronous buffer
// without one is released, and for a synchronous one the sleepers in biowait are woken and the
// buffer stays theirs.
static void biodone2(buf* bp)
{
    void (*callback)(buf*);
    {
        mutex_guard held(bp->b_objlock);
        // A second completion would release the buffer, or wake its owner, for a transfer that is
        // already over.
        if (bp->b_dstate & BD_DONE)
            panic("biodone2 already");
        bp->b_dstate |= BD_DONE;
        bp->b_flags &= ~B_COWDONE;
        bp->b_priority = BPRIO_DEFAULT;
        if (!(bp->b_flags & B_READ))
            vwakeup(bp);

        // Taken out under the lock, so that it runs once for this transfer and the field is free
        // again before the callback sees the buffer.
        callback = std::exchange(bp->b_iodone, nullptr);
        if (!callback && !(bp->b_flags & B_ASYNC))
            return cv_broadcast(&bp->b_done_cv);
    }
    // The lock must be dropped by now: nestiobuf_iodone frees this buffer and then locks its
    // master, and nestiobuf_setup gave both the same lock.
    if (callback)
        callback(bp);
    else
        brelse(bp, 0);
}

static buf* take_completed()
{
    spl_guard raised(IPL_VM);
    return completed.pop_front();
}

// Takes one buffer at a time, so that IPL_VM is held just while unlinking and not while callbacks
// run.
static void biointr(void*)
{
    while (buf* bp = take_completed())
        biodone2(bp);
}

void biodone(buf* bp)
{
    // biodone2 takes a mutex and runs callbacks, which is too much for a hardware interrupt, so
    // there the buffer is only queued for biointr.
    if (!cpu_intr_p())
        return biodone2(bp);

    spl_guard raised(IPL_VM);
    completed.push_back(bp);
    softint_schedule(biodone_sih);
}

int biowait(buf* bp)
{
    mutex_guard held(bp->b_objlock);
    // A delayed write ends the wait too, as no transfer is under way that would set BD_DONE.
    while (!(bp->b_dstate & (BD_DONE | BD_DELWRI)))
        cv_wait(&bp->b_done_cv, bp->b_objlock);
    return bp->b_error;
}

void bufio_init()
{
    biodone_vfs = biodone;
    bufio_cache.init("biopl", IPL_BIO);
}

void bufinit2()
{
    // This must be in place before a transfer ends in a hardware interrupt, because biodone
    // schedules this handler.
    biodone_sih = softint_establish(SOFTINT_BIO | SOFTINT_MPSAFE, biointr, nullptr);
    if (!biodone_sih)
        panic("bufinit2: can't establish soft interrupt");
}

void buf_init(buf* bp)
{
    cv_init(&bp->b_busywait_cv, "biolock");
    cv_init(&bp->b_done_cv, "biowait");
    bp->b_dev = DEV_NONE;
    // The lock of a buffer without a vnode; getiobuf puts the vnode's interlock here instead.
    bp->b_objlock = &buffer_lock;
    bp->b_vnlink = {};
    bp->b_error = 0;
    bp->b_flags = bp->b_cstate = bp->b_dstate = 0;
    bp->b_iodone = nullptr;
    bp->b_priority = BPRIO_DEFAULT;
}

void buf_destroy(buf* bp)
{
    cv_destroy(&bp->b_busywait_cv);
    cv_destroy(&bp->b_done_cv);
}

buf* buf_create(pool_cache* source, int pool_flags)
{
    buf* bp = pool_cache_get<buf>(source, pool_flags);
    if (bp) {
        zero(*bp);
        buf_init(bp);
    }
    return bp;
}

// Returns null only if the pool gives no buffer, which the caller must expect when `waitok` is
// false.
buf* getiobuf(vnode* vp, bool waitok)
{
    buf* bp = buf_create(&bufio_cache, waitok ? PR_WAITOK : PR_NOWAIT);
    if (!bp)
        return nullptr;
    bp->b_vp = vp;
    if (vp)
        bp->b_objlock = vp->interlock;
    return bp;
}

void putiobuf(buf* bp)
{
    buf_destroy(bp);
    bufio_cache.put(bp);
}

// Lets `piece` stand for `size` bytes of the master's own memory, with no copy. The sizes of the
// pieces must add up to the master's b_resid, or its count never lands on zero.
void nestiobuf_setup(buf* master, buf* piece, int offset, size_t size)
{
    piece->b_vp = master->b_vp;
    piece->b_dev = master->b_dev;
    piece->b_objlock = master->b_objlock;
    piece->b_cstate = BC_BUSY;
    piece->b_flags = (master->b_flags & (B_READ | B_RAW | B_PHYS | B_MEDIA_FLAGS)) | B_ASYNC;
    piece->b_iodone = nestiobuf_iodone;
    piece->b_ownerdata = master;
    piece->b_data = buf_bytes(master) + offset;
    piece->b_bcount = piece->b_bufsize = piece->b_resid = size;
    piece->b_priority = master->b_priority;
    // Counts the write on the vnode, to match the vwakeup that biodone2 does when a write ends.
    if (!(piece->b_flags & B_READ) && piece->b_vp)
        vnode_count_output(piece->b_vp, 1);
}

void nestiobuf_iodone(buf* piece)
{
    buf* master = static_cast<buf*>(piece->b_ownerdata);
    // Read before putiobuf gives the piece back. A failed or short piece still counts in full, as
    // the master would otherwise never finish.
    const int size = piece->b_bufsize;
    const bool is_short = piece->b_bcount < size || piece->b_resid > 0;
    const int error = piece->b_error ? piece->b_error : is_short ? EIO : 0;

    putiobuf(piece);
    nestiobuf_done(master, size, error);
}

void nestiobuf_done(buf* master, int donebytes, int error)
{
    if (donebytes == 0)
        return;
    {
        mutex_guard held(master->b_objlock);
        // With pieces of 48 KB and 16 KB, a 64 KB master goes from 65536 to 16384 and then to 0,
        // in whichever order they end.
        master->b_resid -= donebytes;
        if (error)
            master->b_error = error;
        if (master->b_resid != 0)
            return;
        // One failed piece makes the whole transfer count as not done, since the master can't tell
        // which part is good.
        if (master->b_error)
            master->b_resid = master->b_bcount;
    }
    biodone(master);
}

static kinfo_buf describe_buffer(const buf* bp, bool expose)
{
    return {
        .b_flags = bp->b_flags | bp->b_cstate | bp->b_dstate,
        .b_error = bp->b_error,
        .b_priority = bp->b_priority,
        .b_dev = uint32_t(bp->b_dev),
        .b_bufsize = bp->b_bufsize,
        .b_bcount = bp->b_bcount,
        .b_resid = bp->b_resid,
        .b_data = sysctl_export_address(bp->b_data, expose),
        .b_blkno = bp->b_blkno,
        .b_rawblkno = bp->b_rawblkno,
        .b_iodone = sysctl_export_address(reinterpret_cast<void*>(bp->b_iodone), expose),
        .b_userproc = sysctl_export_address(bp->b_userproc, expose),
        .b_vp = sysctl_export_address(bp->b_vp, expose),
        .b_saveaddr = sysctl_export_address(bp->b_saveaddr, expose),
        .b_lblkno = bp->b_lblkno,
    };
}

// EAGAIN: the buffer at which the walk stood left its queue during a copy.
static int list_buffers(const sysctl_request& rq, size_t stride, int count, bool expose)
{
    sysctl_output output(rq);
    size_t visited = 0;

    mutex_guard held(bufcache_lock);
    for (buf_free_queue& queue : bufqueues) {
        for (buf* bp : queue.buffers) {
            // Buffers past the count or the space are still visited, so that the length reported
            // at the end covers them all.
            if (visited++ >= size_t(count) || !output.fits(stride))
                continue;
            const kinfo_buf record = describe_buffer(bp, expose);
            // The copy may sleep, so the lock is dropped for it. The marker tells afterwards
            // whether this buffer is still in the queue and its link can be followed.
            queue.marker = bp;
            {
                mutex_released unlocked(bufcache_lock);
                TRY(output.put(&record, sizeof(record), stride));
            }
            if (queue.marker != bp)
                return EAGAIN;
        }
    }
    *rq.oldlenp = min<uint64_t>(uint64_t(visited) * stride, SIZE_MAX);
    return 0;
}

int sysctl_dobuf(const sysctl_request& rq)
{
    enum { OPERATION, ARGUMENT, ELEMENT_SIZE, ELEMENT_COUNT, NAME_LENGTH };
    constexpr unsigned slack = 20, max_restarts = 100;

    if (rq.is_query())
        return sysctl_query(rq);
    // A stride of zero or less is refused before it is converted to an unsigned size.
    if (rq.namelen != NAME_LENGTH || rq.name[OPERATION] != KERN_BUF_ALL ||
        rq.name[ARGUMENT] != KERN_BUF_ALL || rq.name[ELEMENT_SIZE] <= 0 || rq.name[ELEMENT_COUNT] < 0)
        return EINVAL;

    const size_t stride = rq.name[ELEMENT_SIZE];
    if (!rq.oldp) {
        *rq.oldlenp = min<uint64_t>(uint64_t(buf_records_in_use() + slack) * stride, SIZE_MAX);
        return 0;
    }

    const bool expose = get_expose_address(curproc());
    sysctl_unlocked unlocked;
    int error = EAGAIN;
    // Each new try starts the list and the output afresh. After the first walk and 100 restarts,
    // the caller gets EAGAIN.
    for (unsigned restarts = 0; error == EAGAIN && restarts <= max_restarts; restarts++)
        error = list_buffers(rq, stride, rq.name[ELEMENT_COUNT], expose);
    return error;
}
