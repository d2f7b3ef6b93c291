// Giving a page up to be freed: what uvm_pagefree() does before the page goes on the free lists, in line for
// this folder's callers that free many pages at a time (the free batch, and an amap dropping a range of
// anons). The owner is locked, as for uvm_pagefree().
#pragma once

#include "arch/mips/cp0.h"
#include "kern/alloc/debug_fill.h"
#include "kern/sync/sleepq.h"
#include "uvm/state.h"

// The end of I/O changes the counts of pages by kind and status too. Their update is a few instructions,
// which run with interrupts off in the processor for less than raising the priority to IPL_VM and lowering it
// again costs; every fault and every freed page comes here, so the section ends unpadded.
using page_counts_guard = interrupts_off_unpadded;

// Out of line: the rare cases, so that the usual one keeps fewer registers.
void count_file_page(const vm_page* pg, int delta);
void leave_object(vm_page* pg); // the caller then takes the interlock and calls clear_identity()
void clear_identity(vm_page* pg);
void unwire_freed(vm_page* pg);
void unlock_and_realize(vm_page* pg);

inline void count_status(const vm_page* pg, unsigned base, int delta)
{
    cpu_count(cpu_counter(base + uvm_pagegetdirty(pg)), delta);
}

// Adds an owned page to the count of its kind and status, or takes it off. The flags are the page's, read by
// the caller: the page's owner is locked, so only this thread changes them.
[[gnu::always_inline]] inline void count_page(const vm_page* pg, uint32_t flags, int delta)
{
    if (!(flags & PG_KIND))
        return;
    if (flags & PG_FILE)
        return count_file_page(pg, delta);
    const auto counter = cpu_counter(CPU_COUNT_ANON_UNKNOWN + (flags & (PG_CLEAN | PG_DIRTY)));
    page_counts_guard quiet;
    cpu_count(counter, delta);
}

[[gnu::always_inline]] inline void count_page(const vm_page* pg, int delta)
{
    count_page(pg, pg->flags, delta);
}

// In line where a page is freed, which does it for every page of an unmapped range. `anon` is the page's;
// the flags are read before the count, whose guard would have them read again, and `clearing` goes with
// PG_ANON.
[[gnu::always_inline]] inline void take_from_anon(vm_page* pg, vm_anon* anon, uint32_t clearing = 0)
{
    const uint32_t flags = pg->flags;
    count_page(pg, flags, -1);
    pg->flags = flags & ~(PG_ANON | clearing);
    pg->uanon = nullptr;
    anon->page = nullptr;
}

// Whether the policy has yet to hear of the page's intent.
inline bool has_news(const vm_page* pg)
{
    return (pg->pqflags & (PQ_INTENT_SET | PQ_INTENT_QUEUED)) == PQ_INTENT_SET;
}

// uvm_pageunlock(), uvm_pagewakeup() and uvm_pagedequeue(), which the calls keep using.
[[gnu::always_inline]] inline void uvm_pageunlock_in_line(vm_page* pg)
{
    if (has_news(pg))
        return unlock_and_realize(pg);
    mutex_exit(&pg->interlock);
}

[[gnu::always_inline]] inline void uvm_pagewakeup_in_line(vm_page* pg)
{
    if (unlikely(uvm_pagewanted_p(pg))) {
        pg->pqflags &= ~PQ_WANTED;
        wakeup(pg);
    }
}

// A page that is queued, or that has an intent set, is asked off its queue in one store: where the intent was
// to dequeue already, that leaves the flags as they were, and a page with no intent and on no queue is left
// alone, as uvmpdpol_pageisqueued_p() would tell.
[[gnu::always_inline]] inline void uvm_pagedequeue_in_line(vm_page* pg)
{
    static_assert(PQ_INTENT_DEQUEUE == PQ_INTENT_MASK);
    if (pg->pqflags & (PQ_INTENT_SET | PQ_ACTIVE | PQ_INACTIVE))
        pg->pqflags |= PQ_INTENT_SET | PQ_INTENT_DEQUEUE;
}

// uvm_pageunlock() with the realisation in line as well, for the end of a fault, whose new page asks for it.
[[gnu::always_inline]] inline void uvm_pageunlock_realizing(vm_page* pg)
{
    if (!has_news(pg))
        return mutex_exit(&pg->interlock);
    pg->pqflags |= PQ_INTENT_QUEUED;
    mutex_exit(&pg->interlock);
    uvmpdpol_pagerealize_in_line(pg);
}

// The interlock for a scope, let go by one of the above.
template <void (*unlock)(vm_page*)>
class [[nodiscard]] page_guard_by : noncopyable {
public:
    [[gnu::always_inline]] explicit page_guard_by(vm_page* of) : pg(of) { uvm_pagelock(pg); }
    [[gnu::always_inline]] ~page_guard_by() { unlock(pg); }

private:
    vm_page* pg;
};
using page_guard_in_line = page_guard_by<uvm_pageunlock_in_line>;
using page_guard_realizing = page_guard_by<uvm_pageunlock_realizing>;

// Tells whether the page is still in use. Its owner is locked, so the owner read before the interlock is
// taken is still the page's after.
[[gnu::always_inline]] inline bool disown(vm_page* pg)
{
    uvm_object* const object = pg->uobject;
    vm_anon* const anon = pg->uanon;
    if (object)
        leave_object(pg);

    // The page is done with these whoever had it; an anon's page loses them with PG_ANON, in one store.
    constexpr uint32_t done_with = PG_BUSY | PG_RELEASED | PG_PAGER1;
    page_guard_in_line held(pg);
    if (anon && !object) {
        take_from_anon(pg, anon, done_with);
    } else {
        if (object)
            clear_identity(pg);
        pg->flags &= ~done_with;
    }
    if (unlikely(pg->wire_count != 0))
        unwire_freed(pg);
    uvm_pagewakeup_in_line(pg);
    uvm_pagedequeue_in_line(pg);
    return uvm_page_borrowed_p(pg);
}

// Whether the page is now free to go on the lists. Its filling, where the image asks for it, is the caller's:
// a batch fills its pages together when it drains them.
[[gnu::always_inline]] inline bool give_up(vm_page* pg)
{
    KASSERT(!(pg->flags & PG_FREE));

    // The kernel's own pages get past without their interlock, so interrupts can free them.
    return !((pg->uobject || pg->uanon || pg->wire_count != 0 || uvm_page_borrowed_p(pg)) && disown(pg));
}

// uvm_pagefree_batch::add() in line.
[[gnu::always_inline]] inline void uvm_pagefree_batch::add_in_line(vm_page* pg)
{
    if (!give_up(pg))
        return;
    pages[count++] = pg;
    if (count == PAGES)
        drain();
}
