// Suspension of an LWP that is busy in the kernel when it is asked for.

#include "abi/sched.h"
#include "kern/proc/proc.h"
#include "kern/sync/condvar.h"
#include "kernel_test.h"
#include "test_thread.h"
#include "uvm/uvm.h"

namespace {
struct sleeper {
    mutex lock;
    condvar wake;
    bool woke;
    int error;
};
} // namespace

// Waits for the lock without a chance of interruption, then sleeps on the condition as a system call would.
static void take_lock_then_sleep(void* argument)
{
    auto* s = static_cast<sleeper*>(argument);
    mutex_enter(&s->lock);
    s->error = cv_wait_sig(&s->wake, &s->lock);
    s->woke = true;
    mutex_exit(&s->lock);
    lwp_exit(curlwp);
}

// A thread asked to suspend while it waits uninterruptibly cannot be woken for it then. The first
// interruptible sleep it comes to must end at once and take it to the user boundary, or the suspending
// thread waits for as long as that sleep lasts.
KERNEL_TEST(a_suspension_asked_outside_a_sleep_ends_the_next_one)
{
    lwp* const self = curlwp;
    proc* const p = self->process;
    sleeper s{};
    mutex_init(&s.lock, MUTEX_DEFAULT, IPL_NONE);
    cv_init(&s.wake, "sleeper");

    mutex_enter(&s.lock);
    const vaddr_t uarea = uvm_uarea_alloc();
    CHECK(uarea != 0);
    lwp* thread;
    const int created = lwp_create(self, p, uarea, 0, nullptr, 0, take_lock_then_sleep, &s, &thread,
                                   SCHED_OTHER, &self->sigmask, &lwp_ss_init);
    if (created != 0) {
        mutex_exit(&s.lock);
        uvm_uarea_free(uarea);
        CHECK_EQ(created, 0);
    }
    const lwpid_t lid = thread->lid;
    lwp_start(thread, 0);
    settle(); // it waits for the lock
    int suspended;
    {
        mutex_guard held(p->lock);
        lwp_lock(thread);
        suspended = lwp_suspend(self, thread);
    }
    mutex_exit(&s.lock);
    settle(); // it takes the lock and comes to the condition

    mutex_enter(&s.lock);
    const bool woke_by_itself = s.woke;
    cv_broadcast(&s.wake);
    mutex_exit(&s.lock);
    settle();
    int collected;
    {
        mutex_guard held(p->lock);
        collected = lwp_wait(self, lid, nullptr, false);
    }

    CHECK_EQ(suspended, 0);
    CHECK_EQ(collected, 0);
    CHECK(woke_by_itself);
    CHECK_EQ(s.error, ERESTART);
}
