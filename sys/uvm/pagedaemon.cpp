// The page daemon keeps free memory at its target: it frees clean pages, has file systems write theirs, and
// sends anonymous ones to swap in clusters. A second thread squeezes the pools and the buffer cache, since
// that may have to wait for the first.
#include "kern/alloc/pool.h"
#include "kern/module/module.h"
#include "kern/proc/lwp.h"
#include "kern/sched/kthread.h"
#include "kern/time/time.h"
#include "kern/vfs/buf.h"
#include "lib/atomic.h"
#include "uvm/amap.h"
#include "uvm/state.h"
#include "uvm/swap.h"

constexpr int MAX_DIRTY_REACTIVATIONS = 16; // in one scan, before giving up on swap that still has room
constexpr int SCAN_GOAL_FACTOR = 4;         // a scan aims at so many times the free target
constexpr int RETRIES_PER_SECOND = 8;
// After a pass that got nowhere: short, since what runs meanwhile (a reader's or the writer's I/O) frees
// pages a few at a time, and those waiting for memory wait out the whole pause.
constexpr int STALLED_TRIES_PER_SECOND = 32;
// Pages back on the free lists, beyond what that pass left, that stand in for its timeout once the timeout
// is late: a few, so that pages trickling back do not send the daemon round for each one.
constexpr int STALL_WAKE_PAGES = 8;
// The daemon may take the last free page, so a single one back is what its own wait for memory waits for.
constexpr int OWN_WAIT_WAKE_PAGES = 1;

namespace {

// Pages on their way to consecutive swap slots.
struct swapcluster {
    int slot = SWSLOT_NONE;
    int allocated = 0, used = 0;
    vm_page* pages[UVM_PAGER_MAX_PAGES];
};

} // namespace

unsigned uvm_extrapages;

static mutex uvmpd_lock; // guards all below, and the sleeps
static int uvm_pagedaemon_waiters;
static bool uvmpd_pool_drain_run;
static bool uvmpd_pool_drain_stalled; // the daemon's last pass got nowhere
static bool uvmpd_pool_drain_pause;   // asked by a test: a pause after the drain, as after a round
static condvar uvmpd_pool_drain_cv{}; // the drain thread awaits a request
static condvar uvmpd_pool_pause_cv{}; // it pauses after a round

static const wchan_t DAEMON_CHANNEL = &uvm.pagedaemon;
static const wchan_t MEMORY_CHANNEL = &uvmexp.free_pages;
// The daemon's own waits that a timeout ends: after a pass that got nowhere, and for memory of its own. Woken
// by memory coming back past uvmpd_stall_mark, and in the wait for memory by wake_waiters() too.
static char stall_channel;
int uvmpd_stall_mark = NO_STALL_MARK;
static int stall_due;             // the tick at which the wait's timeout is due
static bool daemon_awaits_memory; // its wait is in uvm_wait()
volatile bool uvmpd_stall_memory_back;
static void (*test_work)(); // for the daemon to run before its next pass
// The most free pages that the daemon's passes left when such passes, which got nowhere and met only pages
// that need swap, had gone on for long enough; otherwise -1. Until memory comes back above that, the daemon
// has nothing left to try. Written by the daemon alone.
static int fruitless_free = -1;

void uvmpd_init()
{
    mutex_init(&uvmpd_lock, MUTEX_DEFAULT, IPL_VM);
    cv_init(&uvmpd_pool_drain_cv, "pooldrain");
    cv_init(&uvmpd_pool_pause_cv, "uvmpdlmt");
}

bool uvm_lwp_is_pagedaemon(const lwp* l) { return l == uvm.pagedaemon; }

// The pages that are free, or hold programs' and files' data that is not wired. The kinds' counts take in
// the pages whose move onto a queue is still pending, which the queues' own counts would miss.
static int pageable_pages()
{
    return uvm_availmem(false) + uvm_anon_pages() + uvm_file_pages() + uvm_exec_pages() - uvmexp.wired;
}

// A share of all pages, but on a small machine the kernel's own allocations can hold so many that a wiring
// within that share could never be backed, and its fault would wait for ever for a page that nobody can
// free: what stays pageable must still give the page daemon its target.
int uvm_wired_limit()
{
    constexpr int WIRED_SHARE_DIVISOR = 3;
    return min(uvmexp.npages / WIRED_SHARE_DIVISOR, uvmexp.wired + pageable_pages() - uvmexp.free_target);
}

static void uvmpd_tune()
{
    constexpr int PAGES_PER_FREE_PAGE = 200, LEAST_FREE = 32, MOST_FREE = 256;
    uvmexp.freemin =
        max(clamp(uvmexp.npages / PAGES_PER_FREE_PAGE, LEAST_FREE, MOST_FREE), uvmexp.resv_kernel + 1);
    const int extra = min<unsigned>(atomic_swap(&uvm_extrapages, 0), uvmexp.npages / 8);
    uvmexp.free_target = max(uvmexp.freemin * 4 / 3, uvmexp.freemin + 1) + extra;
    uvmexp.wired_max = uvm_wired_limit();
}

// The pages that are free or about to be.
static int free_or_paging() { return uvm_availmem(false) + uvmexp.paging; }

void uvm_kick_pdaemon()
{
    const int free = free_or_paging();
    if (free < uvmexp.freemin || (free < uvmexp.free_target && uvmpdpol_needsscan_p()) ||
        uvm_km_va_starved_p()) {
        spin_guard held(uvmpd_lock);
        wakeup(DAEMON_CHANNEL);
    }
}

// The timeout of a wait of the daemon's own comes only as the callout thread runs, and that may be held up
// behind a lock whose holder waits for memory: the wait would then never end, and nobody would wake those
// waiting for memory either. So memory coming back, `wake_pages` past what there is now, ends it as well,
// once its timeout is late; not before, so that in normal running the daemon keeps the rhythm its timeouts
// give. With the daemon's lock, which it keeps.
static void await_timeout_or_memory(const char* wmesg, int ticks, int wake_pages)
{
    uvmpd_stall_mark = uvm_availmem(false) + wake_pages;
    stall_due = getticks() + ticks;
    mtsleep(&stall_channel, 0, wmesg, ticks, &uvmpd_lock);
    uvmpd_stall_mark = NO_STALL_MARK;
    uvmpd_stall_memory_back = false;
}

void uvm_wait(const char* wmesg)
{
    if (!uvm.pagedaemon)
        panic("out of memory before the pagedaemon thread exists");

    mutex_spin_enter(&uvmpd_lock);
    uvm_pagedaemon_waiters++;
    if (curlwp == uvm.pagedaemon) {
        // It retries several times a second for as long as memory stays short.
        static constinit timeval last_told = {};
        constexpr timeval TELLING_INTERVAL = {.tv_sec = 10, .tv_usec = 0};
        if (uvmexp.paging == 0 && ratecheck(&last_told, &TELLING_INTERVAL))
            printf("pagedaemon: deadlock detected!\n");
        // Nobody else would wake it if memory stays short. Its own channel, so that memory coming back need
        // not wake everyone who waits for it to reach the daemon.
        daemon_awaits_memory = true;
        await_timeout_or_memory(wmesg, hz / RETRIES_PER_SECOND, OWN_WAIT_WAKE_PAGES);
        daemon_awaits_memory = false;
        mutex_spin_exit(&uvmpd_lock);
        return;
    }
    wakeup(DAEMON_CHANNEL);
    mtsleep(MEMORY_CHANNEL, SLEEP_NO_RELOCK, wmesg, 0, &uvmpd_lock);
}

static void wake_waiters()
{
    if (std::exchange(uvm_pagedaemon_waiters, 0) != 0) {
        wakeup(MEMORY_CHANNEL);
        if (daemon_awaits_memory)
            wakeup(&stall_channel);
    }
}

void uvm_pageout_start(int npages) { atomic_add(&uvmexp.paging, npages); }

void uvm_pageout_done(int npages)
{
    if (npages == 0)
        return;
    atomic_add(&uvmexp.paging, -npages);
    spin_guard held(uvmpd_lock);
    if (uvm_availmem(false) <= uvmexp.resv_kernel)
        wakeup(DAEMON_CHANNEL);
    else
        wake_waiters();
}

bool uvm_pagedaemon_gave_up()
{
    const int fruitless = atomic_load_relaxed(&fruitless_free);
    return fruitless >= 0 && uvm_availmem(false) <= fruitless;
}

bool uvm_pageable_gone()
{
    int active, inactive;
    uvm_estimatepageable(&active, &inactive);
    return active + inactive == 0 && uvm_pagedaemon_gave_up();
}

bool uvm_reclaimable()
{
    // Swap with room takes only what programs hold above the kernel's reserve. On a small machine the
    // records of what lies in swap may take the last of that before swap is full, and then each fault is met
    // with a page of the faulting program's own working set, which its next fault wants back: a program
    // would go round between its text and its data for good.
    constexpr int INSTRUCTION_PAGES = 3; // a branch, its delay slot on the next page, and the datum it moves
    if (!uvm_swapisfull())
        return pageable_pages() - uvmexp.resv_kernel > INSTRUCTION_PAGES;
    // The pages counted below may be just those the daemon failed to take: busy ones, or the very pages a
    // waiter is reading in.
    if (uvm_pagedaemon_gave_up())
        return false;

    // The last few file pages are the programs' working set: taking them would only thrash.
    constexpr int WORKING_SET_DIVISOR = 16, WORKING_SET_MAX = atop(5 << 20);
    int active, inactive;
    uvm_estimatepageable(&active, &inactive);
    const int file_pages = uvm_file_pages() + uvm_exec_pages() - uvmexp.wired;
    return file_pages >= clamp((active + inactive) / WORKING_SET_DIVISOR, 1, WORKING_SET_MAX);
}

// A large program that exits leaves the records of its swapped-out pages in the pools, whose pages come back
// only as the drain thread goes round: a program that faults just then would be refused memory that is there.
// Nor is the buffer cache's low-water mark worth a program, and what its buffers held must not then wait in
// their pools' empty pages, kept there for a while.
bool uvm_reclaim_cached()
{
    const int before = uvm_availmem(false);
    {
        mutex_guard held(bufcache_lock);
        buf_drain(ptoa(max(uvmexp.free_target - before, 0)), true);
        buf_give_back_pages();
    }
    for (size_t left = pool_count(); left > 0; --left)
        pool_drain(nullptr);
    return uvm_availmem(false) > before;
}

rwlock* uvmpd_trylockowner(vm_page* pg)
{
    rwlock* lock = uvm_page_owner_lock(pg);
    if (!lock || rw_tryenter(lock, RW_WRITER)) {
        mutex_exit(&pg->interlock);
        return lock;
    }

    rw_obj_hold(lock);
    mutex_exit(&pg->interlock);
    rw_enter(lock, RW_WRITER);
    mutex_enter(&pg->interlock);
    const bool same_owner = uvm_page_owner_lock(pg) == lock;
    mutex_exit(&pg->interlock);
    if (!same_owner)
        rw_exit(lock);
    rw_obj_free(lock);
    return same_owner ? lock : nullptr;
}

int uvm_page_swslot(const vm_page* pg)
{
    return pg->uanon ? pg->uanon->swslot : uao_find_swslot(pg->uobject, atop(pg->offset));
}

bool uvm_page_set_swslot(vm_page* pg, int slot)
{
    if (!pg->uanon)
        return uao_set_swslot(pg->uobject, atop(pg->offset), slot) != -1 || slot == SWSLOT_NONE;
    pg->uanon->swslot = slot;
    return true;
}

bool uvmpd_dropswap(vm_page* pg)
{
    const int slot = uvm_page_swslot(pg);
    if (slot == SWSLOT_NONE)
        return false;
    uvm_page_set_swslot(pg, SWSLOT_NONE);
    uvm_swap_free(slot, 1);
    uvm_pagemarkdirty(pg, UVM_PAGE_STATUS_DIRTY);
    return true;
}

static void swapcluster_flush(swapcluster* cluster, bool now)
{
    if (cluster->slot == SWSLOT_NONE)
        return;
    if (cluster->used < cluster->allocated) {
        if (!now)
            return;
        uvm_swap_free(cluster->slot + cluster->used, cluster->allocated - cluster->used);
    }
    if (cluster->used != 0) {
        uvmexp.pd_pageouts++;
        atomic_inc(&uvmexp.pd_pending);
        uvm_pageout_start(cluster->used);
        uvm_swap_put(cluster->slot, cluster->pages, cluster->used, 0);
    }
    cluster->slot = SWSLOT_NONE;
    cluster->used = 0;
}

static bool swapcluster_add(swapcluster* cluster, vm_page* pg)
{
    uvmpd_dropswap(pg);
    if (cluster->slot == SWSLOT_NONE) {
        cluster->allocated = countof(cluster->pages);
        cluster->slot = uvm_swap_alloc(&cluster->allocated, true);
    }
    if (cluster->slot == SWSLOT_NONE || !uvm_page_set_swslot(pg, cluster->slot + cluster->used))
        return false;

    cluster->pages[cluster->used++] = pg;
    pg->flags |= PG_BUSY | PG_PAGEOUT;
    uvmexp.pgswapout++;
    page_guard held(pg);
    uvm_pagedequeue(pg);
    return true;
}

// Frees a swap-backed page or adds it to the cluster. False if it has to stay.
static bool evict_anonymous(vm_page* pg, swapcluster* cluster)
{
    if (pg->loan_count != 0) // encrypting it in place would show
        return false;

    pmap_page_protect(pg, VM_PROT_NONE);
    if (uvm_pagegetdirty(pg) == UVM_PAGE_STATUS_UNKNOWN)
        uvm_pagemarkdirty(pg, pmap_clear_modify(pg) ? UVM_PAGE_STATUS_DIRTY : UVM_PAGE_STATUS_CLEAN);
    if (uvm_pagegetdirty(pg) == UVM_PAGE_STATUS_DIRTY)
        return swapcluster_add(cluster, pg);

    if (uvm_page_swslot(pg) > 0)
        atomic_inc(&uvmexp.swpgonly);
    uvm_pagefree(pg);
    atomic_inc(&uvmexp.pd_freed);
    return true;
}

// Returns how many of the pages it met may still come back without swap: busy ones and file pages.
static int free_inactive_pages()
{
    swapcluster cluster;
    int reactivated = 0, hopeful = 0;

    uvmpdpol_scaninit();
    while (free_or_paging() + cluster.used < SCAN_GOAL_FACTOR * uvmexp.free_target &&
           reactivated < MAX_DIRTY_REACTIVATIONS) {
        rwlock* owner_lock;
        vm_page* pg = uvmpdpol_selectvictim(&owner_lock);
        if (!pg)
            break;
        if (pg->flags & PG_BUSY) {
            uvmexp.pd_busy++;
            hopeful++;
            rw_exit(owner_lock);
            continue;
        }

        (pg->uobject ? uvmexp.pd_obscans : uvmexp.pd_anscans)++;
        if (!(pg->flags &
              PG_SWAPBACKED)) { // the pager unlocks; what it cannot write stays for the next round
            hopeful++;
            pg->uobject->ops->put(pg->uobject, pg->offset, pg->offset + PAGE_SIZE, PGF_CLEANIT | PGF_FREE);
            continue;
        }
        // Once swap can take no more, every dirty anonymous page is sent back to the active queue, and the
        // queue's balancing refills the inactive one with them: a scan that ended after a few would never
        // reach the file pages behind them, and those waiting for memory would wait for ever.
        if (!evict_anonymous(pg, &cluster)) {
            reactivated += !uvm_swapisfull();
            page_guard held(pg);
            uvm_pageactivate(pg);
        }
        rw_exit(owner_lock);
        swapcluster_flush(&cluster, false);
    }
    uvmpdpol_scanfini();
    swapcluster_flush(&cluster, true);
    return hopeful;
}

// Returns what free_inactive_pages() does.
static int uvmpd_scan()
{
    uvmexp.pd_revs++;
    const int freed_before = uvmexp.pd_freed;
    const int hopeful = free_inactive_pages();

    // When every slot is taken, though not all by absent pages, the resident ones must give theirs up.
    const bool swap_clogged =
        uvmexp.swpginuse >= uvmexp.swpgavail && !uvm_swapisfull() && uvmexp.pd_freed == freed_before;
    uvmpdpol_balancequeue(swap_clogged ? uvmexp.free_target - uvm_availmem(false) : 0);

    if (uvm_availmem(false) < uvmexp.freemin)
        module_thread_kick();
    return hopeful;
}

// Without a shortage, the pools are still gone over now and then, so that what a burst of use left cached in
// them goes back to the system in a minute or so: one round empties the caches, and the next, after the
// pages have been empty for a while, frees the pages. Such a round takes only what nobody holds: the
// owners' drain hooks, which give up live state such as the fragments of datagrams, are for shortages.
static constexpr int IDLE_ROUND_SECONDS = 15;

enum class drain_request { fresh, pending, idle };

// Fresh if it had to wait for long enough that the pools may have something new to give. `stalled` tells
// whether the daemon's pass before the request got nowhere; `pause`, whether a test asked for a pause after
// it.
static drain_request await_drain_request(bool* stalled, bool* pause)
{
    spin_guard held(uvmpd_lock);
    const int before = getticks();
    while (!uvmpd_pool_drain_run)
        if (cv_timedwait(&uvmpd_pool_drain_cv, &uvmpd_lock, IDLE_ROUND_SECONDS * hz) == EWOULDBLOCK &&
            !uvmpd_pool_drain_run)
            return drain_request::idle;
    uvmpd_pool_drain_run = false;
    *stalled = uvmpd_pool_drain_stalled;
    *pause = std::exchange(uvmpd_pool_drain_pause, false);
    return getticks() != before ? drain_request::fresh : drain_request::pending;
}

// With the daemon's lock.
static void request_pool_drain(bool stalled)
{
    uvmpd_pool_drain_run = true;
    uvmpd_pool_drain_stalled = stalled;
    cv_signal(&uvmpd_pool_drain_cv);
    cv_signal(&uvmpd_pool_pause_cv);
}

void uvmpd_request_pool_drain(bool then_pause)
{
    spin_guard held(uvmpd_lock);
    uvmpd_pool_drain_pause = then_pause;
    request_pool_drain(false);
}

// One round over the pools in a tick is plenty. The pause's timeout comes only as the callout thread runs,
// which may be held up behind a lock whose holder waits for memory, and then no drain would come again: a
// request that comes once the tick is over ends the pause as well.
static void pause_after_round()
{
    spin_guard held(uvmpd_lock);
    for (const int due = getticks() + 1; getticks() - due < 0 || !uvmpd_pool_drain_run;)
        if (cv_timedwait(&uvmpd_pool_pause_cv, &uvmpd_lock, max(due - getticks(), 1)) == EWOULDBLOCK)
            break;
}

// The pools are counted rather than walked until the first comes round again: a pool that this round
// empties is passed over from then on, and would never come round.
static void drain_every_pool()
{
    for (size_t left = pool_count(); left > 0; --left)
        pool_drain(nullptr, pool_need::tidy);
}

static void uvmpd_pool_drain_thread(void*)
{
    pool* first = nullptr; // of the current round over the pools
    for (;;) {
        bool stalled = false, pause = false;
        const drain_request request = await_drain_request(&stalled, &pause);
        if (request == drain_request::idle) {
            drain_every_pool();
            continue;
        }
        if (request == drain_request::fresh)
            first = nullptr;
        // Once the daemon can take nothing more, the buffer cache's low-water mark would keep memory from
        // those who wait for it until they wait for ever. What the cache then gives up must not stay in its
        // pools' empty pages for their idle time either: a reader waiting for a page would wait that long
        // for each one, while the pages it needs lie there unused.
        {
            mutex_guard held(bufcache_lock);
            buf_drain(ptoa(max(uvmexp.free_target - uvm_availmem(false), 0)), stalled);
            if (stalled)
                buf_give_back_pages();
        }

        pool* drained;
        pool_drain(&drained);
        if (!first)
            first = drained;
        else if (drained == first)
            pause = true;
        if (pause) {
            pause_after_round();
            first = nullptr;
        }
    }
}

void uvmpd_run_before_next_pass(void (*work)())
{
    spin_guard held(uvmpd_lock);
    test_work = work;
    wakeup(DAEMON_CHANNEL);
}

static bool stall_timeout_late() { return getticks() - stall_due > 0; }

void uvmpd_memory_back()
{
    spin_guard held(uvmpd_lock);
    if (uvm_availmem(false) < uvmpd_stall_mark)
        return;
    uvmpd_stall_mark = NO_STALL_MARK;
    if (stall_timeout_late())
        wakeup(&stall_channel);
    else // nothing more may come back: the clock brings the try once the timeout is late
        uvmpd_stall_memory_back = true;
}

void uvmpd_stall_clock()
{
    if (stall_timeout_late()) {
        uvmpd_stall_memory_back = false;
        wakeup(&stall_channel);
    }
}

// Only the draining thread can relieve a shortage of addresses, so even then the daemon has to let it run.
// After a pass that got nowhere, those waiting for memory would only send it round again at once: it then
// waits for its next try on a channel of its own, and what it lets run meanwhile may give memory back. That
// try comes by a timeout, or by memory coming back once the timeout is late. Not before: a try sooner than
// the timeout's only hands the memory to whoever takes it first, which under exhaustion is most often the
// program that takes all it can.
static void await_work(bool starved, bool stalled)
{
    spin_guard held(uvmpd_lock);
    if (stalled) {
        await_timeout_or_memory("pdstall", max(hz / STALLED_TRIES_PER_SECOND, 1), STALL_WAKE_PAGES);
        uvmexp.pd_woke++;
    } else if (uvm_pagedaemon_waiters == 0 || uvmexp.paging != 0) {
        mtsleep(DAEMON_CHANNEL, 0, "pgdaemon", starved ? 1 : 0, &uvmpd_lock);
        uvmexp.pd_woke++;
    }
}

// The pools and the buffer cache are drained bit by bit, after the passes: the daemon gives up only after
// a second of passes in a row that got nowhere while memory did not come back. A page that the drain gives
// back now and then, and that those waiting take again at once, is not memory coming back: the run goes on
// as long as free memory stays at or below the most that any pass of the run has seen.
static void note_pass(bool fruitless)
{
    constexpr int GIVE_UP_PASSES = RETRIES_PER_SECOND;
    static int passes, most_free; // in a row, and the most free pages any of them left

    const int free = uvm_availmem(false);
    if (!fruitless) {
        passes = 0;
    } else if (passes > 0 && free <= most_free) {
        passes++;
    } else {
        passes = 1;
        most_free = free;
    }
    atomic_store_relaxed(&fruitless_free, passes >= GIVE_UP_PASSES ? most_free : -1);
}

void uvm_pageout(void*)
{
    if (kthread_create(PRI_VM, KTHREAD_MPSAFE, nullptr, uvmpd_pool_drain_thread, nullptr, nullptr,
                       "pooldrain"))
        panic("fork pooldrain");
    uvm.pagedaemon = curlwp;
    uvmpd_tune();

    bool stalled = false;
    for (;;) {
        const bool starved = uvm_km_va_starved_p();
        await_work(starved, stalled);
        if (void (*work)() = test_work; unlikely(work)) {
            test_work = nullptr;
            work();
        }
        uvmpd_tune();
        uvmpdpol_tune();

        const bool short_of_pages = free_or_paging() < uvmexp.free_target;
        const int free_before = uvm_availmem(false), freed_before = uvmexp.pd_freed;
        const int hopeful = short_of_pages || uvmpdpol_needsscan_p() ? uvmpd_scan() : 0;
        stalled = short_of_pages && uvmexp.paging == 0 && uvmexp.pd_freed == freed_before &&
                  uvm_availmem(false) <= free_before;
        // File pages that cannot be written yet (on a suspended file system, say) and busy pages may still
        // come back; pages that need swap, with swap full, never do, whether an anon or an anonymous
        // object holds them.
        note_pass(stalled && hopeful == 0);

        spin_guard held(uvmpd_lock);
        if (uvm_availmem(false) > uvmexp.resv_kernel || uvmexp.paging == 0)
            wake_waiters();
        if (short_of_pages || starved)
            request_pool_drain(stalled);
    }
}
