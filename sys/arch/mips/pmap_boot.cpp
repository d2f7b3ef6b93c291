// The physical map before the virtual-memory system runs, and the growth of the kernel's page table.
#include "arch/mips/pmap_private.h"

#include "kern/device/configuration.h"
#include "kern/vfs/buf.h"
#include "lib/string.h"
#include "uvm/pager.h"
#include "uvm/physseg.h"
#include "uvm/ubc.h"
#include "uvm/uvm.h"

constinit pmap_address_limits pmap_limits = {.virtual_start = VM_MIN_KERNEL_ADDRESS,
                                             .virtual_end = VM_MAX_KERNEL_ADDRESS};
vaddr_t pmap_curmaxkvaddr;
vaddr_t pmap_page_colormask;

static constexpr unsigned pmap_pv_lowat = 16;
static bool pmap_initialized;

// Entries for a page's further mappings come from the direct map, so that making one never needs another.
static void* pmap_pv_page_alloc(pool*, int)
{
    vm_page* pg = pmap_md_alloc_poolpage(UVM_PGA_USERESERVE);
    return pg ? reinterpret_cast<void*>(pmap_map_poolpage(uvm_vm_page_to_phys(pg))) : nullptr;
}

static void pmap_pv_page_free(pool*, void* page)
{
    uvm_pagefree(uvm_phys_to_vm_page(pmap_unmap_poolpage(reinterpret_cast<vaddr_t>(page))));
}

static constexpr pool_allocator pmap_pv_page_allocator = {pmap_pv_page_alloc, pmap_pv_page_free};

// The pages of kernel address space that its known users will ask for, and plenty for the rest.
static size_t kernel_space_pages()
{
    constexpr size_t BUFFER_SPACE_LIMIT = 0x7fff800;
    constexpr size_t SUBMAP_BYTES = 0x480000; // for program arguments and physical I/O
    constexpr size_t SPARE_PAGES = 20000;

    kmeminit_nkmempages();
    // A limit too small to be taken leaves the earlier one, which does no harm.
    (void)buf_setvalimit(BUFFER_SPACE_LIMIT);
    const size_t buffer_bytes = buf_memcalc();
    (void)buf_setvalimit(buffer_bytes);

    const size_t bytes = ubc_nwins * ubc_winsize + pager_map_size + SUBMAP_BYTES + buffer_bytes;
    const size_t pages = atop(bytes) + nkmempages + UPAGES * configured_limits.maxproc + SPARE_PAGES;
    return roundup2(pages, PTES_PER_PAGE);
}

static void make_kernel_page_table()
{
    constexpr size_t MOST_PAGES = atop(VM_MAX_KERNEL_ADDRESS - VM_MIN_KERNEL_ADDRESS);
    const size_t pages = kernel_space_pages();
    pmap_limits.virtual_end = VM_MIN_KERNEL_ADDRESS + ptoa(min(pages, MOST_PAGES));
    if (pages > MOST_PAGES)
        printf("%s: changing last kernel VA from %#x to %#x\n", "pmap_bootstrap",
               VM_MIN_KERNEL_ADDRESS + ptoa(pages), VM_MAX_KERNEL_ADDRESS);

    const size_t entries = roundup2(min(pages, MOST_PAGES), PTES_PER_PAGE);
    // Whole pages of entries, each filled below: the memory need not be cleared first.
    static_assert(PTES_PER_PAGE * sizeof(pt_entry) % PAGE_SIZE == 0);
    auto* table = reinterpret_cast<pt_entry*>(uvm_pageboot_alloc_uncleared(entries * sizeof(pt_entry)));
    // Some fifty thousand entries: the loop's own instructions come once for eight of them.
    const pt_entry invalid = pte_format.invalid_kernel;
#pragma GCC unroll 8
    for (size_t i = 0; i < entries; i++)
        table[i] = invalid;
    for (size_t i = 0; i < entries; i += PTES_PER_PAGE)
        pmap_kern_segtab.pages[segment_index(VM_MIN_KERNEL_ADDRESS + ptoa(i))] = &table[i];
    pmap_curmaxkvaddr = pmap_limits.virtual_end;
}

void pmap_bootstrap()
{
    mutex_init(&pmap_pvlist_mutex, MUTEX_DEFAULT, PMAP_PVLIST_IPL);
    pmap_segtab_bootstrap();
    pmap_tlb_info_init(&pmap_tlb0_info);

    pmap_limits.avail_start = ptoa(uvm_physseg_get_start(uvm_physseg_get_first()));
    pmap_limits.avail_end = ptoa(uvm_physseg_get_end(uvm_physseg_get_last()));
    make_kernel_page_table();

    pool_init(&pmap_pmap_pool, sizeof(pmap), 0, 0, 0, "pmappl", &pool_allocator_nointr, IPL_NONE);
    // Its lock must not sleep: kernel mappings are made and removed in interrupts.
    pool_init(&pmap_pv_pool, sizeof(pmap_pv), 0, 0, 0, "pvpl", &pmap_pv_page_allocator, IPL_VM);
    tlb_set_asid(KERNEL_ASID);
}

void pmap_init()
{
    pool_setlowat(&pmap_pv_pool, pmap_pv_lowat);
    pmap_page_colormask = ptoa<vaddr_t>(uvmexp.colormask);
    pmap_md_init();
    pmap_initialized = true;
}

void pmap_virtual_space(vaddr_t* start, vaddr_t* end)
{
    *start = pmap_limits.virtual_start;
    *end = pmap_limits.virtual_end;
}

vaddr_t pmap_growkernel(vaddr_t limit)
{
    constexpr vaddr_t LAST_SEGMENT = rounddown2(VM_MAX_KERNEL_ADDRESS, SEGMENT_SIZE);
    while (pmap_curmaxkvaddr < min(limit, VM_MAX_KERNEL_ADDRESS)) {
        pmap_pte_reserve(pmap_kernel(), pmap_curmaxkvaddr, 0);
        pmap_curmaxkvaddr =
            pmap_curmaxkvaddr < LAST_SEGMENT ? pmap_curmaxkvaddr + SEGMENT_SIZE : VM_MAX_KERNEL_ADDRESS;
    }
    return pmap_curmaxkvaddr;
}

static bool pmap_md_ok_to_steal_p(uvm_physseg_t seg, size_t pages)
{
    if (uvm_physseg_get_avail_start(seg) + pages <= atop(MIPS_PHYS_MASK))
        return true;
    aprint_debug("%s: seg not enough in KSEG0 for %zu pages\n", __func__, pages);
    return false;
}

static size_t available_pages(uvm_physseg_t seg)
{
    return uvm_physseg_get_avail_end(seg) - uvm_physseg_get_avail_start(seg);
}

// From the start of the smallest segment that will do.
vaddr_t pmap_steal_memory_uncleared(size_t size, vaddr_t* start, vaddr_t* end)
{
    constexpr char name[] = "pmap_steal_memory"; // both ways of taking memory report as the one
    const size_t pages = atop(round_page(size));
    aprint_debug("%s: need %zu pages\n", name, pages);
    if (pmap_initialized)
        panic("pmap_steal_memory: called _after_ bootstrap");

    uvm_physseg_t best = UVM_PHYSSEG_NONE;
    for (auto seg = uvm_physseg_get_first(); uvm_physseg_valid_p(seg); seg = uvm_physseg_get_next(seg)) {
        aprint_debug("%s: seg %d: %#x %#x %#x %#x\n", name, seg, uvm_physseg_get_avail_start(seg),
                     uvm_physseg_get_start(seg), uvm_physseg_get_avail_end(seg), uvm_physseg_get_end(seg));
        if (uvm_physseg_get_avail_start(seg) != uvm_physseg_get_start(seg) || available_pages(seg) == 0)
            aprint_debug("%s: seg %d: bad start\n", name, seg);
        else if (available_pages(seg) < pages)
            aprint_debug("%s: seg %d: too small for %zu pages\n", name, seg, pages);
        else if (pmap_md_ok_to_steal_p(seg, pages) &&
                 (best == UVM_PHYSSEG_NONE || available_pages(seg) < available_pages(best)))
            best = seg;
    }
    if (best == UVM_PHYSSEG_NONE)
        panic("pmap_steal_memory: no memory to steal %zu pages", pages);

    const paddr_t frame = uvm_physseg_get_start(best);
    aprint_debug("%s: seg %d: %zu pages stolen (%#x left)\n", name, best, pages,
                 available_pages(best) - pages);
    uvm_physseg_unplug(frame, pages);
    if (start && end)
        pmap_virtual_space(start, end);

    return mips_phys_to_kseg0(ptoa(frame));
}

vaddr_t pmap_steal_memory(size_t size, vaddr_t* start, vaddr_t* end)
{
    const vaddr_t va = pmap_steal_memory_uncleared(size, start, end);
    memset(reinterpret_cast<void*>(va), 0, round_page(size));
    return va;
}
