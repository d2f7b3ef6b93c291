// A page's first mapping in line, for the fault of every page not yet mapped anywhere: what
// pmap_enter_vm_page() does then, and the steps of entering that it shares with the general way.
//
// For the physical map's own sources and the fault; the pv lock is pmap_private.h's.
#pragma once

#include "arch/mips/pmap_private.h"
#include "arch/mips/spin.h"

// The out-of-line part of preparing a page for instructions.
void pmap_prepare_for_instructions(vm_page* pg);

// With the pv lock held: records a mapping that is not on the list yet. `va` may carry PV_KENTER. A second
// mapping needs `spare`. Returns whether the mapping may be cached.
[[gnu::always_inline]] inline bool pmap_enter_pv_locked(pmap* pm, vaddr_t va, vm_page* pg, pmap_pv** spare)
{
    pmap_pv* first = &pg->md.first;
    PMAP_COUNT(mappings);
    if (!first->pv_pmap) {
        PMAP_COUNT(first_mappings);
        if (pmap_cache_aliases_p())
            pmap_md_vca_recolor(pg, va);
        *first = {nullptr, pm, va};
        return true;
    }

    const bool cached = !pmap_cache_aliases_p() || pmap_md_vca_add(pg, va);
    pmap_pv* pv = std::exchange(*spare, nullptr);
    *pv = {first->pv_next, pm, va};
    first->pv_next = pv;
    return cached;
}

// A writable mapping of a page that is not yet modified allows no store, so that the first one is noticed.
inline pt_entry pmap_protection_bits(const vm_page* pg, int prot)
{
    if (!(prot & VM_PROT_WRITE))
        return pte_format.read_only;
    return !pg || (pg->md.attributes & MDPG_MODIFIED) ? pte_format.dirty : 0;
}

// Writes the entry of a new mapping of `pa` at `pte`, and returns it; a wired one is counted in.
[[gnu::always_inline]] inline pt_entry pmap_put_new_entry(pmap* pm, pt_entry* pte, bool kernel, paddr_t pa,
                                                          const vm_page* pg, int prot, bool cached,
                                                          unsigned flags)
{
    pt_entry entry = pte_from_paddr(pa) | pte_format.valid | pmap_protection_bits(pg, prot);
    entry |= cached ? pte_format.cached : pte_format.uncached;
    if (kernel)
        entry |= pte_format.global;
    if (flags & PMAP_WIRED) {
        entry |= pte_format.wired;
        pm->counts.wired_count++;
    }
    *pte = entry;
    return entry;
}

[[gnu::always_inline]] inline void pmap_count_mapping(bool kernel, vaddr_t va, paddr_t pa, const vm_page* pg)
{
    kernel ? PMAP_COUNT(kernel_mappings) : PMAP_COUNT(user_mappings);
    if ((pa ^ va) & pmap_page_colormask)
        kernel ? PMAP_COUNT(kernel_bad_color) : PMAP_COUNT(user_bad_color);
    pg ? PMAP_COUNT(managed_mappings) : PMAP_COUNT(unmanaged_mappings);
}

// MDPG_EXECPAGE lasts only until something may write to the page. The mapping of a page for data alone
// needs no frame here.
inline void pmap_prepare_for_execution(vm_page* pg, int prot)
{
    if (prot & VM_PROT_EXECUTE)
        pmap_prepare_for_instructions(pg);
    if (prot & VM_PROT_WRITE)
        pmap_page_clear_attributes(&pg->md, MDPG_EXECPAGE);
}

// The usual new mapping, which every fault of a page not yet mapped anywhere makes: a managed page without
// mappings, entered at an invalid entry of a table that exists. It does what enter() does then, without the
// choices that only the other cases make.
[[gnu::always_inline]] inline void pmap_enter_first(pmap* pm, vaddr_t va, paddr_t pa, vm_page* pg,
                                                    pt_entry* pte, int prot, unsigned flags)
{
    if (!pg)
        __builtin_unreachable(); // so that the tests for an unmanaged page go
    const bool kernel = pm == pmap_kernel();
    const unsigned access = flags & PMAP_ACCESS_MASK;
    pmap_count_mapping(kernel, va, pa, pg);
    pm->counts.resident_count++;
    // Released plainly below, as in enter(). The TLB record's lock, which nests in the pv lock at its level,
    // is counted in the same store, and held for the pv lock's whole hold.
    mutex_spin_enter_in_line<2>(&pmap_pvlist_mutex);
    pmap_pv* no_spare = nullptr; // the first entry is free: the owner's lock keeps it so
    const bool cached = pmap_enter_pv_locked(pm, va, pg, &no_spare);

    // Where no instructions are to be mapped the attributes are written once: a writable mapping ends
    // MDPG_EXECPAGE here rather than after the TLB's update, which nobody can tell while the owner is locked.
    uint32_t attributes = pg->md.attributes;
    if (access)
        attributes |= MDPG_REFERENCED | (access & VM_PROT_WRITE ? MDPG_MODIFIED : 0);
    const bool for_data = !(prot & VM_PROT_EXECUTE);
    pg->md.attributes = for_data && (prot & VM_PROT_WRITE) ? attributes & ~MDPG_EXECPAGE : attributes;
    if (!cached)
        PMAP_COUNT(uncached_mappings);

    const pt_entry entry = pmap_put_new_entry(pm, pte, kernel, pa, pg, prot, cached, flags);

    if (pmap_in_tlb_p(pm))
        tlb_update_addr(va, pm->asid, entry, access != 0);
    mutex_spin_exit_in_line<2>(&pmap_pvlist_mutex);
    if (!for_data)
        pmap_prepare_for_execution(pg, prot);
}

// pmap_enter_vm_page(), with the usual case in line. `known` is the entry at `va` where the caller has it
// from pmap_run_ptes() in a table that exists (not pmap_no_ptes): tables last as long as their map.
[[gnu::always_inline]] inline int pmap_enter_vm_page_in_line(pmap* pm, vaddr_t va, vm_page* pg, int prot,
                                                             unsigned flags, pt_entry* known = nullptr)
{
    pt_entry* pte = known ? known : pmap_pte_lookup(pm, va);
    if (likely(pte && !pte_valid_p(*pte) && !pg->md.first.pv_pmap)) {
        pmap_enter_first(pm, va, uvm_vm_page_to_phys(pg), pg, pte, prot, flags);
        return 0;
    }
    return pmap_enter_vm_page(pm, va, pg, prot, flags);
}
