// Writing, deactivating and freeing a file's pages.

#include "kern/proc/lwp.h"
#include "kern/sched/sched.h"
#include "miscfs/genfs/genfs.h"
#include "miscfs/genfs/page_io.h"
#include "uvm/uvm.h"

// Walks a vnode's cached pages in a range and writes, deactivates or frees them as the flags ask.
// genfs_do_putpages is entered with the object lock held and returns without it; put_range opens
// the transactions and starts a page_walk, which claims dirty pages, gathers their dirty
// neighbours into a cluster and passes that to the file system's write hook. Since the lock is
// dropped around writes and waits, page pointers and conclusions drawn before such a gap are not
// reused after it. This constant bounds one cluster.
static constexpr int MAX_CLUSTER = UVM_PAGER_MAX_PAGES;

namespace {

// One walk over a range of pages. The object is locked, except while waiting and writing.
class page_walk {
public:
    page_walk(vnode* vp, off_t start, off_t end, int flags)
        : vp(vp), obj(&vp->uobj), start(start), end(end), flags(flags)
    {}

    int run(vm_page** busy_page);

    // Set before the write hook is called, so it is also true when that write fails.
    bool wrote = false;

private:
    // True if at least one of the wanted bits is set, not only if all are.
    bool has(int wanted) const { return flags & wanted; }
    bool in_range(const vm_page* pg) const { return pg->offset >= start && pg->offset < end; }

    unsigned iterator_flags() const;
    bool claim_if_dirty(vm_page* pg) const;
    vm_page* dirty_neighbour(off_t offset) const;
    int gather_cluster(vm_page* centre, vm_page** cluster) const;
    void retire(vm_page* pg) const;
    int write_cluster(vm_page* centre, off_t* next);

    vnode* const vp;
    uvm_object* const obj;
    const off_t start, end;
    const int flags;
    const bool pagedaemon = uvm_lwp_is_pagedaemon(curlwp);
};

// Freeing and deactivating concern clean pages too, so the walk must then see every page.
// Otherwise dirty ones suffice, plus those under writeback when a synchronous caller has to wait
// for them.
unsigned page_walk::iterator_flags() const
{
    if (has(PGF_FREE | PGF_DEACTIVATE))
        return 0;
    return UVM_PAGE_ARRAY_FILL_DIRTY | (has(PGF_SYNCIO) ? UVM_PAGE_ARRAY_FILL_WRITEBACK : 0);
}

// Makes a page busy if it must be written. Only one that nobody can store into counts as clean afterwards.
bool page_walk::claim_if_dirty(vm_page* pg) const
{
    // Mappings go before the dirty state is read, or a store could slip in between. A neighbour
    // outside the range may be written along but is not freed, so it keeps its mappings.
    const bool unmap = has(PGF_FREE) && in_range(pg);
    if (unmap)
        pmap_page_protect(pg, VM_PROT_NONE);
    // Without PGF_CLEANIT a dirty page is not claimed, and the walk then frees or deactivates it
    // unwritten.
    if (!has(PGF_CLEANIT) || uvm_pagegetdirty(pg) == UVM_PAGE_STATUS_CLEAN)
        return false;

    // A wired page keeps its write access, so it is written but not marked clean.
    const bool protect = !unmap && pg->wire_count == 0;
    if (protect)
        pmap_page_protect(pg, VM_PROT_READ | VM_PROT_EXECUTE);
    if (!uvm_pagecheckdirty(pg, unmap || protect))
        return false;
    // The busy flag keeps others off the page while the object lock is dropped for the write.
    pg->flags |= PG_BUSY;
    uvm_obj_page_set_writeback(pg);
    return true;
}

vm_page* page_walk::dirty_neighbour(off_t offset) const
{
    vm_page* pg = uvm_pagelookup(obj, offset);
    return pg && !(pg->flags & PG_BUSY) && claim_if_dirty(pg) ? pg : nullptr;
}

// Fills `cluster` with the dirty pages around a claimed one, in order, and returns their number.
int page_walk::gather_cluster(vm_page* centre, vm_page** cluster) const
{
    // If the hook sets no limits, low 0 stops the search at the start of the file and high 0 means
    // no upper bound.
    off_t low = 0, high = 0;
    if (const auto putrange = vnode_to_genfs(vp)->ops->putrange)
        putrange(vp, centre->offset, &low, &high);

    int count = 0;
    for (off_t offset = centre->offset - PAGE_SIZE; count < MAX_CLUSTER / 2 && offset >= low;
         offset -= PAGE_SIZE) {
        if (!(cluster[count] = dirty_neighbour(offset)))
            break;
        count++;
    }
    // The backward search finds nearest first: around page 10 it collects 9, 8, 7, which is turned
    // into 7, 8, 9 before 10 is added. It takes at most half the cluster; the forward search may
    // use all that is left.
    for (int i = 0; i < count / 2; i++)
        std::swap(cluster[i], cluster[count - 1 - i]);

    cluster[count++] = centre;
    for (off_t offset = centre->offset + PAGE_SIZE; count < MAX_CLUSTER && (high == 0 || offset < high);
         offset += PAGE_SIZE) {
        if (!(cluster[count] = dirty_neighbour(offset)))
            break;
        count++;
    }
    return count;
}

// Deactivates or frees a page as asked; a page that we made busy goes once it has been written.
void page_walk::retire(vm_page* pg) const
{
    // Deactivation wins if both flags are given; only a wired page falls through to the test for
    // freeing.
    if (has(PGF_DEACTIVATE) && pg->wire_count == 0) {
        page_guard locked(pg);
        uvm_pagedeactivate(pg);
    } else if (!has(PGF_FREE)) {
        return;
    } else if (!(pg->flags & PG_BUSY)) {
        uvm_pagefree(pg);
        uvmexp.pd_freed += pagedaemon;
    } else if (pagedaemon) {
        // The page cannot be freed while it is being written, so it is marked, counted as a
        // pageout in progress and taken off its queue.
        pg->flags |= PG_PAGEOUT;
        uvm_pageout_start(1);
        page_guard locked(pg);
        uvm_pagedequeue(pg);
    } else {
        pg->flags |= PG_RELEASED;
    }
}

int page_walk::write_cluster(vm_page* centre, off_t* next)
{
    vm_page* cluster[MAX_CLUSTER];
    const int count = gather_cluster(centre, cluster);
    *next = cluster[count - 1]->offset + PAGE_SIZE;
    // This must come before the write: once the lock is dropped the pages may be finished with and
    // freed. Neighbours outside the range are left as they are.
    for (int i = 0; i < count; i++)
        if (in_range(cluster[i]))
            retire(cluster[i]);

    wrote = true;
    rw_exit(obj->lock);
    const int error = vnode_to_genfs(vp)->ops->write(vp, cluster, count, flags);
    rw_enter(obj->lock, RW_WRITER);
    return error;
}

int page_walk::run(vm_page** busy_page)
{
    uvm_page_array pages;
    uvm_page_array_init(&pages, obj, iterator_flags());

    for (off_t next = start; next < end;) {
        vm_page* pg = uvm_page_array_fill_and_peek(&pages, next, 0);
        if (!pg || pg->offset >= end)
            break;
        next = pg->offset + PAGE_SIZE;
        uvm_page_array_advance(&pages);

        if (pg->flags & PG_BUSY) {
            // The caller asked not to wait for a page that is already on its way out, and gets the
            // page along with the error.
            if (has(PGF_BUSYFAIL) && (pg->flags & (PG_PAGEOUT | PG_RELEASED))) {
                if (busy_page)
                    *busy_page = pg;
                return EDEADLK;
            }
            if (pagedaemon)
                break;
            // A caller that only starts writes passes over busy pages; the others must wait for
            // them.
            if (!has(PGF_SYNCIO | PGF_FREE | PGF_RECLAIM))
                continue;
            // Step back to the same page, as it must be looked up afresh after the wait; it may be
            // gone or dirty again.
            next = pg->offset;
            uvm_pagewait(pg, obj->lock, "genput");
            rw_enter(obj->lock, RW_WRITER);
        } else if (claim_if_dirty(pg)) {
            TRY(write_cluster(pg, &next));
        } else {
            retire(pg);
            // The lock was held throughout, so the pages fetched ahead are still valid and the
            // array is kept.
            if (likely(!preempt_needed()))
                continue;
            rw_exit(obj->lock);
            preempt();
            rw_enter(obj->lock, RW_WRITER);
        }
        uvm_page_array_clear(&pages); // the lock was dropped
    }
    return 0;
}

} // namespace

static bool has_nothing_to_do(const uvm_object* obj, int flags)
{
    // Clean pages still mean work if they are to be freed or deactivated, and writeback in
    // progress does for a synchronous caller.
    return obj->npages == 0 || (!(flags & (PGF_FREE | PGF_DEACTIVATE)) && uvm_obj_clean_p(obj) &&
                                (!(flags & PGF_SYNCIO) || uvm_obj_nowriteback_p(obj)));
}

static void leave_syncer_if_clean(vnode* vp)
{
    if (!(vp->iflag & VI_ONWORKLST) || !uvm_obj_clean_p(&vp->uobj))
        return;
    mutex_guard held(vp->interlock);
    if (vp->dirty_bufs.empty())
        vn_syncer_remove_from_worklist(vp);
}

// May drop the object lock, except in the page daemon, which waits for nothing.
static int prepare_to_write(vnode* vp, int flags, io_transactions& transactions)
{
    // The page daemon keeps the lock and fails if it cannot enter at once. Others drop it, because
    // entering may sleep, and take it again even on error, since the caller unlocks.
    if (uvm_lwp_is_pagedaemon(curlwp))
        return transactions.try_enter(vp);

    rw_exit(vp->uobj.lock);
    transactions.enter(vp);
    const int error = flags & PGF_JOURNALHELD ? 0 : transactions.begin_journal(vp->mount);
    rw_enter(vp->uobj.lock, RW_WRITER);
    return error;
}

// Holds the object lock on entry and on return.
static int put_range(vnode* vp, off_t start, off_t end, int flags, vm_page** busy_page,
                     io_transactions& transactions, bool* wrote)
{
    uvm_object* const obj = &vp->uobj;

    while (!has_nothing_to_do(obj, flags)) {
        // Transactions are entered once, and only when there is something to clean. The test above
        // is then repeated, as the pages may have changed while the lock was dropped.
        if ((flags & PGF_CLEANIT) && !transactions.has_entered()) {
            TRY(prepare_to_write(vp, flags, transactions));
            continue;
        }

        page_walk walk(vp, start, end, flags);
        const int error = walk.run(busy_page);
        *wrote |= walk.wrote;
        // With writable mappings the pages may have been changed by plain stores, so the
        // modification time is updated here, even if the walk failed.
        if (walk.wrote && (vp->iflag & VI_WRMAP))
            mark_times(vp, GOP_UPDATE_MODIFIED);
        TRY(error);

        // Pages may have turned dirty behind the walk while it was writing.
        if (!(flags & PGF_RECLAIM) || !walk.wrote)
            break;
    }
    leave_syncer_if_clean(vp);
    return 0;
}

int genfs_do_putpages(vnode* vp, off_t start, off_t end, int flags, vm_page** busy_page)
{
    if (flags & PGF_ALLPAGES)
        start = end = 0;
    // An end of 0 means no end. The largest page-aligned offset, 0x7ffffffffffff000 with 4096-byte
    // pages, keeps the step past the last page from overflowing.
    if (end == 0)
        end = trunc_page<off_t>(INT64_MAX);

    // Declared here so that it outlives the wait for output below.
    io_transactions transactions;
    bool wrote = false;
    const int error = put_range(vp, start, end, flags, busy_page, transactions, &wrote);
    rw_exit(vp->uobj.lock);

    if (wrote && (flags & PGF_SYNCIO))
        vnode_wait_for_output(vp);
    return error;
}

int genfs_putpages(vop_putpages_args* ap)
{
    return genfs_do_putpages(ap->vp, ap->offlo, ap->offhi, ap->flags, nullptr);
}

// Touches no pages, but must still release the object lock that the caller handed over.
int genfs_null_putpages(vop_putpages_args* ap)
{
    rw_exit(ap->vp->uobj.lock);
    return 0;
}
