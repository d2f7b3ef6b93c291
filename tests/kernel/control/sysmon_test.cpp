// The monitoring device's minors and its queue of deferred work.
#include "dev/sysmon/sysmon.h"
#include "kernel_test.h"
#include "test_thread.h"

// Shared by the tests and never emptied: the second test expects the first one's five letters
// before its own, so they run in this order.
static event_trace ran;
// Volatile because the task thread polls it while the test's thread sets it.
static volatile bool released;

static void note(void* event) { ran.add(static_cast<char>(reinterpret_cast<uintptr_t>(event))); }

static void note_when_released(void* event)
{
    while (!released)
        settle(1);
    note(event);
}

// The letter itself travels in the pointer, which note turns back into a character and never
// follows.
static void* event(char name) { return reinterpret_cast<void*>(uintptr_t(name)); }

KERNEL_TEST(higher_priorities_run_first_and_equals_in_order)
{
    // The first task holds the thread until the others are all queued.
    CHECK_EQ(sysmon_task_queue_sched(9, note_when_released, event('h')), 0);
    // Gives the thread time to take up the first task, so that it is already running when the
    // others are queued.
    settle();
    CHECK_EQ(sysmon_task_queue_sched(0, note, event('a')), 0);
    CHECK_EQ(sysmon_task_queue_sched(5, note, event('b')), 0);
    CHECK_EQ(sysmon_task_queue_sched(0, note, event('c')), 0);
    CHECK_EQ(sysmon_task_queue_sched(5, note, event('d')), 0);
    CHECK_EQ(sysmon_task_queue_sched(5, nullptr, nullptr), EINVAL);
    released = true;
    // At the lowest priority used here, so it returns only after the tasks queued above have run.
    sysmon_task_queue_barrier(0);
    CHECK(ran.is("hbdac"));
}

KERNEL_TEST(the_thread_stays_while_another_uses_it)
{
    CHECK_EQ(sysmon_task_queue_init(), 0);
    // The thread has another user besides this test, so it cannot be stopped, and the task below
    // still runs.
    CHECK_EQ(sysmon_task_queue_fini(), EBUSY);
    CHECK_EQ(sysmon_task_queue_sched(1, note, event('x')), 0);
    sysmon_task_queue_barrier(1);
    CHECK(ran.is("hbdacx"));
}

KERNEL_TEST(a_minor_takes_one_service)
{
    static const sysmon_opvec other = {};
    CHECK_EQ(sysmon_attach_minor(SYSMON_MINOR_WDOG, &other), EEXIST);
    CHECK_EQ(sysmon_attach_minor(SYSMON_MINOR_POWER, &other), EEXIST);
}
