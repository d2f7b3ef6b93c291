// Entering and removing mappings, and keeping track of each physical page's.
#include "arch/mips/pmap_enter.h"
#include "arch/mips/pmap_private.h"

#include "arch/mips/options.h"
#include "kern/proc/proc.h"
#include "kern/sched/sched.h"
#include "lib/atomic.h"
#include "uvm/uvm.h"

#define PMAP_DEFINE_COUNTER(id, text) EVCNT_DEFINE(pmap_evcnt_##id, EVCNT_TYPE_MISC, "pmap", text);
PMAP_COUNTERS(PMAP_DEFINE_COUNTER)

constinit pmap kernel_pmap_store = {.segtab = &pmap_kern_segtab, .refs = 1};
mutex pmap_pvlist_mutex;
pool pmap_pmap_pool{}, pmap_pv_pool{};

// Life cycle

pmap* pmap_create()
{
    PMAP_COUNT(creates);
    pmap* pm = pool_get<pmap>(&pmap_pmap_pool, PR_WAITOK);
    *pm = {.refs = 1};
    pmap_segtab_init(pm);
    return pm;
}

void pmap_reference(pmap* pm)
{
    PMAP_COUNT(references);
    if (pm)
        atomic_inc(&pm->refs);
}

// The processor runs on the kernel's identifier and finds an empty table for user addresses, so that a
// refill enters nothing under an identifier that no roll-over takes back.
static void leave_user_space(pmap* pm)
{
    pmap_tlb_asid_deactivate(pm);
    pmap_segtab_deactivate();
}

void pmap_destroy(pmap* pm)
{
    if (atomic_dec_nv(&pm->refs) > 0) {
        PMAP_COUNT(dereferences);
        return;
    }
    PMAP_COUNT(destroyed);
    KASSERT(pm->counts.resident_count == 0);
    kpreempt_guard steady;
    // Its tables are about to go.
    if (pmap_active_p(pm))
        leave_user_space(pm);
    pmap_tlb_asid_release_all(pm);
    pmap_segtab_destroy(pm);
    pool_put(&pmap_pmap_pool, pm);
}

// The caller keeps preemption off. The switch does not deactivate the outgoing map: a kernel thread's
// activation does it, and a user's takes its place. The identifier comes first, so that no refill enters
// the incoming map's entries under the outgoing map's identifier.
void pmap_activate(lwp* l)
{
    pmap* pm = l->process->vmspace->map.pmap;
    PMAP_COUNT(activations);   // in the delays of the map's loads
    if (unlikely(l != curlwp)) // nothing to load; the segment table waits for the switch as well
        return pmap_tlb_asid_acquire(pm, l);
    if (pm == pmap_kernel())
        return leave_user_space(pm);
    pmap_tlb_asid_acquire(pm, l);
    pmap_segtab_load(pm);
}

void pmap_deactivate(lwp* l)
{
    PMAP_COUNT(deactivations);
    if (l == curlwp)
        leave_user_space(l->process->vmspace->map.pmap);
}

// Only a map in use on this processor is deactivated: the map being torn down after an exec that made a
// new one is not the current thread's.
bool pmap_remove_all(pmap* pm)
{
    kpreempt_guard steady;
    if (pmap_active_p(pm))
        leave_user_space(pm);
    pmap_tlb_asid_release_all(pm);
    pm->counts.flags |= PMAP_DEFERRED_ACTIVATE;
    return false;
}

// The map of a thread that is not running gets its identifier when it is next switched to.
void pmap_finish_deferred_activation(pmap* pm)
{
    pm->counts.flags &= ~PMAP_DEFERRED_ACTIVATE;
    kpreempt_guard steady;
    lwp* const l = curlwp;
    if (pm == l->process->vmspace->map.pmap) {
        pmap_tlb_asid_acquire(pm, l);
        pmap_segtab_load(pm);
    }
}

void pmap_copy(pmap*, pmap*, vaddr_t, size_t, vaddr_t) { PMAP_COUNT(copies); }

// A page's list of mappings

static bool pv_matches(const pmap_pv* pv, const pmap* pm, vaddr_t va)
{
    return pv->pv_pmap == pm && trunc_page(pv->pv_va) == va;
}

static bool pmap_enter_pv(pmap* pm, vaddr_t va, vm_page* pg, pmap_pv** spare)
{
    spin_guard held(pmap_pvlist_mutex);
    return pmap_enter_pv_locked(pm, va, pg, spare);
}

// Holds the entry that a page with other mappings will need. Taking it comes before any change is made.
class spare_pv : noncopyable {
public:
    ~spare_pv()
    {
        if (unlikely(pv))
            pool_put(&pmap_pv_pool, pv);
    }

    bool provide_for(const vm_page* pg, unsigned flags)
    {
        if (!pg->md.first.pv_pmap)
            return true;
        pv = pool_get<pmap_pv>(&pmap_pv_pool, PR_NOWAIT);
        if (!pv && !(flags & PMAP_CANFAIL))
            panic("pmap_enter_pv: pmap_pv_alloc() failed");
        return pv != nullptr;
    }

    pmap_pv* pv = nullptr;
};

[[gnu::noinline]] static pmap_pv* unlink_later_pv(pmap* pm, vaddr_t va, pmap_pv* first)
{
    for (pmap_pv* before = first; pmap_pv* pv = before->pv_next; before = pv) {
        PMAP_COUNT(remove_pv_search);
        if (pv_matches(pv, pm, va)) {
            before->pv_next = pv->pv_next;
            return pv;
        }
    }
    return nullptr; // a kernel mapping that was not tracked
}

// Takes a mapping off the list. Returns the entry that is now free, or null if it was the page's only one.
// The first entry, the usual one, is dealt with in line. A run of removals passes `others`, where it counts
// those that are not of a first entry: it counts the first ones itself, all at once.
[[gnu::always_inline]] static inline pmap_pv* unlink_pv(pmap* pm, vaddr_t va, vm_page* pg, int* others)
{
    pmap_pv* first = &pg->md.first;
    if (!pv_matches(first, pm, va)) {
        if (others)
            ++*others;
        return unlink_later_pv(pm, va, first);
    }
    if (!others)
        PMAP_COUNT(remove_pv_first);
    pmap_pv* second = first->pv_next;
    if (second)
        *first = *second;
    else
        first->pv_pmap = nullptr;
    return second;
}

// With the pv lock held: takes a mapping off the page's list. An entry that is now free goes on *unused.
// Returns the page if its instruction cache is to be synchronised once the lock is let go.
[[gnu::always_inline]] static inline vm_page* remove_pv_locked(pmap* pm, vaddr_t va, vm_page* pg, bool dirty,
                                                               pmap_pv** unused, int* others = nullptr)
{
    if (pmap_pv* pv = unlink_pv(pm, va, pg, others)) {
        pv->pv_next = *unused;
        *unused = pv;
    }
    uint32_t attributes = pg->md.attributes; // read again only where the removal may have changed them
    if (unlikely(attributes & MDPG_UNCACHED)) {
        pmap_md_vca_remove(pg);
        attributes = pg->md.attributes;
    }

    if (!dirty || !(attributes & MDPG_EXECPAGE))
        return nullptr;
    if (pg->md.first.pv_pmap) {
        PMAP_COUNT(exec_synced_remove);
        return pg;
    }
    PMAP_COUNT(exec_uncached_remove);
    pmap_page_clear_attributes(&pg->md, MDPG_EXECPAGE);
    return nullptr;
}

// What is left to do once the pv lock is let go.
static void finish_removal(pmap_pv* unused, vm_page* sync)
{
    while (unused)
        pool_put(&pmap_pv_pool, std::exchange(unused, unused->pv_next));
    if (sync)
        pmap_page_syncicache(sync);
}

static void pmap_remove_pv(pmap* pm, vaddr_t va, vm_page* pg, bool dirty)
{
    pmap_pv* unused = nullptr;
    vm_page* sync;
    {
        spin_guard held(pmap_pvlist_mutex);
        sync = remove_pv_locked(pm, va, pg, dirty, &unused);
    }
    finish_removal(unused, sync);
}

// Removing

static void invalidate_pte(pmap* pm, vaddr_t va, pt_entry* pte)
{
    *pte = pm == pmap_kernel() ? pte_format.invalid_kernel : 0;
    pmap_tlb_invalidate_addr(pm, va);
}

// The kernel's map and a user's differ in the counter and in the invalid PTE; a run of removals counts once.
static void count_unmappings(bool kernel, unsigned count)
{
    (kernel ? pmap_evcnt_kernel_unmappings : pmap_evcnt_user_unmappings).count += count;
}

// With the pv lock held, as remove_pv_locked(), and the TLB record's where the entry is to be invalidated:
// not for a map in deferred activation. The caller counts the removal and takes it off the resident count;
// `others` is as for unlink_pv(). A range's removal names the layout of the entries, so that its bits are
// constants in the loop.
template <bool Kernel, bool Invalidate = true, const pte_layout& Format = pte_format>
[[gnu::always_inline]] static inline vm_page* remove_pte_locked(pmap* pm, vaddr_t va, pt_entry* pte,
                                                                pmap_pv** unused, int* others = nullptr)
{
    const pt_entry old = *pte;
    if (old & Format.wired)
        pm->counts.wired_count--;
    vm_page* sync = nullptr;
    if (vm_page* pg = uvm_phys_to_vm_page(pte_to_paddr(old, Format)))
        sync = remove_pv_locked(pm, va, pg, old & Format.dirty, unused, others);
    else if (others)
        ++*others;
    *pte = Kernel ? Format.invalid_kernel : 0;
    if (Invalidate)
        pmap_tlb_invalidate_addr_locked(pm, va);
    return sync;
}

static void pmap_pte_remove(pmap* pm, vaddr_t va, pt_entry* pte)
{
    const bool kernel = pm == pmap_kernel();
    count_unmappings(kernel, 1);
    pm->counts.resident_count--;
    pmap_pv* unused = nullptr;
    vm_page* sync;
    {
        spin_guard held(pmap_pvlist_mutex);
        if (pm->counts.flags & PMAP_DEFERRED_ACTIVATE) {
            sync = remove_pte_locked<false, false>(pm, va, pte, &unused);
        } else {
            tlb_guard_under_pv tlb_held;
            sync = kernel ? remove_pte_locked<true>(pm, va, pte, &unused)
                          : remove_pte_locked<false>(pm, va, pte, &unused);
        }
    }
    finish_removal(unused, sync);
}

// The pv lock, and the TLB record's where entries are invalidated, are held over a run of mappings, not
// taken for each: at most this many, and never past the end of a page of the table, so that a long range
// with few mappings keeps interrupts out for no longer than a short one. The run's removals are counted,
// those of first entries too, and taken off the resident count as the locks are let go.
constexpr int REMOVALS_PER_HOLD = 32;

// A user's entries are invalidated one by one, each with a search of the TLB, once the range is done. Past
// this many the map takes a fresh identifier instead, which leaves all of its entries behind at once:
// about what the searches would cost, were every other entry of the map in the TLB to be refilled.
constexpr int USER_INVALIDATIONS = 32;

// Until the range is done nothing reaches the user's space: the entries that the TLB may hold of it wait.
static void invalidate_user_entries(pmap* pm, const vaddr_t* addresses, int count)
{
    if (count > USER_INVALIDATIONS)
        return pmap_tlb_asid_renew(pm);
    spin_guard held(curcpu()->tlb_info->lock);
    for (int i = 0; i < count; i++)
        pmap_tlb_invalidate_addr_locked(pm, addresses[i]);
}

template <bool Kernel, bool Invalidate, const pte_layout& Format>
static void remove_range(pmap* pm, vaddr_t start, vaddr_t end)
{
    constexpr bool Deferred = Invalidate && !Kernel; // a user's entries, after the range
    constexpr bool InPlace = Invalidate && Kernel;
    // While a user's entries wait, the TLB still maps pages that their lists no longer name: no other thread
    // may run in between, to write through them unrecorded or reach a page the page daemon has taken.
    kpreempt_guard steady;
    pmap_pv* unused = nullptr;
    int held = 0;   // removals in this hold of the locks, 0 when they are not held
    int others = 0; // those of them that did not take the first entry off a page's list
    int removed = 0;
    vaddr_t addresses[Deferred ? USER_INVALIDATIONS : 1];
    const auto let_go = [&](vm_page* sync = nullptr) {
        if (held != 0) {
            pm->counts.resident_count -= held;
            pmap_evcnt_remove_pv_first.count += held - std::exchange(others, 0);
            count_unmappings(Kernel, std::exchange(held, 0));
            if (InPlace)
                pmap_tlb_unlock_under_pv();
            mutex_spin_exit(&pmap_pvlist_mutex);
        }
        finish_removal(std::exchange(unused, nullptr), sync);
    };
    pmap_pte_process<Format>(
        pm, start, end,
        [&](vaddr_t va, pt_entry* pte) {
            if (held++ == 0) {
                mutex_spin_enter(&pmap_pvlist_mutex);
                if (InPlace)
                    pmap_tlb_lock_under_pv();
            }
            if (Deferred && removed < USER_INVALIDATIONS)
                addresses[removed] = va;
            removed++;
            if (vm_page* sync = remove_pte_locked<Kernel, InPlace, Format>(pm, va, pte, &unused, &others);
                unlikely(sync))
                let_go(sync);
            else if (held == REMOVALS_PER_HOLD)
                let_go();
        },
        [&] { let_go(); });
    if (Deferred)
        invalidate_user_entries(pm, addresses, removed);
}

template <const pte_layout& Format>
static void remove_in_layout(pmap* pm, vaddr_t start, vaddr_t end)
{
    if (pm == pmap_kernel())
        remove_range<true, true, Format>(pm, start, end);
    else if (pm->counts.flags & PMAP_DEFERRED_ACTIVATE)
        remove_range<false, false, Format>(pm, start, end);
    else
        remove_range<false, true, Format>(pm, start, end);
}

void pmap_remove(pmap* pm, vaddr_t start, vaddr_t end)
{
    pm == pmap_kernel() ? PMAP_COUNT(remove_kernel_calls) : PMAP_COUNT(remove_user_calls);
    if (pm->counts.resident_count == 0)
        return;
    if (cpu_is_mips3())
        remove_in_layout<MIPS3_PTE>(pm, start, end);
    else
        remove_in_layout<MIPS1_PTE>(pm, start, end);
}

static void pmap_pte_kremove(vaddr_t va, pt_entry* pte)
{
    PMAP_COUNT(kremoves);
    const pt_entry old = *pte;
    invalidate_pte(pmap_kernel(), va, pte);
    if (vm_page* pg = pmap_cache_aliases_p() ? uvm_phys_to_vm_page(pte_to_paddr(old)) : nullptr)
        pmap_remove_pv(pmap_kernel(), va, pg, !(old & pte_format.read_only));
}

void pmap_kremove(vaddr_t va, size_t length)
{
    pmap_pte_process(pmap_kernel(), trunc_page(va), round_page(va + length), pmap_pte_kremove);
}

// Entering

void pmap_prepare_for_instructions(vm_page* pg)
{
    PMAP_COUNT(exec_mappings);
    if (!(pg->md.attributes & (MDPG_EXECPAGE | MDPG_UNCACHED))) {
        PMAP_COUNT(exec_synced);
        pmap_page_syncicache(pg);
        pmap_page_set_attributes(&pg->md, MDPG_EXECPAGE);
    }
}

// `pg` is the record of the page at `pa`, null for an unmanaged one; `pte` is the caller's look-up of the
// entry, null where its table is still to be made.
[[gnu::always_inline]] static inline int enter(pmap* pm, vaddr_t va, paddr_t pa, vm_page* pg, int prot,
                                               unsigned flags, pt_entry* pte)
{
    const bool kernel = pm == pmap_kernel();
    const unsigned access = flags & PMAP_ACCESS_MASK;
    if (!pte && unlikely(!(pte = pmap_ptpage_alloc(pm, va, flags))))
        return ENOMEM;
    auto maps_this_page = [&] { return pte_valid_p(*pte) && pte_to_paddr(*pte) == pa; };
    spare_pv spare;
    if (pg && !maps_this_page() && !spare.provide_for(pg, flags))
        return ENOMEM;
    pmap_count_mapping(kernel, va, pa, pg);

    // A new mapping of a managed page holds the pv lock on over the TLB's update, as a removal does, so that
    // the TLB record's lock, which comes second, changes no level. Released plainly below.
    bool cached = false, pv_held = false;
    if (maps_this_page()) {
        PMAP_COUNT(remappings);
        pm->counts.wired_count -= bool(*pte & pte_format.wired);
        cached = pg && !(pg->md.attributes & MDPG_UNCACHED);
    } else {
        if (pte_valid_p(*pte)) {
            PMAP_COUNT(mappings_changed);
            pmap_pte_remove(pm, va, pte);
        }
        pm->counts.resident_count++;
        if (pg) {
            mutex_spin_enter(&pmap_pvlist_mutex);
            pv_held = true;
            cached = pmap_enter_pv_locked(pm, va, pg, &spare.pv);
        }
    }

    if (pg && access)
        pmap_page_set_attributes(&pg->md, MDPG_REFERENCED | (access & VM_PROT_WRITE ? MDPG_MODIFIED : 0));
    if (pg && !cached)
        PMAP_COUNT(uncached_mappings);

    const pt_entry entry = pmap_put_new_entry(pm, pte, kernel, pa, pg, prot, cached, flags);

    // The access that faulted is about to be made again; spare it the miss.
    if (pv_held) {
        pmap_tlb_update_addr_under_pv(pm, va, entry, access ? PMAP_TLB_INSERT : 0);
        mutex_spin_exit(&pmap_pvlist_mutex);
    } else {
        pmap_tlb_update_addr(pm, va, entry, access ? PMAP_TLB_INSERT : 0);
    }
    if (pg)
        pmap_prepare_for_execution(pg, prot);
    return 0;
}

int pmap_enter(pmap* pm, vaddr_t va, paddr_t pa, int prot, unsigned flags)
{
    return enter(pm, va, pa, uvm_phys_to_vm_page(pa), prot, flags, pmap_pte_lookup(pm, va));
}

int pmap_enter_vm_page(pmap* pm, vaddr_t va, vm_page* pg, int prot, unsigned flags)
{
    const paddr_t pa = uvm_vm_page_to_phys(pg);
    pt_entry* pte = pmap_pte_lookup(pm, va);
    if (likely(pte && !pte_valid_p(*pte) && !pg->md.first.pv_pmap)) {
        pmap_enter_first(pm, va, pa, pg, pte, prot, flags);
        return 0;
    }
    return enter(pm, va, pa, pg, prot, flags, pte);
}

// Such mappings go on the page's list only where the cache needs to know of them.
static bool track_kernel_mapping(vaddr_t va, vm_page* pg, unsigned flags)
{
    if (flags & PMAP_KMPAGE) {
        pmap_md_vca_recolor(pg, va);
        return true;
    }
    spare_pv spare;
    spare.provide_for(pg, 0);
    return pmap_enter_pv(pmap_kernel(), va | PV_KENTER, pg, &spare.pv);
}

void pmap_kenter_pa(vaddr_t va, paddr_t pa, int prot, unsigned flags)
{
    PMAP_COUNT(kenters);
    pt_entry* pte = pmap_pte_reserve(pmap_kernel(), va, 0);
    if (unlikely(pte_valid_p(*pte)))
        pmap_pte_kremove(va, pte);

    bool cached = !(flags & PMAP_NOCACHE);
    if (vm_page* pg = uvm_phys_to_vm_page(pa)) {
        if (cached && ((pa ^ va) & pmap_page_colormask))
            PMAP_COUNT(kenters_bad_color);
        if (pmap_cache_aliases_p())
            cached &= track_kernel_mapping(va, pg, flags);
        pmap_prepare_for_execution(pg, prot & VM_PROT_WRITE);
    } else {
        PMAP_COUNT(kenters_unmanaged);
        cached &= (flags & PMAP_CACHE_MASK) != 0;
    }

    const pt_entry entry = pte_from_paddr(pa) | pte_format.valid | pte_format.global | pte_format.wired;
    *pte = pte_with_caching(entry | pmap_protection_bits(nullptr, prot), cached);
    pmap_tlb_update_addr(pmap_kernel(), va, *pte, 0);
}

// Protection

static void pmap_pte_protect(pmap* pm, vaddr_t va, pt_entry* pte, int prot)
{
    // A user's read-only mapping stays so until a store faults: only the fault handler knows whether the
    // page must be copied first, and it is the one to mark the page dirty.
    const pt_entry old = *pte;
    if ((old & pte_format.read_only) && (pm != pmap_kernel() || !(prot & VM_PROT_WRITE)))
        return;

    vm_page* pg = uvm_phys_to_vm_page(pte_to_paddr(old));
    if (pg && (old & pte_format.dirty) && (pg->md.attributes & MDPG_EXECPAGE)) {
        PMAP_COUNT(exec_synced_protect);
        pmap_page_syncicache(pg);
    }
    *pte = (old & ~(pte_format.dirty | pte_format.read_only)) | pmap_protection_bits(pg, prot);
    if (*pte != old)
        pmap_tlb_update_addr(pm, va, *pte, 0);
}

void pmap_protect(pmap* pm, vaddr_t start, vaddr_t end, int prot)
{
    PMAP_COUNT(protects);
    if (!(prot & VM_PROT_READ))
        return pmap_remove(pm, start, end);
    pmap_pte_process(pm, start, end, [=](vaddr_t va, pt_entry* pte) {
        pmap_pte_protect(pm, va, pte, prot);
        // What the process wrote may be about to run.
        if (vm_page* pg = prot & VM_PROT_EXECUTE ? uvm_phys_to_vm_page(pte_to_paddr(*pte)) : nullptr)
            pmap_prepare_for_execution(pg, prot);
    });
}

bool pmap_kernel_read_only_p(vaddr_t va)
{
    const pt_entry* pte = pmap_pte_lookup(pmap_kernel(), va);
    return pte && pte_valid_p(*pte) && (*pte & pte_format.read_only);
}

void pmap_unwire(pmap* pm, vaddr_t va)
{
    PMAP_COUNT(unwires);
    pt_entry* pte = pmap_pte_lookup(pm, va);
    if (pte && (*pte & pte_format.wired)) {
        *pte &= ~pte_format.wired;
        pm->counts.wired_count--;
    }
}

static bool report_frame(paddr_t found, paddr_t* pa)
{
    if (pa)
        *pa = found;
    return true;
}

static bool extract_from_tables(const pmap* pm, vaddr_t va, paddr_t* pa)
{
    // The tables cover one half of the address space, and would answer for the other too.
    const pt_entry* pte =
        mips_user_address_p(va) == (pm != pmap_kernel()) ? pmap_pte_lookup(pm, va) : nullptr;
    if (!pte || !pte_valid_p(*pte))
        return false;
    return report_frame(pte_to_paddr(*pte) | (va & PAGE_MASK), pa);
}

[[gnu::noinline]] static bool extract_kernel(vaddr_t va, paddr_t* pa)
{
    if (pmap_md_direct_mapped_vaddr_p(va))
        return report_frame(mips_kseg_to_phys(va), pa);
    if (pmap_md_io_vaddr_p(va))
        panic("pmap_extract: io address %#x", va);
    if (va >= VM_MAX_KERNEL_ADDRESS)
        panic("%s: illegal kernel mapped address %#x", "pmap_extract", va);
    return extract_from_tables(pmap_kernel(), va, pa);
}

// A user's address is looked up without a stack frame or the kernel's checks: the fault handler asks for
// every neighbour it might map.
bool pmap_extract(pmap* pm, vaddr_t va, paddr_t* pa)
{
    return pm == pmap_kernel() ? extract_kernel(va, pa) : extract_from_tables(pm, va, pa);
}

bool pmap_mapped_p(pmap* pm, vaddr_t va) { return pmap_extract(pm, va, nullptr); }

constinit const pt_entry pmap_no_ptes[PMAP_RUN_MAX_PAGES] = {}; // for a run without a table

// Operations on all the mappings of a page

// Calls change(pm, va, pte) for each mapping that is not pmap_kenter_pa()'s. It must leave the list alone.
template <typename Change>
static void for_each_mapping(vm_page* pg, Change change)
{
    spin_guard held(pmap_pvlist_mutex);
    for (pmap_pv* pv = &pg->md.first; pv && pv->pv_pmap; pv = pv->pv_next) {
        if (!(pv->pv_va & PV_KENTER))
            change(pv->pv_pmap, pv->pv_va, pmap_pte_lookup(pv->pv_pmap, pv->pv_va));
    }
}

static bool first_removable_mapping(vm_page* pg, pmap_pv* found)
{
    if (!pg->md.first.pv_pmap)
        return false;
    spin_guard held(pmap_pvlist_mutex);
    for (const pmap_pv* pv = &pg->md.first; pv; pv = pv->pv_next) {
        if (!(pv->pv_va & PV_KENTER)) {
            *found = *pv;
            return true;
        }
    }
    return false;
}

void pmap_page_remove_mappings(vm_page* pg)
{
    for (pmap_pv pv; first_removable_mapping(pg, &pv);)
        pmap_pte_remove(pv.pv_pmap, pv.pv_va, pmap_pte_lookup(pv.pv_pmap, pv.pv_va));
}

void pmap_page_protect_mappings(vm_page* pg, int prot)
{
    for_each_mapping(pg, [=](pmap* pm, vaddr_t va, pt_entry* pte) { pmap_pte_protect(pm, va, pte, prot); });
}

bool pmap_clear_modify(vm_page* pg)
{
    PMAP_COUNT(clear_modifies);
    if ((pg->md.attributes & MDPG_EXECPAGE) && !pg->md.first.pv_pmap) {
        PMAP_COUNT(exec_uncached_clear_modify);
        pmap_page_clear_attributes(&pg->md, MDPG_EXECPAGE);
    }
    if (!pmap_page_clear_attributes(&pg->md, MDPG_MODIFIED))
        return false;
    if (pg->md.attributes & MDPG_EXECPAGE) {
        PMAP_COUNT(exec_synced_clear_modify);
        pmap_page_syncicache(pg);
    }
    for_each_mapping(pg, [](pmap* pm, vaddr_t va, pt_entry* pte) {
        if (*pte & pte_format.dirty) {
            *pte &= ~pte_format.dirty;
            pmap_tlb_invalidate_addr(pm, va);
        }
    });
    return true;
}

bool pmap_clear_reference(vm_page* pg) { return pmap_page_clear_attributes(&pg->md, MDPG_REFERENCED); }
bool pmap_is_modified(const vm_page* pg) { return pg->md.attributes & MDPG_MODIFIED; }
bool pmap_is_referenced(const vm_page* pg) { return pg->md.attributes & MDPG_REFERENCED; }

void pmap_set_modified(paddr_t pa)
{
    pmap_page_set_attributes(&uvm_phys_to_vm_page(pa)->md, MDPG_REFERENCED | MDPG_MODIFIED);
}

void pmap_prefer(vaddr_t offset, vaddr_t* va, size_t, int topdown)
{
    PMAP_COUNT(prefer_requests);
    const vaddr_t mask = pmap_page_colormask | mips_cache_info.prefer_mask;
    const vaddr_t distance = (offset - *va) & mask;
    if (distance == 0)
        return;
    PMAP_COUNT(prefer_adjustments);
    *va = topdown ? trunc_page(*va - (-distance & mask)) : round_page(*va + distance);
}

// For the debugger

void pmap_db_pmap_print(pmap* pm, print_function print)
{
    print(" pm_segtab     = %p\n", pm->segtab);
    print(" asid %5u\n", pm->asid);
}

void pmap_db_mdpg_print(vm_page* pg, print_function print)
{
    if (!pg->md.first.pv_pmap)
        return print(" no mappings\n");

    struct flag_name {
        uint32_t flag;
        const char* name;
    };
    auto print_flags = [&](std::initializer_list<flag_name> names) {
        const char* separator = "";
        for (auto [flag, name] : names) {
            if (pg->md.attributes & flag)
                print("%s%s", std::exchange(separator, ","), name);
        }
        print("\n");
    };
    print_flags({{MDPG_VMPAGE, " vmpage"}, {MDPG_POOLPAGE, " pool"}, {MDPG_UNCACHED, " uncached"}});
    print_flags({{MDPG_REFERENCED, " referened"}, {MDPG_MODIFIED, " modified"}, {MDPG_EXECPAGE, " exec"}});

    size_t index = 0;
    for (const pmap_pv* pv = &pg->md.first; pv; pv = pv->pv_next, index++) {
        print("  pv[%zu] pv=%p\n", index, pv);
        print("    pv[%zu].pv_pmap = %p", index, pv->pv_pmap);
        print("    pv[%zu].pv_va   = %x (kenter=%s)\n", index, trunc_page(pv->pv_va),
              pv->pv_va & PV_KENTER ? "true" : "false");
    }
}
