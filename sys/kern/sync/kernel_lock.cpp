#include "kern/sync/kernel_lock.h"

#include "kern/init/init.h"
#include "kern/log/printf.h"
#include "kern/proc/lwp.h"
#include "kern/sched/cpu.h"
#include "kern/sync/pserialize.h"

static mutex kernconfig_mutex;
static unsigned kernconfig_recurse;

void kernconfig_lock_init() { mutex_init(&kernconfig_mutex, MUTEX_DEFAULT, IPL_NONE); }
bool kernconfig_is_held() { return mutex_owned(&kernconfig_mutex); }

void kernconfig_lock()
{
    if (!kernconfig_is_held())
        mutex_enter(&kernconfig_mutex);
    kernconfig_recurse++;
}

void kernconfig_unlock()
{
    KASSERT(kernconfig_is_held());
    if (--kernconfig_recurse == 0)
        mutex_exit(&kernconfig_mutex);
}

// The big lock belongs to a processor, and there is no other to keep out: all that remains of it is the
// count.

void kernel_lock_init() { curcpu()->data.kernel_lock_holds = 0; }
bool _kernel_locked_p() { return curcpu()->data.kernel_lock_holds != 0; }

void _kernel_lock(int holds)
{
    spl_guard raised(IPL_VM);
    curcpu()->data.kernel_lock_holds += holds;
    curlwp->kernel_lock_holds += holds;
}

void _kernel_unlock(int holds, int* old_holds)
{
    const int had = curlwp->kernel_lock_holds;
    if (had != 0)
        _kernel_lock(holds == KERNEL_UNLOCK_ALL ? -had : holds == KERNEL_UNLOCK_ONE ? -1 : -holds);
    if (old_holds)
        *old_holds = had;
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
        panic("%s: %s caller=%p", __func__, reason, __builtin_return_address(0));
}
