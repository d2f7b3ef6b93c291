// Local counts: reference counts that are nearly free to take and drop, and dear only to drain.
//
// The owner stops new references from being taken, drains the count, and may then only finish it. Releasers
// and the drainer name the same condition variable and interlock.
#pragma once

#include "lib/base.h"

struct condvar;
struct mutex;

// The count of each processor; while a drain is under way, the drainer's running total takes the releases.
struct localcount {
    int64_t* total; // null unless draining; DRAINED once drained
    long count;
};

void localcount_init(localcount* lc);
void localcount_fini(localcount* lc);
void localcount_acquire(localcount* lc);
void localcount_release(localcount* lc, condvar* cv, mutex* interlock);
void localcount_drain(localcount* lc, condvar* cv, mutex* interlock); // called with the interlock held
int localcount_debug_refcnt(const localcount* lc);                    // not kept: 0
