// Thread pools: jobs run by kernel threads that come on demand and retire when idle.
//
// A job belongs to its caller and is guarded by the caller's mutex, which must be held to schedule or cancel
// it. Its function is called without the mutex, and ends by taking it and calling threadpool_job_done().
#pragma once

#include "kern/sched/priority.h"
#include "kern/sync/condvar.h"
#include "lib/list.h"

struct cpu_info;
struct threadpool;
struct threadpool_percpu;
struct threadpool_thread;

struct threadpool_job {
    mutex* lock;
    threadpool_thread* thread; // null when idle; the dispatcher while queued
    list_link<threadpool_job> link;
    unsigned refcount;
    condvar changed;
    void (*function)(threadpool_job* job);
    char name[16];
};

void threadpools_init();

// Pools are shared by all users of a priority, which may be PRI_NONE.
[[nodiscard]] int threadpool_get(threadpool** result, int priority);
void threadpool_put(threadpool* pool, int priority);

[[nodiscard]] int threadpool_percpu_get(threadpool_percpu** result, int priority);
void threadpool_percpu_put(threadpool_percpu* pools, int priority);
threadpool* threadpool_percpu_ref(threadpool_percpu* pools);
threadpool* threadpool_percpu_ref_remote(threadpool_percpu* pools, cpu_info* ci);

[[gnu::format(printf, 4, 5)]] void threadpool_job_init(threadpool_job* job, void (*function)(threadpool_job*),
                                                       mutex* lock, const char* format, ...);
void threadpool_job_destroy(threadpool_job* job); // without the job's mutex
void threadpool_job_done(threadpool_job* job);

void threadpool_schedule_job(threadpool* pool, threadpool_job* job);     // nothing if it is queued or running
bool threadpool_cancel_job_async(threadpool* pool, threadpool_job* job); // false if it is too late
void threadpool_cancel_job(threadpool* pool, threadpool_job* job);       // waits if it is too late
