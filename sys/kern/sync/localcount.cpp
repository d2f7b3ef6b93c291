// With one processor there is one counter, and the cross-call of a drain runs once.
#include "kern/sync/localcount.h"

#include "kern/sched/sched.h"
#include "kern/sync/condvar.h"
#include "kern/sync/xcall.h"
#include "lib/atomic.h"

// Never a valid address: what a count's total points at once it has been drained.
static int64_t* const DRAINED = reinterpret_cast<int64_t*>(1);

void localcount_init(localcount* lc) { *lc = {}; }
void localcount_fini(localcount* lc) { KASSERT(lc->total == nullptr || lc->total == DRAINED); }

void localcount_acquire(localcount* lc)
{
    kpreempt_guard steady;
    atomic_inc(&lc->count);
}

void localcount_release(localcount* lc, condvar* cv, mutex* interlock)
{
    kpreempt_guard steady;
    if (likely(atomic_load_relaxed(&lc->total) == nullptr)) {
        atomic_dec(&lc->count);
        return;
    }
    mutex_guard held(interlock);
    if (--*lc->total == 0)
        cv_broadcast(cv);
}

// Each processor hands its counter over to the drainer's total.
static void localcount_xc(void* count, void* lock)
{
    localcount* const lc = static_cast<localcount*>(count);
    mutex_guard held(static_cast<mutex*>(lock));
    *lc->total += atomic_swap(&lc->count, 0L);
}

void localcount_drain(localcount* lc, condvar* cv, mutex* interlock)
{
    int64_t total = 0;
    lc->total = &total;
    mutex_exit(interlock);
    xc_wait(xc_broadcast(0, localcount_xc, lc, interlock));
    mutex_enter(interlock);
    while (total != 0)
        cv_wait(cv, interlock);
    lc->total = DRAINED;
}

int localcount_debug_refcnt(const localcount*) { return 0; }
