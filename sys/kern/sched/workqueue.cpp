/*
 * Passes work items through a linked list to one kernel thread for each queue. Enqueuers append
 * under the queue's lock; the worker detaches the whole list at once and runs it unlocked as a
 * batch, so that functions may sleep or enqueue. One condition variable carries new work, the end
 * of a batch, closing and the worker's exit, so each sleeper rechecks its own condition in a loop.
 * Destruction raises closing and waits for the worker to leave before it frees anything.
 */
#include "kern/sched/workqueue.h"

#include "kern/alloc/kmem.h"
#include "kern/proc/lwp.h"
#include "kern/sched/cpu.h"
#include "kern/sched/kthread.h"
#include "lib/string.h"

struct workqueue {
    void (*function)(work* item, void* arg);
    void* arg;
    int flags;
    char name[LWP_NAME_MAX];

    mutex lock; // guards all below
    condvar changed;
    work* pending;
    work** tail;
    unsigned generation; // odd while a batch runs
    bool closing;
    lwp* worker; // null once it has left
};

// The function may free the item or queue it again.
static void run_batch(const workqueue* wq, work* item)
{
    while (item)
        wq->function(std::exchange(item, item->next), wq->arg);
}

static void serve(workqueue* wq)
{
    mutex_guard held(wq->lock);
    // The queue must be both closing and empty for the loop to end, so even items enqueued during
    // the last batch get their turn.
    while (wq->pending || !wq->closing) {
        if (!wq->pending) {
            cv_wait(&wq->changed, &wq->lock);
            continue;
        }

        work* const batch = std::exchange(wq->pending, nullptr);
        // Until this reset, tail may point into the detached batch, whose items may be freed while
        // they run.
        wq->tail = &wq->pending;
        wq->generation++;
        mutex_exit(&wq->lock);
        run_batch(wq, batch);
        mutex_enter(&wq->lock);
        wq->generation++;
        cv_broadcast(&wq->changed);
    }
    // The destroyer frees the queue once it sees this null, so the worker must not touch it after
    // serve() returns.
    wq->worker = nullptr;
    cv_broadcast(&wq->changed);
}

[[noreturn]] static void workqueue_worker(void* arg)
{
    workqueue* const wq = static_cast<workqueue*>(arg);
    if (wq->flags & WQ_FPU)
        kthread_fpu_enter();
    serve(wq);
    kthread_exit(0);
}

int workqueue_create(workqueue** result, const char* name, void (*function)(work* item, void* arg), void* arg,
                     int priority, int ipl, int flags)
{
    kmem_ptr<workqueue> wq;
    wq->function = function;
    wq->arg = arg;
    wq->flags = flags;
    strlcpy(wq->name, name, sizeof(wq->name));
    mutex_init(&wq->lock, MUTEX_DEFAULT, ipl);
    cv_init(&wq->changed, wq->name);
    wq->tail = &wq->pending;

    const int thread_flags =
        ((flags & WQ_MPSAFE) ? KTHREAD_MPSAFE : 0) | (priority < PRI_KERNEL ? KTHREAD_TS : 0);
    if (flags & WQ_PERCPU)
        TRY(kthread_create(priority, thread_flags, curcpu(), workqueue_worker, wq.get(), &wq->worker, "%s/%u",
                           name, cpu_index(curcpu())));
    else
        TRY(kthread_create(priority, thread_flags, nullptr, workqueue_worker, wq.get(), &wq->worker, "%s",
                           name));
    *result = wq.release();
    return 0;
}

void workqueue_destroy(workqueue* wq)
{
    {
        mutex_guard held(wq->lock);
        wq->closing = true;
        cv_broadcast(&wq->changed);
        while (wq->worker)
            cv_wait(&wq->changed, &wq->lock);
    }
    cv_destroy(&wq->changed);
    mutex_destroy(&wq->lock);
    kmem_delete(wq);
}

void workqueue_enqueue(workqueue* wq, work* item, cpu_info*)
{
    // tail is the address of the last link, which is pending itself on an empty list, so the first
    // item needs no special case.
    mutex_guard held(wq->lock);
    item->next = nullptr;
    *std::exchange(wq->tail, &item->next) = item;
    cv_broadcast(&wq->changed);
}

static bool is_pending(const workqueue* wq, const work* wanted)
{
    const work* item = wq->pending;
    while (item && item != wanted)
        item = item->next;
    return item != nullptr;
}

// Waits for the running batch as a whole: having seen generation 5, it sleeps until the number
// differs, and later batches cannot prolong the wait.
void workqueue_wait(workqueue* wq, work* item)
{
    mutex_guard held(wq->lock);
    // The worker would wait for itself, as its batch cannot end before this call returns.
    if (curlwp == wq->worker)
        return;
    while (is_pending(wq, item))
        cv_wait(&wq->changed, &wq->lock);

    // The batch that is running may hold it.
    for (const unsigned seen = wq->generation; seen % 2 != 0 && wq->generation == seen;)
        cv_wait(&wq->changed, &wq->lock);
}
