#include "kern/sync/condvar.h"

#include "kern/proc/lwp.h"
#include "kern/time/time.h"

constexpr syncobj cv_syncobj = {
    .flags = SOBJ_SLEEPQ_SORTED,
    .unsleep = sleepq_unsleep,
    .changepri = sleepq_changepri,
    .lendpri = sleepq_lendpri,
    .owner = syncobj_noowner,
};

// The mutex goes only once the thread is on the queue, so whoever takes it next finds the waiter.
static int cv_sleep(condvar* cv, mutex* m, int ticks, bool catch_signals)
{
    lwp* const l = curlwp;
    l->kernel_pri_boost = true;
    sleepq_enter(l, sleepq_hashlock(cv));
    sleepq_enqueue(&cv->waiters, cv, cv->wmesg, &cv_syncobj, catch_signals);
    mutex_exit(m);
    const int error = sleepq_block(ticks, catch_signals, &cv_syncobj);
    mutex_enter(m);
    return error;
}

void cv_wait(condvar* cv, mutex* m) { cv_sleep(cv, m, 0, false); }
int cv_wait_sig(condvar* cv, mutex* m) { return cv_sleep(cv, m, 0, true); }
int cv_timedwait(condvar* cv, mutex* m, int ticks) { return cv_sleep(cv, m, ticks, false); }
int cv_timedwait_sig(condvar* cv, mutex* m, int ticks) { return cv_sleep(cv, m, ticks, true); }

static int bintime_to_ticks(const bintime& bt)
{
    // Far enough below the tick counter's range that the time slept can still be told.
    constexpr int64_t MAX_TICKS = 0x3fffffff;
    if (bt.sec > MAX_TICKS / hz)
        return MAX_TICKS;
    return clamp<int64_t>(hz * bt.sec + (hz * (bt.frac >> 32) >> 32), 1, MAX_TICKS);
}

static bintime ticks_to_bintime(unsigned ticks)
{
    return {ticks / hz, (uint64_t(ticks % hz) << 32) / hz << 32};
}

static int cv_sleep_within(condvar* cv, mutex* m, bintime* budget, bool catch_signals)
{
    if (*budget <= bintime{})
        return EWOULDBLOCK;

    const unsigned start = getticks();
    const int error = cv_sleep(cv, m, bintime_to_ticks(*budget), catch_signals);
    const bintime slept = ticks_to_bintime(getticks() - start);
    *budget = *budget <= slept ? bintime{} : *budget - slept;
    return error;
}

int cv_timedwaitbt(condvar* cv, mutex* m, bintime* budget, const bintime*)
{
    return cv_sleep_within(cv, m, budget, false);
}

int cv_timedwaitbt_sig(condvar* cv, mutex* m, bintime* budget, const bintime*)
{
    return cv_sleep_within(cv, m, budget, true);
}

// An interruptible waiter may leave for a signal and never act on its wake-up, so it does not count as the
// one.
void cv_wakeup_one(condvar* cv)
{
    mutex* lock = sleepq_hashlock(cv);
    while (lwp* l = cv->waiters.first()) {
        const bool dependable = !(l->flags & LWF_SLEEP_INTR);
        sleepq_remove(&cv->waiters, l);
        if (dependable)
            break;
    }
    mutex_spin_exit(lock);
}

void cv_wakeup_all(condvar* cv) { sleepq_wake(&cv->waiters, cv, SLEEPQ_WAKE_ALL, sleepq_hashlock(cv)); }
