// The uncontended take and release of an adaptive mutex that only threads take, in line.
//
// The caller vouches that no interrupt, hard or soft, ever takes the mutex, in any of its users. Then the
// free owner word can be read and written by two plain accesses: with one processor and kernel code never
// preempted, only an interrupt can break in between them, and it leaves this mutex alone; a soft interrupt
// that blocks hands the processor straight back to the thread it broke into, so no other thread runs
// meanwhile either. (mutex_enter() cannot assume that, for a soft interrupt may take an adaptive mutex, and
// so it is a restartable sequence.) Anything but the free word, or the caller's own without waiters, goes to
// the calls. This header is for the kernel's own build.
#pragma once

#include "arch/mips/curlwp.h"
#include "kern/sync/mutex.h"

// The owner word's accesses stay between what comes before and what comes after.
[[gnu::always_inline]] inline void mutex_enter_threads_only(mutex* m)
{
    asm volatile("" : : : "memory");
    if (likely(m->owner == 0))
        m->owner = reinterpret_cast<uintptr_t>(curlwp);
    else
        mutex_enter(m);
    asm volatile("" : : : "memory");
}

[[gnu::always_inline]] inline void mutex_exit_threads_only(mutex* m)
{
    asm volatile("" : : : "memory");
    if (likely(m->owner == reinterpret_cast<uintptr_t>(curlwp)))
        m->owner = 0;
    else
        mutex_exit(m);
    asm volatile("" : : : "memory");
}
