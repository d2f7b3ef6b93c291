/*
 * Implements two recursive locks of different kinds, and the test for whether the caller may
 * sleep. The configuration lock is a mutex with an owner and a depth beside it, so nested takes by
 * one thread never touch the mutex. The big lock is one word taken by compare-and-swap; the
 * processor's count of holds decides when the word is freed, and the thread's count tells how many
 * holds it can give up. Both counts change at splvm, in step with the word.
 */
#include "kern/sync/kernel_lock.h"

#include "kern/init/init.h"
#include "kern/log/printf.h"
#include "kern/proc/lwp.h"
#include "kern/sched/cpu.h"
#include "kern/sched/sched.h"
#include "kern/sync/lockdebug.h"
#include "kern/sync/pserialize.h"
#include "lib/atomic.h"

static mutex kernconfig_mutex;
static lwp* kernconfig_lwp;
static unsigned kernconfig_recurse;

void kernconfig_lock_init()
{
    mutex_init(&kernconfig_mutex, MUTEX_DEFAULT, IPL_NONE);
    kernconfig_lwp = nullptr;
    kernconfig_recurse = 0;
}

bool kernconfig_is_held() { return mutex_owned(&kernconfig_mutex); }

void kernconfig_lock()
{
    // Read without the mutex: only this thread ever stores its own address here, so a stale value
    // can't look like a match.
    if (kernconfig_lwp != curlwp) {
        mutex_enter(&kernconfig_mutex);
        kernconfig_lwp = curlwp;
    }
    kernconfig_recurse++;
}

void kernconfig_unlock()
{
    KASSERT(kernconfig_lwp == curlwp);
    if (--kernconfig_recurse == 0) {
        // Must come before mutex_exit(), or it could wipe out the next owner's entry.
        kernconfig_lwp = nullptr;
        mutex_exit(&kernconfig_mutex);
    }
}

// The big lock: a word of its own line, and a count of holds by the processor and by the thread.
alignas(128) static volatile uint32_t kernel_lock;
static bool kernel_lock_dodebug;

static void _kernel_lock_dump(const void*, lock_printer print)
{
    const cpu_info* ci = curcpu();
    print("curcpu holds : %18d wanted by: %#018lx\n", ci->data.kernel_lock_holds,
          reinterpret_cast<unsigned long>(ci->data.kernel_lock_wanted));
}

constinit const lockops _kernel_lock_ops = {"Kernel lock", LOCKOPS_SPIN, _kernel_lock_dump};

void kernel_lock_init()
{
    kernel_lock = 0;
    kernel_lock_dodebug = false;
}

bool _kernel_locked_p() { return kernel_lock != 0; }

[[gnu::noinline]] static void kernel_lock_spin() { compiler_barrier(); }

static bool kernel_lock_try() { return atomic_cas(&kernel_lock, 0u, 1u) == 0; }

void _kernel_lock(int holds)
{
    cpu_info* const ci = curcpu();
    int s = splvm();
    // A nonzero count means this processor already owns the word, so only the counts grow.
    if (ci->data.kernel_lock_holds != 0 || kernel_lock_try()) {
        ci->data.kernel_lock_holds += holds;
        curlwp->kernel_lock_holds += holds;
        splx(s);
        return;
    }

    // Only another processor can hold it: while this one waits, its threads are not preempted.
    membar_producer();
    // Kept and put back at the end, so that a wait nested in another leaves the outer one's mark
    // in place.
    lwp* const wanted = ci->data.kernel_lock_wanted;
    ci->data.kernel_lock_wanted = curlwp;
    do {
        // Interrupts get in while the lock is busy; only the attempt itself runs at splvm.
        splx(s);
        while (kernel_lock != 0)
            kernel_lock_spin();
        s = splvm();
    } while (!kernel_lock_try());
    ci->data.kernel_lock_holds = holds;
    curlwp->kernel_lock_holds = holds;
    splx(s);
    atomic_swap(&ci->data.kernel_lock_wanted, wanted);
    membar_sync();
}

void _kernel_unlock(int holds, int* old_holds)
{
    lwp* const l = curlwp;
    const int had = l->kernel_lock_holds;
    if (old_holds)
        *old_holds = had;
    if (had == 0)
        return;
    // With three holds, KERNEL_UNLOCK_ALL gives 3 and KERNEL_UNLOCK_ONE gives 1; a positive number
    // stands for itself.
    holds = holds == KERNEL_UNLOCK_ALL ? had : holds == KERNEL_UNLOCK_ONE ? 1 : holds;
    KASSERT(holds <= had);

    cpu_info* const ci = curcpu();
    const int s = splvm();
    const bool last = ci->data.kernel_lock_holds == holds;
    ci->data.kernel_lock_holds -= holds;
    l->kernel_lock_holds -= holds;
    if (last) {
        // Writes made under the lock must be visible before the word reads as free.
        membar_release();
        kernel_lock = 0;
    }
    splx(s);
    if (last && l->preempt_deferred)
        kpreempt(0);
}

static const char* reason_not_to_sleep()
{
    if (pserialize_in_read_section())
        return "pserialize";
    if (cpu_softintr_p())
        return "softint";
    if (cpu_intr_p())
        return "interrupt";
    if (!cold && (curlwp->flags & LWF_IDLE))
        return "idle";
    return nullptr;
}

void assert_sleepable()
{
    const char* reason = reason_not_to_sleep();
    if (reason && !panicstr)
        panic("%s: %s caller=%p", "assert_sleepable", reason, __builtin_return_address(0));
}
