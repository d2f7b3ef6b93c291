// Services for all pagers: kernel addresses for pages under I/O, and the end of that I/O.
#include "uvm/pager.h"

#include "kern/vfs/buf.h"
#include "lib/atomic.h"
#include "uvm/amap.h"
#include "uvm/state.h"
#include "uvm/swap.h"

// Maps pages under I/O at kernel addresses and, once the I/O ends, removes the mapping and settles
// the state of the pages. uvm_pagermapin() takes addresses from pager_map, but gives the page
// daemon a single preallocated window, guarded by emerg_lock and emerginuse. uvm_aio_aiodone()
// turns the buffer's addresses back into pages, unmaps them and hands them to
// uvm_aio_aiodone_pages(), which treats swap-backed pages and file pages differently.
vm_map* pager_map;

// The page daemon has addresses of its own: it must be able to write pages when the map is full of them.
static mutex emerg_lock;
static condvar emerg_cv{};
static vaddr_t emergva;
static vsize_t emerg_size;
// Stays true from uvm_pagermapin() to the matching uvm_pagermapout(), long after emerg_lock has
// been dropped.
static bool emerginuse;

static const pager_ops* const uvmpagerops[] = {&aobj_pager, &uvm_deviceops, &uvm_vnodeops, &ubc_pager};

void uvm_pager_init()
{
    vaddr_t start = 0, end;
    pager_map = uvm_km_suballoc(kernel_map, &start, &end, pager_map_size, 0, false, nullptr);
    cv_init(&emerg_cv, "emergva");
    uvm_pager_realloc_emerg();
    for (const pager_ops* ops : uvmpagerops)
        if (ops->init)
            ops->init();
}

static void claim_emergency_window()
{
    mutex_guard held(emerg_lock);
    while (emerginuse)
        cv_wait(&emerg_cv, &emerg_lock);
    emerginuse = true;
}

static void release_emergency_window()
{
    mutex_guard held(emerg_lock);
    emerginuse = false;
    cv_broadcast(&emerg_cv);
}

void uvm_pager_realloc_emerg()
{
    // The extra span lets a mapping start at any colour. With 4 KB pages, a MAXPHYS of 64 KB and 8
    // colours, the window has 24 pages, and 16 pages at colour 7 take up 7 to 22.
    const vsize_t color_span = ptoa(uvmexp.ncolors);
    vsize_t size = MAXPHYS + color_span;
    if (size <= emerg_size)
        return;
    vaddr_t va = uvm_km_alloc(kernel_map, size, color_span, UVM_KMF_VAONLY | UVM_KMF_WAITVA);

    // Claiming waits until no I/O is mapped in the old window, so that it can be replaced and
    // freed.
    claim_emergency_window();
    std::swap(emergva, va);
    std::swap(emerg_size, size);
    release_emergency_window();
    // After the swaps these describe the old window, which is 0 on the first call.
    if (va != 0)
        uvm_km_free(kernel_map, va, size, UVM_KMF_VAONLY);
}

vaddr_t uvm_pagermapin(vm_page** pages, int npages, int flags)
{
    const unsigned color = uvm_color_of(pages[0]->phys_addr);
    vaddr_t kva = 0;
    if (uvm_lwp_is_pagedaemon(curlwp)) {
        KASSERT(npages <= UVM_PAGER_MAX_PAGES);
        claim_emergency_window();
        kva = emergva + ptoa(color);
    } else {
        const uvm_flag_t wait = flags & UVMPAGER_MAPIN_WAITOK ? UVM_FLAG_WAITVA : UVM_FLAG_NOWAIT;
        if (uvm_map(pager_map, &kva, ptoa(npages), nullptr, 0, color,
                    UVM_FLAG_NOMERGE | UVM_FLAG_COLORMATCH | wait))
            return 0;
    }

    const vm_prot_t prot = flags & UVMPAGER_MAPIN_READ ? VM_PROT_RW : VM_PROT_READ;
    for (int i = 0; i < npages; i++)
        pmap_kenter_pa(kva + ptoa(i), uvm_vm_page_to_phys(pages[i]), prot, 0);
    pmap_update(pmap_kernel());
    return kva;
}

void uvm_pagermapout(vaddr_t kva, int npages)
{
    pmap_kremove(kva, ptoa(npages));
    pmap_update(pmap_kernel());
    // The subtraction is unsigned: an address below emergva wraps round to a huge number and fails
    // the test too.
    if (kva - emergva < emerg_size)
        release_emergency_window();
    else
        uvm_unmap1(pager_map, kva, kva + ptoa(npages), UVM_FLAG_VAONLY);
}

vm_page* uvm_pageratop(vaddr_t kva)
{
    paddr_t pa;
    const bool mapped = pmap_extract(pmap_kernel(), kva, &pa);
    KASSERT(mapped);
    return uvm_phys_to_vm_page(pa);
}

void uvm_aio_aiodone(buf* bp)
{
    const auto kva = reinterpret_cast<vaddr_t>(bp->b_data);
    const int npages = atop(bp->b_bufsize);
    const bool write = !(bp->b_flags & B_READ);

    vm_page* pages[UVM_PAGER_MAX_PAGES];
    KASSERT(npages <= UVM_PAGER_MAX_PAGES);
    // The pages are found through the mapping itself, so this must come before uvm_pagermapout().
    for (int i = 0; i < npages; i++)
        pages[i] = uvm_pageratop(kva + ptoa(i));
    uvm_pagermapout(kva, npages);
    uvm_aio_aiodone_pages(pages, npages, write, bp->b_error);

    if (write && (bp->b_cstate & BC_AGE)) {
        mutex_guard held(bp->b_objlock);
        vwakeup(bp);
    }
    putiobuf(bp);
}

// The write failed, and the page is to be tried again some other time.
static void keep_dirty(vm_page* pg)
{
    if (pg->flags & PG_PAGEOUT) {
        pg->flags &= ~PG_PAGEOUT;
        uvm_pageout_done(1);
    }
    uvm_pagemarkdirty(pg, UVM_PAGE_STATUS_DIRTY);
    page_guard held(pg);
    uvm_pageactivate(pg);
}

static void file_io_done(vm_page** pages, int npages, bool write, int error)
{
    // One lock serves the whole run, so its pages must all belong to the same object.
    rw_guard held(pages[0]->uobject->lock, RW_WRITER);
    for (int i = 0; i < npages; i++) {
        vm_page* pg = pages[i];
        if (write) {
            uvm_obj_page_clear_writeback(pg);
            if (error == ENOMEM)
                keep_dirty(pg);
        } else if (error) {
            // A failed read leaves nothing worth keeping: the page is marked for release when it
            // is unbusied, and stays off the paging queues.
            pg->flags |= PG_RELEASED;
            continue;
        }
        if (pg->flags & PG_FAKE) {
            pg->flags &= ~PG_FAKE;
            page_guard page_held(pg);
            uvm_pageenqueue(pg);
        }
    }
    uvm_page_unbusy(pages, npages);
}

// Each page has its own owner. After an error the copy in memory is the only good one, and stays.
static void swap_write_done(vm_page** pages, int npages, int error)
{
    int first_slot = SWSLOT_NONE;
    for (int i = 0; i < npages; i++) {
        vm_page* pg = pages[i];
        rwlock* lock = uvm_page_owner_lock(pg);
        rw_enter(lock, RW_WRITER);
        // Read before the error path below clears it. The run lies in consecutive slots from here
        // on.
        if (i == 0)
            first_slot = uvm_page_swslot(pg);
        if (error) {
            // The owner must let go of the slot before the slots are freed or retired below.
            uvm_page_set_swslot(pg, SWSLOT_NONE);
            keep_dirty(pg);
        }

        if (pg->uanon && (pg->flags & PG_RELEASED)) {
            uvm_anon_release(pg->uanon);
        } else {
            if (!error)
                atomic_inc(&uvmexp.swpgonly);
            uvm_page_unbusy(&pg, 1);
            rw_exit(lock);
        }
    }

    if (error == ENOMEM)
        uvm_swap_free(first_slot, npages);
    else if (error)
        uvm_swap_retire(first_slot, npages);
    atomic_dec(&uvmexp.pd_pending);
}

void uvm_aio_aiodone_pages(vm_page** pages, int npages, bool write, int error)
{
    // The first page decides for the whole run. A swap-backed run is handled as a write whatever
    // `write` says.
    if (pages[0]->flags & PG_SWAPBACKED)
        swap_write_done(pages, npages, error);
    else
        file_io_done(pages, npages, write, error);
}
