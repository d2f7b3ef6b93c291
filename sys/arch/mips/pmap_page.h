// The physical map's operations on a page record that run in line where they are called. They need the
// record's layout, so uvm/page.h includes this header after the record.
#pragma once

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

// In line: an anon's page comes here as it is freed, and after its range was unmapped it is mapped nowhere.
inline void pmap_page_protect(vm_page* pg, int prot)
{
    count_event(pmap_evcnt_page_protects.count);
    if (!(prot & VM_PROT_READ)) {
        if (pmap_page_clear_attributes(&pg->md, MDPG_EXECPAGE))
            count_event(pmap_evcnt_exec_uncached_remove.count);
        if (pg->md.first.pv_pmap)
            pmap_page_remove_mappings(pg);
    } else if (!(prot & VM_PROT_WRITE) && pg->md.first.pv_pmap) {
        pmap_page_protect_mappings(pg, prot);
    }
}
