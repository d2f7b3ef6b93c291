// Local counts: reference counts that are nearly free to take and drop, and dear only to drain.
//
// The owner stops new references from being taken, drains the count, and may then only finish it. Releasers
// and the drainer name the same condition variable and interlock.
#pragma once

#include "lib/base.h"

struct condvar;
struct mutex;

struct localcount {
    int count;
    bool draining;
};

void localcount_init(localcount* lc);
void localcount_fini(localcount* lc);
void localcount_acquire(localcount* lc);
void localcount_release(localcount* lc, condvar* cv, mutex* interlock);
void localcount_drain(localcount* lc, condvar* cv, mutex* interlock); // called with the interlock held
