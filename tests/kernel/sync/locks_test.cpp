/*
 * Drives the kernel's locks, condition variables, reference counts and cross calls into contention
 * and compares the outcome with an exact order or value. Typically the test's own thread takes a
 * lock or reference, starts threads that block on it, and sleeps in settle so that they get to
 * run. They report through locals captured by reference or a shared event_trace. Closing the inner
 * block joins them, so what they wait for must be released, signalled or timed out by then, and
 * the results are final when the checks below it run.
 */
#include "kern/proc/lwp.h"
#include "kern/sched/sched.h"
#include "kern/sync/kernel_lock.h"
#include "kern/sync/localcount.h"
#include "kern/sync/psref.h"
#include "kern/sync/rwlock.h"
#include "kern/sync/xcall.h"
#include "kern/time/time.h"
#include "kernel_test.h"
#include "test_thread.h"

// The mutexes are released in the order they were taken, not in reverse. Leaving the lower one
// must keep the level at IPL_HIGH, because the other is still held; only the last exit brings back
// IPL_NONE.
KERNEL_TEST(spin_mutexes_restore_the_level_with_the_last)
{
    mutex low, high;
    mutex_init(&low, MUTEX_ADAPTIVE, IPL_VM);
    mutex_init(&high, MUTEX_ADAPTIVE, IPL_HIGH);

    mutex_enter(&low);
    mutex_enter(&high);
    mutex_exit(&low);
    const int between = curcpu()->ipl;
    mutex_exit(&high);
    CHECK_EQ(between, IPL_HIGH);
    CHECK_EQ(curcpu()->ipl, IPL_NONE);
}

KERNEL_TEST(priority_is_lent_along_a_chain_of_owners_and_taken_back)
{
    mutex outer = {}, inner = {};
    int middle_during = 0, middle_after = 0, own_during = 0;

    mutex_enter(&inner);
    {
        test_thread middle(
            [&] {
                mutex_enter(&outer);
                mutex_enter(&inner);
                mutex_exit(&inner);
                mutex_exit(&outer);
                middle_after = lwp_eprio(curlwp);
            },
            150);
        // The middle thread must own outer and be blocked on inner before the urgent one starts,
        // or there would be no chain to lend along.
        settle();
        test_thread urgent([&] { mutex_guard held(outer); }, 200);
        settle();

        // Urgent (200) waits on outer, owned by middle (150), which waits on inner, owned by this
        // thread, so 200 has to reach both owners. It is read before inner is released, while both
        // threads are still blocked.
        middle_during = lwp_eprio(middle.thread);
        own_during = lwp_eprio(curlwp);
        mutex_exit(&inner);
    }
    CHECK_EQ(middle_during, 200);
    CHECK_EQ(own_during, 200);
    CHECK_EQ(middle_after, 150);
    CHECK_EQ(curlwp->inherited_pri, PRI_NONE);
}

KERNEL_TEST(readers_and_writers_take_turns)
{
    rwlock lock = {};
    event_trace trace;
    const auto visit = [&](rw_op op, char name) {
        return [&, op, name] {
            rw_guard held(lock, op);
            trace.add(name);
            // Sleeping with the lock held shows who shares it: two readers inside together leave
            // "rs..", while taking turns would leave "r.s.".
            settle();
            trace.add('.');
        };
    };

    rw_enter(&lock, RW_READER);
    bool reader_kept_out;
    {
        test_thread writer1(visit(RW_WRITER, 'W'));
        test_thread reader1(visit(RW_READER, 'r'));
        test_thread writer2(visit(RW_WRITER, 'X'));
        test_thread reader2(visit(RW_READER, 's'));
        settle();
        // The lock is only read-held here, yet a new reader is refused because writers are queued.
        // On release the first writer goes, then both readers together, ahead of the second
        // writer.
        reader_kept_out = !rw_tryenter(&lock, RW_READER);
        rw_exit(&lock);
    }
    CHECK(reader_kept_out);
    CHECK(trace.is("W.rs..X."));
    CHECK_EQ(lock.owner, 0);
}

KERNEL_TEST(rwlocks_upgrade_and_downgrade_around_waiters)
{
    rwlock lock = {};
    event_trace trace;

    rw_enter(&lock, RW_READER);
    rw_enter(&lock, RW_READER);
    // With two read holds the upgrade must fail; after one is dropped, the remaining holder can
    // upgrade even with threads queued.
    CHECK(!rw_tryupgrade(&lock));
    rw_exit(&lock);
    {
        test_thread writer([&] {
            rw_guard held(lock, RW_WRITER);
            trace.add('W');
        });
        test_thread reader([&] {
            rw_guard held(lock, RW_READER);
            trace.add('r');
        });
        settle();
        trace.add(rw_tryupgrade(&lock) && rw_write_held(&lock) ? 'u' : '?');
        rw_downgrade(&lock);
        // The downgrade admits the waiting reader beside this thread, so 'r' comes before 'x'. The
        // writer has to wait until the read holds are gone.
        settle();
        trace.add('x');
        rw_exit(&lock);
    }
    CHECK(trace.is("urxW"));
    CHECK_EQ(lock.owner, 0);
}

KERNEL_TEST(condition_variables_wake_by_priority_and_do_not_count_on_interruptible_waiters)
{
    mutex lock = {};
    condvar cv;
    cv_init(&cv, "test");
    event_trace trace;
    const auto wait = [&](char name, bool interruptible) {
        return [&, name, interruptible] {
            mutex_guard held(lock);
            // A wait that times out returns nonzero and leaves no trace, so a lost wakeup shows as
            // a missing letter.
            if ((interruptible ? cv_timedwait_sig : cv_timedwait)(&cv, &lock, hz) == 0)
                trace.add(name);
        };
    };
    {
        test_thread a(wait('a', true)), b(wait('b', false)), c(wait('c', false));
        settle();
        // Queued last but with a higher priority, so the first signal wakes it.
        test_thread urgent(wait('U', false), PRI_KTHREAD + 1);
        for (int i = 0; i < 3; i++) {
            settle();
            trace.add('|');
            // The second signal wakes a, which is interruptible and so might not use the wakeup,
            // and therefore goes on to wake b as well. The third wakes c, giving "|U|ab|c".
            cv_signal(&cv);
        }
    }
    CHECK(trace.is("|U|ab|c"));
}

KERNEL_TEST(timed_waits_use_up_their_budget)
{
    mutex lock = {};
    condvar cv;
    cv_init(&cv, "test");
    mutex_guard held(lock);

    // Sleeping first starts the measurement just after a tick, so the elapsed ticks can be
    // compared exactly.
    settle();
    // The fraction counts in units of 2^-64 second, so 2^62 is a quarter of a second, or hz / 4
    // ticks.
    bintime budget = {0, uint64_t(1) << 62};
    const int start = getticks();
    CHECK_EQ(cv_timedwaitbt(&cv, &lock, &budget), EWOULDBLOCK);
    CHECK_EQ(getticks() - start, hz / 4);
    CHECK(!time_is_set(budget));
    CHECK_EQ(cv_timedwaitbt(&cv, &lock, &budget), EWOULDBLOCK);
}

KERNEL_TEST(wakeup_tells_apart_channels_that_share_a_queue)
{
    // Two neighbouring bytes of one aligned word: distinct channels whose addresses differ only in
    // the lowest bit.
    alignas(8) static char channels[2];
    int results[2];
    {
        test_thread first([&] { results[0] = tsleep(&channels[0], 0, "test", 10); });
        test_thread second([&] { results[1] = tsleep(&channels[1], 0, "test", 10); });
        settle();
        wakeup(&channels[1]);
    }
    CHECK_EQ(results[0], EWOULDBLOCK);
    CHECK_EQ(results[1], 0);
}

KERNEL_TEST(draining_waits_for_the_last_reference)
{
    mutex lock = {};
    condvar cv;
    cv_init(&cv, "test");
    localcount count;
    localcount_init(&count);
    psref_class* const cls = psref_class_create("test", IPL_SOFTNET);
    psref_target target;
    psref_target_init(&target, cls);
    event_trace trace;

    psref ref, copy;
    psref_acquire(&ref, &target, cls);
    psref_copy(&copy, &ref, cls);
    for (int i = 0; i < 3; i++)
        localcount_acquire(&count);
    // Three references less two leave one for the drain to wait for.
    localcount_release(&count, &cv, &lock);
    localcount_release(&count, &cv, &lock);
    {
        test_thread owner([&] {
            psref_target_destroy(&target, cls);
            trace.add('P');
            mutex_guard held(lock);
            localcount_drain(&count, &cv, &lock);
            trace.add('L');
        });
        psref_release(&ref, &target, cls);
        // The owner first runs here, when ref is already gone, so the copy alone holds up the
        // destruction.
        settle();
        trace.add('p');
        psref_release(&copy, &target, cls);
        // With the copy released the owner adds 'P', then blocks in the drain until the last count
        // is released.
        settle();
        trace.add('l');
        localcount_release(&count, &cv, &lock);
    }
    psref_class_destroy(cls);
    CHECK(trace.is("pPlL"));
}

KERNEL_TEST(the_big_lock_and_the_configuration_lock_count_their_holds)
{
    int old = -1;
    _kernel_lock(2);
    _kernel_lock(1);
    const bool held = _kernel_locked_p();
    _kernel_unlock(KERNEL_UNLOCK_ONE, &old);
    CHECK(held && _kernel_locked_p());
    // The number handed back is the count before the unlock: 2 + 1 = 3, then 2, then 0 when
    // nothing is held.
    CHECK_EQ(old, 3);
    _kernel_unlock(KERNEL_UNLOCK_ALL, &old);
    CHECK_EQ(old, 2);
    CHECK(!_kernel_locked_p());
    _kernel_unlock(KERNEL_UNLOCK_ALL, &old);
    CHECK_EQ(old, 0);

    event_trace trace;
    kernconfig_lock();
    kernconfig_lock();
    kernconfig_unlock();
    {
        test_thread other([&] {
            kernconfig_guard configuration;
            trace.add('o');
        });
        settle();
        // One of the two holds remains, so the other thread is still blocked and 'h' precedes 'o'.
        trace.add(kernconfig_is_held() ? 'h' : '-');
        kernconfig_unlock();
    }
    CHECK(trace.is("ho"));
}

KERNEL_TEST(cross_calls_run_in_the_context_asked_for)
{
    const xc_func note_level = [](void* level, void*) { *static_cast<int*>(level) = curcpu()->ipl; };
    const struct {
        unsigned flags;
        int level;
    } cases[] = {
        {0, IPL_NONE}, {XC_HIGHPRI, IPL_SOFTSERIAL}, {XC_HIGHPRI | xc_encode_ipl(IPL_SOFTBIO), IPL_SOFTBIO}};

    for (const auto& [flags, expected] : cases) {
        int level = -1;
        // The call writes to a local of this loop, so it must have finished before the level is
        // read and goes out of scope.
        xc_wait(xc_broadcast(flags, note_level, &level, nullptr));
        CHECK_EQ(level, expected);
    }
}
