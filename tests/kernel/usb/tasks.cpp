// The USB task queues: a detach that waits for its task must not return while the task still runs.
#include "dev/usb/usbdi.h"
#include "kern/sync/sleepq.h"
#include "kernel_test.h"
#include "test_thread.h"

namespace {

struct held_task {
    usb_task task;
    volatile bool running = false, released = false;
    volatile int calls = 0;
};

// Runs until the test lets it go.
void hold(void* arg)
{
    auto* held = static_cast<held_task*>(arg);
    held->running = true;
    while (!held->released)
        (void)kpause("taskhold", false, 1, nullptr);
    held->running = false;
    held->calls = held->calls + 1;
}

} // namespace

// Queued again while it runs, as an interrupt may do: the wait takes the queued call off and still waits for
// the running one, since its caller frees what the task uses as soon as it returns.
KERNEL_TEST(usb_task_wait_outlasts_a_running_task_queued_again)
{
    // Static, so that a task left running by a failed check touches no stack that has gone.
    static held_task held;
    usb_init_task(&held.task, hold, &held, 0);
    usb_add_task(nullptr, &held.task, USB_TASKQ_DRIVER);
    for (int tries = 0; tries < 100 && !held.running; tries++)
        settle(1);
    CHECK(held.running);
    usb_add_task(nullptr, &held.task, USB_TASKQ_DRIVER);
    CHECK(usb_task_pending(nullptr, &held.task));

    volatile bool waited = false, removed = false;
    {
        test_thread waiter([&] {
            removed = usb_rem_task_wait(nullptr, &held.task, USB_TASKQ_DRIVER, nullptr);
            waited = true;
        });
        settle(4);
        const bool returned_early = waited;
        held.released = true;
        settle(4);
        CHECK(!returned_early);
    }
    CHECK(waited);
    CHECK(removed);
    CHECK(!usb_task_pending(nullptr, &held.task));
    // The call queued again never ran.
    settle(4);
    CHECK_EQ(held.calls, 1);
}
