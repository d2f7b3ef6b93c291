// A job goes straight to an idle worker if there is one. Otherwise it waits for the pool's dispatcher, which
// can sleep to make a new one.
//
// Lock order: a job's lock, then the pool's.
#include "kern/sched/threadpool.h"

#include "kern/alloc/kmem.h"
#include "kern/alloc/pool.h"
#include "kern/proc/lwp.h"
#include "kern/sched/cpu.h"
#include "kern/sched/kthread.h"
#include "kern/sysctl/sysctl.h"
#include "kern/time/time.h"

// Runs jobs on pools of kernel threads, shared by all users who ask for the same processor and
// priority. A job's thread field carries its state: null when it is not scheduled, the pool's
// dispatcher while it is queued, and a worker from the handover until threadpool_job_done().
// Workers wait on the idle list and leave after a timeout, while the dispatcher makes new ones
// when jobs are queued and nobody is idle. The job's reference count keeps
// threadpool_job_destroy() waiting while the pool may still touch the job.
struct threadpool_thread {
    threadpool* pool;
    threadpool_job* job;
    char* own_name; // while it goes by the job's
    condvar wanted;
    list_link<threadpool_thread> idle_link;
};

struct threadpool {
    mutex lock; // guards the next five
    // Its address in a job's thread field marks the job as queued. Its condvar wakes both the
    // dispatcher and threadpool_destroy().
    threadpool_thread dispatcher;
    list<threadpool_job, &threadpool_job::link> jobs;
    list<threadpool_thread, &threadpool_thread::idle_link> idle;
    unsigned threads; // with the dispatcher
    bool dying;

    cpu_info* cpu; // null for an unbound pool
    int priority;
    list_link<threadpool> link; // threadpools_lock, like the next
    unsigned users;
};

// One pool for each processor.
struct threadpool_percpu : threadpool {};

static mutex threadpools_lock;
static list<threadpool, &threadpool::link> threadpools;
static object_cache<threadpool_thread> thread_cache{};
static int threadpool_idle_time_ms = 30000;

void threadpools_init()
{
    mutex_init(&threadpools_lock, MUTEX_DEFAULT, IPL_NONE);
    thread_cache.init("thplthrd");
}

static int start_thread(threadpool_thread* thread, void (*body)(void*), const char* role)
{
    const threadpool* pool = thread->pool;
    // On processor 2 with priority 50 a worker is called "poolthread/2@50"; in an unbound pool
    // with PRI_NONE it is plain "poolthread".
    char cpu[8] = "", priority[8] = "";
    if (pool->cpu)
        snprintf(cpu, sizeof(cpu), "/%d", cpu_index(pool->cpu));
    if (pool->priority != PRI_NONE)
        snprintf(priority, sizeof(priority), "@%d", pool->priority);
    return kthread_create(pool->priority, KTHREAD_MPSAFE | (pool->priority < PRI_KERNEL ? KTHREAD_TS : 0),
                          pool->cpu, body, thread, nullptr, "%s%s%s", role, cpu, priority);
}

// With the pool's lock. The last thread to leave, be it a worker or the dispatcher, wakes
// threadpool_destroy().
static void threadpool_rele(threadpool* pool)
{
    if (--pool->threads == 0)
        cv_broadcast(&pool->dispatcher.wanted);
}

// With both locks. Returns false if no worker is idle.
static bool hand_to_worker(threadpool* pool, threadpool_job* job)
{
    // The worker leaves the idle list here and not when it wakes, so that no second job can be
    // given to it in between.
    threadpool_thread* const worker = pool->idle.pop_front();
    if (!worker)
        return false;
    worker->job = job;
    job->thread = worker;
    cv_broadcast(&worker->wanted);
    return true;
}

// With the job's lock. The dispatcher adds references without it, but only to a job that is queued.
static void release_job(threadpool_job* job)
{
    job->refcount--;
    cv_broadcast(&job->changed);
}

// Returns false when it is time for the worker to leave.
static bool wait_for_job(threadpool_thread* self)
{
    threadpool* const pool = self->pool;
    while (!self->job) {
        // The timeout is at least one tick, however few milliseconds are set.
        if (pool->dying ||
            cv_timedwait(&self->wanted, &pool->lock, max(mstohz(threadpool_idle_time_ms), 1u)) != 0)
            break;
    }
    // The job decides, not the reason for waking: one may have been handed over just as the wait
    // timed out, and it must still run.
    return self->job != nullptr;
}

static void rename_self(char* name)
{
    lwp_guard held(curlwp);
    curlwp->name = name;
}

[[noreturn]] static void worker_thread(void* arg)
{
    auto* const self = static_cast<threadpool_thread*>(arg);
    threadpool* const pool = self->pool;
    self->own_name = curlwp->name;

    mutex_spin_enter(&pool->lock);
    while (wait_for_job(self)) {
        mutex_spin_exit(&pool->lock);
        rename_self(self->job->name);
        self->job->function(self->job);
        mutex_spin_enter(&pool->lock);
        // The job may have been destroyed once it called threadpool_job_done(), so from here on
        // only the worker's own pointer to it is touched.
        self->job = nullptr;
        pool->idle.push_back(self);
    }
    // Without a job the worker was never taken off the idle list, so it is still there to be
    // removed.
    pool->idle.remove(self);
    threadpool_rele(pool);
    mutex_spin_exit(&pool->lock);

    thread_cache.put(self);
    kthread_exit(0);
}

// This and the next are called with the pool's lock, and release it for a while.
static void add_worker(threadpool* pool)
{
    mutex_spin_exit(&pool->lock);
    threadpool_thread* const worker = thread_cache.create();
    worker->pool = pool;
    cv_init(&worker->wanted, "pooljob");

    // It cannot run before this thread next sleeps, by when it is on the list.
    const int error = start_thread(worker, worker_thread, "poolthread");
    if (error) {
        thread_cache.put(worker);
        // The jobs stay queued, and the dispatcher tries again after a second.
        kpause("thrdplcr", false, hz, nullptr);
    }
    mutex_spin_enter(&pool->lock);
    if (!error) {
        pool->threads++;
        pool->idle.push_back(worker);
    }
}

static void dispatch(threadpool* pool, threadpool_job* job)
{
    job->refcount++;
    // The job's lock comes before the pool's, so the pool's has to be dropped first; the extra
    // reference keeps the job from being destroyed meanwhile. On return the guards unwind in
    // reverse, which keeps to the order as well.
    mutex_released unlocked(pool->lock);
    mutex_guard job_held(job->lock);

    // Meanwhile the job may have been cancelled, and the worker taken.
    if (job->thread == &pool->dispatcher) {
        spin_guard held(pool->lock);
        if (hand_to_worker(pool, job))
            pool->jobs.remove(job);
    }
    release_job(job);
}

[[noreturn]] static void threadpool_dispatcher_thread(void* arg)
{
    threadpool* const pool = static_cast<threadpool_thread*>(arg)->pool;
    mutex_spin_enter(&pool->lock);
    // Queued jobs are still handed out when the pool is dying. Each round looks at the lists
    // afresh, because every branch lets go of the lock.
    while (!pool->jobs.empty() || !pool->dying) {
        if (pool->jobs.empty())
            cv_wait(&pool->dispatcher.wanted, &pool->lock);
        else if (pool->idle.empty())
            add_worker(pool);
        else
            dispatch(pool, pool->jobs.first());
    }
    threadpool_rele(pool);
    mutex_spin_exit(&pool->lock);
    kthread_exit(0);
}

static int threadpool_create(threadpool* pool, cpu_info* ci, int priority)
{
    mutex_init(&pool->lock, MUTEX_DEFAULT, IPL_VM);
    pool->dispatcher.pool = pool;
    cv_init(&pool->dispatcher.wanted, "pooldisp");
    // The dispatcher is counted before it starts; add_worker() counts the others.
    pool->threads = 1;
    pool->cpu = ci;
    pool->priority = priority;
    return start_thread(&pool->dispatcher, threadpool_dispatcher_thread, "pooldisp");
}

static void threadpool_destroy(threadpool* pool)
{
    spin_guard held(pool->lock);
    pool->dying = true;
    cv_broadcast(&pool->dispatcher.wanted);
    // Busy workers are not on this list. They see dying when they next come to wait for a job.
    for (threadpool_thread* worker : pool->idle)
        cv_broadcast(&worker->wanted);
    while (pool->threads != 0)
        cv_wait(&pool->dispatcher.wanted, &pool->lock);
}

// Unbound pools have a null cpu and per-processor ones do not, so a match on cpu also settles
// which type the pool was created as, and the cast below holds.
template <typename Pool>
static int get_pool(Pool** result, cpu_info* ci, int priority)
{
    if (priority < PRI_NONE || priority > PRI_HIGHEST)
        return EINVAL;

    // Held across the creation too, so that two callers cannot both miss the pool and make it
    // twice.
    mutex_guard held(threadpools_lock);
    threadpool* pool =
        threadpools.find([=](threadpool* p) { return p->cpu == ci && p->priority == priority; });
    if (!pool) {
        kmem_ptr<Pool> fresh;
        TRY(threadpool_create(fresh.get(), ci, priority));
        pool = fresh.release();
        threadpools.push_front(pool);
    }
    pool->users++;
    *result = static_cast<Pool*>(pool);
    return 0;
}

template <typename Pool>
static void put_pool(Pool* pool)
{
    {
        mutex_guard held(threadpools_lock);
        if (--pool->users != 0)
            return;
        // Once off the list the pool cannot be found by get_pool(), so the slow wait for its
        // threads needs no global lock.
        threadpools.remove(pool);
    }
    threadpool_destroy(pool);
    kmem_delete(pool);
}

int threadpool_get(threadpool** result, int priority) { return get_pool(result, nullptr, priority); }
void threadpool_put(threadpool* pool, int) { put_pool(pool); }
int threadpool_percpu_get(threadpool_percpu** result, int priority)
{
    return get_pool(result, curcpu(), priority);
}
void threadpool_percpu_put(threadpool_percpu* pools, int) { put_pool(pools); }
threadpool* threadpool_percpu_ref(threadpool_percpu* pools) { return pools; }
threadpool* threadpool_percpu_ref_remote(threadpool_percpu* pools, cpu_info*) { return pools; }

void threadpool_job_init(threadpool_job* job, void (*function)(threadpool_job*), mutex* lock,
                         const char* format, ...)
{
    *job = {.lock = lock, .function = function};
    va_list args;
    va_start(args, format);
    vsnprintf(job->name, sizeof(job->name), format, args);
    va_end(args);
    cv_init(&job->changed, job->name);
}

static void threadpool_job_dead(threadpool_job* job)
{
    panic("threadpool job %p ran after destruction", job);
}

void threadpool_job_destroy(threadpool_job* job)
{
    {
        mutex_guard held(job->lock);
        // This does not cancel anything: a job that is still queued or running is waited for until
        // it is done.
        while (job->refcount != 0)
            cv_wait(&job->changed, job->lock);
    }
    cv_destroy(&job->changed);
    *job = {.function = threadpool_job_dead, .name = {"deadjob"}};
}

void threadpool_job_done(threadpool_job* job)
{
    // The worker goes by the name stored inside the job, so it must take back its own before the
    // reference is dropped and the job can be destroyed.
    rename_self(std::exchange(job->thread, nullptr)->own_name);
    release_job(job);
}

void threadpool_schedule_job(threadpool* pool, threadpool_job* job)
{
    // Already queued or running, so the request is dropped. After threadpool_job_done() the job
    // can be scheduled again, even before its function has returned.
    if (job->thread)
        return;

    spin_guard held(pool->lock);
    job->refcount++;
    if (!hand_to_worker(pool, job)) {
        job->thread = &pool->dispatcher;
        pool->jobs.push_back(job);
        cv_broadcast(&pool->dispatcher.wanted);
    }
}

// With the job's lock. True means that the job is not scheduled any more; false, that a worker has
// it, whether or not the function has begun.
bool threadpool_cancel_job_async(threadpool* pool, threadpool_job* job)
{
    if (job->thread == &pool->dispatcher) {
        spin_guard held(pool->lock);
        job->thread = nullptr;
        pool->jobs.remove(job);
        // This drops the reference taken when the job was scheduled. If dispatch() holds one as
        // well, the count goes from 2 to 1 here, and to 0 when dispatch() finds the job cancelled
        // and lets go.
        release_job(job);
    }
    return job->thread == nullptr;
}

void threadpool_cancel_job(threadpool* pool, threadpool_job* job)
{
    // Asked again after each wakeup, as a broadcast tells only that some reference was dropped.
    while (!threadpool_cancel_job_async(pool, job))
        cv_wait(&job->changed, job->lock);
}

static int sysctl_kern_threadpool_idle_ms(const sysctl_request& rq)
{
    int value = threadpool_idle_time_ms;
    TRY(sysctl_exchange(rq, &value));
    // Refused before it is stored. A new value counts from a worker's next wait; those already
    // waiting keep their old timeout.
    if (value < 1)
        return EINVAL;
    if (rq.is_write())
        threadpool_idle_time_ms = value;
    return 0;
}

SYSCTL_SETUP(sysctl_threadpool_setup)
{
    sysctl_dir(log, {CTL_KERN})
        .node("threadpool", "threadpool subsystem options")
        .computed<int>("idle_ms", "idle thread timeout in ms", sysctl_kern_threadpool_idle_ms,
                       {.flags = SYSCTL_F_READWRITE});
}
