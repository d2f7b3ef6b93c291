// Saving clusters before they are overwritten, and reading the snapshot back.

#include "dev/pseudodisk/fss.h"
#include "kern/device/bufq.h"
#include "kern/proc/lwp.h"
#include "kern/sched/kthread.h"
#include "kern/vfs/fstrans.h"
#include "kern/vfs/vnode_file.h"
#include "kern/vfs/vnode_ops.h"
#include "lib/bits.h"
#include "lib/string.h"
#include "uvm/pager.h"
#include "uvm/uvm.h"

// Writers that wait for a slot must give up first: removing the hook waits for them.
void fss_unhook(fss_unit* unit)
{
    // The caller must have made the unit unusable first, as fss_error does with FSS_F_ERROR. A
    // woken writer tests is_usable() again in fss_read_cluster and would otherwise go back to
    // sleep.
    cv_broadcast(&unit->cache_cv);
    if (!(unit->flags & FSS_F_HOOKED))
        return;
    // Cleared before the lock is dropped, so that a second caller returns above and the hook is
    // removed once. The lock has to go because the writers need it to leave fss_copy_on_write.
    unit->flags &= ~FSS_F_HOOKED;
    mount* mp = unit->mount;
    mutex_released unlocked(unit->lock);
    fscow_disestablish(mp, fss_copy_on_write, unit);
}

void fss_error(fss_unit* unit, const char* reason)
{
    if (unit->flags & FSS_F_ERROR)
        return;
    unit->flags |= FSS_F_ERROR;
    aprint_error_dev(unit->dev, "snapshot invalid: %s\n", reason);
    fss_unhook(unit);
}

static bool is_copied(const fss_copies* copies, uint32_t cluster)
{
    return bitmap_test(copies->copied.data(), cluster);
}

static bool all_copied(const fss_copies* copies, uint32_t first, uint32_t last)
{
    for (uint32_t cluster = first; cluster <= last; cluster++)
        if (!is_copied(copies, cluster))
            return false;
    return true;
}

template <typename Predicate>
static fss_cache_slot* find_slot(const fss_copies* copies, Predicate wanted)
{
    for (fss_cache_slot& slot : copies->cache)
        if (wanted(slot))
            return &slot;
    return nullptr;
}

static fss_cache_slot* slot_of(const fss_copies* copies, uint32_t cluster)
{
    // A free slot keeps its old cluster number, so the number counts only in a busy or valid one.
    return find_slot(copies,
                     [=](auto& slot) { return slot.state != FSS_SLOT_FREE && slot.cluster == cluster; });
}

static int read_piece(dev_t dev, off_t position, char* data, int length, uint32_t flags)
{
    buf* bp = getiobuf(nullptr, true);
    scope_exit put([=] { putiobuf(bp); });
    bp->b_flags = B_READ | flags;
    bp->b_cstate = BC_BUSY;
    bp->b_dev = dev;
    bp->b_blkno = btodb(position);
    bp->b_data = data;
    bp->b_bcount = bp->b_bufsize = length;
    bdev_strategy(bp);
    TRY(biowait(bp));
    return bp->b_resid != 0 || bp->b_bcount != length ? EIO : 0;
}

// Reads the file system's disk as it is now.
static int read_live(const fss_copies* copies, off_t position, char* data, size_t length, uint32_t flags = 0)
{
    for (size_t done = 0; done < length; done += MAXPHYS)
        TRY(read_piece(copies->dev, position + done, data + done, min<size_t>(length - done, MAXPHYS),
                       flags));
    return 0;
}

static int fill_slot(fss_unit* unit, fss_cache_slot* slot, uint32_t cluster)
{
    fss_copies* copies = unit->copies;
    // BUSY reserves the slot while the lock is dropped for the read. Another writer of this
    // cluster finds it through slot_of and waits; a writer of some other cluster does not take it
    // as free.
    slot->state = FSS_SLOT_BUSY;
    slot->cluster = cluster;

    int error;
    {
        mutex_released unlocked(unit->lock);
        // The disk may end inside its last cluster. With clusters of 65536 bytes and a disk of
        // 100000, cluster 1 has a length of 34464, and the other 31072 bytes are zeroed because
        // store_slot writes the slot whole.
        const off_t position = copies->start_of(cluster);
        const size_t length = min<uint64_t>(copies->cluster_size(), copies->bytes - position);
        memset(slot->data + length, 0, copies->cluster_size() - length);
        error = read_live(copies, position, slot->data, length);
    }

    slot->state = error ? FSS_SLOT_FREE : FSS_SLOT_VALID;
    if (!error)
        bitmap_set(copies->copied.data(), cluster);
    cv_broadcast(&slot->filled);
    // A failure has freed a slot, which writers on cache_cv may want; a success gives the thread
    // work. Those waiting on `filled` are woken either way, and after a failure they try the read
    // themselves.
    cv_broadcast(error ? &unit->cache_cv : &unit->work_cv);
    return error;
}

static int fss_read_cluster(fss_unit* unit, uint32_t cluster)
{
    // Each wait drops the lock, so everything is tested afresh afterwards. If the snapshot is lost
    // meanwhile, the result is 0 and the write goes ahead without a copy.
    while (unit->is_usable() && !is_copied(unit->copies, cluster)) {
        if (fss_cache_slot* busy = slot_of(unit->copies, cluster))
            cv_wait(&busy->filled, &unit->lock);
        else if (auto* free = find_slot(unit->copies, [](auto& slot) { return slot.state == FSS_SLOT_FREE; }))
            return fill_slot(unit, free, cluster);
        else
            cv_wait(&unit->cache_cv, &unit->lock);
    }
    return 0;
}

// The clusters that a request touches, as far as the disk has them.
static std::pair<uint32_t, uint32_t> clusters_of(const fss_copies* copies, const buf* bp)
{
    // Both ends are inclusive, and an empty request counts as one byte. With 512-byte blocks and a
    // shift of 16, 1024 bytes at block 127 run from byte 65024 to 66047, which gives clusters 0
    // and 1.
    const uint64_t start = min<uint64_t>(dbtob(bp->b_blkno), copies->bytes - 1);
    const uint64_t last = min<uint64_t>(start + max(bp->b_bcount, 1) - 1, copies->bytes - 1);
    return {start >> copies->cluster_shift, last >> copies->cluster_shift};
}

int fss_copy_on_write(void* argument, buf* bp, bool)
{
    auto* unit = static_cast<fss_unit*>(argument);
    mutex_guard held(unit->lock);
    if (!unit->is_usable())
        return 0;

    const auto [first, last] = clusters_of(unit->copies, bp);
    // The page daemon must not wait for a slot: slots are emptied by writing to the store, which
    // may need the very memory that the daemon is to free.
    if (uvm_lwp_is_pagedaemon(curlwp) && !all_copied(unit->copies, first, last))
        return ENOMEM;
    for (uint32_t cluster = first; cluster <= last; cluster++)
        TRY(fss_read_cluster(unit, cluster));
    return 0;
}

// The store's pages are not kept: nothing in it is likely to be wanted again soon.
static int fss_bs_io(fss_unit* unit, uio_rw rw, off_t position, void* data, size_t length,
                     size_t* resid = nullptr)
{
    vnode* vp = unit->store;
    // Declared before the vnode's guard, so the vnode is unlocked before the unit's lock is taken
    // again. Callers must expect the unit's state to have changed.
    mutex_released unlocked(unit->lock);
    vnode_lock_guard locked(vp, VL_EXCLUSIVE);
    TRY(vn_rdwr(rw, vp, data, length, position, UIO_SYSSPACE, VIO_NODELOCKED | UVM_ADV_RANDOM, curlwp->cred,
                resid, nullptr));

    rw_enter(vp->uobj.lock, RW_WRITER);
    return VOP_PUTPAGES(vp, trunc_page(position), round_page<off_t>(position + length),
                        PGF_CLEANIT | PGF_SYNCIO | PGF_FREE);
}

static int transfer_cluster(fss_unit* unit, uio_rw rw, uint32_t store_cluster, void* data)
{
    return fss_bs_io(unit, rw, unit->copies->start_of(store_cluster), data, unit->copies->cluster_size());
}

// Finds a cluster's entry in the map, of which one cluster is in memory at a time.
static int fss_bs_indir(fss_unit* unit, uint32_t cluster, uint32_t** entry)
{
    constexpr uint32_t none = UINT32_MAX;
    fss_copies* copies = unit->copies;
    // With clusters of 65536 bytes a map cluster has 16384 entries, so cluster 20000 is entry 3616
    // of map cluster 1.
    const uint32_t entries = copies->cluster_size() / sizeof(uint32_t), wanted = cluster / entries;

    if (wanted != copies->map_current) {
        if (copies->map_dirty) {
            TRY(transfer_cluster(unit, UIO_WRITE, copies->map_current, copies->map));
            bitmap_set(copies->map_written.data(), copies->map_current);
            copies->map_dirty = false;
        }
        // Nothing counts as loaded during the read, so a failed one is not taken for a good map by
        // the next call. A failed write above leaves map_current and map_dirty as they were, still
        // true of what is in memory.
        copies->map_current = none;
        if (bitmap_test(copies->map_written.data(), wanted))
            TRY(transfer_cluster(unit, UIO_READ, wanted, copies->map));
        else
            memset(copies->map, 0, copies->cluster_size());
        copies->map_current = wanted;
    }
    *entry = &copies->map[cluster % entries];
    return 0;
}

static int store_slot(fss_unit* unit, const fss_cache_slot* slot)
{
    fss_copies* copies = unit->copies;
    uint32_t* entry;
    TRY(fss_bs_indir(unit, slot->cluster, &entry));
    // The data goes out before the entry is set and next_free moves on. If the write fails, the
    // map does not point to it.
    TRY(transfer_cluster(unit, UIO_WRITE, copies->next_free, slot->data));
    *entry = copies->next_free++;
    copies->map_dirty = true;
    return 0;
}

// Moves one slot to the store, taking them in turn; false if none is waiting.
static bool save_one_slot(fss_unit* unit, unsigned* turn)
{
    // The search goes on behind the slot handled last, so that a slot which is refilled at once
    // does not keep the others waiting.
    const auto& cache = unit->copies->cache;
    for (size_t tried = 0; tried < cache.size(); tried++) {
        fss_cache_slot* slot = &cache[++*turn % cache.size()];
        if (slot->state != FSS_SLOT_VALID)
            continue;
        // The slot stays VALID while store_slot drops the lock, so no writer takes it. Once the
        // snapshot is lost, the data is dropped and the slot is freed all the same, for writers
        // may be waiting.
        if (unit->is_usable() && store_slot(unit, slot) != 0)
            fss_error(unit, "write error on backing store");
        slot->state = FSS_SLOT_FREE;
        cv_broadcast(&unit->cache_cv);
        return true;
    }
    return false;
}

static int read_copy(fss_unit* unit, uint32_t cluster, size_t within, char* data, size_t length)
{
    // Until save_one_slot has moved it, a copy is found in its slot and not in the map. Both run
    // in the unit's thread, so the slot cannot be emptied between this test and the copying.
    if (const fss_cache_slot* slot = slot_of(unit->copies, cluster)) {
        memcpy(data, slot->data + within, length);
        return 0;
    }
    uint32_t* entry;
    TRY(fss_bs_indir(unit, cluster, &entry));
    return *entry == 0 ? EIO
                       : fss_bs_io(unit, UIO_READ, unit->copies->start_of(*entry) + within, data, length);
}

// The live disk comes first: whatever is overwritten while we read it has been copied by the time we look.
static int read_external(fss_unit* unit, buf* bp)
{
    const fss_copies* copies = unit->copies;
    const off_t start = dbtob(bp->b_blkno);
    const auto [first, last] = clusters_of(copies, bp);

    // If each cluster has been copied already, what the disk holds would be replaced entirely, so
    // it is not read. Otherwise the loop below lays the copies over it, testing each bit after the
    // read.
    if (!all_copied(copies, first, last)) {
        mutex_released unlocked(unit->lock);
        TRY(read_live(copies, start, buf_bytes(bp), bp->b_bcount, bp->b_flags & B_PHYS));
    }
    for (uint32_t cluster = first; cluster <= last; cluster++) {
        // The part of the request within this cluster. With clusters of 64 KB, 8 KB at 60 KB are
        // split into 60 to 64 KB from cluster 0 and 64 to 68 KB from cluster 1, which goes 4 KB
        // into the buffer.
        const off_t from = max(start, copies->start_of(cluster));
        const off_t to = min(start + bp->b_bcount, copies->start_of(cluster + 1));
        if (is_copied(copies, cluster))
            TRY(read_copy(unit, cluster, from - copies->start_of(cluster), buf_bytes(bp) + (from - start),
                          to - from));
    }
    return 0;
}

static void serve(fss_unit* unit, buf* bp)
{
    disk_busy(&unit->disk);
    size_t resid = 0;
    int error = 0;
    if (unit->is_usable())
        error = unit->copies
                    ? read_external(unit, bp)
                    : fss_bs_io(unit, UIO_READ, dbtob(bp->b_blkno), bp->b_data, bp->b_bcount, &resid);

    // Once the snapshot is lost, what was read may have changed under us.
    bp->b_error = unit->is_usable() ? error : ENXIO;
    bp->b_resid = bp->b_error ? bp->b_bcount : resid;
    disk_unbusy(&unit->disk, bp->b_bcount - bp->b_resid, true);
    mutex_released unlocked(unit->lock);
    biodone(bp);
}

void fss_bs_thread(void* argument)
{
    auto* unit = static_cast<fss_unit*>(argument);
    unsigned turn = 0;

    mutex_enter(&unit->lock);
    while ((unit->flags & FSS_F_THREAD) || bufq_peek(unit->queue)) {
        // A pass moves at most one slot and serves at most one request, so neither writers nor
        // readers hold the others up for long. After FSS_F_THREAD is cleared the queue is still
        // emptied, but slots may be left unsaved.
        const bool saved = unit->copies && save_one_slot(unit, &turn);
        if (buf* bp = bufq_get(unit->queue))
            serve(unit, bp);
        else if (!saved && (unit->flags & FSS_F_THREAD))
            cv_wait(&unit->work_cv, &unit->lock);
    }
    mutex_exit(&unit->lock);
    kthread_exit(0);
}

// False: the request is to be completed as it is.
static bool enqueue(fss_unit* unit, buf* bp)
{
    mutex_guard held(unit->lock);
    bp->b_error = !(bp->b_flags & B_READ) ? EROFS : !unit->is_usable() ? ENXIO : bp->b_blkno < 0 ? EINVAL : 0;
    if (bp->b_error || bp->b_bcount == 0)
        return false;
    // An external snapshot is as large as the disk, and a request across its end may be cut short
    // here. One kept in the file system has no such check: serve() passes on the residue of the
    // file read.
    if (unit->copies && bounds_check_with_mediasize(bp, DEV_BSIZE, btodb(unit->copies->bytes)) <= 0)
        return false;

    bp->b_rawblkno = bp->b_blkno;
    disk_wait(&unit->disk);
    bufq_put(unit->queue, bp);
    cv_signal(&unit->work_cv);
    return true;
}

void fss_strategy(buf* bp)
{
    fss_unit* unit = fss_unit_of(bp->b_dev);
    if (!unit)
        biofail(bp, ENXIO);
    else if (!enqueue(unit, bp))
        biofail(bp, bp->b_error);
}
