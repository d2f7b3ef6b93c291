// Threads and soft interrupts count under each kind of lock, while the simulator adds interrupts at random.
#include "kern/sched/sched.h"
#include "kern/sync/rwlock.h"
#include "kern/sync/rwlock_reader.h"
#include "kern/time/callout.h"
#include "kernel_test.h"
#include "lib/atomic.h"
#include "test_thread.h"

static constexpr unsigned THREAD_ROUNDS = 20000;

// The callout takes these locks too, so they are shared between threads and soft interrupts.
static struct {
    mutex adaptive, spin;
    rwlock rw;
    volatile unsigned under_adaptive, under_spin, under_rw, under_rw_in_line, upgraded, atomic;
    unsigned torn_reads, callout_rounds;
    struct callout callout;
} shared = {};

// Wide open to an interrupt between the load and the store.
static void count_slowly(volatile unsigned* counter)
{
    // Two overlapping calls that both load 7 would both store 8, leaving the total one short. The
    // ~0u in between is a value no real count reaches, so a reader that sees it got in during a
    // write.
    const unsigned value = *counter;
    for (unsigned i = 0; i < 4; i++)
        *counter = ~0u;
    *counter = value + 1;
}

static void count_once()
{
    {
        mutex_guard held(shared.adaptive);
        count_slowly(&shared.under_adaptive);
    }
    {
        spin_guard held(shared.spin);
        count_slowly(&shared.under_spin);
    }
    rw_enter(&shared.rw, RW_WRITER);
    count_slowly(&shared.under_rw);
    // Counting has to be finished by now, since readers may enter from here on.
    rw_downgrade(&shared.rw);
    rw_exit(&shared.rw);
    {
        rw_guard held(shared.rw, RW_READER);
        if (shared.under_rw == ~0u)
            shared.torn_reads++;
    }

    // The same through the in-line uncontended paths, whose sections an interrupt must not split.
    rw_enter_writer(&shared.rw);
    count_slowly(&shared.under_rw_in_line);
    rw_downgrade_inline(&shared.rw);
    rw_exit_held(&shared.rw);
    {
        rw_read_guard held(shared.rw);
        if (shared.under_rw_in_line == ~0u)
            shared.torn_reads++;
    }
    rw_enter_reader(&shared.rw);
    // The upgrade can fail, and the hold is then still a reader's and must be released as one.
    if (rw_tryupgrade_inline(&shared.rw)) {
        count_slowly(&shared.upgraded);
        rw_exit_writer(&shared.rw);
    } else {
        rw_exit_reader(&shared.rw);
    }
    atomic_inc(&shared.atomic);
}

static void count_in_callout(void*)
{
    count_once();
    shared.callout_rounds++;
    // Rearms itself one tick ahead, so it keeps interrupting the threads until it is halted.
    callout_schedule(&shared.callout, 1);
}

static void count_in_thread()
{
    for (unsigned i = 0; i < THREAD_ROUNDS; i++) {
        count_once();
        preempt_point();
    }
}

KERNEL_TEST(counters_stay_exact_under_contention)
{
    const uint64_t blocks = event_count("softint", "clk block/0");
    mutex_init(&shared.spin, MUTEX_DEFAULT, IPL_VM);
    callout_init(&shared.callout, CALLOUT_MPSAFE);
    callout_reset(&shared.callout, 1, count_in_callout, nullptr);
    {
        test_thread first(count_in_thread), second(count_in_thread), third(count_in_thread);
    }
    // Halted before callout_rounds is read, so that the total cannot move. With 700 callout rounds
    // it would be 60700.
    callout_halt(&shared.callout, nullptr);

    const unsigned total = 3 * THREAD_ROUNDS + shared.callout_rounds;
    // Shows that soft interrupts really had to block; exact totals would prove little without
    // contention.
    CHECK(event_count("softint", "clk block/0") - blocks > 500);
    CHECK_EQ(shared.under_adaptive, total);
    CHECK_EQ(shared.under_spin, total);
    CHECK_EQ(shared.under_rw, total);
    CHECK_EQ(shared.under_rw_in_line, total);
    // Failed upgrades are not counted, so no exact figure can be expected here.
    CHECK(shared.upgraded > 0);
    CHECK_EQ(shared.rw.owner, 0u);
    CHECK_EQ(shared.atomic, total);
    CHECK_EQ(shared.torn_reads, 0);
}
