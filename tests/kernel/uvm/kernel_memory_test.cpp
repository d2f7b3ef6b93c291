#include "kern/alloc/pool.h"
#include "kern/log/msgbuf.h"
#include "kern/proc/lwp.h"
#include "kern/proc/proc.h"
#include "kern/sched/sched.h"
#include "kern/sync/sleepq.h"
#include "kern/time/callout.h"
#include "kern/time/time.h"
#include "kern/vfs/buf.h"
#include "kern/vfs/mount.h"
#include "kernel_test.h"
#include "lib/string.h"
#include "range_model.h"
#include "test_thread.h"
#include "uvm/page.h"
#include "uvm/physseg.h"
#include "uvm/state.h"
#include "uvm/uvm.h"

static void exercise_map(vm_map* map)
{
    constexpr unsigned PAGES = 256, STEPS = 3000;
    const bool topdown = map->flags & VM_MAP_TOPDOWN;
    const auto address = [=](unsigned page) { return vm_map_min(map) + page * PAGE_SIZE; };
    range_model<PAGES> model;
    uint8_t protection[PAGES];
    test_random random(topdown);

    for (unsigned step = 0; step < STEPS; step++) {
        unsigned first = random.below(PAGES);
        const unsigned size = 1 + random.below(min(PAGES - first, 10u));
        const vm_prot_t prot = VM_PROT_READ | (random.below(2) ? VM_PROT_WRITE : 0);
        const uvm_flag_t flags =
            uvm_mapflag(prot, VM_PROT_ALL, MAP_INHERIT_COPY, MADV_NORMAL, UVM_FLAG_COPYONW);
        bool changed = false;

        switch (random.below(5)) {
        case 0: {
            vaddr_t at = address(first);
            changed = uvm_map(map, &at, size * PAGE_SIZE, nullptr, UVM_UNKNOWN_OFFSET, 0,
                              flags | UVM_FLAG_FIXED) == 0;
            CHECK_EQ(changed, model.suits(first, size));
            if (changed)
                model.set(first, size, true);
            break;
        }
        case 1: { // the first place that fits, counted from the end at which the map begins to fill
            const unsigned align = 1 << random.below(3);
            vaddr_t at = topdown ? address(PAGES - size) : address(0);
            first = topdown ? PAGES - size : 0;
            while (first < PAGES && !model.suits(first, size, align))
                first += topdown ? -1 : 1;
            changed = uvm_map(map, &at, size * PAGE_SIZE, nullptr, UVM_UNKNOWN_OFFSET, align * PAGE_SIZE,
                              flags) == 0;
            CHECK_EQ(changed, first < PAGES);
            if (changed) {
                CHECK_EQ(at, address(first));
                model.set(first, size, true);
            }
            break;
        }
        case 2:
            CHECK_EQ(uvm_map_protect(map, address(first), address(first + size), prot, false), 0);
            changed = true;
            break;
        case 3:
            uvm_unmap(map, address(first), address(first + size));
            model.set(first, size, false);
            break;
        default:
            for (unsigned page = 0; page < PAGES; page++) {
                map_guard held(map);
                vm_map_entry* entry;
                CHECK_EQ(uvm_map_lookup_entry(map, address(page), &entry), model.used[page]);
                CHECK(!model.used[page] || entry->protection == protection[page]);
                // A miss reports the entry before the address, or the header, which closes both ends.
                CHECK(model.used[page] ||
                      (entry->end <= address(page) && entry->next->start > address(page)));
            }
        }
        for (unsigned page = first; changed && page < first + size; page++)
            protection[page] = prot;
        CHECK_EQ(_uvm_map_sanity(map), 0);
        CHECK_EQ(_uvm_tree_sanity(map), 0);
    }
}

KERNEL_TEST(maps_match_a_model)
{
    constexpr vaddr_t START = 0x100000, END = 0x200000;
    for (const bool topdown : (bool[]){false, true}) {
        vmspace* space = uvmspace_alloc(START, END, topdown);
        exercise_map(&space->map);
        uvmspace_free(space);
    }
}

KERNEL_TEST(running_out_of_pages_is_harmless)
{
    uvm_km_free(kernel_map, uvm_km_alloc(kernel_map, PAGE_SIZE, 0, UVM_KMF_WIRED), PAGE_SIZE, UVM_KMF_WIRED);
    const int free_before = uvm_availmem(true);
    const vsize_t mapped_before = kernel_map->size;

    pglist taken;
    while (vm_page* pg = uvm_pagealloc(nullptr, 0, nullptr, UVM_PGA_USERESERVE))
        taken.push_front(pg);
    for (int i = 0; i < 8; i++)
        uvm_pagefree(taken.pop_front());
    const vaddr_t failed = uvm_km_alloc(kernel_map, 64 * PAGE_SIZE, 0, UVM_KMF_WIRED | UVM_KMF_NOWAIT);
    while (vm_page* pg = taken.pop_front())
        uvm_pagefree(pg);

    CHECK_EQ(failed, 0);
    CHECK_EQ(kernel_map->size, mapped_before);
    CHECK_EQ(uvm_availmem(true), free_before);
}

static constexpr paddr_t BEYOND_MEMORY = 0x70000000;

KERNEL_TEST(contiguous_pages)
{
    constexpr paddr_t ALIGNMENT = 64 << 10;
    pglist pages;
    CHECK_EQ(uvm_pglistalloc(2 * PAGE_SIZE, 0, BEYOND_MEMORY, ALIGNMENT, 0, &pages, 1, true), 0);
    const paddr_t start = uvm_vm_page_to_phys(pages.first());
    CHECK_EQ(start % ALIGNMENT, 0);
    CHECK_EQ(uvm_vm_page_to_phys(pages.last()), start + PAGE_SIZE);
    uvm_pglistfree(&pages);
    CHECK_EQ(uvm_pglistalloc(PAGE_SIZE, BEYOND_MEMORY, 2 * BEYOND_MEMORY, PAGE_SIZE, 0, &pages, 1, true),
             EINVAL);
}

// More pages than the page daemon could ever free, with waiting allowed: the request fails once nothing is
// left to take, and gives back what it gathered meanwhile.
KERNEL_TEST(scattered_pages_beyond_what_can_be_freed)
{
    const int free_before = uvm_availmem(false);
    pglist pages;
    CHECK_EQ(uvm_pglistalloc(ptoa(paddr_t(uvmexp.npages)), 0, BEYOND_MEMORY, PAGE_SIZE, 0, &pages,
                             uvmexp.npages, true),
             ENOMEM);
    CHECK(pages.empty());
    CHECK(uvm_availmem(false) >= free_before);
}

// Frames looked up in turn in every segment, so that each look-up leaves the segment of the one before: the
// first and last frame find their own records, and the frames just outside a segment find another
// segment's record or none.
KERNEL_TEST(frames_find_their_page_records)
{
    const auto record_of = [](paddr_t frame) -> vm_page* {
        for (uvm_physseg_t seg = uvm_physseg_get_first(); uvm_physseg_valid_p(seg);
             seg = uvm_physseg_get_next(seg))
            if (frame >= uvm_physseg_get_start(seg) && frame < uvm_physseg_get_end(seg))
                return uvm_physseg_get_pg(seg, frame - uvm_physseg_get_start(seg));
        return nullptr;
    };
    int segments = 0;
    for (int pass = 0; pass < 2; pass++) {
        for (uvm_physseg_t seg = uvm_physseg_get_first(); uvm_physseg_valid_p(seg);
             seg = uvm_physseg_get_next(seg)) {
            segments += pass == 0;
            const paddr_t start = uvm_physseg_get_start(seg), end = uvm_physseg_get_end(seg);
            for (const paddr_t frame : {start, end - 1, start - 1, end}) {
                if (frame == ~paddr_t{0})
                    continue;
                vm_page* pg = uvm_phys_to_vm_page(ptoa(frame));
                CHECK_EQ(uintptr_t(pg), uintptr_t(record_of(frame)));
                if (pg)
                    CHECK_EQ(uvm_vm_page_to_phys(pg), ptoa(frame));
            }
        }
    }
    CHECK(segments > 1);
}

// A page freed while wired, once alone and once in a batch, gives its wiring back to the count of wired
// pages.
KERNEL_TEST(freeing_a_wired_page_lets_go_of_its_wiring)
{
    const auto wired = uvmexp.wired;
    for (const bool batched : {false, true}) {
        vm_page* pg = uvm_pagealloc(nullptr, 0, nullptr, 0);
        CHECK(pg);
        uvm_pagewire(pg);
        uvm_pagewire(pg);
        CHECK_EQ(uvmexp.wired, wired + 1);
        if (batched)
            uvm_pagefree_batch().add(pg);
        else
            uvm_pagefree(pg);
        CHECK_EQ(uvmexp.wired, wired);
        CHECK_EQ(pg->wire_count, 0);
    }
}

// Every page that the test may take, taken again as the page daemon frees more, until the daemon has nothing
// left to try: the pages of programs, with no swap to put them in.
struct memory_hoard : noncopyable {
    pglist pages;

    ~memory_hoard()
    {
        while (vm_page* pg = pages.pop_front())
            uvm_pagefree(pg);
    }
    void take(int flags = 0)
    {
        while (vm_page* pg = uvm_pagealloc(nullptr, 0, nullptr, flags))
            pages.push_front(pg);
    }
    bool take_until_the_page_daemon_gives_up()
    {
        constexpr int SECONDS = 30;
        for (int tick = 0; tick < SECONDS * hz && !uvm_pagedaemon_gave_up(); tick++) {
            take();
            uvm_kick_pdaemon();
            kpause("hoard", false, 1, nullptr);
        }
        return uvm_pagedaemon_gave_up();
    }
};

// Pages of anonymous objects, such as the kernel's pageable memory, need swap as much as those of anons.
KERNEL_TEST(the_page_daemon_gives_up_once_only_pages_that_need_swap_are_left)
{
    memory_hoard hoard;
    CHECK(hoard.take_until_the_page_daemon_gives_up());
}

// Waits for the page daemon's next pass.
static void await_pass()
{
    for (const int passes = uvmexp.pd_revs; uvmexp.pd_revs == passes;)
        kpause("pass", false, 1, nullptr);
}

// A page that comes back now and then and is taken again at once is not memory coming back: the daemon
// still gives up.
KERNEL_TEST(the_page_daemon_gives_up_though_a_page_comes_and_goes)
{
    constexpr int ROUNDS = 40;
    memory_hoard hoard;
    CHECK(hoard.take_until_the_page_daemon_gives_up());
    for (int round = 0; round < ROUNDS; round++) {
        uvm_pagefree(hoard.pages.pop_front());
        await_pass();
        hoard.take();
        await_pass();
    }
    CHECK(uvm_pagedaemon_gave_up());
}

// Before a fault is refused, the buffer cache gives up what it keeps below its low-water mark, and the pages
// come back at once, not when its pools would let their empty pages go.
KERNEL_TEST(a_fault_about_to_be_refused_gets_the_buffer_caches_memory)
{
    constexpr int BLOCKS = 16, BLOCK_SIZE = 8192;
    for (int block = 0; block < BLOCKS; block++) {
        buf* bp;
        CHECK_EQ(bread(rootvp, block * (BLOCK_SIZE / DEV_BSIZE), BLOCK_SIZE, 0, &bp), 0);
        brelse(bp, 0);
    }
    memory_hoard hoard;
    hoard.take();
    const int free_before = uvm_availmem(false);
    CHECK(uvm_reclaim_cached());
    CHECK(uvm_availmem(false) - free_before >= 2);
}

// Once the page daemon is stuck, what the buffer cache gives up below its low-water mark reaches those who
// wait for memory within a second or so, not when its pools would let their empty pages go, seconds later: a
// reader waiting for one page at a time would wait that long for each.
KERNEL_TEST(a_stuck_page_daemon_gets_the_buffer_caches_memory_at_once)
{
    constexpr int BLOCKS = 16, BLOCK_SIZE = 8192, SECONDS = 2;
    for (int block = 0; block < BLOCKS; block++) {
        buf* bp;
        CHECK_EQ(bread(rootvp, block * (BLOCK_SIZE / DEV_BSIZE), BLOCK_SIZE, 0, &bp), 0);
        brelse(bp, 0);
    }
    const int pool_pages = pool_totalpages();
    memory_hoard hoard;
    CHECK(hoard.take_until_the_page_daemon_gives_up());
    for (int tick = 0; tick < SECONDS * hz; tick++) {
        hoard.take();
        uvm_kick_pdaemon();
        kpause("hoard", false, 1, nullptr);
    }
    CHECK(pool_pages - pool_totalpages() >= BLOCKS * atop(BLOCK_SIZE) / 2);
}

// Lets other threads run until `done`, for at most so many ticks, without sleeping: while the callouts are
// held up, no timeout would end a sleep.
template <typename Done>
static bool run_others_until(Done done, int ticks)
{
    for (const int start = getticks(); !done() && getticks() - start < ticks;)
        yield();
    return done();
}

static bool sleeps_in(const lwp* l, const char* wmesg) { return l->wchan && strcmp(l->wmesg, wmesg) == 0; }

// The freeze this guards against: a thread holds a lock that the callout thread then waits for, and itself
// waits for memory. With the callouts held up, the page daemon's timeout after a pass that got nowhere never
// comes; memory given back must still end its wait, and so the holder's. The memory comes back either long
// after that timeout was due, or at once, while the timeout is still to come.
static void give_back_while_the_callouts_are_held_up(bool before_the_timeout)
{
    static struct {
        mutex lock; // the holder's, which the callout then waits for
        volatile bool held, callout_started, callout_done, got_page;
        callout blocked;
    } plug;
    mutex_init(&plug.lock, MUTEX_DEFAULT, IPL_NONE);
    plug.held = false;
    plug.callout_started = false;
    plug.callout_done = false;
    plug.got_page = false;
    callout_init(&plug.blocked, CALLOUT_MPSAFE);

    memory_hoard hoard;
    CHECK(hoard.take_until_the_page_daemon_gives_up());
    hoard.take(UVM_PGA_USERESERVE); // all that a system thread may have, too
    vm_page* holders_page = nullptr;
    bool stalled, woken;
    {
        test_thread holder([&] {
            mutex_enter(&plug.lock);
            plug.held = true;
            while (!(holders_page = uvm_pagealloc(nullptr, 0, nullptr, 0)))
                uvm_wait("memhold");
            plug.got_page = true;
            mutex_exit(&plug.lock);
        });
        while (!plug.held)
            kpause("held", false, 1, nullptr);
        if (before_the_timeout) { // the daemon has just begun a stalled wait: its timeout is some ticks away
            const int woke = uvmexp.pd_woke;
            run_others_until([&] { return uvmexp.pd_woke != woke && sleeps_in(uvm.pagedaemon, "pdstall"); },
                             hz);
        }
        callout_reset(
            &plug.blocked, 1,
            [](void*) {
                plug.callout_started = true;
                mutex_enter(&plug.lock);
                mutex_exit(&plug.lock);
                plug.callout_done = true;
            },
            nullptr);

        if (before_the_timeout)
            run_others_until([] { return plug.callout_started; }, hz / 4);
        else // far longer than the daemon's timeout, had the callouts run
            run_others_until([] { return false; }, hz / 4);
        stalled = plug.callout_started && !plug.callout_done && !plug.got_page &&
                  sleeps_in(holder.thread, "memhold") && sleeps_in(uvm.pagedaemon, "pdstall");

        for (int freed = 0; freed < uvmexp.freemin && !hoard.pages.empty(); freed++)
            uvm_pagefree(hoard.pages.pop_front());
        woken = run_others_until([] { return plug.got_page; }, hz);
        if (!woken) // so that the test ends: the holder's wait, which nobody else would end
            wakeup(&uvmexp.free_pages);
    }
    callout_halt(&plug.blocked, nullptr);
    callout_destroy(&plug.blocked);
    mutex_destroy(&plug.lock);
    if (holders_page)
        uvm_pagefree(holders_page);
    CHECK(stalled);
    CHECK(woken);
    CHECK(plug.callout_done);
}

KERNEL_TEST(a_stalled_page_daemon_wakes_for_memory_given_back_while_the_callouts_are_held_up)
{
    give_back_while_the_callouts_are_held_up(false);
    give_back_while_the_callouts_are_held_up(true);
}

// Holds the callout thread up, as a lock that a callout needs does while its holder waits for memory: a
// callout is left waiting for a mutex that a thread holds until the fixture goes. Not the test's own thread,
// which would then run at the callout thread's priority, above the ones it is to let run.
class callouts_held_up : noncopyable {
public:
    callouts_held_up()
    {
        mutex_init(&lock_, MUTEX_DEFAULT, IPL_NONE);
        callout_init(&blocked_, CALLOUT_MPSAFE);
        const int error = kthread_create(
            PRI_KTHREAD, KTHREAD_MUSTJOIN, nullptr,
            [](void* self) {
                static_cast<callouts_held_up*>(self)->hold();
                kthread_exit(0);
            },
            this, &holder_, "test");
        KASSERT(error == 0);
        while (!held_)
            kpause("held", false, 1, nullptr);
        callout_reset(
            &blocked_, 1, [](void* self) { static_cast<callouts_held_up*>(self)->block(); }, this);
        run_others_until([this] { return started_; }, hz);
    }
    ~callouts_held_up()
    {
        released_ = true;
        wakeup(&holder_);
        kthread_join(holder_);
        callout_halt(&blocked_, nullptr);
        callout_destroy(&blocked_);
        mutex_destroy(&lock_);
    }
    bool holding() const { return started_ && !done_; }

private:
    void hold()
    {
        mutex_enter(&lock_);
        held_ = true;
        while (!released_)
            tsleep(&holder_, 0, "hold", 0);
        mutex_exit(&lock_);
    }
    void block()
    {
        started_ = true;
        mutex_enter(&lock_);
        mutex_exit(&lock_);
        done_ = true;
    }

    mutex lock_;
    callout blocked_;
    lwp* holder_;
    volatile bool held_ = false, released_ = false, started_ = false, done_ = false;
};

static struct {
    pglist* taken;
    volatile bool waiting, done;
} daemon_work;

// Run by the page daemon, as work of its own that needs memory: takes the last pages, which only the daemon
// may have, and then waits for one more.
static void take_the_last_pages_and_wait_for_one()
{
    while (vm_page* pg = uvm_pagealloc(nullptr, 0, nullptr, 0))
        daemon_work.taken->push_front(pg);
    daemon_work.waiting = true;
    vm_page* pg;
    while (!(pg = uvm_pagealloc(nullptr, 0, nullptr, 0)))
        uvm_wait("pdwork");
    daemon_work.taken->push_front(pg);
    daemon_work.done = true;
}

// Nobody else wakes the daemon when it waits for memory itself, so that wait has a timeout; with the callouts
// held up the timeout never comes, and memory given back must end the wait instead.
KERNEL_TEST(the_page_daemons_own_wait_for_memory_ends_as_memory_comes_back_while_the_callouts_are_held_up)
{
    const auto await_done = [] {
        for (int tick = 0; tick < hz && !daemon_work.done; tick++)
            kpause("pdwork", false, 1, nullptr);
    };
    pglist taken;
    daemon_work.taken = &taken;
    daemon_work.waiting = false;
    daemon_work.done = false;
    memory_hoard hoard;
    hoard.take(UVM_PGA_USERESERVE);
    uvmpd_run_before_next_pass(take_the_last_pages_and_wait_for_one);
    for (int tick = 0; tick < hz && !daemon_work.waiting; tick++)
        kpause("pdwork", false, 1, nullptr);
    bool staged, woken;
    {
        callouts_held_up plug;
        run_others_until([] { return false; }, hz / 4); // twice the wait's timeout, had the callouts run
        staged =
            plug.holding() && daemon_work.waiting && !daemon_work.done && sleeps_in(uvm.pagedaemon, "pdwork");
        for (int freed = 0; freed < uvmexp.freemin && !hoard.pages.empty(); freed++)
            uvm_pagefree(hoard.pages.pop_front());
        woken = run_others_until([] { return daemon_work.done; }, hz);
    }
    uvmpd_run_before_next_pass(nullptr); // had the daemon not gone round at all
    await_done();                        // the wait's timeout, now that the callouts run again
    while (vm_page* pg = taken.pop_front())
        uvm_pagefree(pg);
    CHECK(staged);
    CHECK(woken);
}

static int times_told_since(int32_t from, const char* message)
{
    static char text[4096];
    size_t length = 0;
    for (int32_t i = from; i != msgbufp->write_index && length + 1 < sizeof(text);
         i = (i + 1) % msgbufp->text_size)
        text[length++] = msgbufp->text[i];
    text[length] = '\0';
    int told = 0;
    for (const char* at = text; (at = strstr(at, message)); at += strlen(message))
        told++;
    return told;
}

// While memory stays short the daemon's own wait ends by its timeout several times a second; its message
// must not come each time.
KERNEL_TEST(the_page_daemon_tells_of_its_own_wait_now_and_then)
{
    const int32_t from = msgbufp->write_index;
    pglist taken;
    daemon_work.taken = &taken;
    daemon_work.waiting = false;
    daemon_work.done = false;
    int told;
    {
        memory_hoard hoard;
        hoard.take(UVM_PGA_USERESERVE);
        uvmpd_run_before_next_pass(take_the_last_pages_and_wait_for_one);
        run_others_until([] { return daemon_work.waiting; }, hz);
        run_others_until([] { return false; }, hz / 2); // four of the wait's timeouts
        told = times_told_since(from, "pagedaemon: deadlock detected!");
    }
    uvmpd_run_before_next_pass(nullptr);
    run_others_until([] { return daemon_work.done; }, hz);
    while (vm_page* pg = taken.pop_front())
        uvm_pagefree(pg);
    CHECK(daemon_work.done);
    CHECK(told <= 1);
}

static lwp* thread_named(const char* name)
{
    mutex_guard held(proc_lock);
    for (lwp* l : alllwp)
        if (l->name && strcmp(l->name, name) == 0)
            return l;
    return nullptr;
}

// After a round over the pools the drain thread pauses for a tick, by a timeout; with the callouts held up
// that never comes, and a request after the tick must end the pause instead, or no drain would come again.
KERNEL_TEST(the_pool_drain_threads_pause_ends_with_a_request_while_the_callouts_are_held_up)
{
    lwp* const drainer = thread_named("pooldrain");
    CHECK(drainer);
    bool staged, drained;
    {
        callouts_held_up plug;
        uvmpd_request_pool_drain(true);
        run_others_until([=] { return sleeps_in(drainer, "uvmpdlmt"); }, hz / 4);
        run_others_until([] { return false; }, 4); // the pause's tick long over
        staged = plug.holding() && sleeps_in(drainer, "uvmpdlmt");
        uvmpd_request_pool_drain(false);
        drained = run_others_until([=] { return sleeps_in(drainer, "pooldrain"); }, hz / 4);
    }
    CHECK(staged);
    CHECK(drained);
}

// With every free page taken, a system thread's stack, which must be two adjacent direct-mapped pages, is
// refused once the cache's own are gone: the refusal comes back as no stack, and nothing is written for it.
KERNEL_TEST(system_stack_refused_when_memory_is_gone)
{
    pglist taken;
    while (vm_page* pg = uvm_pagealloc(nullptr, 0, nullptr, UVM_PGA_USERESERVE))
        taken.push_front(pg);
    constexpr int MOST = 64;
    vaddr_t stacks[MOST];
    int got = 0;
    while (got < MOST && (stacks[got] = uvm_uarea_system_alloc()) != 0)
        got++;
    while (vm_page* pg = taken.pop_front())
        uvm_pagefree(pg);
    for (int i = 0; i < got; i++)
        uvm_uarea_system_free(stacks[i]);
    CHECK(got < MOST);
}
