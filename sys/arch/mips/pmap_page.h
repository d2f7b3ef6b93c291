// The physical map's operations on a page record that run in line where they are called. They need the
// record's layout, so uvm/page.h includes this header after the record.
#pragma once

#include "arch/mips/cache.h"
#include "kern/log/evcnt.h"
#include "lib/counter.h"
#include "uvm/page.h"

// Page attributes. Interrupts change those only of pages that they have to themselves.

inline void pmap_page_set_attributes(pmap_page_md* md, uint32_t bits) { md->attributes |= bits; }

// Whether any of them was set.
inline bool pmap_page_clear_attributes(pmap_page_md* md, uint32_t bits)
{
    const uint32_t old = md->attributes;
    md->attributes = old & ~bits;
    return old & bits;
}

extern evcnt pmap_evcnt_page_protects, pmap_evcnt_exec_uncached_remove;

// Out of line: the page still has mappings.
void pmap_page_remove_mappings(vm_page* pg);
void pmap_page_protect_mappings(vm_page* pg, int prot);

// pmap_page_protect() without its count, for a caller that counts a run of them at once.
inline void pmap_page_protect_uncounted(vm_page* pg, int prot)
{
    if (!(prot & VM_PROT_READ)) {
        // A page freed after its range was unmapped has neither: both are tested at once.
        if (likely(((pg->md.attributes & MDPG_EXECPAGE) |
                    reinterpret_cast<uintptr_t>(pg->md.first.pv_pmap)) == 0))
            return;
        if (unlikely(pg->md.attributes & MDPG_EXECPAGE)) { // a page for data is left as it is
            pmap_page_clear_attributes(&pg->md, MDPG_EXECPAGE);
            count_event(pmap_evcnt_exec_uncached_remove.count);
        }
        if (pg->md.first.pv_pmap)
            pmap_page_remove_mappings(pg);
    } else if (!(prot & VM_PROT_WRITE) && pg->md.first.pv_pmap) {
        pmap_page_protect_mappings(pg, prot);
    }
}

inline void pmap_count_page_protects(unsigned count) { pmap_evcnt_page_protects.count += count; }

// In line: an anon's page comes here as it is freed, and after its range was unmapped it is mapped nowhere.
inline void pmap_page_protect(vm_page* pg, int prot)
{
    count_event(pmap_evcnt_page_protects.count);
    pmap_page_protect_uncounted(pg, prot);
}

extern evcnt pmap_evcnt_pages_zeroed;
extern "C" void mips_pagezero(vaddr_t va);

// Out of line: the page was in step with the instruction cache, which the stores end, or it has to be zeroed
// through a mapping of its own colour or uncached.
void pmap_zero_page_with_care(vm_page* pg, paddr_t pa);

// In line: every fault of new anonymous memory zeroes a page. The common page (no cache aliases to mind, not
// uncached, not marked in step with the instruction cache) is zeroed through the direct map with nothing to
// do before or after the stores; its attributes and the aliases are tested at once.
inline void pmap_zero_vm_page(vm_page* pg)
{
    const paddr_t pa = uvm_vm_page_to_phys(pg);
    count_event(pmap_evcnt_pages_zeroed.count);
    if (likely(((pg->md.attributes & (MDPG_EXECPAGE | MDPG_UNCACHED)) |
                uint32_t(mips_cache_info.dcache_virtual_alias)) == 0))
        return mips_pagezero(mips_phys_to_kseg0(pa));
    pmap_zero_page_with_care(pg, pa);
}
