// The vnode pager hands a file's paging to its file system, and finds the pages for it.
#include <optional>

#include "kern/time/time.h"
#include "kern/vfs/vnode_ops.h"
#include "uvm/state.h"

// Turns operations on a memory object into operations on the vnode it belongs to, so references to
// the object are references to the vnode. Reads and writes of pages go through the uvm_vnodeops
// table to the vnode's own operations. The page finder works in the other direction, filling an
// array with resident or newly allocated pages of an object. Pages, sizes and the page search rely
// on the object's lock held as writer; the interlock nests inside it where both are taken.
static void uvn_reference(uvm_object* obj) { vref(uobj_to_vnode(obj)); }
static void uvn_detach(uvm_object* obj) { vrele(uobj_to_vnode(obj)); }

static int uvn_get(uvm_object* obj, voff_t offset, vm_page** pages, int* npages, int centre, vm_prot_t access,
                   int advice, int flags)
{
    vnode* vp = uobj_to_vnode(obj);
    // Read-ahead is only for plain reads of regular files. The context is made on the first such
    // read and kept in the vnode for later ones.
    if (vp->type == VREG && vp->tag != VT_TMPFS && !(access & VM_PROT_WRITE) && !(flags & PGF_LOCKED)) {
        if (!vp->ractx)
            vp->ractx = uvm_ra_allocctx();
        uvm_ra_request(vp->ractx, advice, obj, offset, ptoa(*npages));
    }
    return VOP_GETPAGES(vp, offset, pages, npages, centre, access, advice, flags);
}

static int uvn_put(uvm_object* obj, voff_t start, voff_t stop, int flags)
{
    return VOP_PUTPAGES(uobj_to_vnode(obj), start, stop, flags);
}

static void uvn_markdirty(uvm_object* obj)
{
    vnode* vp = uobj_to_vnode(obj);
    // The test and the insertion share one hold of the interlock, so two callers cannot both find
    // the flag clear and add the vnode twice.
    mutex_guard held(vp->interlock);
    if (!(vp->iflag & VI_ONWORKLST))
        vn_syncer_add_to_worklist(vp, filedelay);
}

const pager_ops uvm_vnodeops = {
    .reference = uvn_reference,
    .detach = uvn_detach,
    .get = uvn_get,
    .put = uvn_put,
    .markdirty = uvn_markdirty,
};

bool uvn_text_p(const uvm_object* obj)
{
    return uobj_to_vnode(const_cast<uvm_object*>(obj))->iflag & VI_EXECMAP;
}

// The resident page at the offset, by way of the array, which is left at that page or the one after it.
static vm_page* peek_at(uvm_page_array* array, voff_t offset, int wanted)
{
    vm_page* pg = uvm_page_array_fill_and_peek(array, offset, wanted);
    return pg && pg->offset == offset ? pg : nullptr;
}

static bool wanted_resident(vm_page* pg, unsigned flags)
{
    if ((flags & UFP_NOCACHE) || (pg->flags & PG_BUSY) || ((flags & UFP_NORDONLY) && (pg->flags & PG_RDONLY)))
        return false;
    return !(flags & UFP_DIRTYONLY) || uvm_pagecheckdirty(pg, false);
}

// Enter with the object's lock held as writer; it is held again on every return, null included,
// but may have been dropped in between.
static vm_page* uvn_findpage(uvm_object* obj, voff_t offset, unsigned flags, uvm_page_array* array,
                             int wanted)
{
    constexpr int HOPELESS_SECONDS = 10;
    std::optional<int> first_wait; // in ticks
    // Both waits below come back without the lock. Pages may have come or gone meanwhile, so the
    // batch is thrown away and the offset looked up afresh.
    for (;; uvm_page_array_clear(array), rw_enter(obj->lock, RW_WRITER)) {
        vm_page* pg = peek_at(array, offset, wanted);
        if (!pg) {
            // An array filled with dirty pages only says nothing about clean ones: a miss may
            // still be resident, so no page may be allocated for it.
            if ((flags & UFP_NOALLOC) || (array->flags & UVM_PAGE_ARRAY_FILL_DIRTY))
                return nullptr;
            pg = uvm_pagealloc(obj, offset, nullptr, UVM_PGA_COLORMATCH);
            if (pg || (flags & UFP_NOWAIT))
                return pg;
            // Memory that cannot be reclaimed may still come back, from the buffer cache or the pools, but
            // not after seconds of waiting: by then those who hold it may be waiting for their own text.
            if (!first_wait)
                first_wait = getticks();
            else if (getticks() - *first_wait >= HOPELESS_SECONDS * hz && !uvm_reclaimable())
                return nullptr;
            rw_exit(obj->lock);
            uvm_wait("uvnfp1");
        } else if ((pg->flags & PG_BUSY) && !(flags & (UFP_NOWAIT | UFP_NOCACHE))) {
            uvm_pagewait(pg, obj->lock, "uvnfp2");
        } else {
            const bool take = wanted_resident(pg, flags);
            if (take || !(flags & UFP_DIRTYONLY)) // a caller's array keeps the page that ended the run
                uvm_page_array_advance(array);
            if (take && !(flags & UFP_NOBUSY))
                pg->flags |= PG_BUSY;
            return take ? pg : nullptr;
        }
    }
}

int uvn_findpages(uvm_object* obj, voff_t offset, int* npages, vm_page** pages, uvm_page_array* array,
                  unsigned flags)
{
    const bool backward = flags & UFP_BACKWARD;
    uvm_page_array own_array;
    if (!array) {
        array = &own_array;
        uvm_page_array_init(
            array, obj,
            (backward ? UVM_PAGE_ARRAY_FILL_BACKWARD : 0) |
                (flags & UFP_DIRTYONLY ? UVM_PAGE_ARRAY_FILL_DIRTY | UVM_PAGE_ARRAY_FILL_DENSE : 0));
    }

    int found = 0, visited = 0;
    // With four slots going backward, slots 3, 2, 1, 0 are tried; if slot 1 ends a dirty run,
    // *npages becomes 2 and the results are in slots 3 and 2. Slots filled beforehand count as
    // visited but not as found. Without UFP_DIRTYONLY a failure leaves a null slot and the search
    // goes on.
    for (; visited < *npages; visited++) {
        const int left = *npages - visited, i = backward ? left - 1 : visited;
        const voff_t page_offset = offset + ptoa(i);
        if (pages[i]) {
            if (peek_at(array, page_offset, left))
                uvm_page_array_advance(array);
        } else if ((pages[i] = uvn_findpage(obj, page_offset, flags, array, left))) {
            found++;
        } else if (flags & UFP_DIRTYONLY) {
            break;
        }
    }
    *npages = visited;
    return found;
}

void uvm_vnp_setsize(vnode* vp, voff_t size)
{
    rw_guard held(vp->uobj.lock, RW_WRITER);
    // Rounded as unsigned, since a size near the largest voff_t would overflow a signed one; the
    // result then turns negative and nothing is freed.
    const voff_t page_end = round_page<uint64_t>(size);
    if (vp->writesize != VSIZENOTSET && page_end >= 0 && vp->writesize > page_end) {
        uvn_put(&vp->uobj, page_end, 0, PGF_FREE | PGF_SYNCIO);
        // The put gave up the lock, and the guard will release it once more at the end.
        rw_enter(vp->uobj.lock, RW_WRITER);
    }
    mutex_guard interlocked(vp->interlock);
    vp->size = vp->writesize = size;
}

void uvm_vnp_setwritesize(vnode* vp, voff_t size)
{
    rw_guard held(vp->uobj.lock, RW_WRITER);
    mutex_guard interlocked(vp->interlock);
    // Only the write size moves. A later uvm_vnp_setsize() compares against it, so with 4096-byte
    // pages, a write size of 12000 and a new size of 5000, pages from 8192 on are freed.
    vp->writesize = size;
}
