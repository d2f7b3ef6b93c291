// The segment lock, writer registration, the cleaning of emptied segments, and the writer's reserved memory.
//
// The lock's outermost release of a checkpoint waits for every write of the lock period, flushes the disk's
// cache and only then writes the superblocks, so that no superblock on the disk can name a block that is
// not there. A period in which a write failed writes no superblock, cleans nothing and keeps the toggle:
// the two rows of segflags go on matching the two copies on the disk.
#include "abi/disk.h"
#include "kern/alloc/kmem.h"
#include "kern/alloc/pool.h"
#include "kern/fd/file.h"
#include "kern/log/printf.h"
#include "kern/proc/lwp.h"
#include "kern/proc/proc.h"
#include "kern/security/kauth.h"
#include "kern/sync/sleepq.h"
#include "kern/vfs/vnode_ops.h"
#include "lib/string.h"
#include "ufs/lfs/segment.h"

// Every sleep of the writer is uninterruptible.
inline constexpr int PRIBIO_SLEEP = 0;

constinit condvar lfs_allclean_wakeup{};

struct resblk {
    void* rb_data;
    resblk* rb_hash; // the next on its chain of lfs::lfs_resvhash while handed out
    size_t rb_size;
    bool rb_inuse;
};

static resblk** reserved_chain(lfs* fs, const void* data)
{
    return &fs->lfs_resvhash[uintptr_t(data) / 4 % LFS_RESHASH_WIDTH];
}

// Counts by type number; 0 means no reserve. The others add up to 20, so the assertion needs
// LFS_RESERVED_IBLOCKS to be 16. Entries lie in lfs_resvmem in this order, which puts the start of
// type 3 at 2 + 1 + 16 = 19.
static constexpr unsigned lfs_res_qty[RES_TYPES] = {2, 1, LFS_RESERVED_IBLOCKS, 16, 0, 1};
static constexpr unsigned RES_TOTAL = 36;
static_assert(lfs_res_qty[0] + lfs_res_qty[1] + lfs_res_qty[2] + lfs_res_qty[3] + lfs_res_qty[4] +
                  lfs_res_qty[5] ==
              RES_TOTAL);
inline constexpr size_t LFS_MARKV_MAXBYTES = 3145728;

static size_t res_size(const lfs* fs, int type)
{
    switch (type) {
    case RES_SUMMARY:
        return size_t(fs->frag_roundup(fs->sumsize())); // as lfs_newbuf asks
    case RES_SBLOCK:
        return LFS_SBPAD;
    case RES_IBLOCK:
        return fs->bsize();
    case RES_CLUSTER:
        return LFS_CLUSTER_MAX;
    default:
        return LFS_MARKV_MAXBYTES;
    }
}

uint64_t lfs_resblks_size(const lfs* fs)
{
    uint64_t total = 0;
    for (int type = 0; type < RES_TYPES; type++)
        total += uint64_t(lfs_res_qty[type]) * res_size(fs, type);
    return total;
}

// The lesser of two bounds, the 4-byte items that fit in a summary behind its header and the
// fragments in a segment, plus two: with 256 fragments, at most 258. The pool's element size and
// sg_maxbufs both come from here and must agree.
unsigned lfs_max_segbufs(const lfs* fs)
{
    return min<unsigned>((fs->sumsize() - sizeof(psum_v1)) / 4 + 2, fs->fsbpseg() + 2);
}

void lfs_setup_pools(lfs* fs)
{
    fs->lfs_clusterpool = lfs_cluster_pool_create();
    fs->lfs_segmentpool = pool_cache_init(sizeof(segstate), 0, 0, 0, "lfssegpool", nullptr, IPL_NONE, nullptr,
                                          nullptr, nullptr);
    fs->lfs_blkptrpool = pool_cache_init(lfs_max_segbufs(fs) * sizeof(buf*), 0, 0, 0, "lfsbpppl", nullptr,
                                         IPL_NONE, nullptr, nullptr, nullptr);
}

// Works after a partial setup and when called twice: a null pool is skipped, and each destroyed
// one becomes null.
void lfs_free_pools(lfs* fs)
{
    for (pool_cache** pool : {&fs->lfs_clusterpool, &fs->lfs_segmentpool, &fs->lfs_blkptrpool})
        if (*pool)
            pool_cache_destroy(std::exchange(*pool, nullptr));
}

void lfs_setup_resblks(lfs* fs)
{
    fs->lfs_resvmem = kmem_new_array<resblk>(RES_TOTAL);
    unsigned at = 0;
    for (int type = 0; type < RES_TYPES; type++) {
        for (unsigned i = 0; i < lfs_res_qty[type]; i++, at++) {
            fs->lfs_resvmem[at].rb_size = res_size(fs, type);
            fs->lfs_resvmem[at].rb_data = kmem_alloc(fs->lfs_resvmem[at].rb_size, KM_SLEEP);
        }
    }
}

void lfs_free_resblks(lfs* fs)
{
    if (!fs->lfs_resvmem)
        return;
    mutex_guard held(lfs_lock);
    for (unsigned i = 0; i < RES_TOTAL; i++) {
        while (fs->lfs_resvmem[i].rb_inuse)
            mtsleep(&fs->lfs_resvmem, PRIBIO_SLEEP, "lfs_free", 0, &lfs_lock);
        kmem_free(fs->lfs_resvmem[i].rb_data, fs->lfs_resvmem[i].rb_size);
    }
    kmem_delete_array(std::exchange(fs->lfs_resvmem, nullptr), RES_TOTAL);
}

// Ordinary memory is tried first without sleeping, and the reserve only when that fails. Sleeping
// for ordinary memory could deadlock, since it may become free only once the writer has cleaned
// pages.
void* lfs_malloc(lfs* fs, size_t size, int type)
{
    if (type < 0 || type >= RES_TYPES || lfs_res_qty[type] == 0)
        return kmem_alloc(size, KM_SLEEP);
    if (void* data = kmem_alloc(size, KM_NOSLEEP))
        return data;
    unsigned first = 0;
    for (int lower = 0; lower < type; lower++)
        first += lfs_res_qty[lower];
    mutex_guard held(lfs_lock);
    for (;;) {
        // An entry smaller than the request is never handed out.
        for (unsigned i = first; i < first + lfs_res_qty[type]; i++) {
            resblk& entry = fs->lfs_resvmem[i];
            if (!entry.rb_inuse && entry.rb_size >= size) {
                entry.rb_inuse = true;
                resblk** chain = reserved_chain(fs, entry.rb_data);
                entry.rb_hash = std::exchange(*chain, &entry);
                return entry.rb_data;
            }
        }
        // No entry of this type can ever fit the request, so waiting for one would never end.
        if (res_size(fs, type) < size) {
            mutex_released unlocked(lfs_lock);
            return kmem_alloc(size, KM_SLEEP);
        }
        mtsleep(&fs->lfs_resvmem, PRIBIO_SLEEP, "lfs_malloc", 0, &lfs_lock);
    }
}

// Only reserve buffers in use are on the chains, so a miss means ordinary memory, freed with the
// size it was allocated with. The wakeup reaches waiters of all types and lfs_free_resblks, and
// each checks again.
void lfs_free(lfs* fs, void* data, size_t size)
{
    {
        mutex_guard held(lfs_lock);
        for (resblk** link = reserved_chain(fs, data); *link; link = &(*link)->rb_hash) {
            resblk* entry = *link;
            if (entry->rb_data == data) {
                *link = std::exchange(entry->rb_hash, nullptr);
                entry->rb_inuse = false;
                wakeup(&fs->lfs_resvmem);
                return;
            }
        }
    }
    kmem_free(data, size);
}

bool lfs_seglock_held(const lfs* fs) { return fs->lfs_seglockcnt != 0 && fs->lfs_seglocklid == curlwp; }

// The owner may take the lock again: the depth grows and the flags are merged, so a nested
// SW_CHECKPOINT turns the outermost release into a checkpoint. The page daemon gets EWOULDBLOCK
// instead of sleeping when another thread holds the lock.
int lfs_seglock(lfs* fs, uint16_t flags)
{
    {
        mutex_guard held(lfs_lock);
        if (lfs_seglock_held(fs)) {
            fs->lfs_seglockcnt++;
            fs->lfs_segstate->sg_flags |= flags;
            return 0;
        }
        if (fs->lfs_seglockcnt != 0 && (flags & SW_PAGEDAEMON))
            return EWOULDBLOCK;
        while (fs->lfs_seglockcnt != 0)
            mtsleep(&fs->lfs_seglockcnt, PRIBIO_SLEEP, "lfs_seglock", 0, &lfs_lock);
        fs->lfs_seglockcnt = 1;
        fs->lfs_seglockpid = curproc()->pid;
        fs->lfs_seglocklid = curlwp;
    }
    fs->lfs_ncleanranges = 0;
    rw_enter(&fs->lfs_fraglk, RW_WRITER);

    auto* sp = new (pool_cache_get(fs->lfs_segmentpool, PR_WAITOK)) segstate{};
    sp->sg_maxbufs = lfs_max_segbufs(fs);
    sp->sg_bufs = pool_cache_get<buf*>(fs->lfs_blkptrpool, PR_WAITOK);
    sp->sg_flags = flags;
    sp->failures = fs->write_failures;
    fs->lfs_segstate = sp;
    (void)lfs_initseg(fs);

    mutex_guard held(lfs_lock);
    // The lock period holds one count itself, so a wait for 0 cannot end before lfs_segunlock
    // gives it back.
    fs->iocount++;
    fs->lfs_firstseg = fs->curseg();
    return 0;
}

static void free_segstate(lfs* fs, segstate* sp)
{
    pool_cache_put(fs->lfs_blkptrpool, sp->sg_bufs);
    pool_cache_put(fs->lfs_segmentpool, sp);
}

static void wait_iocount(lfs* fs, uint32_t level, const char* wmesg)
{
    mutex_guard held(lfs_lock);
    while (fs->iocount > level)
        mtsleep(&fs->iocount, PRIBIO_SLEEP, wmesg, 0, &lfs_lock);
}

// The disk may keep written sectors in a cache that a power cut loses.
static void flush_disk_cache(lfs* fs)
{
    int force = 1;
    vnode* devvp = fs->lfs_devvnode;
    // Other errors, such as from a disk that does not know the request, are not counted as failed
    // writes. lost_write keeps the first error.
    if (VOP_IOCTL(devvp, DIOCSYNCCACHE, &force, FWRITE, FSCRED) == EIO) {
        mutex_guard held(lfs_lock);
        fs->write_failures++;
        if (!fs->lost_write)
            fs->lost_write = EIO;
    }
}

static void release_lock(lfs* fs)
{
    mutex_guard held(lfs_lock);
    fs->lfs_seglockcnt = 0;
    fs->lfs_seglockpid = 0;
    fs->lfs_seglocklid = nullptr;
    wakeup(&fs->lfs_seglockcnt);
}

// With the toggle at 0, a synchronous checkpoint writes copy 0 and then copy 1, an asynchronous
// one just copy 1. After success lfs_segunlock flips the toggle, so the next asynchronous one
// writes copy 0.
static void write_superblocks(lfs* fs, bool sync, uint32_t failures_before)
{
    // Wait for the segment writes even of an asynchronous checkpoint: "completed" must mean on the disk.
    wait_iocount(fs, 0, "lfs_iocount");
    (void)lfs_retry_failed_writes(fs);
    flush_disk_cache(fs);
    if (fs->write_failures != failures_before || fs->failed)
        return;
    if (sync)
        lfs_writesuper(fs, fs->sboffs(fs->lfs_sbtoggle));
    lfs_writesuper(fs, fs->sboffs(1 - fs->lfs_sbtoggle));
    {
        mutex_guard held(lfs_lock);
        fs->lfs_sbmod = 0;
    }
    if (sync) {
        wait_iocount(fs, 0, "lfs_iocount");
        flush_disk_cache(fs);
    }
}

// Needs the segment lock, as it reads the current segstate. The period's writes must end first, or
// one could still fail after the comparison.
int lfs_retry_failed_clusters(lfs* fs)
{
    segstate* sp = fs->lfs_segstate;
    {
        mutex_guard held(lfs_lock);
        while (sp->sg_iocount != 0)
            mtsleep(&sp->sg_iocount, PRIBIO_SLEEP, "seg_iocount", 0, &lfs_lock);
        if (fs->write_failures == sp->failures)
            return 0;
    }
    TRY(lfs_retry_failed_writes(fs));
    mutex_guard held(lfs_lock);
    return fs->lfs_readonly ? fs->lost_write : 0; // a write that could not be kept
}

// Inner calls only lower the depth. The outermost takes back the unused summary, does what the
// merged flags ask, and frees the segstate last, since its write count and failure mark are read
// until then.
void lfs_segunlock(lfs* fs)
{
    segstate* sp;
    {
        mutex_guard held(lfs_lock);
        if (!lfs_seglock_held(fs))
            panic("lfs seglock not held");
        if (fs->lfs_seglockcnt > 1) {
            fs->lfs_seglockcnt--;
            return;
        }
        sp = fs->lfs_segstate;
    }
    const bool sync = sp->sg_flags & SW_SYNC, checkpoint = sp->sg_flags & SW_CHECKPOINT;

    // The summary of the partial segment begun last holds nothing.
    fs->set_offset(fs->offset() - fs->bytes_to_frags(fs->sumsize()));
    lfs_freebuf(fs, sp->sg_bufs[0]);
    fs->lfs_segstate = nullptr;
    {
        mutex_guard held(lfs_lock);
        if (--fs->iocount <= 1)
            wakeup(&fs->iocount);
    }

    // Without a checkpoint the lock goes before the wait. A checkpoint keeps it until the
    // superblocks are dealt with and the toggle is settled, so no new period begins in between.
    if (!checkpoint) {
        release_lock(fs);
        if (sync) {
            mutex_guard held(lfs_lock);
            while (sp->sg_iocount != 0)
                mtsleep(&sp->sg_iocount, PRIBIO_SLEEP, "seg_iocount", 0, &lfs_lock);
        }
    } else {
        if (sync) {
            mutex_guard held(lfs_lock);
            while (sp->sg_iocount != 0)
                mtsleep(&sp->sg_iocount, PRIBIO_SLEEP, "seg_iocount", 0, &lfs_lock);
        }
        fs->lfs_nactivesegs = 0;
        write_superblocks(fs, sync, sp->failures);
        if (fs->write_failures == sp->failures) {
            {
                mutex_guard held(lfs_lock);
                fs->lost_write = 0;
            }
            if (!fs->unmounting) {
                // Each pass compares the rows, then copies the current one over the other. A
                // synchronous checkpoint has written both superblocks, so its second pass can
                // clean a segment that was empty only in the current row.
                lfs_auto_segclean(fs);
                if (sync)
                    lfs_auto_segclean(fs);
            }
            fs->lfs_sbtoggle = uint16_t(1 - fs->lfs_sbtoggle);
        }
        release_lock(fs);
    }
    free_segstate(fs, sp);
    rw_exit(&fs->lfs_fraglk);
}

// Gives up the lock at its full depth so that the cleaner can run, waits until the clean segments
// reach the reserve, and takes it again as often: depth 3 means three releases and three locks.
// The segstate is then a new one, so callers must not keep the old pointer.
void lfs_segunlock_relock(lfs* fs)
{
    const uint32_t depth = fs->lfs_seglockcnt;
    if (depth == 0)
        return;
    segstate* sp = fs->lfs_segstate;
    (void)lfs_writeseg(fs, sp);
    (void)lfs_update_cleanerinfo(fs, false, CI_MUSTCLEAN, 0);
    // Saved before SW_PROTECT is added, so that the addition does not carry over into the new lock
    // period.
    const uint16_t flags = sp->sg_flags;
    sp->sg_flags |= SW_PROTECT;
    for (uint32_t i = 0; i < depth; i++)
        lfs_segunlock(fs);
    lfs_wakeup_cleaner(fs);
    {
        mutex_guard held(lfs_lock);
        while (fs->nclean() < fs->resvseg())
            mtsleep(&fs->lfs_availchan, PRIBIO_SLEEP, "relock", 0, &lfs_lock);
    }
    for (uint32_t i = 0; i < depth; i++)
        (void)lfs_seglock(fs, flags);
    (void)lfs_update_cleanerinfo(fs, false, 0, CI_MUSTCLEAN);
}

void lfs_wakeup_cleaner(lfs* fs)
{
    if (fs->lfs_wrapstopped > 0)
        return;
    cv_broadcast(&fs->lfs_nextsegcv);
    cv_broadcast(&lfs_allclean_wakeup);
}

// Raises the count first, then waits for the running directory operations to end. Each call needs
// one lfs_writer_leave.
void lfs_writer_enter(lfs* fs, const char* wmesg)
{
    mutex_guard held(lfs_lock);
    fs->lfs_writercnt++;
    while (fs->lfs_diropcnt > 0) {
        fs->lfs_diropwaiters++;
        mtsleep(&fs->lfs_writercnt, PRIBIO_SLEEP, wmesg, 0, &lfs_lock);
        fs->lfs_diropwaiters--;
    }
}

// Never sleeps; after false the count is unchanged, so lfs_writer_leave must not follow.
bool lfs_writer_tryenter(lfs* fs)
{
    mutex_guard held(lfs_lock);
    if (fs->lfs_diropcnt != 0)
        return false;
    fs->lfs_writercnt++;
    return true;
}

void lfs_writer_leave(lfs* fs)
{
    mutex_guard held(lfs_lock);
    if (--fs->lfs_writercnt == 0)
        cv_broadcast(&fs->lfs_diropcv);
}

// Answers EINVAL out of range, EBUSY for the current segment or one active or with live bytes, and
// EALREADY for a clean one. The usage entry goes back through lfs_usage_release if unchanged,
// through lfs_usage_put if changed.
int lfs_do_segclean(lfs* fs, uint32_t segment)
{
    if (segment >= fs->nseg())
        return EINVAL;
    if (segment == lfs_segment_of(fs, fs->curseg()))
        return EBUSY;
    lfs_usage_ref ref;
    TRY(lfs_usage_get(fs, segment, &ref));
    seguse_v1* su = ref.entry;
    if (su->seg_livebytes != 0 || (su->seg_flags & SEG_ACTIVE)) {
        lfs_usage_release(&ref);
        return EBUSY;
    }
    if (!(su->seg_flags & SEG_DIRTY)) {
        lfs_usage_release(&ref);
        return EALREADY;
    }
    const int64_t start = lfs_segment_start(fs, segment);
    // Room before the first partial segment is not counted: with 1024 fragments and the first
    // partial segment at 8, 1016 become available.
    const int64_t writable = int64_t(fs->fsbpseg()) - (lfs_first_pseg(fs, segment, su->seg_flags) - start);
    {
        mutex_guard held(lfs_lock);
        fs->set_avail(fs->avail() + writable);
        // Summaries and inode blocks are not live bytes, so their room is given back here: 3
        // summaries of 1 fragment and 2 inode blocks of 8 make 19, added to bfree and taken from
        // dmeta, which stops at 0.
        const int64_t meta = int64_t(su->seg_nsums) * fs->bytes_to_frags(fs->sumsize()) +
                             int64_t(su->seg_ninoblks) * fs->bytes_to_frags(fs->ibsize());
        fs->set_bfree(fs->bfree() + meta);
        fs->set_dmeta(int32_t(max<int64_t>(0, int64_t(fs->dmeta()) - meta)));
    }
    su->seg_flags &= ~SEG_DIRTY;
    lfs_usage_put(fs, segment, &ref);
    fs->set_nclean(fs->nclean() + 1);
    (void)lfs_update_cleanerinfo(fs, true, 0, 0);
    {
        mutex_guard held(lfs_lock);
        wakeup(&fs->lfs_availchan);
    }
    if (lfs_dostats)
        lfs_stats.segs_reclaimed++;
    return 0;
}

// A segment must be dirty, empty and inactive in both rows, as a mount may start from either
// superblock. If it is empty in the current row only, this pass leaves it and copies the row; the
// next pass finds the rows equal and can clean it.
void lfs_auto_segclean(lfs* fs)
{
    constexpr uint32_t mask = SEG_ACTIVE | SEG_DIRTY | SEG_EMPTY, wanted = SEG_DIRTY | SEG_EMPTY;
    bool waited = false;
    const unsigned row = fs->lfs_sbtoggle;
    for (uint32_t i = 0; i < fs->nseg(); i++) {
        if ((fs->lfs_segflags[0][i] & mask) == wanted && (fs->lfs_segflags[1][i] & mask) == wanted) {
            // A superblock write still under way must end before segments are given up for reuse;
            // one wait serves the whole pass.
            if (!waited) {
                mutex_guard held(lfs_lock);
                while (fs->lfs_sbwriteaddr != 0)
                    mtsleep(&fs->lfs_sbwriteaddr, PRIBIO_SLEEP, "lfs asb", 0, &lfs_lock);
                waited = true;
            }
            (void)lfs_do_segclean(fs, i);
        }
        fs->lfs_segflags[1 - row][i] = fs->lfs_segflags[row][i];
    }
}
