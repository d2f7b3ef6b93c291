// The replacement policy: a CLOCK with two hands.
//
// One hand moves pages from the active queue to the inactive one and clears their referenced bits. The other
// follows on the inactive queue, sends back the pages that were used in between, and offers the rest to the
// page daemon. Everybody else only records intents, which are carried out here in batches, so that the
// queues' lock stays off the fault path.
#include "arch/mips/cp0.h"
#include "kern/log/evcnt.h"
#include "kern/time/time.h"
#include "uvm/state.h"
#include "uvm/swap.h"

constexpr unsigned BATCH_SIZE = UVMPDPOL_BATCH_SIZE;
constexpr int IDLE_DRAINS_PER_SECOND = 8;
constexpr int MAX_RESERVED_PERCENT = 95;

namespace {

// The marker of a hand is on the list but not in the count.
struct page_queue {
    list<vm_page, &vm_page::queue_link> pages;
    int count = 0;
};

enum page_kind { ANON_PAGES, FILE_PAGES, EXEC_PAGES, PAGE_KINDS };

// A kind of page is spared below its minimum share of memory, and while another is above its maximum.
struct share {
    uvm_pctparam min, max;
    bool spared;
};

struct clock_state {
    mutex lock; // guards the queues
    page_queue active, inactive;
    int inactive_target;
    uvm_pctparam inactivepct;
    share shares[PAGE_KINDS];
    vm_page scan_hand;
    // Of the last scan: the pages the shares sent back, and whether any page was offered.
    int spared_pages;
    bool offered;
};

} // namespace

static clock_state pdpol_state{};
constinit uvmpdpol_batch uvmpdpol_intents;
static constexpr uvmpdpol_batch& batch = uvmpdpol_intents;

static EVCNT_DEFINE(pdpol_evcnt_reactanon, EVCNT_TYPE_MISC, "pdpolicy", "reactanon");
static EVCNT_DEFINE(pdpol_evcnt_reactfile, EVCNT_TYPE_MISC, "pdpolicy", "reactfile");
static EVCNT_DEFINE(pdpol_evcnt_reactexec, EVCNT_TYPE_MISC, "pdpolicy", "reactexec");
static evcnt* const spared_counts[PAGE_KINDS] = {&pdpol_evcnt_reactanon, &pdpol_evcnt_reactfile,
                                                 &pdpol_evcnt_reactexec};

static int min_check(const uvm_pctparam* param, int percent)
{
    for (const share& other : pdpol_state.shares)
        if (&other.min != param)
            percent += other.min.percent;
    return percent > MAX_RESERVED_PERCENT ? EINVAL : 0;
}

void uvmpdpol_init()
{
    constexpr struct {
        int min, max;
    } default_shares[PAGE_KINDS] = {{10, 80}, {10, 50}, {5, 30}};
    constexpr int DEFAULT_INACTIVE_PERCENT = 33;

    for (int kind = 0; kind < PAGE_KINDS; kind++) {
        uvm_pctparam_init(&pdpol_state.shares[kind].min, default_shares[kind].min, min_check);
        uvm_pctparam_init(&pdpol_state.shares[kind].max, default_shares[kind].max, nullptr);
    }
    uvm_pctparam_init(&pdpol_state.inactivepct, DEFAULT_INACTIVE_PERCENT, nullptr);
    pdpol_state.scan_hand.flags = PG_MARKER;
}

void uvmpdpol_sysctlsetup(const sysctl_dir& vm)
{
    auto& [anon, file, exec] = pdpol_state.shares;
    uvm_pctparam_createsysctlnode(vm, &anon.min, "anonmin",
                                  "Percentage of physical memory reserved for anonymous application data");
    uvm_pctparam_createsysctlnode(vm, &file.min, "filemin",
                                  "Percentage of physical memory reserved for cached file data");
    uvm_pctparam_createsysctlnode(vm, &exec.min, "execmin",
                                  "Percentage of physical memory reserved for cached executable data");
    uvm_pctparam_createsysctlnode(vm, &anon.max, "anonmax",
                                  "Percentage of physical memory which will be reclaimed from other usage "
                                  "for anonymous application data");
    uvm_pctparam_createsysctlnode(
        vm, &file.max, "filemax",
        "Percentage of physical memory which will be reclaimed from other usage for cached file data");
    uvm_pctparam_createsysctlnode(
        vm, &exec.max, "execmax",
        "Percentage of physical memory which will be reclaimed from other usage for cached executable data");
    uvm_pctparam_createsysctlnode(vm, &pdpol_state.inactivepct, "inactivepct",
                                  "Percentage of inactive queue of the entire (active + inactive) queue");
}

static page_queue& queue_named(uint32_t bit)
{
    return bit == PQ_ACTIVE ? pdpol_state.active : pdpol_state.inactive;
}

// To the back of PQ_ACTIVE or PQ_INACTIVE, or (0) off the queues. This settles any intent.
static void move_page(vm_page* pg, uint32_t to)
{
    const uint32_t from = pg->pqflags & (PQ_ACTIVE | PQ_INACTIVE);
    pg->pqflags = (pg->pqflags & ~(from | PQ_INTENT_SET)) | to;
    if (from == PQ_INACTIVE && to == PQ_INACTIVE)
        return;
    if (from) {
        queue_named(from).pages.remove(pg);
        queue_named(from).count--;
    }
    if (to) {
        queue_named(to).pages.push_back(pg);
        queue_named(to).count++;
    }
}

// Tells whether there was an intent.
static bool uvmpdpol_pagerealize_locked(vm_page* pg)
{
    if (!(pg->pqflags & PQ_INTENT_SET))
        return false;
    const uint32_t intent = pg->pqflags & PQ_INTENT_MASK;
    move_page(pg, intent == PQ_INTENT_DEQUEUE ? 0 : intent == PQ_INTENT_DEACTIVATE ? PQ_INACTIVE : PQ_ACTIVE);
    return true;
}

// Only the holder of the queues' lock takes from the batch, so it need not keep out those who add to it.
static vm_page* batch_first()
{
    compiler_barrier();
    return batch.taken == batch.added ? nullptr : batch.pages[batch.taken % BATCH_SIZE];
}

// Releases the page's interlock.
static void batch_realize_first(vm_page* pg)
{
    batch.taken++;
    pg->pqflags &= ~PQ_INTENT_QUEUED;
    uvmpdpol_pagerealize_locked(pg);
    mutex_exit(&pg->interlock);
}

static void drain_batch()
{
    while (vm_page* pg = batch_first()) {
        mutex_enter(&pg->interlock);
        batch_realize_first(pg);
    }
}

[[gnu::noinline]] void uvmpdpol_drain_and_add(vm_page* pg)
{
    do {
        mutex_guard held(pdpol_state.lock);
        drain_batch();
    } while (!uvmpdpol_add_to_batch(pg));
}

// A batch with room takes the page without a frame.
void uvmpdpol_pagerealize(vm_page* pg) { uvmpdpol_pagerealize_in_line(pg); }

void uvmpdpol_idle()
{
    if (batch_first() && getticks() - batch.last_empty >= hz / IDLE_DRAINS_PER_SECOND &&
        mutex_tryenter(&pdpol_state.lock)) {
        for (vm_page* pg; !curcpu()->want_resched && (pg = batch_first()) && mutex_tryenter(&pg->interlock);)
            batch_realize_first(pg);
        mutex_exit(&pdpol_state.lock);
    }
    if (!batch_first())
        batch.last_empty = getticks();
}

void uvmpdpol_tune()
{
    mutex_guard held(pdpol_state.lock);
    drain_batch(); // a busy machine never idles, and the pages in there would be out of reach
    const int queued = pdpol_state.active.count + pdpol_state.inactive.count;
    pdpol_state.inactive_target = max(pdpol_state.inactivepct.of(queued), uvmexp.free_target + 1);
}

bool uvmpdpol_needsscan_p() { return pdpol_state.inactive.count < pdpol_state.inactive_target; }

void uvm_estimatepageable(int* active, int* inactive)
{
    if (active)
        *active = pdpol_state.active.count;
    if (inactive)
        *inactive = pdpol_state.inactive.count;
}

void uvmpdpol_scaninit()
{
    const int pages[PAGE_KINDS] = {uvm_anon_pages(), uvm_file_pages(), uvm_exec_pages()};
    auto& shares = pdpol_state.shares;

    mutex_guard held(pdpol_state.lock);
    const int total = pdpol_state.active.count + pdpol_state.inactive.count + uvm_availmem(false);
    const auto over = [&](int kind) { return pages[kind] > shares[kind].max.of(total); };
    const bool any_over = over(ANON_PAGES) || over(FILE_PAGES) || over(EXEC_PAGES);
    // The counts of a kind take in its wired pages, which are on no queue: a kind can be above its maximum
    // with nothing left to take, and then sparing the others for it would have every scan send all it meets
    // back to the active queue while memory stays short. After a scan that offered nothing, only the
    // minimums hold.
    const bool in_vain = pdpol_state.spared_pages > 0 && !pdpol_state.offered;
    for (int kind = 0; kind < PAGE_KINDS; kind++)
        shares[kind].spared =
            pages[kind] <= shares[kind].min.of(total) || (any_over && !over(kind) && !in_vain);

    // Something has to give.
    if (shares[FILE_PAGES].spared && shares[EXEC_PAGES].spared &&
        (shares[ANON_PAGES].spared || uvm_swapisfull()))
        for (share& s : shares)
            s.spared = false;
    pdpol_state.spared_pages = 0;
    pdpol_state.offered = false;
    pdpol_state.inactive.pages.push_front(&pdpol_state.scan_hand);
}

void uvmpdpol_scanfini()
{
    mutex_guard held(pdpol_state.lock);
    pdpol_state.inactive.pages.remove(&pdpol_state.scan_hand);
}

// Moves a hand over the next page that is to stay on its queue, and returns that with its interlock held.
static vm_page* advance_hand(page_queue& queue, vm_page* hand)
{
    while (vm_page* pg = queue.pages.next(hand)) {
        mutex_enter(&pg->interlock);
        if (!uvmpdpol_pagerealize_locked(pg)) {
            queue.pages.remove(hand);
            queue.pages.insert_after(pg, hand);
            return pg;
        }
        mutex_exit(&pg->interlock);
    }
    return nullptr;
}

// The owner comes before the queues in the lock order. Null also if the page has left `queue` meanwhile.
static rwlock* lock_owner(vm_page* pg, uint32_t queue)
{
    rwlock* lock;
    {
        mutex_released unlocked(pdpol_state.lock);
        lock = uvmpd_trylockowner(pg);
    }
    if (lock && (pg->pqflags & (queue | PQ_INTENT_SET)) != queue) {
        rw_exit(lock);
        return nullptr;
    }
    return lock;
}

static page_kind kind_of(const vm_page* pg)
{
    return !(pg->flags & PG_FILE) ? ANON_PAGES : uvn_text_p(pg->uobject) ? EXEC_PAGES : FILE_PAGES;
}

vm_page* uvmpdpol_selectvictim(rwlock** owner_lock)
{
    mutex_guard held(pdpol_state.lock);
    while (vm_page* pg = advance_hand(pdpol_state.inactive, &pdpol_state.scan_hand)) {
        uvmexp.pd_scans++;
        if (const page_kind kind = kind_of(pg); pdpol_state.shares[kind].spared) {
            spared_counts[kind]->count++;
            pdpol_state.spared_pages++;
            move_page(pg, PQ_ACTIVE);
            mutex_exit(&pg->interlock);
            continue;
        }

        if (!(*owner_lock = lock_owner(pg, PQ_INACTIVE)))
            continue;
        if (!pmap_is_referenced(pg)) {
            pdpol_state.offered = true;
            return pg;
        }

        uvmexp.pd_reactivate++;
        mutex_guard page_held(pg->interlock);
        move_page(pg, PQ_ACTIVE);
        rw_exit(*owner_lock);
    }
    return nullptr;
}

void uvmpdpol_balancequeue(int swap_shortage)
{
    vm_page hand{};
    hand.flags = PG_MARKER;

    mutex_guard held(pdpol_state.lock);
    pdpol_state.active.pages.push_front(&hand);
    for (vm_page* pg;
         (uvmpdpol_needsscan_p() || swap_shortage > 0) && (pg = advance_hand(pdpol_state.active, &hand));) {
        rwlock* owner_lock = lock_owner(pg, PQ_ACTIVE);
        if (!owner_lock)
            continue;
        if (swap_shortage > 0 && (pg->flags & PG_SWAPBACKED) && !(pg->flags & PG_BUSY) && uvmpd_dropswap(pg))
            swap_shortage--;
        if (uvmpdpol_needsscan_p()) {
            pmap_clear_reference(pg);
            uvmexp.pd_deactivate++;
            mutex_guard page_held(pg->interlock);
            move_page(pg, PQ_INACTIVE);
        }
        rw_exit(owner_lock);
    }
    pdpol_state.active.pages.remove(&hand);
}
