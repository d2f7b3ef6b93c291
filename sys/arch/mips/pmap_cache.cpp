// The physical map's dealings with the caches and the direct map.
//
// An R4000 without a secondary cache can hold one physical line twice, under virtual addresses of different
// colours. A page is therefore cached in one colour at a time, and not at all while its mappings disagree.
#include "arch/mips/pmap_private.h"

#include "arch/mips/memory_access.h"
#include "arch/mips/options.h"
#include "kern/proc/proc.h"
#include "uvm/uvm.h"

extern "C" void mips_pagecopy(vaddr_t to, vaddr_t from);

static vaddr_t recorded_color(const vm_page* pg) { return trunc_page(pg->md.first.pv_va); }

static void pmap_md_vca_page_wbinv(const vm_page* pg)
{
    mips_dcache_wbinv_range_index(recorded_color(pg), PAGE_SIZE);
}

void pmap_md_vca_recolor(vm_page* pg, vaddr_t va)
{
    if (!pmap_same_color_p(va, recorded_color(pg)))
        pmap_md_vca_page_wbinv(pg);
    pg->md.first.pv_va = trunc_page(va);
}

static void pmap_page_cache(vm_page* pg, bool cached)
{
    if (cached) {
        PMAP_COUNT(made_cached);
        pmap_page_clear_attributes(&pg->md, MDPG_UNCACHED);
    } else {
        PMAP_COUNT(made_uncached);
        pmap_page_set_attributes(&pg->md, MDPG_UNCACHED);
    }
    // The instruction cache has not followed what was written meanwhile.
    if (cached)
        pmap_page_syncicache(pg);
    for (const pmap_pv* pv = &pg->md.first; pv && pv->pv_pmap; pv = pv->pv_next) {
        const vaddr_t va = trunc_page(pv->pv_va);
        if (pt_entry* pte = pmap_pte_lookup(pv->pv_pmap, va); pte_valid_p(*pte)) {
            *pte = pte_with_caching(*pte, cached);
            pmap_tlb_update_addr(pv->pv_pmap, va, *pte, 0);
        }
    }
}

bool pmap_md_vca_add(vm_page* pg, vaddr_t va)
{
    if (pg->md.attributes & MDPG_UNCACHED)
        return false;
    if (pmap_same_color_p(va, recorded_color(pg)))
        return true;
    pmap_page_cache(pg, false);
    pmap_md_vca_page_wbinv(pg);
    return false;
}

void pmap_md_vca_remove(vm_page* pg)
{
    for (const pmap_pv* pv = pg->md.first.pv_next; pv; pv = pv->pv_next) {
        if (!pmap_same_color_p(pv->pv_va, recorded_color(pg)))
            return;
    }
    pmap_page_cache(pg, true);
}

// The direct map

vm_page* pmap_md_alloc_poolpage(int flags, vaddr_t color_hint)
{
    return uvm_pagealloc_strat(nullptr, color_hint, nullptr, flags, UVM_PGA_STRAT_NORMAL, 0);
}

vaddr_t pmap_map_poolpage(paddr_t pa)
{
    const vaddr_t va = mips_phys_to_kseg0(pa);
    if (vm_page* pg = uvm_phys_to_vm_page(pa)) {
        pmap_page_clear_attributes(&pg->md, MDPG_EXECPAGE);
        pmap_page_set_attributes(&pg->md, MDPG_POOLPAGE);
        if (pmap_cache_aliases_p())
            pmap_md_vca_recolor(pg, va);
    }
    return va;
}

paddr_t pmap_unmap_poolpage(vaddr_t va)
{
    if (!pmap_md_direct_mapped_vaddr_p(va))
        panic("%s: va %#x not direct mapped!", "pmap_md_direct_mapped_vaddr_to_paddr", va);
    const paddr_t pa = mips_kseg_to_phys(va);
    if (vm_page* pg = uvm_phys_to_vm_page(pa))
        pmap_page_clear_attributes(&pg->md, MDPG_POOLPAGE);
    return pa;
}

void pmap_md_init()
{
    if (!pmap_cache_aliases_p())
        return;
    const size_t size = max(mips_cache_info.picache.way_size, mips_cache_info.pdcache.way_size);
    curcpu()->write_window = uvm_km_alloc(kernel_map, size, size, UVM_KMF_VAONLY);
    curcpu()->read_window = uvm_km_alloc(kernel_map, size, size, UVM_KMF_VAONLY);
}

namespace {

// A kernel address for a page, for a scope, in the colour in which the page is cached. That is the direct map
// if it can be, and otherwise one of the processor's two windows. An interrupt may nest another.
class ephemeral_mapping : noncopyable {
public:
    ephemeral_mapping(vm_page* pg, paddr_t pa, int prot) : page(pg), va(mips_phys_to_kseg0(pa))
    {
        if (likely(!pmap_cache_aliases_p()) || !page)
            return;
        if (!page->md.first.pv_pmap)
            pmap_md_vca_recolor(page, va);
        else if (!pmap_same_color_p(va, recorded_color(page)))
            open_window(pa, prot);
    }

    ~ephemeral_mapping()
    {
        if (page && unlikely(page->md.attributes & MDPG_UNCACHED))
            mips_dcache_wbinv_range(va, PAGE_SIZE);
        if (likely(!window_pte))
            return;
        *window_pte = displaced;
        tlb_invalidate_addr(va, KERNEL_ASID);
    }

    vaddr_t address() const { return va; }

private:
    void open_window(paddr_t pa, int prot)
    {
        const bool writing = prot & VM_PROT_WRITE;
        va = writing ? curcpu()->write_window : curcpu()->read_window;
        va += recorded_color(page) & mips_cache_info.dcache_alias_mask;
        const pt_entry pte = pte_from_paddr(pa) | pte_format.cached | pte_format.valid | pte_format.global |
                             pte_format.wired | (writing ? pte_format.dirty : pte_format.read_only);
        window_pte = pmap_pte_lookup(pmap_kernel(), va);
        displaced = std::exchange(*window_pte, pte);
        tlb_update_addr(va, KERNEL_ASID, pte, true);
    }

    vm_page* const page;
    vaddr_t va;
    pt_entry* window_pte = nullptr;
    pt_entry displaced = 0;
};

} // namespace

void pmap_zero_page_with_care(vm_page* pg, paddr_t pa)
{
    if (pmap_page_clear_attributes(&pg->md, MDPG_EXECPAGE))
        PMAP_COUNT(exec_uncached_zero);
    if (!(pg->md.attributes & MDPG_UNCACHED) && !pmap_cache_aliases_p())
        return mips_pagezero(mips_phys_to_kseg0(pa));
    mips_pagezero(ephemeral_mapping(pg, pa, VM_PROT_RW).address());
}

void pmap_zero_page(paddr_t pa)
{
    if (vm_page* pg = uvm_phys_to_vm_page(pa))
        return pmap_zero_vm_page(pg);
    PMAP_COUNT(pages_zeroed);
    mips_pagezero(mips_phys_to_kseg0(pa));
}

void pmap_copy_page(paddr_t from, paddr_t to)
{
    PMAP_COUNT(pages_copied);
    vm_page* pg = uvm_phys_to_vm_page(to);
    if (pg && pmap_page_clear_attributes(&pg->md, MDPG_EXECPAGE))
        PMAP_COUNT(exec_uncached_copy);
    const ephemeral_mapping source(pmap_cache_aliases_p() ? uvm_phys_to_vm_page(from) : nullptr, from,
                                   VM_PROT_READ);
    const ephemeral_mapping destination(pg, to, VM_PROT_RW);
    mips_pagecopy(destination.address(), source.address());
}

// The instruction cache

void pmap_page_syncicache(vm_page* pg)
{
    const paddr_t pa = uvm_vm_page_to_phys(pg);
    if (!cpu_is_mips3())
        return mips_icache_sync_range(mips_phys_to_kseg0(pa), PAGE_SIZE);
    if (pg->md.attributes & MDPG_UNCACHED)
        return;
    mips_dcache_wbinv_range(ephemeral_mapping(pg, pa, VM_PROT_READ).address(), PAGE_SIZE);
    // What the frame held before may linger in any colour, and it may be mapped in any.
    mips_cache_ops.intern_icache_sync_range_index(MIPS_KSEG0_START, mips_cache_info.picache.size);
}

// A page that the process has not mapped yet is dealt with when it is.
void pmap_procwr(proc* p, vaddr_t va, size_t length)
{
    pmap_pte_process(p->vmspace->map.pmap, trunc_page(va), round_page(va + length),
                     [](vaddr_t, pt_entry* pte) {
                         if (vm_page* pg = uvm_phys_to_vm_page(pte_to_paddr(*pte)))
                             pmap_page_syncicache(pg);
                     });
}

bool mm_md_page_color(paddr_t pa, int* color)
{
    const vm_page* pg = pmap_cache_aliases_p() ? uvm_phys_to_vm_page(pa) : nullptr;
    *color = pg ? atop(recorded_color(pg)) : 0;
    return !pg || pmap_same_color_p(pa, recorded_color(pg));
}
