// Page tables, and the identifiers that keep address spaces apart in the TLB.
#include "arch/mips/pmap_private.h"

#include "arch/mips/options.h"
#include "lib/string.h"
#include "uvm/uvm.h"

pte_layout pte_format;
pmap_segtab pmap_kern_segtab;
pmap_segtab pmap_empty_segtab;

// Page tables stay until their map is destroyed; segment tables then wait for the next map.
static struct {
    mutex lock;
    pglist free;
} pmap_segtab_info{};

static constexpr int TABLE_PAGE_FLAGS = UVM_PGA_USERESERVE | UVM_PGA_ZERO;

template <typename Table>
static Table* table_in(vm_page* pg)
{
    return reinterpret_cast<Table*>(pmap_map_poolpage(uvm_vm_page_to_phys(pg)));
}

void pmap_segtab_bootstrap() { mutex_init(&pmap_segtab_info.lock, MUTEX_DEFAULT, IPL_HIGH); }

void pmap_segtab_init(pmap* pm)
{
    for (;;) {
        vm_page* pg;
        {
            spin_guard held(pmap_segtab_info.lock);
            pg = pmap_segtab_info.free.pop_front();
        }
        if (pg || (pg = pmap_md_alloc_poolpage(TABLE_PAGE_FLAGS))) {
            pm->segtab = table_in<pmap_segtab>(pg);
            return;
        }
        uvm_wait("segtab");
    }
}

void pmap_segtab_destroy(pmap* pm)
{
    while (vm_page* pg = pm->table_pages.pop_front()) {
        pt_entry* page = std::exchange(pm->segtab->pages[segment_index(pg->offset)], nullptr);
        if (reinterpret_cast<vaddr_t>(page) & PAGE_MASK)
            panic("%s: pte entry at %p not page aligned", "pmap_segtab_release", page);
        pmap_unmap_poolpage(reinterpret_cast<vaddr_t>(page));
        uvm_pagefree(pg);
    }
    vm_page* pg = uvm_phys_to_vm_page(mips_kseg_to_phys(reinterpret_cast<vaddr_t>(pm->segtab)));
    pm->segtab = nullptr;
    spin_guard held(pmap_segtab_info.lock);
    pmap_segtab_info.free.push_front(pg);
}

pt_entry* pmap_ptpage_alloc(pmap* pm, vaddr_t va, unsigned flags)
{
    vm_page* pg = pmap_md_alloc_poolpage(TABLE_PAGE_FLAGS, va);
    if (!pg) {
        if (!(flags & PMAP_CANFAIL))
            panic("%s: cannot allocate page table page ", __func__);
        return nullptr;
    }
    // Another thread may have got there while the allocator waited for a lock.
    if (pt_entry* pte = pmap_pte_lookup(pm, va)) {
        uvm_pagefree(pg);
        return pte;
    }

    pt_entry* page = table_in<pt_entry>(pg);
    if (pm == pmap_kernel()) {
        for (unsigned i = 0; i < PTES_PER_PAGE; i++)
            page[i] = pte_format.invalid_kernel;
    }
    pg->offset = rounddown2(va, SEGMENT_SIZE);
    pm->table_pages.push_back(pg);
    pm->segtab->pages[segment_index(va)] = page;
    return &page[pte_index(va)];
}

// Identifiers are handed out once each until they run out, so neither a switch nor the end of an address
// space costs a search of the TLB.

mutex pmap_tlb0_lock;
constinit pmap_tlb_info pmap_tlb0_info = {.name = "tlb0", .wired = MIPS3_TLB_WIRED};

static void reset_asids(pmap_tlb_info* info)
{
    zero(info->asids_used);
    bitmap_set(info->asids_used, KERNEL_ASID);
    info->asid_hint = KERNEL_ASID + 1;
    info->asid_kept = info->asid_max + 1;
}

// The first marked identifier from `asid` on, or one past the last.
static uint32_t next_marked(const pmap_tlb_info* info, uint32_t asid)
{
    while (asid <= info->asid_max && !bitmap_test(info->asids_used, asid))
        asid++;
    return asid;
}

void pmap_tlb_info_init(pmap_tlb_info* info)
{
    mutex_init(&pmap_tlb0_lock, MUTEX_SPIN, PMAP_TLB_IPL);
    info->lock = &pmap_tlb0_lock;
    const uint32_t limit = cpu_is_mips3() ? MIPS3_ASID_MAX : MIPS1_ASID_MAX;
    if (info->asid_max == 0 || info->asid_max > limit)
        info->asid_max = limit;
    reset_asids(info);
}

void pmap_tlb_info_evcnt_attach(pmap_tlb_info* info)
{
    evcnt_attach_dynamic_nozero(&info->reinits, EVCNT_TYPE_MISC, nullptr, info->name, "asid pool reinit");
}

// With the lock held, when none is free: takes back the identifiers that have nothing in the TLB; all of
// them, if that would be too few. The processor's current identifier is among those that have entries
// unless it has none, and then its map lets go of it like any other.
static void pmap_tlb_asid_reinitialize(pmap_tlb_info* info)
{
    info->reinits.count++;
    reset_asids(info);
    const unsigned half = info->asid_max / 2;
    if (tlb_record_asids(info->asids_used, info->asid_max, half) < half)
        info->asid_kept = next_marked(info, info->asid_hint);
    else
        reset_asids(info); // their entries are gone
    for (uint32_t asid = KERNEL_ASID + 1; asid <= info->asid_max; asid++) {
        if (pmap* pm = info->owners[asid]; pm && !bitmap_test(info->asids_used, asid)) {
            info->owners[asid] = nullptr;
            pm->asid = KERNEL_ASID;
        }
    }
}

// A roll-over leaves fewer than half of the identifiers marked, so the second give finds one.
uint32_t pmap_tlb_asid_give_past_taken(pmap_tlb_info* info, pmap* pm)
{
    uint32_t asid = info->asid_hint;
    while (asid <= info->asid_max && bitmap_test(info->asids_used, asid))
        asid++;
    if (asid > info->asid_max) {
        pmap_tlb_asid_reinitialize(info);
    } else {
        info->asid_hint = asid;
        info->asid_kept = next_marked(info, asid);
    }
    return pmap_tlb_asid_give(info, pm);
}

void pmap_tlb_asid_acquire_elsewhere(pmap* pm, lwp* l)
{
    {
        spin_guard held(pmap_tlb0_info.lock);
        if (pm->asid == KERNEL_ASID)
            pmap_tlb_asid_give(&pmap_tlb0_info, pm);
    }
    pmap_tlb_asid_complain(l);
}

void pmap_tlb_asid_complain(const lwp* l)
{
    printf("%s: l (%p) != curlwp %p\n", "pmap_tlb_asid_acquire", l, curlwp);
}

void pmap_tlb_asid_deactivate(pmap*)
{
    spin_guard held(pmap_tlb0_info.lock);
    pmap_tlb_asid_load(KERNEL_ASID);
}

void pmap_tlb_asid_release_all(pmap* pm)
{
    pmap_tlb_info* const info = curcpu()->tlb_info;
    spin_guard held(info->lock);
    if (pm->asid == KERNEL_ASID)
        return;
    if (pm->asid == curcpu()->asid) {
        tlb_invalidate_asids(pm->asid, pm->asid);
    } else {
        info->owners[pm->asid] = nullptr;
        pm->asid = KERNEL_ASID;
    }
}

void pmap_tlb_asid_renew(pmap* pm)
{
    pmap_tlb_info* const info = curcpu()->tlb_info;
    spin_guard held(info->lock);
    const uint32_t old = pm->asid;
    if (old == KERNEL_ASID)
        return;
    info->owners[old] = nullptr;
    pm->asid = KERNEL_ASID;
    if (old == curcpu()->asid)
        pmap_tlb_asid_load(pmap_tlb_asid_give(info, pm));
}
