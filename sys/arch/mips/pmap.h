// The physical map: page tables and the TLB, as the virtual-memory system drives them.
//
// Addresses are page-aligned. Protections are VM_PROT_* bits. Only pmap_create() sleeps for memory.
#pragma once

#include "arch/mips/param.h"
#include "arch/mips/pte.h"
#include "kern/log/evcnt.h"
#include "kern/log/printf.h"
#include "lib/counter.h"

struct lwp;
struct pmap;
struct proc;
struct vm_page;

// One mapping of a physical page.
struct pmap_pv {
    pmap_pv* pv_next;
    pmap* pv_pmap; // null in the first entry of a page without mappings
    vaddr_t pv_va; // there it stays behind as the page's last cache colour
};

// The physical map's share of a page record (vm_page::md). It starts out zeroed.
struct pmap_page_md {
    uint32_t attributes; // MDPG_*
    pmap_pv first;
};

inline constexpr uint32_t MDPG_VMPAGE = 0x01;
inline constexpr uint32_t MDPG_REFERENCED = 0x02;
inline constexpr uint32_t MDPG_MODIFIED = 0x04;
inline constexpr uint32_t MDPG_POOLPAGE = 0x08;
inline constexpr uint32_t MDPG_EXECPAGE = 0x10; // the instruction cache is in step with it
inline constexpr uint32_t MDPG_UNCACHED = 0x20; // its mappings differ in cache colour

// Flags of pmap_enter() and pmap_kenter_pa(). The low bits name the access that is being made.
inline constexpr unsigned PMAP_ACCESS_MASK = 0x7;
inline constexpr unsigned PMAP_WIRED = 0x10;
inline constexpr unsigned PMAP_CANFAIL = 0x20; // ENOMEM in place of a panic
inline constexpr unsigned PMAP_KMPAGE = 0x40;  // kernel memory that nobody else maps
inline constexpr unsigned PMAP_NOCACHE = 0x100;
inline constexpr unsigned PMAP_CACHE_MASK = 0xf00;

// What every map begins with: the counts, and the flag that pmap_update() looks at, so that the checks each
// fault makes need no call.
struct pmap_counts {
    uint32_t flags; // PMAP_DEFERRED_ACTIVATE
    size_t resident_count, wired_count;
};

// From pmap_remove_all() to pmap_update(): the map has let go of its identifier, so removals leave the TLB
// alone, and it is not in use on the processor.
inline constexpr uint32_t PMAP_DEFERRED_ACTIVATE = 0x1;

// The counts are the map's first member, and its segment table comes next.
struct pmap_head {
    pmap_counts counts;
    pmap_segtab* segtab;
};
inline pmap_counts& pmap_counts_of(pmap* pm) { return *reinterpret_cast<pmap_counts*>(pm); }
inline const pmap_counts& pmap_counts_of(const pmap* pm) { return *reinterpret_cast<const pmap_counts*>(pm); }
inline const pmap_head& pmap_head_of(const pmap* pm) { return *reinterpret_cast<const pmap_head*>(pm); }

extern pmap kernel_pmap_store;
inline constexpr pmap* kernel_pmap_ptr = &kernel_pmap_store;
inline pmap* pmap_kernel() { return kernel_pmap_ptr; }

// Start-up.
void pmap_bootstrap();
vaddr_t pmap_steal_memory(size_t size, vaddr_t* start, vaddr_t* end);
// The same memory left as it is, for a caller that writes every byte of it before anything reads it.
vaddr_t pmap_steal_memory_uncleared(size_t size, vaddr_t* start, vaddr_t* end);
void pmap_virtual_space(vaddr_t* start, vaddr_t* end);
void pmap_init();
vaddr_t pmap_growkernel(vaddr_t limit);

pmap* pmap_create();
void pmap_reference(pmap* pm);
void pmap_destroy(pmap* pm);
void pmap_activate(lwp* l);
void pmap_deactivate(lwp* l);
void pmap_finish_deferred_activation(pmap* pm);
extern evcnt pmap_evcnt_updates;

// Most updates find nothing to do.
inline void pmap_update(pmap* pm)
{
    count_event(pmap_evcnt_updates.count);
    if (unlikely(pmap_counts_of(pm).flags & PMAP_DEFERRED_ACTIVATE))
        pmap_finish_deferred_activation(pm);
}

void pmap_copy(pmap* to, pmap* from, vaddr_t to_va, size_t length, vaddr_t from_va);
inline size_t pmap_resident_count(const pmap* pm) { return pmap_counts_of(pm).resident_count; }
inline size_t pmap_wired_count(const pmap* pm) { return pmap_counts_of(pm).wired_count; }

// Announces that every mapping is about to be removed, up to the next pmap_update(). The result is false: the
// caller still has to remove them.
bool pmap_remove_all(pmap* pm);

int pmap_enter(pmap* pm, vaddr_t va, paddr_t pa, int prot, unsigned flags);
int pmap_enter_vm_page(pmap* pm, vaddr_t va, vm_page* pg, int prot, unsigned flags); // without the look-up
void pmap_remove(pmap* pm, vaddr_t start, vaddr_t end);
void pmap_protect(pmap* pm, vaddr_t start, vaddr_t end, int prot);
void pmap_unwire(pmap* pm, vaddr_t va);
bool pmap_extract(pmap* pm, vaddr_t va, paddr_t* pa);
bool pmap_mapped_p(pmap* pm, vaddr_t va); // pmap_extract() with no address asked for
bool pmap_kernel_read_only_p(vaddr_t va); // a mapped kernel page that takes no stores

// The entries of a run of a user's pages that lies in one table, so that a caller can tell which are mapped
// without a call for each; null for the kernel's map or a run across tables. A run without a table gets
// entries that are all invalid. They hold while the caller keeps the map's translations from being removed,
// except at the places it has since entered itself.
inline constexpr unsigned PMAP_RUN_MAX_PAGES = 16;
extern const pt_entry pmap_no_ptes[PMAP_RUN_MAX_PAGES];

// In line: every fault that looks at neighbours asks it.
inline const pt_entry* pmap_run_ptes(const pmap* pm, vaddr_t va, unsigned npages)
{
    const vaddr_t last = va + ptoa(npages - 1);
    if (pm == pmap_kernel() || npages > PMAP_RUN_MAX_PAGES || !mips_user_address_p(last) ||
        ((va ^ last) >> SEGMENT_SHIFT) != 0)
        return nullptr;
    const pt_entry* page = pmap_head_of(pm).segtab->pages[segment_index(va)];
    return page ? &page[pte_index(va)] : pmap_no_ptes;
}

// Wired kernel mappings that the page operations leave alone.
void pmap_kenter_pa(vaddr_t va, paddr_t pa, int prot, unsigned flags);
void pmap_kremove(vaddr_t va, size_t length);

inline void pmap_page_protect(vm_page* pg, int prot); // in pmap_page.h
bool pmap_clear_modify(vm_page* pg);
bool pmap_clear_reference(vm_page* pg);
bool pmap_is_modified(const vm_page* pg);
bool pmap_is_referenced(const vm_page* pg);
void pmap_zero_page(paddr_t pa);
inline void pmap_zero_vm_page(vm_page* pg); // the same for a managed page, without its look-up: pmap_page.h
void pmap_copy_page(paddr_t from, paddr_t to);

// Moves *va, upwards or downwards, to the cache colour of the object offset.
void pmap_prefer(vaddr_t offset, vaddr_t* va, size_t size, int topdown);

// After the kernel has written instructions into a process.
void pmap_procwr(proc* p, vaddr_t va, size_t length);

// Single pages that the kernel reaches through the direct map. `flags` are those of uvm_pagealloc().
vm_page* pmap_md_alloc_poolpage(int flags, vaddr_t color_hint = 0);
vaddr_t pmap_map_poolpage(paddr_t pa);
paddr_t pmap_unmap_poolpage(vaddr_t va);
inline bool pmap_md_direct_mapped_vaddr_p(vaddr_t va) { return mips_kseg0_p(va); }
inline bool pmap_md_io_vaddr_p(vaddr_t va) { return mips_kseg1_p(va); }
inline paddr_t pmap_md_pool_vtophys(vaddr_t va) { return mips_kseg_to_phys(va); }
inline vaddr_t pmap_md_pool_phystov(paddr_t pa) { return mips_phys_to_kseg0(pa); }

void pmap_db_pmap_print(pmap* pm, print_function print);
void pmap_db_mdpg_print(vm_page* pg, print_function print);
