// With one processor the per-processor counters are a single word.
#include "kern/sync/localcount.h"

#include "kern/sync/condvar.h"
#include "lib/atomic.h"

void localcount_init(localcount* lc) { *lc = {}; }
void localcount_fini(localcount* lc) { KASSERT(lc->count == 0); }
void localcount_acquire(localcount* lc) { atomic_inc(&lc->count); }

// The drainer is a thread, so it cannot start between the test of the flag and the decrement.
void localcount_release(localcount* lc, condvar* cv, mutex* interlock)
{
    if (likely(!lc->draining))
        return atomic_dec(&lc->count);

    mutex_guard held(interlock);
    if (atomic_dec_nv(&lc->count) == 0)
        cv_broadcast(cv);
}

void localcount_drain(localcount* lc, condvar* cv, mutex* interlock)
{
    lc->draining = true;
    membar_sync();
    while (lc->count != 0)
        cv_wait(cv, interlock);
}
