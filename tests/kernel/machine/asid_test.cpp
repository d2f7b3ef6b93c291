// Address-space identifiers: what a map holds, and what the processor and the TLB hold of it, as a space is
// emptied in place, let go of and rolled over. Run in the caller's thread, whose map is the current one.
#include "arch/mips/copy.h"
#include "arch/mips/frame.h"
#include "arch/mips/intr.h"
#include "arch/mips/options.h"
#include "arch/mips/pmap_private.h"
#include "kern/proc/proc.h"
#include "kern/sched/sched.h"
#include "kernel_test.h"
#include "uvm/uvm.h"

static pmap* own_pmap() { return curproc()->vmspace->map.pmap; }

// Entries in the TLB under `asid`, global ones left out.
static unsigned entries_of(uint32_t asid)
{
    struct tally {
        uint32_t asid;
        unsigned count;
    } found = {asid, 0};
    tlb_walk(&found, [](void* context, vaddr_t, uint32_t entry_asid, pt_entry pte) {
        auto* t = static_cast<tally*>(context);
        t->count += entry_asid == t->asid && !(pte & pte_format.global);
        return true;
    });
    return found.count;
}

// Those of them that map a page of [start, start + length).
static unsigned entries_within(uint32_t asid, vaddr_t start, size_t length)
{
    struct tally {
        uint32_t asid;
        vaddr_t start;
        size_t length;
        unsigned count;
    } found = {asid, start, length, 0};
    tlb_walk(&found, [](void* context, vaddr_t va, uint32_t entry_asid, pt_entry pte) {
        auto* t = static_cast<tally*>(context);
        t->count += entry_asid == t->asid && !(pte & pte_format.global) && va - t->start < t->length;
        return true;
    });
    return found.count;
}

static bool owns_identifier(const pmap* pm)
{
    for (const pmap* owner : pmap_tlb0_info.owners) {
        if (owner == pm)
            return owner == pmap_tlb0_info.owners[pm->asid];
    }
    return false;
}

static bool marked(uint32_t asid) { return pmap_tlb_asid_taken_p(&pmap_tlb0_info, asid); }

// Those that may be given before the next roll-over.
static unsigned free_identifiers()
{
    unsigned free = 0;
    for (uint32_t asid = KERNEL_ASID + 1; asid <= pmap_tlb0_info.asid_max; asid++)
        free += !marked(asid);
    return free;
}

// As if every identifier had been given since the last roll-over.
static void run_out(pmap_tlb_info* info) { info->asid_hint = info->asid_kept = info->asid_max + 1; }

// An exec that keeps its space: the identifier goes with the map's entries, nothing user is reached in
// between, and the map comes back under an identifier that has no entries yet.
KERNEL_TEST(a_space_emptied_in_place_comes_back_under_a_fresh_identifier)
{
    kpreempt_guard steady;
    pmap* pm = own_pmap();
    const uint32_t old = pm->asid;
    CHECK(old != KERNEL_ASID);
    CHECK_EQ(curcpu()->asid, old);
    CHECK_EQ(tlb_get_asid(), old);
    CHECK(curcpu()->user_segtab == pm->segtab);
    CHECK(owns_identifier(pm));
    const uint64_t reinits = pmap_tlb0_info.reinits.count;

    CHECK(!pmap_remove_all(pm));
    CHECK(pm->counts.flags & PMAP_DEFERRED_ACTIVATE);
    CHECK_EQ(pm->asid, KERNEL_ASID);
    CHECK(!owns_identifier(pm));
    CHECK(marked(old)); // its entries may still be in the TLB
    CHECK_EQ(curcpu()->asid, KERNEL_ASID);
    CHECK_EQ(tlb_get_asid(), KERNEL_ASID);
    // A refill now finds no table, so it can enter nothing under the kernel's identifier.
    CHECK(curcpu()->user_segtab == &pmap_empty_segtab);

    pmap_update(pm);
    CHECK(!(pm->counts.flags & PMAP_DEFERRED_ACTIVATE));
    const uint32_t fresh = pm->asid;
    CHECK(fresh != KERNEL_ASID);
    CHECK(marked(fresh));
    CHECK(owns_identifier(pm));
    CHECK_EQ(curcpu()->asid, fresh);
    CHECK_EQ(tlb_get_asid(), fresh);
    CHECK(curcpu()->user_segtab == pm->segtab);
    CHECK_EQ(entries_of(fresh), 0);
    // Only a roll-over that flushed the TLB may hand the old one out again.
    if (pmap_tlb0_info.reinits.count == reinits)
        CHECK(fresh != old);

    // A second update has nothing left to do.
    pmap_update(pm);
    CHECK_EQ(pm->asid, fresh);
}

// The current map keeps its identifier, without its entries; any other map lets go of its own, which stays
// marked until a roll-over.
KERNEL_TEST(letting_go_of_identifiers)
{
    kpreempt_guard steady;
    pmap* own = own_pmap();
    const uint32_t current = own->asid;
    CHECK(current != KERNEL_ASID);
    uint32_t word;
    CHECK_EQ(copyin(user_ptr<const uint32_t>(curlwp->md.frame->pc), &word), 0);
    CHECK(entries_of(current) > 0); // the caller's code at least
    pmap_tlb_asid_release_all(own);
    CHECK_EQ(own->asid, current);
    CHECK(owns_identifier(own));
    CHECK_EQ(entries_of(current), 0);

    pmap* other = pmap_create();
    CHECK_EQ(other->asid, KERNEL_ASID);
    uint32_t given;
    {
        spin_guard held(pmap_tlb0_info.lock);
        given = pmap_tlb_asid_give(&pmap_tlb0_info, other);
    }
    CHECK_EQ(other->asid, given);
    CHECK(given != current && given != KERNEL_ASID);
    CHECK(owns_identifier(other));
    CHECK_EQ(curcpu()->asid, current); // giving is not loading
    pmap_tlb_asid_release_all(other);
    CHECK_EQ(other->asid, KERNEL_ASID);
    CHECK(!owns_identifier(other));
    CHECK(marked(given));
    // Nothing of a map without an identifier is in the TLB, so there is nothing to update.
    CHECK_EQ(pmap_tlb_update_addr(other, 0x10000000, 0, PMAP_TLB_INSERT), -1);
    pmap_destroy(other);
    CHECK_EQ(curcpu()->asid, current);
    CHECK_EQ(tlb_get_asid(), current);
}

// An entry that maps nothing: any access through it faults, and the fault handler replaces it.
static constexpr vaddr_t SPARE_PAGE = 0x10000000;

static void enter_unusable(unsigned index, uint32_t asid)
{
    const uint32_t hi = cpu_is_mips3() ? SPARE_PAGE | asid : SPARE_PAGE | asid << MIPS1_ASID_SHIFT;
    const tlb_entry entry = {.hi = hi, .lo0 = pte_from_paddr(0), .lo1 = pte_from_paddr(0)};
    tlb_write_entry(index, &entry);
}

// Forces a roll-over with nothing but the caller's identifier in the TLB: its map keeps it, every other
// map lets go, and a new map gets the lowest free one. Where the TLB can hold half the identifiers, a
// second roll-over finds them all present and starts afresh.
KERNEL_TEST(a_roll_over_keeps_what_the_tlb_still_holds)
{
    pmap_tlb_info* info = &pmap_tlb0_info;
    pmap* own = own_pmap();
    pmap* other = pmap_create();
    kpreempt_guard steady;
    spl_guard quiet(IPL_HIGH); // no interrupt's refill in between
    const uint32_t current = own->asid, last = info->asid_max;
    const uint64_t reinits = info->reinits.count;
    unsigned first_random = cpu_is_mips3() ? info->wired : MIPS1_TLB_WIRED;
    {
        spin_guard held(info->lock);
        tlb_invalidate_asids(KERNEL_ASID + 1, last);
        enter_unusable(first_random, current);
        run_out(info);
        CHECK_EQ(pmap_tlb_asid_give(info, other), current == 1 ? 2 : 1);
    }
    CHECK_EQ(info->reinits.count, reinits + 1);
    CHECK_EQ(own->asid, current);
    CHECK_EQ(free_identifiers(), last - 2);
    unsigned owners = 0;
    for (pmap* pm : info->owners) {
        if (pm) {
            CHECK(pm == own || pm == other);
            owners++;
        }
    }
    CHECK_EQ(owners, 2);
    pmap_tlb_asid_release_all(other);

    const unsigned half = last / 2;
    if (first_random + half <= mips_options.tlb_entries) {
        {
            spin_guard held(info->lock);
            for (unsigned asid = 1; asid <= half; asid++)
                enter_unusable(first_random + asid - 1, asid);
            run_out(info);
            CHECK_EQ(pmap_tlb_asid_give(info, other), 1);
        }
        CHECK_EQ(info->reinits.count, reinits + 2);
        CHECK_EQ(free_identifiers(), last - 1);
        for (unsigned asid = 1; asid <= half; asid++)
            CHECK_EQ(entries_of(asid), 0);
        CHECK_EQ(own->asid, KERNEL_ASID); // its entries went with the rest
        pmap_tlb_asid_acquire(own, curlwp);
        CHECK_EQ(own->asid, 2);
        CHECK_EQ(tlb_get_asid(), 2);
        pmap_tlb_asid_release_all(other);
    }
    tlb_invalidate_addr(SPARE_PAGE, current);
    pmap_destroy(other);
}

// Pages entered straight into the caller's map, with no map entry behind them.
static constexpr vaddr_t LOOSE_PAGES = 0x20000000;

// A removal of a few entries searches the TLB for each; one of many lets the identifier go instead, and the
// map goes on under a fresh one. Either way no access reaches what was removed, through the TLB or not.
KERNEL_TEST(a_long_removal_leaves_its_entries_behind_with_the_identifier)
{
    constexpr int MOST = 48;
    kpreempt_guard steady;
    pmap* own = own_pmap();
    vm_page* pages[MOST];
    for (const int count : {4, MOST}) {
        const size_t length = ptoa(count);
        for (int i = 0; i < count; i++) {
            CHECK((pages[i] = uvm_pagealloc(nullptr, 0, nullptr, UVM_PGA_ZERO)) != nullptr);
            CHECK_EQ(pmap_enter(own, LOOSE_PAGES + ptoa(i), uvm_vm_page_to_phys(pages[i]), VM_PROT_READ, 0),
                     0);
        }
        pmap_update(own);
        uint32_t word;
        for (int i = 0; i < count; i++)
            CHECK_EQ(copyin(user_ptr<const uint32_t>(LOOSE_PAGES + ptoa(i)), &word), 0);
        const uint32_t before = own->asid;
        CHECK(entries_within(before, LOOSE_PAGES, length) > 0);
        const uint64_t reinits = pmap_tlb0_info.reinits.count;

        pmap_remove(own, LOOSE_PAGES, LOOSE_PAGES + length);
        pmap_update(own);
        CHECK(own->asid != KERNEL_ASID);
        CHECK_EQ(curcpu()->asid, own->asid);
        CHECK_EQ(tlb_get_asid(), own->asid);
        CHECK(owns_identifier(own));
        if (count < MOST) {
            CHECK_EQ(own->asid, before);
        } else if (pmap_tlb0_info.reinits.count == reinits) {
            CHECK(own->asid != before);
            CHECK(marked(before)); // its entries are still in the TLB
        }
        CHECK_EQ(entries_within(own->asid, LOOSE_PAGES, length), 0);
        for (int i = 0; i < count; i++)
            CHECK_EQ(copyin(user_ptr<const uint32_t>(LOOSE_PAGES + ptoa(i)), &word), EFAULT);
        for (int i = 0; i < count; i++) {
            CHECK(!pages[i]->md.first.pv_pmap);
            uvm_pagefree(pages[i]);
        }
    }
}
