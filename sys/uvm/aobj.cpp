// Anonymous memory objects. A page is resident, or in the swap slot recorded for it, or has never been
// written and reads as zeros. The page daemon does the writing.
#include "kern/alloc/hashinit.h"
#include "kern/alloc/kmem.h"
#include "kern/alloc/pool.h"
#include "lib/atomic.h"
#include "uvm/state.h"
#include "uvm/swap.h"

constexpr voff_t MAX_ARRAY_PAGES = 64; // larger objects hash their slots
constexpr unsigned CLUSTER_SHIFT = 4, CLUSTER_PAGES = 1 << CLUSTER_SHIFT;
constexpr voff_t MAX_BUCKETS = 256;
// One past the last valid index, so it cannot be mistaken for a real free list.
constexpr int ANY_FREE_LIST = VM_NFREELIST;

namespace {

// The slots of consecutive pages; it exists only while one of them is set.
struct slot_cluster {
    hlist_link<slot_cluster> link;
    voff_t number;
    int count;
    int slots[CLUSTER_PAGES];
};

using cluster_chain = hlist<slot_cluster, &slot_cluster::link>;

struct uvm_aobj {
    // Must stay the first member: aobj_of() casts a pointer to it back to the whole object.
    uvm_object obj;
    voff_t npages;
    int* slot_array; // one of these two, except in the kernel's object during start-up
    cluster_chain* slot_hash;
    uint32_t hash_mask;
    int free_list;
    list_link<uvm_aobj> link;
};

} // namespace

static constinit list<uvm_aobj, &uvm_aobj::link> uao_list;
static mutex uao_list_lock;
static pool cluster_pool{};

static uvm_aobj* aobj_of(uvm_object* obj) { return reinterpret_cast<uvm_aobj*>(obj); }

void uao_init()
{
    if (!cluster_pool.name)
        pool_init(&cluster_pool, sizeof(slot_cluster), 0, 0, 0, "uaoeltpl", nullptr, IPL_VM);
}

// Neighbouring pages share a cluster and so a chain: page 37 is in cluster 37 >> 4 = 2, at slot 37
// & 15 = 5. `slot_hash` must exist.
static cluster_chain& chain_for(const uvm_aobj* aobj, voff_t page)
{
    return aobj->slot_hash[page >> CLUSTER_SHIFT & aobj->hash_mask];
}

static slot_cluster* find_cluster(const uvm_aobj* aobj, voff_t page)
{
    return chain_for(aobj, page).find([&](const slot_cluster* c) {
        return c->number == page >> CLUSTER_SHIFT;
    });
}

static int& slot_in(slot_cluster* cluster, voff_t page) { return cluster->slots[page & (CLUSTER_PAGES - 1)]; }

int uao_find_swslot(uvm_object* obj, voff_t page)
{
    const uvm_aobj* aobj = aobj_of(obj);
    if (aobj->slot_array)
        return aobj->slot_array[page];
    // During start-up the kernel's object has neither table, and then no page has a slot.
    slot_cluster* cluster = aobj->slot_hash ? find_cluster(aobj, page) : nullptr;
    return cluster ? slot_in(cluster, page) : SWSLOT_NONE;
}

// Returns the slot recorded before, or -1 if a new cluster was needed and the pool had none.
// Clearing a slot allocates nothing, so it cannot fail that way.
int uao_set_swslot(uvm_object* obj, voff_t page, int slot)
{
    uvm_aobj* aobj = aobj_of(obj);
    if (aobj->slot_array)
        return std::exchange(aobj->slot_array[page], slot);
    if (!aobj->slot_hash)
        return SWSLOT_NONE;

    slot_cluster* cluster = find_cluster(aobj, page);
    if (!cluster) {
        if (slot == SWSLOT_NONE)
            return SWSLOT_NONE;
        // The zero fill matters: `count` is kept by adding and subtracting, so it has to start
        // from 0 with no slot set.
        if (!(cluster = pool_get<slot_cluster>(&cluster_pool, PR_NOWAIT | PR_ZEROFILL)))
            return -1;
        cluster->number = page >> CLUSTER_SHIFT;
        chain_for(aobj, page).push_front(cluster);
    }
    const int old = std::exchange(slot_in(cluster, page), slot);
    // Setting an unset slot adds 1, replacing slot 7 by 9 adds 0, and clearing a set one subtracts
    // 1.
    cluster->count += (slot != SWSLOT_NONE) - (old != SWSLOT_NONE);
    if (cluster->count == 0) {
        cluster_chain::remove(cluster);
        pool_put(&cluster_pool, cluster);
    }
    return old;
}

void uao_dropswap(uvm_object* obj, voff_t page)
{
    if (const int slot = uao_set_swslot(obj, page, SWSLOT_NONE); slot > 0)
        uvm_swap_free(slot, 1);
}

// Calls visit(page, slot) for the slots that are set, until it returns true. It may clear the one it is
// given; if it unlocks the object it must return true.
template <typename Visit>
static bool find_slot(uvm_aobj* aobj, Visit visit)
{
    for (int page = 0; aobj->slot_array && page < aobj->npages; page++)
        if (aobj->slot_array[page] != SWSLOT_NONE && visit(page, aobj->slot_array[page]))
            return true;

    for (uint32_t bucket = 0; aobj->slot_hash && bucket <= aobj->hash_mask; bucket++) {
        for (slot_cluster* cluster : aobj->slot_hash[bucket].removable()) {
            // Clearing the last set slot frees the cluster under the loop, so the slots are read
            // from a copy, and removable() lets the cluster itself leave the chain meanwhile.
            const slot_cluster copy = *cluster;
            for (unsigned i = 0; i < CLUSTER_PAGES; i++)
                if (copy.slots[i] != SWSLOT_NONE && visit(copy.number << CLUSTER_SHIFT | i, copy.slots[i]))
                    return true;
        }
    }
    return false;
}

// An `end` of 0 means no upper limit. The whole table is walked whatever the range, since hashed
// clusters are in no order.
void uao_dropswap_range(uvm_object* obj, voff_t start, voff_t end)
{
    find_slot(aobj_of(obj), [&](voff_t page, int slot) {
        if (page >= start && (end == 0 || page < end)) {
            // swpgonly counts pages whose sole copy is in swap, so a slot whose page is also
            // resident does not lower it.
            if (slot > 0 && !uvm_pagelookup(obj, ptoa(page)))
                atomic_dec(&uvmexp.swpgonly);
            uao_dropswap(obj, page);
        }
        return false;
    });
}

static void make_slot_table(uvm_aobj* aobj)
{
    // An object of 64 pages still has an array; 65 pages ask for 65 >> 4 = 4 buckets, and from
    // 4096 pages on it is 256.
    if (aobj->npages <= MAX_ARRAY_PAGES)
        aobj->slot_array = kmem_new_array<int>(aobj->npages);
    else
        aobj->slot_hash =
            hashinit<cluster_chain>(min(aobj->npages >> CLUSTER_SHIFT, MAX_BUCKETS), true, &aobj->hash_mask);
}

// The kernel's object is made in two calls on the same static storage: UAO_FLAG_KERNOBJ first,
// with a static lock and no slot table, then UAO_FLAG_KERNSWAP, which adds the table and an
// allocated lock. The second call relies on the `npages` left by the first, and returns early
// because the object is already on the list.
uvm_object* uao_create(voff_t size, int flags)
{
    static uvm_aobj kernel_object_store;
    static rwlock bootstrap_lock;

    uvm_aobj* aobj = flags != 0 ? &kernel_object_store : kmem_new<uvm_aobj>();
    if (flags & UAO_FLAG_KERNSWAP) {
        make_slot_table(aobj);
        aobj->obj.lock = rw_obj_alloc();
        return &aobj->obj;
    }

    aobj->npages = atop(size) + (size % PAGE_SIZE != 0);
    aobj->free_list = ANY_FREE_LIST;
    if (flags & UAO_FLAG_KERNOBJ) {
        uvm_obj_init(&aobj->obj, &aobj_pager, false, UVM_OBJ_KERN);
        aobj->obj.lock = &bootstrap_lock;
    } else {
        uvm_obj_init(&aobj->obj, &aobj_pager, true, 1);
        make_slot_table(aobj);
    }
    mutex_guard held(uao_list_lock);
    uao_list.push_front(aobj);
    return &aobj->obj;
}

void uao_set_pgfl(uvm_object* obj, int free_list) { aobj_of(obj)->free_list = free_list; }

void uao_reference(uvm_object* obj)
{
    if (!uvm_obj_is_kernel(obj))
        atomic_inc(&obj->refs);
}

// Visits the resident pages of [start, end) as they stop being busy.
template <typename Visit>
static void for_each_page(uvm_object* obj, voff_t start, voff_t end, const char* wmesg, Visit visit)
{
    uvm_page_array array;
    uvm_page_array_init(&array, obj, 0);
    for (vm_page* pg; (pg = uvm_page_array_fill_and_peek(&array, start, 0)) && pg->offset < end;) {
        if (pg->flags & PG_BUSY) {
            uvm_pagewait(pg, obj->lock, wmesg);
            rw_enter(obj->lock, RW_WRITER);
            // The object was unlocked during the wait, so the pages collected earlier may be gone.
            // `start` has not moved, so the lookup begins again at the same place.
            uvm_page_array_clear(&array);
        } else {
            // Step past the page before the visit, which may free it.
            start = pg->offset + PAGE_SIZE;
            uvm_page_array_advance(&array);
            visit(pg);
        }
    }
}

// The order counts: no mapping may be left when the page is freed, and its object and offset are
// needed to find the slot, so uvm_pagefree() comes last.
static void discard_page(vm_page* pg)
{
    pmap_page_protect(pg, VM_PROT_NONE);
    uao_dropswap(pg->uobject, atop(pg->offset));
    uvm_pagefree(pg);
}

void uao_detach(uvm_object* obj)
{
    if (uvm_obj_is_kernel(obj) || atomic_dec_nv(&obj->refs) != 0)
        return;

    uvm_aobj* aobj = aobj_of(obj);
    {
        mutex_guard held(uao_list_lock);
        // Off the list before the teardown, so that a later hold_next() does not come upon it.
        uao_list.remove(aobj);
    }
    {
        rw_guard held(obj->lock, RW_WRITER);
        for_each_page(obj, 0, INT64_MAX, "uao_det", discard_page);
        uao_dropswap_range(obj, 0, 0);
    }
    if (aobj->slot_hash)
        hashdone(aobj->slot_hash, aobj->hash_mask);
    kmem_delete_array(aobj->slot_array, aobj->npages);
    uvm_obj_destroy(obj, true);
    kmem_delete(aobj);
}

// Entered with the object locked, and leaves it unlocked. A `stop` of 0 means the end of the
// object.
static int uao_put(uvm_object* obj, voff_t start, voff_t stop, int flags)
{
    const voff_t size = ptoa(aobj_of(obj)->npages);
    start = flags & PGF_ALLPAGES ? 0 : trunc_page(start);
    stop = (flags & PGF_ALLPAGES) || stop == 0 ? size : round_page(stop);
    if (stop > size) {
        printf("uao_put: strange, got an out of range flush %#jx > %#jx (fixed)\n", stop, size);
        stop = size;
    }

    // There is nowhere to clean a page to, and another user of the object may still want what this one frees.
    if (flags & (PGF_DEACTIVATE | PGF_FREE)) {
        for_each_page(obj, start, stop, "uao_put", [&](vm_page* pg) {
            // Freeing throws the contents away, swap slot included, so it is done only without
            // PGF_CLEANIT and PGF_DEACTIVATE and with no second reference. Otherwise the page is
            // only deactivated.
            if (!(flags & (PGF_CLEANIT | PGF_DEACTIVATE)) && obj->refs <= 1) {
                discard_page(pg);
            } else {
                page_guard held(pg);
                uvm_pagedeactivate(pg);
            }
        });
    }
    rw_exit(obj->lock);
    return 0;
}

// Does not wait for busy pages and keeps the lock. `*npages` goes in as the number wanted and
// comes out as the number found: of 4, with one busy and one PGF_DONTCARE, 2.
static int get_resident(uvm_object* obj, voff_t offset, vm_page** pages, int* npages, int centre)
{
    const int wanted = std::exchange(*npages, 0);
    for (int i = 0; i < wanted; i++) {
        if (pages[i] == PGF_DONTCARE)
            continue;
        vm_page* pg = uvm_pagelookup(obj, offset + ptoa(i));
        pages[i] = pg && !(pg->flags & PG_BUSY) ? pg : nullptr;
        *npages += pages[i] != nullptr;
    }
    return pages[centre] ? 0 : EBUSY;
}

// Entered and left with the object write-locked, but unlocked during the read. On failure the page
// is freed and must not be used again.
static int read_from_swap(vm_page* pg, int slot)
{
    uvm_object* obj = pg->uobject;
    rw_exit(obj->lock);
    const int error = uvm_swap_get(pg, slot, PGF_SYNCIO);
    rw_enter(obj->lock, RW_WRITER);
    if (error) {
        uvm_page_set_swslot(pg, SWSLOT_BAD);
        if (slot > 0)
            uvm_swap_markbad(slot, 1);
        uvm_pagefree(pg);
    }
    return error;
}

// One busy page. The object may be unlocked meanwhile.
static int get_page(uvm_object* obj, voff_t offset, bool overwrite, vm_page** result)
{
    const uvm_aobj* aobj = aobj_of(obj);
    if (offset < 0 || atop(offset) >= aobj->npages) // a mapping can be made to grow past the object
        return EINVAL;

    // Each `continue` comes here with the object unlocked. It is locked again and the page looked
    // up afresh, as another thread may have brought it in meanwhile. Every return therefore has
    // the lock held.
    for (;; rw_enter(obj->lock, RW_WRITER)) {
        vm_page* pg = uvm_pagelookup(obj, offset);
        if (pg && (pg->flags & PG_BUSY)) {
            uvm_pagewait(pg, obj->lock, "uao_get");
            continue;
        }
        if (!pg) {
            const int slot = uao_find_swslot(obj, atop(offset));
            // Zeroing is for a page with no earlier contents; one about to be filled from swap or
            // overwritten needs none.
            const int flags = UVM_PGA_COLORMATCH | (slot == SWSLOT_NONE && !overwrite ? UVM_PGA_ZERO : 0);
            const int strategy = aobj->free_list == ANY_FREE_LIST ? UVM_PGA_STRAT_NORMAL : UVM_PGA_STRAT_ONLY;
            if (!(pg = uvm_pagealloc_strat(obj, offset, nullptr, flags, strategy, aobj->free_list))) {
                if (!uvm_obj_is_kernel(obj) && !uvm_reclaimable())
                    return ENOMEM;
                rw_exit(obj->lock);
                uvm_wait("uao_getpage");
                continue;
            }
            if (slot != SWSLOT_NONE)
                TRY(read_from_swap(pg, slot));
            uvm_pagemarkdirty(pg, UVM_PAGE_STATUS_UNKNOWN);
        }
        if (overwrite)
            uvm_pagemarkdirty(pg, UVM_PAGE_STATUS_DIRTY);
        pg->flags = (pg->flags | PG_BUSY) & ~PG_FAKE;
        *result = pg;
        return 0;
    }
}

static int uao_get(uvm_object* obj, voff_t offset, vm_page** pages, int* npages, int centre, vm_prot_t, int,
                   int flags)
{
    if (flags & PGF_LOCKED)
        return get_resident(obj, offset, pages, npages, centre);

    scope_exit unlock([&] { rw_exit(obj->lock); });
    if (!(flags & PGF_SYNCIO))
        return 0;
    for (int i = 0; i < *npages; i++) {
        if (const int error = get_page(obj, offset + ptoa(i), flags & PGF_OVERWRITE, &pages[i])) {
            // A failure at page 2 releases pages 1 and 0, and nulls their entries so that the
            // caller keeps no pointer to them.
            while (i-- > 0)
                uvm_page_ready(std::exchange(pages[i], nullptr), uvm_pageenqueue);
            return error;
        }
    }
    return 0;
}

// Data that cannot be read is lost, which is not a failure here.
static bool uao_pagein_page(uvm_object* obj, voff_t page)
{
    vm_page* pg;
    if (const int error = get_page(obj, ptoa(page), false, &pg))
        return error != EIO;
    uao_dropswap(obj, page);
    // With its slot dropped the page holds the only copy, so it must count as dirty or the
    // contents could be discarded unwritten.
    uvm_pagemarkdirty(pg, UVM_PAGE_STATUS_DIRTY);
    uvm_page_ready(pg, uvm_pageenqueue);
    return false;
}

static bool swap_off_one(uvm_aobj* aobj, int start, int end)
{
    bool failed = false;
    const auto page_in = [&](voff_t page, int slot) {
        if (slot < start || slot >= end)
            return false;
        failed = uao_pagein_page(&aobj->obj, page);
        return true;
    };

    rw_guard held(aobj->obj.lock, RW_WRITER);
    // get_page() may unlock the object and the slots may change, so each page-in ends the walk and
    // a new one starts, until no slot in [start, end) is left.
    while (!failed && find_slot(aobj, page_in)) {
    }
    return failed;
}

// The object after `aobj` (null: the first), with a reference. One that has none left is about to go.
static uvm_aobj* hold_next(uvm_aobj* aobj)
{
    mutex_guard held(uao_list_lock);
    aobj = aobj ? uao_list.next(aobj) : uao_list.first();
    while (aobj && aobj->obj.refs == 0)
        aobj = uao_list.next(aobj);
    if (aobj)
        uao_reference(&aobj->obj);
    return aobj;
}

bool uao_swap_off(int start, int end)
{
    bool failed = false;
    for (uvm_aobj* aobj = hold_next(nullptr); aobj;) {
        failed = swap_off_one(aobj, start, end);
        // hold_next() runs before the detach: our reference keeps `aobj` on the list, and its link
        // leads to the successor. After a failure no further object is taken, but this one is
        // still released.
        uao_detach(&std::exchange(aobj, failed ? nullptr : hold_next(aobj))->obj);
    }
    return failed;
}

const pager_ops aobj_pager = {
    .reference = uao_reference, .detach = uao_detach, .get = uao_get, .put = uao_put};
