// Private to the virtual-memory system: its global state, the free lists, the replacement policy and the page
// daemon.
#pragma once

#include "arch/mips/cp0.h"
#include "kern/sched/cpu.h"
#include "uvm/pager.h"
#include "uvm/uvm.h"

#include <limits>

struct rndsource;
struct sysctl_dir;

struct page_bucket {
    int nfree;
    pglist* colors; // uvmexp.ncolors of them
};

struct uvm_state {
    page_bucket free_lists[VM_NFREELIST];
    mutex free_lock; // a spin mutex
    bool page_init_done;
    lwp* pagedaemon;
};

extern uvm_state uvm;
extern rndsource uvm_rndsource; // fed with the addresses of faults
extern unsigned uvm_extrapages; // what the page daemon should free beyond its target, once

inline int64_t uvm_counter(cpu_counter counter) { return curcpu()->data.counts[counter]; }

inline int uvm_anon_pages()
{
    return uvm_counter(CPU_COUNT_ANON_UNKNOWN) + uvm_counter(CPU_COUNT_ANON_CLEAN) +
           uvm_counter(CPU_COUNT_ANON_DIRTY);
}

inline int uvm_exec_pages() { return uvm_counter(CPU_COUNT_EXEC_PAGES); }

// Not counting those of programs.
inline int uvm_file_pages()
{
    return uvm_counter(CPU_COUNT_FILE_UNKNOWN) + uvm_counter(CPU_COUNT_FILE_CLEAN) +
           uvm_counter(CPU_COUNT_FILE_DIRTY) - uvm_exec_pages();
}

// Pages.

inline unsigned uvm_color_of(uintptr_t addr) { return atop(addr) & uvmexp.colormask; }

// Takes a page off its free list, with uvm.free_lock held.
void uvm_page_unfree(vm_page* pg);

// Gives an ownerless page to an anon, and takes it away again; with the interlock held.
void uvm_page_give_to_anon(vm_page* pg, vm_anon* anon);
void uvm_page_take_from_anon(vm_page* pg);

// Ends the caller's own hold on a page that is to stay: clears PG_BUSY and PG_FAKE and wakes the waiters.
// `requeue` is one of the queue operations, or null.
void uvm_page_ready(vm_page* pg, void (*requeue)(vm_page*));

rwlock* uvm_page_owner_lock(const vm_page* pg); // null for a page without an owner

// The replacement policy. Intents are set, and asked about, with the page's interlock held.

inline void uvmpdpol_set_intent(vm_page* pg, uint32_t intent)
{
    pg->pqflags = (pg->pqflags & ~PQ_INTENT_MASK) | PQ_INTENT_SET | intent;
}

// uvm_pageactivate(), for callers in this folder that want it in line: a wired page stays off the queues.
inline void uvm_pageactivate_in_line(vm_page* pg)
{
    if (pg->wire_count == 0)
        uvmpdpol_set_intent(pg, PQ_INTENT_ACTIVATE);
}

inline bool uvmpdpol_pageisqueued_p(const vm_page* pg)
{
    if (pg->pqflags & PQ_INTENT_SET)
        return (pg->pqflags & PQ_INTENT_MASK) != PQ_INTENT_DEQUEUE;
    return pg->pqflags & (PQ_ACTIVE | PQ_INACTIVE);
}

// Whether asking for activation would change anything.
inline bool uvmpdpol_pageactivate_p(const vm_page* pg)
{
    const uint32_t intent = pg->pqflags & PQ_INTENT_MASK;
    return !(pg->pqflags & PQ_INTENT_SET) || intent == PQ_INTENT_DEACTIVATE || intent == PQ_INTENT_DEQUEUE;
}

// Pages with intents to be carried out, oldest first. Guarded by IPL_VM, or by interrupts off, which on our
// one processor keeps out the same and costs less than raising the priority and lowering it again. Only the
// holder of the queues' lock takes from it.
inline constexpr unsigned UVMPDPOL_BATCH_SIZE = 128;
struct uvmpdpol_batch {
    vm_page* pages[UVMPDPOL_BATCH_SIZE];
    unsigned added, taken;
    int last_empty; // in ticks
};
extern uvmpdpol_batch uvmpdpol_intents;

void uvmpdpol_init();
void uvmpdpol_pagerealize(vm_page* pg); // with no interlock held
void uvmpdpol_drain_and_add(vm_page* pg);

[[gnu::always_inline]] inline bool uvmpdpol_add_to_batch(vm_page* pg)
{
    uvmpdpol_batch& batch = uvmpdpol_intents;
    interrupts_off_unpadded blocked; // every fault of a fresh page comes here
    if (unlikely(batch.added - batch.taken >= UVMPDPOL_BATCH_SIZE))
        return false;
    batch.pages[batch.added++ % UVMPDPOL_BATCH_SIZE] = pg;
    return true;
}

// uvmpdpol_pagerealize() in line, for the end of a fault, whose new page asks for its activation.
[[gnu::always_inline]] inline void uvmpdpol_pagerealize_in_line(vm_page* pg)
{
    if (unlikely(!uvmpdpol_add_to_batch(pg)))
        uvmpdpol_drain_and_add(pg);
}
void uvmpdpol_idle();
void uvmpdpol_tune();
bool uvmpdpol_needsscan_p();
void uvmpdpol_scaninit();
vm_page* uvmpdpol_selectvictim(rwlock** owner_lock);
void uvmpdpol_scanfini();
void uvmpdpol_balancequeue(int swap_shortage);
void uvmpdpol_sysctlsetup(const sysctl_dir& vm);

// A percentage that can be set through sysctl.
struct uvm_pctparam {
    static constexpr int SCALE_SHIFT = 8;

    int percent;
    int scaled;
    int (*check)(const uvm_pctparam* param, int percent);

    int of(int count) const { return int64_t{count} * scaled >> SCALE_SHIFT; }
};

void uvm_pctparam_init(uvm_pctparam* param, int percent, int (*check)(const uvm_pctparam*, int));
void uvm_pctparam_createsysctlnode(const sysctl_dir& vm, uvm_pctparam* param, const char* name,
                                   const char* description);

// The page daemon.

void uvmpd_init();

// After a pass that got nowhere the daemon waits for its next try, which a timeout brings, and so does its
// own wait for memory; but the timeout comes only as the callout thread runs, and that may be blocked behind
// a lock whose holder waits for memory. So pages that come back to the free lists past this mark end such a
// wait as well, once its timeout is late. NO_STALL_MARK while the daemon is not so waiting; written under the
// daemon's lock.
inline constexpr int NO_STALL_MARK = std::numeric_limits<int>::max();
extern int uvmpd_stall_mark;
void uvmpd_memory_back();

// Memory that came back past the mark before the timeout was due may be all that comes: the clock interrupt
// then calls uvmpd_stall_clock() on each tick, which ends the wait once the timeout is late. Set under the
// daemon's lock while it so waits, cleared as the wait ends or by that call; the clock reads it bare.
extern volatile bool uvmpd_stall_memory_back;
void uvmpd_stall_clock();

// For kernel tests. The first has the daemon run `work` before its next pass, as it would work of its own
// (a pager's, say) that needs memory. The second asks the pool-drain thread for a drain as the daemon does
// after a pass; with `then_pause`, the thread pauses after it as it does once a round over the pools has
// come within a tick.
void uvmpd_run_before_next_pass(void (*work)());
void uvmpd_request_pool_drain(bool then_pause);

// Whether pages just put on the free lists make it so; asked with the lists' lock still held, so that the
// count is the one just made. uvmpd_memory_back(), called once that lock is released, asks again under the
// daemon's own.
[[gnu::always_inline]] inline bool uvm_pages_past_stall_mark()
{
    return unlikely(int(uvm_counter(CPU_COUNT_FREE_PAGES)) >= uvmpd_stall_mark);
}

// Entered with the interlock, which it releases. Returns the owner's lock, write-locked, or null if the page
// has no owner or changed hands during the wait.
rwlock* uvmpd_trylockowner(vm_page* pg);
bool uvmpd_dropswap(vm_page* pg);

// The swap slot of a swap-backed page; its owner is locked. Setting one fails only for lack of memory.
int uvm_page_swslot(const vm_page* pg);
bool uvm_page_set_swslot(vm_page* pg, int slot);

// Loans.

void uvm_loan_init();
[[nodiscard]] int uvm_loanpage(vm_page** pages, int npages, bool unbusy);
void uvm_unloanpage(vm_page** pages, int npages);

// These leave a lent page to its borrowers and give its write-locked owner a copy. The object's copy is busy.
vm_page* uvm_loanbreak(vm_page* pg);
[[nodiscard]] int uvm_loanbreak_anon(vm_anon* anon);
