// Workqueues: work items run one after the other in a kernel thread, where they may sleep.
//
// The caller owns an item's memory and must not enqueue it again until its function has been called.
#pragma once

#include "kern/sched/priority.h"
#include "lib/base.h"

struct cpu_info;
struct workqueue;

struct work {
    work* next;
};

enum : int {
    WQ_MPSAFE = 0x1,
    WQ_PERCPU = 0x2, // a queue and a thread for each processor
    WQ_FPU = 0x4,
};

// ipl is the highest level from which items are enqueued.
[[nodiscard]] int workqueue_create(workqueue** result, const char* name,
                                   void (*function)(work* item, void* arg), void* arg, int priority, int ipl,
                                   int flags);
void workqueue_destroy(workqueue* wq); // pending items still run
void workqueue_enqueue(workqueue* wq, work* item, cpu_info* ci);
void workqueue_wait(workqueue* wq, work* item); // until it is neither queued nor running
