// What the physical map's own sources and the trap handler share, and the fault through pmap_enter.h.
//
// The kernel is not preempted, so a user's tables need no lock; interrupts change only the kernel's entries.
// pmap_pvlist_mutex guards every page's list of mappings and its attributes.
#pragma once

#include "arch/mips/cache.h"
#include "arch/mips/cpu.h"
#include "arch/mips/pmap.h"
#include "arch/mips/tlb.h"
#include "kern/alloc/pool.h"
#include "kern/sync/mutex.h"
#include "lib/bits.h"
#include "lib/counter.h"
#include "uvm/page.h"

struct pmap {
    pmap_counts counts; // first, as pmap_counts_of() has it
    pmap_segtab* segtab;
    pglist table_pages; // each has the address of its segment as its offset
    unsigned refs;
    uint32_t asid; // 0 while a user's map has none; guarded by the TLB record's lock
};
static_assert(offsetof(pmap, counts) == offsetof(pmap_head, counts));
static_assert(offsetof(pmap, segtab) == offsetof(pmap_head, segtab));

struct pmap_address_limits {
    paddr_t avail_start, avail_end;
    vaddr_t virtual_start, virtual_end;
};

extern pmap_address_limits pmap_limits;
extern vaddr_t pmap_curmaxkvaddr;   // as far as the kernel has page tables
extern vaddr_t pmap_page_colormask; // the address bits that the page allocator tries to match
extern mutex pmap_pvlist_mutex;

// The levels of the pv lock and of the TLB record's, which is taken inside it.
inline constexpr int PMAP_PVLIST_IPL = IPL_HIGH;
inline constexpr int PMAP_TLB_IPL = IPL_SCHED;
static_assert(PMAP_TLB_IPL <= PMAP_PVLIST_IPL);
extern pool pmap_pmap_pool, pmap_pv_pool;

// In pv_va: the mapping was made by pmap_kenter_pa().
inline constexpr vaddr_t PV_KENTER = 0x1;

// The event counters of group "pmap".
#define PMAP_COUNTERS(X)                                                                                     \
    X(creates, "creates")                                                                                    \
    X(references, "references")                                                                              \
    X(dereferences, "dereferences")                                                                          \
    X(destroyed, "destroyed")                                                                                \
    X(activations, "activations")                                                                            \
    X(deactivations, "deactivations")                                                                        \
    X(updates, "updates")                                                                                    \
    X(copies, "copies")                                                                                      \
    X(unwires, "unwires")                                                                                    \
    X(protects, "protects")                                                                                  \
    X(page_protects, "page_protects")                                                                        \
    X(clear_modifies, "clear_modifies")                                                                      \
    X(kernel_mappings, "kernel pages mapped")                                                                \
    X(user_mappings, "user pages mapped")                                                                    \
    X(kernel_bad_color, "kernel pages mapped (bad color)")                                                   \
    X(user_bad_color, "user pages mapped (bad color)")                                                       \
    X(managed_mappings, "managed pages mapped")                                                              \
    X(unmanaged_mappings, "unmanaged pages mapped")                                                          \
    X(uncached_mappings, "uncached pages mapped")                                                            \
    X(mappings_changed, "user mapping changed")                                                              \
    X(exec_mappings, "exec pages mapped")                                                                    \
    X(exec_synced, "exec pages synced")                                                                      \
    X(first_mappings, "page initial mappings")                                                               \
    X(mappings, "pages mapped")                                                                              \
    X(remappings, "pages remapped")                                                                          \
    X(kenters, "kernel fast mapped pages")                                                                   \
    X(kenters_unmanaged, "kernel fast mapped unmanaged pages")                                               \
    X(kenters_bad_color, "kernel fast mapped pages (bad color)")                                             \
    X(kremoves, "kernel fast unmapped pages")                                                                \
    X(remove_kernel_calls, "remove kernel calls")                                                            \
    X(remove_user_calls, "remove user calls")                                                                \
    X(kernel_unmappings, "kernel pages unmapped")                                                            \
    X(user_unmappings, "user pages unmapped")                                                                \
    X(remove_pv_first, "remove pv first")                                                                    \
    X(remove_pv_search, "remove pv search")                                                                  \
    X(exec_synced_protect, "exec pages synced (P)")                                                          \
    X(exec_synced_remove, "exec pages synced (PR)")                                                          \
    X(exec_synced_clear_modify, "exec pages synced (CM)")                                                    \
    X(exec_uncached_remove, "exec pages uncached (PR)")                                                      \
    X(exec_uncached_clear_modify, "exec pages uncached (CM)")                                                \
    X(exec_uncached_zero, "exec pages uncached (ZP)")                                                        \
    X(exec_uncached_copy, "exec pages uncached (CP)")                                                        \
    X(made_uncached, "pages changed to uncacheable")                                                         \
    X(made_cached, "pages changed to cacheable")                                                             \
    X(prefer_requests, "prefer requests")                                                                    \
    X(prefer_adjustments, "prefer adjustments")                                                              \
    X(pages_zeroed, "pages zeroed")                                                                          \
    X(pages_copied, "pages copied")                                                                          \
    PMAP_IDLE_COUNTERS(X)

// Kept for the tools that read the whole group: no path of this machine counts in them.
#define PMAP_IDLE_COUNTERS(X)                                                                                \
    X(page_mapping, "page mapping")                                                                          \
    X(final_unmappings, "page final unmappings")                                                             \
    X(pages_unmapped, "pages unmapped")                                                                      \
    X(firmware_mappings, "EFI RT pages mapped")                                                              \
    X(tracked_unmanaged_mappings, "pv-tracked unmanaged pages mapped")                                       \
    X(kernel_mappings_changed, "kernel mapping changed")                                                     \
    X(idle_zeroed, "pages idle zeroed")                                                                      \
    X(remove_tlb_ops, "remove tlb ops")                                                                      \
    X(remove_cache_flushes, "remove cache flushes")                                                          \
    X(exec_synced_page_protect, "exec pages synced (PP)")                                                    \
    X(exec_uncached_page_protect, "exec pages uncached (PP)")

#define PMAP_DECLARE_COUNTER(id, text) extern evcnt pmap_evcnt_##id;
PMAP_COUNTERS(PMAP_DECLARE_COUNTER)
#undef PMAP_DECLARE_COUNTER

#define PMAP_COUNT(id) count_event(pmap_evcnt_##id.count)

// Page tables

inline pt_entry* pmap_pte_lookup(const pmap* pm, vaddr_t va)
{
    pt_entry* page = pm->segtab->pages[segment_index(va)];
    return page ? &page[pte_index(va)] : nullptr;
}

// Null only with PMAP_CANFAIL.
pt_entry* pmap_ptpage_alloc(pmap* pm, vaddr_t va, unsigned flags);

inline pt_entry* pmap_pte_reserve(pmap* pm, vaddr_t va, unsigned flags)
{
    pt_entry* pte = pmap_pte_lookup(pm, va);
    return likely(pte) ? pte : pmap_ptpage_alloc(pm, va, flags);
}

// Calls visit(va, pte) for each valid entry in the range, and done_with_table() after each page of the table
// that it looked through. A caller that knows the processor's layout of the entries may name it.
template <const pte_layout& Format = pte_format, typename Visit, typename Done = void (*)()>
void pmap_pte_process(
    const pmap* pm, vaddr_t start, vaddr_t end, Visit visit, Done done_with_table = [] {})
{
    const pt_entry valid = Format.valid;
    for (vaddr_t va = start; va < end;) {
        const vaddr_t last = min(va | (SEGMENT_SIZE - 1), end - 1);
        if (pt_entry* pte = pmap_pte_lookup(pm, va)) {
            for (; va < last; va += PAGE_SIZE, pte++) {
                if (*pte & valid)
                    visit(va, pte);
            }
            done_with_table();
        }
        va = last + 1;
    }
}

void pmap_segtab_bootstrap();
void pmap_segtab_init(pmap* pm);
void pmap_segtab_destroy(pmap* pm);

// With no user map active the refill handler finds an empty table, never a null pointer. In line: every
// switch comes here.
inline void pmap_segtab_load(pmap* pm)
{
    curcpu()->user_segtab = pm == pmap_kernel() ? &pmap_empty_segtab : pm->segtab;
}

inline void pmap_segtab_activate(pmap* pm, lwp* l)
{
    if (l == curlwp)
        pmap_segtab_load(pm);
}

inline void pmap_segtab_deactivate() { curcpu()->user_segtab = &pmap_empty_segtab; }

inline bool pmap_active_p(const pmap* pm) { return curcpu()->user_segtab == pm->segtab; }

// Address-space identifiers
//
// All of the record, and each map's identifier and link, are guarded by the record's lock.

struct pmap_tlb_info {
    pmap* owners[MIPS3_ASID_MAX + 1]; // by identifier, null for one that has none; first, for the give's sake
    char name[8];
    mutex* lock;                  // pmap_tlb0_lock
    unsigned wired;               // the R4000's Wired register
    uint32_t asid_hint, asid_max; // the next identifier to try, and the family's last
    uint32_t asid_kept;           // the first marked identifier from the hint on, or one past the last
    evcnt reinits;
    // The identifiers that the last roll-over found in the TLB, and the kernel's. Those below the hint were
    // given since, and none is given again before the next roll-over: an identifier whose owner has let go
    // stays out of use while the TLB may still have entries of it.
    uint32_t asids_used[(MIPS3_ASID_MAX + 1) / 32];
};

// Whether the identifier may not be given before the next roll-over.
inline bool pmap_tlb_asid_taken_p(const pmap_tlb_info* info, uint32_t asid)
{
    return asid < info->asid_hint || bitmap_test(info->asids_used, asid);
}

extern pmap_tlb_info pmap_tlb0_info;
extern mutex pmap_tlb0_lock;

void pmap_tlb_info_init(pmap_tlb_info* info);
void pmap_tlb_info_evcnt_attach(pmap_tlb_info* info);

inline void pmap_tlb_asid_load(uint32_t asid)
{
    curcpu()->asid = asid;
    tlb_set_asid(asid);
}

void pmap_tlb_asid_complain(const lwp* l);
// The step of giving an identifier that is seldom needed: past those that a roll-over kept, or a roll-over.
uint32_t pmap_tlb_asid_give_past_taken(pmap_tlb_info* info, pmap* pm);

// With the lock held: the map takes the hint, or the next free identifier where the hint is one that a
// roll-over kept, or the first after a roll-over where none is left; the identifier is returned. Among more
// address spaces than identifiers a switch comes here every time: in line, with one test for both cases.
[[gnu::always_inline]] inline uint32_t pmap_tlb_asid_give(pmap_tlb_info* info, pmap* pm)
{
    const uint32_t asid = info->asid_hint;
    if (unlikely(asid == info->asid_kept))
        return pmap_tlb_asid_give_past_taken(info, pm);
    info->asid_hint = asid + 1;
    pm->asid = asid;
    info->owners[asid] = pm;
    return asid;
}
// For a thread that is not running: the map gets an identifier, and the processor keeps its own.
void pmap_tlb_asid_acquire_elsewhere(pmap* pm, lwp* l);

// Makes the map's identifier the processor's, giving it one if need be; loads it only for the current
// thread. In line, and with nothing kept across the calls but the map, so that pmap_activate() needs only a
// small frame.
inline void pmap_tlb_asid_acquire(pmap* pm, lwp* l)
{
    if (pm == pmap_kernel())
        return;
    if (unlikely(l != curlwp))
        return pmap_tlb_asid_acquire_elsewhere(pm, l);
    pmap_tlb_info* const info = curcpu()->tlb_info;
    mutex_spin_enter(info->lock);
    uint32_t asid = pm->asid;
    if (asid == KERNEL_ASID)
        asid = pmap_tlb_asid_give(info, pm);
    pmap_tlb_asid_load(asid);
    mutex_spin_exit(info->lock);
}

void pmap_tlb_asid_deactivate(pmap* pm);
// The identifier goes, and with it every entry that the map has in the TLB, which keeps it marked until a
// roll-over finds them gone; the processor's current map gets a fresh one at once.
void pmap_tlb_asid_renew(pmap* pm);
// The identifier goes, and with it every entry that the map has in the TLB; the processor's current one
// stays with its map, its entries invalidated.
void pmap_tlb_asid_release_all(pmap* pm);

inline bool pmap_in_tlb_p(const pmap* pm) { return pm->asid != KERNEL_ASID || pm == pmap_kernel(); }

inline constexpr unsigned PMAP_TLB_INSERT = 0x2;

// -1 for a map that has nothing in the TLB.
inline int pmap_tlb_update_addr(pmap* pm, vaddr_t va, pt_entry pte, unsigned flags)
{
    spin_guard held(curcpu()->tlb_info->lock);
    return pmap_in_tlb_p(pm) ? tlb_update_addr(va, pm->asid, pte, flags & PMAP_TLB_INSERT) : -1;
}

// The TLB record's lock, taken where the pv lock is held. The level is that lock's already, and on one
// processor a spin mutex is nothing but its level: the enter and the exit only count it, as
// mutex_spin_enter() and mutex_spin_exit() would.
inline void pmap_tlb_lock_under_pv() { curcpu()->spin_count--; }
inline void pmap_tlb_unlock_under_pv() { curcpu()->spin_count++; }

class [[nodiscard]] tlb_guard_under_pv : noncopyable {
public:
    tlb_guard_under_pv() { pmap_tlb_lock_under_pv(); }
    ~tlb_guard_under_pv() { pmap_tlb_unlock_under_pv(); }
};

inline int pmap_tlb_update_addr_under_pv(pmap* pm, vaddr_t va, pt_entry pte, unsigned flags)
{
    tlb_guard_under_pv held;
    return pmap_in_tlb_p(pm) ? tlb_update_addr(va, pm->asid, pte, flags & PMAP_TLB_INSERT) : -1;
}

// For a caller that holds the lock over a run of them.
inline void pmap_tlb_invalidate_addr_locked(pmap* pm, vaddr_t va)
{
    if (pmap_in_tlb_p(pm))
        tlb_invalidate_addr(va, pm->asid);
}

inline void pmap_tlb_invalidate_addr(pmap* pm, vaddr_t va)
{
    spin_guard held(curcpu()->tlb_info->lock);
    pmap_tlb_invalidate_addr_locked(pm, va);
}

// Page attributes: see pmap_page.h.

void pmap_set_modified(paddr_t pa);

// Caches. Where the data cache has aliases, all of a page's lines are in the colour of its first pv_va.

inline bool pmap_cache_aliases_p() { return mips_cache_info.dcache_virtual_alias; }

inline bool pmap_same_color_p(vaddr_t a, vaddr_t b) { return !((a ^ b) & mips_cache_info.dcache_alias_mask); }

// For a page without mappings that is about to be used at `va`.
void pmap_md_vca_recolor(vm_page* pg, vaddr_t va);
// With the pv lock: a further mapping is coming, or one has gone. The first says whether it may be cached.
bool pmap_md_vca_add(vm_page* pg, vaddr_t va);
void pmap_md_vca_remove(vm_page* pg);

void pmap_page_syncicache(vm_page* pg);
void pmap_md_init();
