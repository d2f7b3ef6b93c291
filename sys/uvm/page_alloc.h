// Taking a page off the free lists: what uvm_pagealloc_strat() does, in line for this folder's callers. Every
// fault of anonymous memory allocates a page for its new anon here. The free lists are uvm.free_lock's.
#pragma once

#include "arch/mips/spin.h"
#include "kern/proc/lwp.h"
#include "uvm/page_free.h"
#include "uvm/state.h"

inline constexpr paddr_t FREE_LIST_MASK = 0x1f; // of vm_page::phys_addr

// Where an allocation that asks for no colour goes on.
extern unsigned uvm_next_color;

inline page_bucket& uvm_bucket_of(const vm_page* pg)
{
    return uvm.free_lists[pg->phys_addr & FREE_LIST_MASK];
}

// What taking a page off a list of a bucket leaves to do.
[[gnu::always_inline]] inline void uvm_page_unfree_counted(page_bucket& bucket)
{
    bucket.nfree--;
    cpu_count(CPU_COUNT_FREE_PAGES, -1);
}

[[gnu::always_inline]] inline void uvm_page_unfree_in_line(vm_page* pg)
{
    page_bucket& bucket = uvm_bucket_of(pg);
    bucket.colors[uvm_color_of(pg->phys_addr)].remove(pg);
    uvm_page_unfree_counted(bucket);
}

inline bool uvm_may_take_from(const page_bucket& bucket, int flags)
{
    if (likely(bucket.nfree > uvmexp.resv_kernel))
        return true;
    if (!(flags & UVM_PGA_USERESERVE) && !(curlwp->flags & LWF_SYSTEM))
        return false;
    return bucket.nfree > (curlwp == uvm.pagedaemon ? 0 : uvmexp.resv_pg);
}

// The flags that a page comes off the free lists with, unless its caller knows better.
inline constexpr uint32_t PG_TAKEN = PG_BUSY | PG_CLEAN | PG_FAKE;

// With the free lists' lock.
[[gnu::always_inline]] inline vm_page* uvm_pagealloc_pgb(page_bucket& bucket, unsigned wanted_color,
                                                         int flags, uint32_t taken = PG_TAKEN)
{
    if (!uvm_may_take_from(bucket, flags))
        return nullptr;
    unsigned color = wanted_color;
    while (bucket.colors[color].empty())
        color = (color + 1) & uvmexp.colormask;

    vm_page* pg = bucket.colors[color].take_first(); // the page's own list, by its bucket and colour
    uvm_page_unfree_counted(bucket);
    pg->flags = taken;
    uvm_next_color = (color + 1) & uvmexp.colormask;
    cpu_count(color == wanted_color ? CPU_COUNT_COLOUR_HITS : CPU_COUNT_COLOUR_MISSES, 1);
    cpu_count(CPU_COUNT_CPU_MISSES, 1);
    return pg;
}

[[gnu::always_inline]] inline vm_page* uvm_take_free_page(voff_t offset, int flags, int strategy,
                                                          int free_list, uint32_t taken = PG_TAKEN)
{
    if (unsigned(strategy) > UVM_PGA_STRAT_NUMA)
        panic("uvm_pagealloc_strat: bad strat %d", strategy);

    spin_guard_in_line held(uvm.free_lock);
    const unsigned color = flags & UVM_PGA_COLORMATCH ? uvm_color_of(offset) : uvm_next_color;
    if (strategy == UVM_PGA_STRAT_ONLY || strategy == UVM_PGA_STRAT_FALLBACK) {
        vm_page* pg = uvm_pagealloc_pgb(uvm.free_lists[free_list], color, flags, taken);
        if (pg || strategy == UVM_PGA_STRAT_ONLY)
            return pg;
    }
    for (page_bucket& bucket : uvm.free_lists)
        if (vm_page* pg = uvm_pagealloc_pgb(bucket, color, flags, taken))
            return pg;
    return nullptr;
}

// The page taken, zeroed if asked, at its offset; null, with the page daemon woken, if there is none. The
// zeros of a page that is to have an owner are not on any disk.
[[gnu::always_inline]] inline vm_page* uvm_pagealloc_start(voff_t offset, int flags, int strategy,
                                                           int free_list, bool owned,
                                                           uint32_t taken = PG_TAKEN)
{
    vm_page* pg = uvm_take_free_page(offset, flags, strategy, free_list, taken);
    if (unlikely(!pg)) {
        uvm_kick_pdaemon();
        return nullptr;
    }
    if (flags & UVM_PGA_ZERO) {
        if (owned)
            pg->flags ^= PG_CLEAN | PG_DIRTY;
        pmap_zero_vm_page(pg);
    }
    pg->offset = offset;
    return pg;
}

// The page's flags are already those of an anon's, `flags`.
[[gnu::always_inline]] inline void uvm_page_set_anon_in_line(vm_page* pg, vm_anon* anon, uint32_t flags)
{
    pg->uanon = anon;
    anon->page = pg;
    count_page(pg, flags, +1);
}

// `flip` is of the flags that the allocation left for this step to change.
[[gnu::always_inline]] inline void uvm_page_give_to_anon_in_line(vm_page* pg, vm_anon* anon,
                                                                 uint32_t flip = 0)
{
    const uint32_t flags = (pg->flags ^ flip) | PG_ANON;
    pg->flags = flags;
    uvm_page_set_anon_in_line(pg, anon, flags);
}

// uvm_pagealloc() of an anon's page, in line and without the choices that only an object's page makes: the
// zero-filled page of every first touch of anonymous memory comes here. With `activate` the page is also
// asked onto the active queue in the same hold of its interlock, as the fault that maps it would ask. With
// `ready` it comes back neither busy nor fake, as its caller would make it at once: for a caller that keeps
// the anon's lock until the anon is in place, so that nobody can wait for the page.
[[gnu::always_inline]] inline vm_page* uvm_pagealloc_anon_in_line(voff_t offset, vm_anon* anon, int flags,
                                                                  bool activate = false, bool ready = false)
{
    // The page comes off the lists with the flags that it is to have as the anon's, the zeros' status among
    // them: until its owner is set nothing can see the page, and the allocation stores its flags anyway.
    const uint32_t zeroed =
        (flags & UVM_PGA_ZERO ? PG_CLEAN | PG_DIRTY : 0) | (ready ? PG_BUSY | PG_FAKE : 0);
    const uint32_t owned = (PG_TAKEN ^ zeroed) | PG_ANON;
    vm_page* pg = uvm_pagealloc_start(offset, flags, UVM_PGA_STRAT_NORMAL, 0, false, owned);
    if (!pg)
        return nullptr;
    if (activate) {
        page_guard_realizing held(pg);
        uvm_page_set_anon_in_line(pg, anon, owned);
        uvm_pageactivate_in_line(pg);
    } else {
        mutex_guard held(pg->interlock);
        uvm_page_set_anon_in_line(pg, anon, owned);
    }
    return pg;
}
