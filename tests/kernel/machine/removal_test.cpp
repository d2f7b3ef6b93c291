// Removing a range of mappings: the counters and the resident count afterwards, for the first mapping of a
// page, a later one on its list and a frame without a page record, over more than one hold of the locks.
#include "arch/mips/pmap_private.h"
#include "kernel_test.h"
#include "uvm/uvm.h"

namespace {

constexpr vaddr_t BASE = 0x10000000;
constexpr int FIRSTS = 40; // with the two others, past the removals that one hold of the locks takes

alignas(PAGE_SIZE) uint8_t unmanaged_frame[PAGE_SIZE]; // the kernel's own memory has no page records

void enter(pmap* pm, vaddr_t va, paddr_t pa) { CHECK_EQ(pmap_enter(pm, va, pa, VM_PROT_READ, 0), 0); }

} // namespace

// Once as for munmap, once as for a map that has let go of its identifier (exit, exec).
KERNEL_TEST(a_removal_counts_first_entries_later_entries_and_unmanaged_frames)
{
    for (const bool deferred : {false, true}) {
        pmap* pm = pmap_create();
        pmap* other = pmap_create();
        vm_page* pages[FIRSTS + 1];
        for (vm_page*& pg : pages)
            CHECK((pg = uvm_pagealloc(nullptr, 0, nullptr, 0)) != nullptr);

        // The shared page is mapped elsewhere first, so that its mapping here is a later entry on its list.
        const paddr_t shared = uvm_vm_page_to_phys(pages[FIRSTS]);
        const paddr_t frame = mips_kseg_to_phys(reinterpret_cast<vaddr_t>(unmanaged_frame));
        CHECK(!uvm_phys_to_vm_page(frame));
        enter(other, BASE, shared);
        enter(pm, BASE, shared);
        enter(pm, BASE + PAGE_SIZE, frame);
        for (int i = 0; i < FIRSTS; i++)
            enter(pm, BASE + ptoa(i + 2), uvm_vm_page_to_phys(pages[i]));
        CHECK_EQ(pmap_resident_count(pm), size_t{FIRSTS + 2});

        const uint64_t firsts = pmap_evcnt_remove_pv_first.count;
        const uint64_t searched = pmap_evcnt_remove_pv_search.count;
        const uint64_t unmapped = pmap_evcnt_user_unmappings.count;
        if (deferred)
            CHECK(!pmap_remove_all(pm));
        pmap_remove(pm, BASE, BASE + ptoa(FIRSTS + 2));
        pmap_update(pm);
        CHECK_EQ(pmap_evcnt_remove_pv_first.count - firsts, uint64_t{FIRSTS});
        CHECK(pmap_evcnt_remove_pv_search.count > searched);
        CHECK_EQ(pmap_evcnt_user_unmappings.count - unmapped, uint64_t{FIRSTS + 2});
        CHECK_EQ(pmap_resident_count(pm), size_t{0});
        for (int i = 0; i < FIRSTS; i++)
            CHECK(!pages[i]->md.first.pv_pmap);
        CHECK(pages[FIRSTS]->md.first.pv_pmap == other && !pages[FIRSTS]->md.first.pv_next);

        pmap_remove(other, BASE, BASE + PAGE_SIZE);
        CHECK(!pages[FIRSTS]->md.first.pv_pmap);
        for (vm_page* pg : pages)
            uvm_pagefree(pg);
        pmap_destroy(other);
        pmap_destroy(pm);
    }
}
