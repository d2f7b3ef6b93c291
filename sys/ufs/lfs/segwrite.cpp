// Moving the log forward: beginning partial segments, choosing segments, issuing a partial segment as
// clustered device writes, writing superblock copies, and the index-file entries all of these change.
//
// A cluster that fails is kept, bytes and all, and written again before the next checkpoint's superblocks:
// everything in memory already counts it as written, so the disk must come to agree. Until it does, the
// mount records the error, and no superblock is written over the hole.
#include "kern/alloc/kmem.h"
#include "kern/alloc/pool.h"
#include "kern/log/printf.h"
#include "kern/proc/lwp.h"
#include "kern/sync/sleepq.h"
#include "kern/time/time.h"
#include "lib/string.h"
#include "miscfs/specfs/specfs.h"
#include "ufs/lfs/segment.h"
#include "ufs/ufs/buffer.h"

inline constexpr uint32_t WC_OWNDATA = 0x1, WC_SYNC = 0x4;

// One device write of a partial segment: its buffers, from the mount's buffer-pointer pool.
struct wcluster {
    size_t wc_bytes;
    buf** wc_bufs;
    unsigned wc_nbufs;
    uint32_t wc_flags;
    lfs* wc_fs;
    segstate* wc_seg;
};

pool_cache* lfs_cluster_pool_create()
{
    return pool_cache_init(sizeof(wcluster), 0, 0, 0, "lfsclpl", nullptr, IPL_NONE, nullptr, nullptr,
                           nullptr);
}

static void note_write_failure(lfs* fs, int error)
{
    mutex_guard held(lfs_lock);
    fs->write_failures++;
    if (!fs->lost_write)
        fs->lost_write = error ? error : EIO;
}

// A block of the index file that cannot be read: the mount stops writing, so that no checkpoint is written
// over the hole.
static int ifile_failed(lfs* fs, int error)
{
    note_write_failure(fs, error);
    fs->lfs_readonly = true;
    return error;
}

static daddr_t to_sectors(const lfs* fs, int64_t frags) { return fs->fsb_to_db(frags); }

static int read_ifile(lfs* fs, uint64_t lbn, buf** bpp)
{
    rw_guard shared(fs->lfs_ifilelk, RW_READER);
    vnode_to_ulfs(fs->lfs_ifilevp)->i_state |= IN_ACCESS;
    return bread(fs->lfs_ifilevp, lbn, fs->bsize(), BREAD_MODIFY, bpp);
}

int lfs_usage_get(lfs* fs, uint32_t segment, lfs_usage_ref* ref)
{
    *ref = {};
    if (const int error = read_ifile(fs, fs->cleansz() + segment / fs->sepb(), &ref->bp)) {
        printf("lfs: ifile read: segentry %llu: error %d\n", uint64_t(segment), error);
        return ifile_failed(fs, error);
    }
    ref->entry =
        reinterpret_cast<seguse_v1*>(buf_bytes(ref->bp) + segment % fs->sepb() * fs->usage_entry_size());
    ref->gathered = ref->bp->b_flags & B_GATHERED;
    return 0;
}

void lfs_usage_put(lfs* fs, uint32_t segment, lfs_usage_ref* ref)
{
    seguse_v1* su = ref->entry;
    if (su->seg_livebytes == 0)
        su->seg_flags |= SEG_EMPTY;
    else
        su->seg_flags &= ~SEG_EMPTY;
    fs->lfs_segflags[fs->lfs_sbtoggle][segment] = su->seg_flags;
    (void)lfs_bwrite_ext(std::exchange(ref->bp, nullptr), 0);
}

void lfs_usage_release(lfs_usage_ref* ref)
{
    if (ref->bp)
        brelse(std::exchange(ref->bp, nullptr), 0);
}

int64_t lfs_logged_bfree(const lfs* fs) { return fs->bfree() + fs->lfs_unlogged; }

// The cleaner information as the superblock copy has it; lfs_lock held.
static void fill_cleanerinfo(lfs* fs, char* at, bool counts, uint32_t set_flags, uint32_t clear_flags)
{
    auto put = [at](size_t offset, auto value) { memcpy(at + offset, &value, sizeof value); };
    const int64_t avail = fs->avail() - fs->lfs_resvavail - fs->lfs_regavail;
    uint32_t flags;
    if (fs->lfs_is64) {
        memcpy(&flags, at + offsetof(cleanerinfo64, ci_flags), sizeof flags);
        if (counts) {
            put(offsetof(cleanerinfo64, ci_clean), fs->nclean());
            put(offsetof(cleanerinfo64, ci_dirty), fs->nseg() - fs->nclean());
        }
        put(offsetof(cleanerinfo64, ci_bfree), lfs_logged_bfree(fs));
        put(offsetof(cleanerinfo64, ci_avail), avail);
        put(offsetof(cleanerinfo64, ci_flags), (flags | set_flags) & ~clear_flags);
    } else {
        memcpy(&flags, at + offsetof(cleanerinfo32, ci_flags), sizeof flags);
        if (counts) {
            put(offsetof(cleanerinfo32, ci_clean), fs->nclean());
            put(offsetof(cleanerinfo32, ci_dirty), fs->nseg() - fs->nclean());
        }
        put(offsetof(cleanerinfo32, ci_bfree), int32_t(lfs_logged_bfree(fs)));
        put(offsetof(cleanerinfo32, ci_avail), int32_t(avail));
        put(offsetof(cleanerinfo32, ci_flags), (flags | set_flags) & ~clear_flags);
    }
}

int lfs_update_cleanerinfo(lfs* fs, bool counts, uint32_t set_flags, uint32_t clear_flags)
{
    buf* bp;
    if (const int error = read_ifile(fs, 0, &bp)) {
        printf("lfs: ifile read: cleanerinfo: error %d\n", error);
        (void)ifile_failed(fs, error);
        return 0;
    }
    const int gathered = !(bp->b_flags & B_GATHERED);
    mutex_guard held(lfs_lock);
    fill_cleanerinfo(fs, buf_bytes(bp), counts, set_flags, clear_flags);
    if (gathered)
        fs->lfs_runflags |= LFS_IFDIRTY;
    mutex_released unlocked(lfs_lock);
    (void)lfs_bwrite_ext(bp, 0);
    return gathered;
}

void lfs_unset_inval_all(lfs* fs)
{
    for (uint32_t segment = 0; segment < fs->nseg(); segment++) {
        lfs_usage_ref ref;
        if (lfs_usage_get(fs, segment, &ref) != 0)
            return;
        if (ref.entry->seg_flags & SEG_INVAL) {
            ref.entry->seg_flags &= ~SEG_INVAL;
            lfs_usage_put(fs, segment, &ref);
        } else {
            lfs_usage_release(&ref);
        }
    }
}

// The segment search reads each entry and repairs a missing empty mark on the way.
static uint32_t usage_flags(void* context, uint32_t segment)
{
    auto* fs = static_cast<lfs*>(context);
    lfs_usage_ref ref;
    if (lfs_usage_get(fs, segment, &ref) != 0)
        return SEG_DIRTY; // unreadable: never written into
    const uint32_t flags = ref.entry->seg_flags;
    if (ref.entry->seg_livebytes == 0 && !(flags & SEG_EMPTY) && (flags & SEG_DIRTY))
        lfs_usage_put(fs, segment, &ref);
    else
        lfs_usage_release(&ref);
    return flags;
}

static void wait_at_wrap(lfs* fs)
{
    mutex_guard held(lfs_lock);
    while (fs->nextseg() < fs->curseg() && fs->lfs_wrapstopped) {
        if (fs->lfs_wrappass) {
            printf("%.90s: wrappass=%d\n", fs->fsmnt(), fs->lfs_wrappass);
            fs->lfs_wrappass = 0;
            break;
        }
        fs->lfs_wrapstate = 1;
        wakeup(&fs->lfs_wrapstopped);
        printf("%.90s: waiting at log wrap\n", fs->fsmnt());
        mtsleep(&fs->lfs_wrappass, 0, "newseg", 10 * hz, &lfs_lock);
    }
    fs->lfs_wrapstate = 0;
}

static void lfs_newseg(lfs* fs)
{
    wait_at_wrap(fs);
    const uint32_t claimed = uint32_t(lfs_segment_of(fs, fs->nextseg()));
    lfs_usage_ref ref;
    if (lfs_usage_get(fs, claimed, &ref) == 0) {
        ref.entry->seg_flags |= SEG_ACTIVE | SEG_DIRTY;
        ref.entry->seg_livebytes = 0;
        ref.entry->seg_nsums = 0;
        ref.entry->seg_ninoblks = 0;
        lfs_usage_put(fs, claimed, &ref);
    }
    fs->set_nclean(fs->nclean() - 1);
    (void)lfs_update_cleanerinfo(fs, true, 0, 0);
    fs->set_lastseg(fs->curseg());
    fs->set_curseg(fs->nextseg());

    const uint32_t start = uint32_t(lfs_segment_of(fs, fs->curseg()) + fs->interleave());
    const lfs_segment_choice choice = lfs_choose_segment(fs->nseg(), start, usage_flags, fs);
    if (choice.segment < 0)
        panic("lfs_nextseg: no clean segments");
    if (choice.took_invalid)
        lfs_unset_inval_all(fs);
    fs->lfs_nactivesegs++;
    fs->set_nextseg(lfs_segment_start(fs, uint64_t(choice.segment)));
    if (lfs_dostats)
        lfs_stats.segsused++;
}

int lfs_initseg(lfs* fs)
{
    segstate* sp = fs->lfs_segstate;
    int moved = 0;
    const int64_t left = int64_t(fs->fsbpseg()) - (fs->offset() - fs->curseg());
    if (left <= int64_t(fs->frag())) {
        fs->set_avail(fs->avail() - left);
        lfs_wakeup_cleaner(fs);
        lfs_newseg(fs);
        moved = 1;
        fs->set_offset(fs->curseg());
        sp->sg_segno = uint32_t(lfs_segment_of(fs, fs->curseg()));
        uint32_t flags = 0, livebytes;
        if (lfs_read_usage(fs, sp->sg_segno, &flags, &livebytes) != 0)
            flags = 0;
        fs->set_offset(lfs_first_pseg(fs, sp->sg_segno, flags));
        sp->sg_segleft = int32_t((int64_t(fs->fsbpseg()) - (fs->offset() - fs->curseg())) << fs->ffshift());
    } else {
        sp->sg_segno = uint32_t(lfs_segment_of(fs, fs->curseg()));
        sp->sg_segleft = int32_t(left << fs->ffshift());
    }
    fs->set_lastpseg(fs->offset());
    if (sp->sg_flags & SW_CLEANER) {
        fs->lfs_cleanranges[fs->lfs_ncleanranges++] = fs->offset();
        if (fs->lfs_ncleanranges == int(sizeof fs->lfs_cleanranges / sizeof fs->lfs_cleanranges[0])) {
            mutex_guard held(lfs_lock);
            while (fs->iocount > 1)
                mtsleep(&fs->iocount, 0, "lfs_initseg", 0, &lfs_lock);
            fs->lfs_ncleanranges = 0;
        }
    }

    sp->sg_fs = fs;
    sp->sg_inoblk = nullptr;
    sp->sg_ifileino = nullptr;
    sp->sg_ninodes = 0;
    sp->sg_ndupino = 0;
    sp->sg_nindir = 0;
    sp->sg_nextbuf = 0;

    // The summary takes whole fragments on disk, and its buffer as many bytes, so that the blocks packed
    // after it in a cluster land where their addresses say.
    const size_t room = size_t(fs->frag_roundup(fs->sumsize()));
    buf* sbp = lfs_newbuf(fs, fs->lfs_devvnode, to_sectors(fs, fs->offset()), room, RES_SUMMARY);
    sp->sg_bufs[sp->sg_nextbuf++] = sbp;
    fs->set_offset(fs->offset() + fs->bytes_to_frags(fs->sumsize()));
    sp->sg_setstart = sp->sg_nextbuf;
    lfs_summary_begin(&sp->sg_summary, fs, sbp->b_data, fs->nextseg());
    memset(buf_bytes(sbp) + fs->sumsize(), 0, room - fs->sumsize());
    sp->sg_setblk = sp->sg_summary.end;
    sp->sg_segleft -= int32_t(room);
    return moved;
}

void lfs_free_aiodone(buf* bp) { lfs_freebuf(static_cast<lfs*>(bp->b_ownerdata), bp); }

struct lfs_retry {
    lfs_retry* next;
    daddr_t blkno;
    void* data;
    size_t size;
    size_t allocated; // bytes of memory at data
};

// Keeps what a failed cluster wrote; its pieces are still intact while its completion runs.
static void keep_for_retry(lfs* fs, buf* cbp, const wcluster* wc)
{
    auto* retry = static_cast<lfs_retry*>(kmem_zalloc(sizeof(lfs_retry), KM_NOSLEEP));
    void* data = wc->wc_flags & WC_OWNDATA ? cbp->b_data : kmem_alloc(wc->wc_bytes, KM_NOSLEEP);
    if (!retry || !data) {
        // Nothing can hold the bytes: the mount stops writing rather than write a superblock over a hole.
        printf("lfs: no memory to keep a failed write; %.90s is now read-only\n", fs->fsmnt());
        fs->lfs_readonly = true;
        if (retry)
            kmem_free(retry, sizeof *retry);
        return;
    }
    if (data != cbp->b_data)
        memcpy(data, cbp->b_data, wc->wc_bytes);
    else
        cbp->b_data = nullptr; // the retry owns the cluster's memory now
    *retry = {nullptr, cbp->b_blkno, data, wc->wc_bytes,
              wc->wc_flags & WC_OWNDATA ? LFS_CLUSTER_MAX : wc->wc_bytes};
    mutex_guard held(lfs_lock);
    lfs_retry** tail = &fs->failed;
    while (*tail)
        tail = &(*tail)->next;
    *tail = retry;
}

// Writes size bytes at data to the volume's block blkno and waits for the write's end.
static int write_and_wait(lfs* fs, daddr_t blkno, void* data, int size)
{
    buf* bp = getiobuf(fs->lfs_devvnode, true);
    bp->b_dev = vnode_rdev(fs->lfs_devvnode);
    bp->b_blkno = bp->b_lblkno = blkno;
    bp->b_data = data;
    bp->b_bcount = bp->b_bufsize = size;
    bp->b_flags = B_WRITE;
    bp->b_cstate = BC_BUSY;
    bp->b_priority = BPRIO_TIMECRITICAL;
    vnode_count_output(fs->lfs_devvnode, 1);
    VOP_STRATEGY(fs->lfs_devvnode, bp);
    const int error = biowait(bp);
    putiobuf(bp);
    return error;
}

int lfs_retry_failed_writes(lfs* fs)
{
    int failed = 0;
    for (;;) {
        lfs_retry* retry;
        {
            mutex_guard held(lfs_lock);
            retry = fs->failed;
            if (!retry || failed)
                return failed;
            fs->failed = retry->next;
        }
        failed = write_and_wait(fs, retry->blkno, retry->data, int(retry->size));
        if (failed) {
            note_write_failure(fs, failed);
            mutex_guard held(lfs_lock);
            retry->next = fs->failed;
            fs->failed = retry;
        } else {
            lfs_free(fs, retry->data, retry->allocated);
            kmem_free(retry, sizeof *retry);
        }
    }
}

void lfs_drop_failed_writes(lfs* fs)
{
    while (lfs_retry* retry = fs->failed) {
        fs->failed = retry->next;
        lfs_free(fs, retry->data, retry->allocated);
        kmem_free(retry, sizeof *retry);
    }
}

static void lfs_cluster_aiodone(buf* cbp)
{
    auto* wc = static_cast<wcluster*>(cbp->b_ownerdata);
    lfs* fs = wc->wc_fs;
    const int error = cbp->b_error;
    if (error) {
        note_write_failure(fs, error);
        keep_for_retry(fs, cbp, wc);
    }
    for (unsigned i = wc->wc_nbufs; i-- > 0;) {
        buf* bp = wc->wc_bufs[i];
        vnode* vp = bp->b_vp;
        bp->b_flags &= ~B_GATHERED;
        if (!bp->b_iodone) {
            mutex_guard cache(bufcache_lock);
            mutex_guard held(bp->b_objlock);
            if (bp->b_flags & B_LOCKED)
                lfs_unlock_buffer(bp);
            bp->b_flags |= B_ASYNC;
        }
        // Every piece is on the disk, or kept with the cluster to be written again.
        bp->b_error = bp->b_resid = 0;
        biodone(bp);
        if (vp && vp != fs->lfs_devvnode && vp->data) {
            mutex_guard interlock(*vp->interlock);
            mutex_guard held(lfs_lock);
            if (vp->numoutput == 0 && !vp->dirty_bufs.empty())
                lfs_mark(vnode_to_ulfs(vp), IN_MODIFIED);
            cv_broadcast(&vp->cv);
        }
    }
    if ((wc->wc_flags & WC_OWNDATA) && cbp->b_data)
        lfs_free(fs, cbp->b_data, LFS_CLUSTER_MAX);
    putiobuf(cbp);
    mutex_guard held(lfs_lock);
    if ((wc->wc_flags & WC_SYNC) && --wc->wc_seg->sg_iocount == 0)
        wakeup(&wc->wc_seg->sg_iocount);
    if (--fs->iocount <= 1)
        wakeup(&fs->iocount);
    mutex_released unlocked(lfs_lock);
    pool_cache_put(fs->lfs_blkptrpool, wc->wc_bufs);
    pool_cache_put(fs->lfs_clusterpool, wc);
}

// An indirect block may still hold the unwritten mark of blocks that are not in the log yet: the disk gets a
// copy with those pointers 0, and the block itself stays dirty for a later write.
static buf* without_unwritten(lfs* fs, buf* bp)
{
    vnode* vp = bp->b_vp;
    if (bp->b_lblkno >= 0 || !vp || vp == fs->lfs_devvnode || !vp->data)
        return bp;
    const ulfs_inode* ip = vnode_to_ulfs(vp);
    if (ip->blocks() == ip->i_ext->lfs_effnblks)
        return bp;
    buf* copy = lfs_newbuf(fs, fs->lfs_devvnode, bp->b_blkno, bp->b_bcount, RES_IBLOCK);
    memcpy(copy->b_data, bp->b_data, bp->b_bcount);
    bool replaced = false;
    const int entries = bp->b_bcount / (fs->lfs_is64 ? 8 : 4);
    for (int i = 0; i < entries; i++) {
        if (lfs_indirect_entry(fs, copy, i) == LFS_UNWRITTEN) {
            lfs_set_indirect_entry(fs, copy, i, 0);
            replaced = true;
        }
    }
    if (!replaced) {
        lfs_freebuf(fs, copy);
        return bp;
    }
    bp->b_flags &= ~B_GATHERED;
    bp->b_error = 0;
    fs->set_avail(fs->avail() - fs->bytes_to_frags(bp->b_bcount));
    brelse(bp, 0); // still dirty and locked
    return copy;
}

// Every piece of the partial segment is made busy; a piece with its own completion routine already is.
static void hold_contents(lfs* fs, segstate* sp)
{
    for (unsigned i = 1; i < sp->sg_nextbuf; i++) {
        buf* bp = sp->sg_bufs[i];
        if (bp->b_iodone) {
            mutex_guard held(bufcache_lock);
            bp->b_cstate |= BC_BUSY;
            continue;
        }
        {
            mutex_guard held(bufcache_lock);
            while (bbusy(bp, false, 0, nullptr) == EPASSON)
                ;
            bremfree(bp);
        }
        sp->sg_bufs[i] = without_unwritten(fs, bp);
    }
}

static void issue_clusters(lfs* fs, segstate* sp)
{
    const bool sync = sp->sg_flags & SW_SYNC;
    vnode* devvp = fs->lfs_devvnode;
    const unsigned n = sp->sg_nextbuf;
    auto* lengths = kmem_new_array<uint32_t>(n);
    for (unsigned i = 0; i < n; i++)
        lengths[i] = uint32_t(sp->sg_bufs[i]->b_bcount);

    for (unsigned i = 0; i < n;) {
        bool owndata;
        const unsigned taken = lfs_cluster_take(fs, lengths + i, n - i, &owndata);
        auto* wc = new (pool_cache_get(fs->lfs_clusterpool, PR_WAITOK)) wcluster{};
        wc->wc_fs = fs;
        wc->wc_bufs = pool_cache_get<buf*>(fs->lfs_blkptrpool, PR_WAITOK);
        wc->wc_nbufs = taken;
        if (sync) {
            wc->wc_flags |= WC_SYNC;
            wc->wc_seg = sp;
            mutex_guard held(lfs_lock);
            sp->sg_iocount++;
        }
        buf* cbp = getiobuf(devvp, true);
        cbp->b_dev = vnode_rdev(devvp);
        cbp->b_blkno = cbp->b_lblkno = sp->sg_bufs[i]->b_blkno;
        cbp->b_iodone = lfs_cluster_aiodone;
        cbp->b_ownerdata = wc;
        cbp->b_flags = B_ASYNC;
        cbp->b_cstate = BC_BUSY;
        {
            mutex_guard held(lfs_lock);
            fs->iocount++;
        }
        if (owndata) {
            wc->wc_flags |= WC_OWNDATA;
            cbp->b_data = lfs_malloc(fs, LFS_CLUSTER_MAX, RES_CLUSTER);
        } else {
            cbp->b_data = sp->sg_bufs[i]->b_data;
        }
        for (unsigned j = 0; j < taken; j++) {
            buf* bp = sp->sg_bufs[i + j];
            if (owndata)
                memcpy(buf_bytes(cbp) + wc->wc_bytes, bp->b_data, bp->b_bcount);
            wc->wc_bytes += bp->b_bcount;
            bp->b_flags &= ~B_READ;
            bp->b_error = 0;
            wc->wc_bufs[j] = bp;
            mutex_guard cache(bufcache_lock);
            mutex_guard held(*bp->b_objlock);
            bp->b_dstate &= ~(BD_DELWRI | BD_DONE);
            if (bp->b_vp && !lfs_is_page_piece(bp)) {
                reassignbuf(bp, bp->b_vp);
                bp->b_vp->numoutput++;
            }
        }
        cbp->b_bcount = cbp->b_bufsize = int(wc->wc_bytes);
        cbp->b_resid = 0;
        cbp->b_priority = sync ? BPRIO_TIMECRITICAL : BPRIO_TIMELIMITED;
        vnode_count_output(devvp, 1);
        curlwp->rusage.ru_oublock++;
        VOP_STRATEGY(devvp, cbp);
        i += taken;
    }
    kmem_delete_array(lengths, n);
}

int lfs_writeseg(lfs* fs, segstate* sp)
{
    const unsigned n = sp->sg_nextbuf;
    const uint16_t psflags = lfs_summary_flags(&sp->sg_summary);
    if (n == 1 && !((psflags & PS_DIROP) && !(psflags & PS_CONT)))
        return 0;
    if (sp->sg_flags & SW_CLEANER)
        lfs_summary_set_flags(&sp->sg_summary, PS_CLEANER, 0);
    uint64_t reclaimino = 0;
    if (sp->sg_flags & SW_RECLAIM) {
        lfs_summary_set_flags(&sp->sg_summary, PS_RECLAIM, 0);
        reclaimino = fs->lfs_reclaimino;
    }

    bool again = false;
    lfs_usage_ref ref;
    if (lfs_usage_get(fs, sp->sg_segno, &ref) == 0) {
        seguse_v1* su = ref.entry;
        for (unsigned i = 1; i < n; i++)
            if (sp->sg_bufs[i]->b_vp != fs->lfs_devvnode)
                su->seg_livebytes += sp->sg_bufs[i]->b_bcount;
        // A copy that a later one in this partial segment replaced is not live.
        su->seg_livebytes += uint32_t(sp->sg_ninodes - sp->sg_ndupino) * fs->dinode_size();
        if (fs->v1())
            su->seg_modtime32 = uint32_t(time_second);
        else
            reinterpret_cast<seguse*>(su)->seg_modtime = uint64_t(time_second);
        su->seg_nsums++;
        su->seg_ninoblks += uint16_t((sp->sg_ninodes + fs->inopb() - 1) / fs->inopb());
        again = !ref.gathered;
        lfs_usage_put(fs, sp->sg_segno, &ref);
    }
    fs->set_avail(fs->avail() - fs->bytes_to_frags(fs->sumsize()));

    hold_contents(fs, sp);
    // The cleaner information that goes with this partial segment states the counts as they stand after it.
    for (unsigned i = 1; i < n; i++) {
        buf* bp = sp->sg_bufs[i];
        if (bp->b_vp == fs->lfs_ifilevp && bp->b_lblkno == 0) {
            mutex_guard held(lfs_lock);
            const int64_t meta = int64_t(sp->sg_summary.inode_blocks) * fs->bytes_to_frags(fs->ibsize()) +
                                 fs->bytes_to_frags(fs->sumsize());
            fs->set_bfree(fs->bfree() - meta);
            fill_cleanerinfo(fs, buf_bytes(bp), true, 0, 0);
            fs->set_bfree(fs->bfree() + meta);
        }
    }

    uint32_t datasum = 0;
    for (unsigned i = 1; i < n; i++)
        datasum = lfs_data_cksum_part(fs, sp->sg_bufs[i]->b_data, sp->sg_bufs[i]->b_bcount, datasum);
    uint64_t serial = 0;
    if (!fs->v1()) {
        serial = fs->serial() + 1;
        fs->set_serial(serial);
    }
    lfs_summary_seal(fs, sp->sg_summary.sum, serial, uint64_t(time_second), datasum, reclaimino);
    {
        mutex_guard held(lfs_lock);
        const int64_t meta = int64_t(sp->sg_summary.inode_blocks) * fs->bytes_to_frags(fs->ibsize()) +
                             fs->bytes_to_frags(fs->sumsize());
        fs->set_bfree(fs->bfree() - meta);
        fs->set_dmeta(int32_t(fs->dmeta() + meta));
    }
    if (!fs->lfs_devvnode)
        panic("devvp is NULL");
    issue_clusters(fs, sp);

    if (lfs_dostats) {
        lfs_stats.psegwrites++;
        lfs_stats.blocktot += n - 1;
        if (sp->sg_flags & SW_SYNC)
            lfs_stats.psyncwrites++;
        if (sp->sg_flags & SW_CLEANER) {
            lfs_stats.pcleanwrites++;
            lfs_stats.cleanblocks += n - 1;
        }
    }
    const int moved = lfs_initseg(fs);
    return moved || again;
}

static void lfs_super_aiodone(buf* bp)
{
    auto* fs = static_cast<lfs*>(bp->b_ownerdata);
    if (bp->b_error)
        note_write_failure(fs, bp->b_error);
    {
        mutex_guard held(lfs_lock);
        fs->lfs_sbwriteaddr = 0;
        if (--fs->iocount <= 1)
            wakeup(&fs->iocount);
        wakeup(&fs->lfs_sbwriteaddr);
    }
    lfs_freebuf(fs, bp);
}

void lfs_writesuper(lfs* fs, int64_t address)
{
    {
        mutex_guard held(lfs_lock);
        while (fs->lfs_sbwriteaddr != 0)
            mtsleep(&fs->lfs_sbwriteaddr, 0, "lfs sb", 0, &lfs_lock);
        fs->lfs_sbwriteaddr = address;
    }
    // Version 1 names its copies in sectors, version 2 in fragments.
    const daddr_t sector = fs->v1() ? address : to_sectors(fs, address);
    buf* bp = lfs_newbuf(fs, fs->lfs_devvnode, sector, LFS_SBPAD, RES_SBLOCK);
    {
        mutex_guard held(lfs_lock);
        lfs_super_image(fs, uint64_t(time_second), lfs_logged_bfree(fs), bp->b_data);
    }
    bp->b_flags = B_ASYNC;
    bp->b_error = 0;
    bp->b_iodone = lfs_super_aiodone;
    bp->b_priority =
        fs->lfs_segstate && (fs->lfs_segstate->sg_flags & SW_SYNC) ? BPRIO_TIMECRITICAL : BPRIO_TIMELIMITED;
    curlwp->rusage.ru_oublock++;
    vnode_count_output(fs->lfs_devvnode, 1);
    {
        mutex_guard held(lfs_lock);
        fs->iocount++;
    }
    VOP_STRATEGY(fs->lfs_devvnode, bp);
}

void lfs_rewind(lfs* fs, int64_t segment)
{
    if (int64_t(lfs_segment_of(fs, fs->offset())) < segment)
        return;
    uint32_t lowest = 0;
    for (; lowest < fs->nseg(); lowest++) {
        uint32_t flags, livebytes;
        if (lfs_read_usage(fs, lowest, &flags, &livebytes) == 0 && !(flags & SEG_DIRTY))
            break;
    }
    if (lowest == fs->nseg())
        panic("lfs_rewind: no clean segments");
    if (uint64_t(lowest) >= uint64_t(segment))
        return;
    // The caller holds the segment lock, whose partial segment was begun where the log was: the offset is
    // past that partial segment's summary, whose room the unlock gives back.
    const int64_t summary = fs->bytes_to_frags(fs->sumsize());
    // The rest of the segment left behind may hold partial segments of an older pass, which version 1 has no
    // serial to tell from this one's: a zeroed summary where the begun one lies ends this pass's there.
    if (buf* begun = fs->lfs_segstate ? fs->lfs_segstate->sg_bufs[0] : nullptr) {
        memset(begun->b_data, 0, size_t(begun->b_bcount));
        if (const int error = write_and_wait(fs, begun->b_blkno, begun->b_data, begun->b_bcount))
            note_write_failure(fs, error);
    }
    // Only a move of the log leaves the rest of the current segment unwritten.
    fs->set_avail(fs->avail() - (int64_t(fs->fsbpseg()) - (fs->offset() - summary - fs->curseg())));
    fs->set_nextseg(lfs_segment_start(fs, lowest));
    lfs_newseg(fs);
    // The log goes on where the new segment's first partial segment lies, past a superblock it holds.
    uint32_t flags = 0, livebytes;
    if (lfs_read_usage(fs, lowest, &flags, &livebytes) != 0)
        flags = 0;
    fs->set_offset(lfs_first_pseg(fs, lowest, flags) + summary);
}
