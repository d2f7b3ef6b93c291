// Condition variables.
//
// A waiter holds the mutex that guards its condition, and tests the condition again after every wait. The
// mutex may be of either kind, but no other spin mutex may be held. Waking is allowed from any context up to
// IPL_SCHED, and costs one load when nobody waits.
#pragma once

#include "kern/sync/mutex.h"
#include "kern/sync/sleepq.h"

struct bintime;

struct condvar {
    sleepq waiters;
    const char* wmesg;
};

inline void cv_init(condvar* cv, const char* wmesg) { *cv = {.waiters = {}, .wmesg = wmesg}; }

inline void cv_destroy(condvar*) {}

// The _sig forms may give EINTR or ERESTART, the timed ones EWOULDBLOCK. No limit for 0 ticks.
void cv_wait(condvar* cv, mutex* m);
[[nodiscard]] int cv_wait_sig(condvar* cv, mutex* m);
int cv_timedwait(condvar* cv, mutex* m, int ticks);
[[nodiscard]] int cv_timedwait_sig(condvar* cv, mutex* m, int ticks);

// These take the time slept off the budget; an empty budget is EWOULDBLOCK at once.
int cv_timedwaitbt(condvar* cv, mutex* m, bintime* budget, const bintime* epsilon = nullptr);
[[nodiscard]] int cv_timedwaitbt_sig(condvar* cv, mutex* m, bintime* budget,
                                     const bintime* epsilon = nullptr);

void cv_wakeup_one(condvar* cv);
void cv_wakeup_all(condvar* cv);

inline bool cv_has_waiters(const condvar* cv)
{
    compiler_barrier();
    return !cv->waiters.empty();
}

inline bool cv_is_valid(const condvar* cv) { return cv->wmesg != nullptr; }

inline void cv_signal(condvar* cv)
{
    if (unlikely(cv_has_waiters(cv)))
        cv_wakeup_one(cv);
}

inline void cv_broadcast(condvar* cv)
{
    if (unlikely(cv_has_waiters(cv)))
        cv_wakeup_all(cv);
}
