// What the scheduler's own files and the sleep queues share.
#pragma once

#include "kern/proc/lwp.h"
#include "kern/sched/cpu.h"
#include "kern/sched/sched.h"
#include "kern/time/time.h"

// lwp::preempt_deferred
inline constexpr int PREEMPT_REQUESTED = 0x1;
inline constexpr int PREEMPT_COUNTED = 0x2;

// A time-sharing thread that has slept in the kernel runs ahead of those that have not.
inline int effective_priority(const lwp* l)
{
    int priority = l->priority;
    if (l->kernel_pri_boost && priority < PRI_KERNEL && !(l->flags & LWF_SYSTEM))
        priority = priority / 2 + l->kernel_pri_base;
    return max(priority, l->aux_pri);
}

inline void set_inherited_priority(lwp* l, int priority)
{
    l->inherited_pri = priority;
    l->aux_pri = max(priority, l->protect_pri);
}

inline bool lwp_is_waiting(const lwp* l)
{
    return l->state == LWP_SLEEPING || l->state == LWP_STOPPED || l->state == LWP_SUSPENDED;
}

// Puts a locked thread on the run queue, whose lock becomes its own. The caller still holds the old one.
void sched_make_runnable(lwp* l);

// Once a second, with the thread's lock.
void sched_lwp_stats(lwp* l);
void sched_pstats_hook(lwp* l, bool batch);
