// The filter's background thread, above all the collector of expired connections. Each attached instance
// gives up to four work functions; the thread calls them for every instance and sleeps for the shortest
// wait any of them asked for.
//
// The work functions run with the worker lock released: a collection pass takes the configuration lock,
// under which a policy's removal wakes the worker, which takes this lock. A removal request that arrives
// meanwhile waits in the instance's flags until the thread comes back for it.
#include "kern/alloc/kmem.h"
#include "kern/sched/kthread.h"
#include "kern/sync/condvar.h"
#include "kern/time/time.h"
#include "lib/atomic.h"
#include "net/zfw/zfw_impl.h"

namespace {

constexpr unsigned MAX_THREADS = 1;

struct zfw_worker_record {
    mutex lock;
    condvar wakeup;
    condvar exited;
    bool exiting;
    zfw_instance* instances;
    zfw_instance* running; // whose work functions run now, with the lock released
    unsigned nthreads;
    lwp* threads[MAX_THREADS];
};

constinit zfw_worker_record* worker;

unsigned clamp_wait(unsigned wait) { return max(ZFW_WORKER_MIN_WAIT, min(wait, ZFW_WORKER_MAX_WAIT)); }

void unlink_instance(zfw_instance* zfw)
{
    for (zfw_instance** at = &worker->instances; *at; at = &(*at)->worker_next)
        if (*at == zfw) {
            *at = zfw->worker_next;
            break;
        }
    zfw->worker_next = nullptr;
}

void zfw_worker(void* arg)
{
    zfw_worker_record* w = static_cast<zfw_worker_record*>(arg);
    mutex_enter(&w->lock);
    for (;;) {
        unsigned wait = ZFW_WORKER_MAX_WAIT;
        for (zfw_instance* zfw = w->instances; zfw;) {
            zfw_instance* next = zfw->worker_next;
            if (zfw->worker_flags & ZFW_WORKER_REMOVING) {
                if (zfw->worker_flags & ZFW_WORKER_REGISTERED) {
                    mutex_exit(&w->lock);
                    zfwk_thread_unregister(zfw);
                    mutex_enter(&w->lock);
                }
                unlink_instance(zfw);
                zfw->worker_flags = 0;
                cv_broadcast(&w->exited);
                zfw = next;
                continue;
            }
            if (!(zfw->worker_flags & ZFW_WORKER_REGISTERED)) {
                zfwk_thread_register(zfw);
                zfw->worker_flags |= ZFW_WORKER_REGISTERED;
            }
            w->running = zfw;
            mutex_exit(&w->lock);
            for (zfw_workfunc function : zfw->worker_funcs) {
                if (!function)
                    break;
                function(zfw);
            }
            mutex_enter(&w->lock);
            w->running = nullptr;
            wait = min(wait, clamp_wait(zfw->worker_wait));
            // The list may have changed while the lock was out; this one is still on it, being discharged
            // only by this thread.
            next = zfw->worker_next;
            if (zfw->worker_flags & ZFW_WORKER_REMOVING)
                continue; // handled at once, on the next turn of this loop
            zfw = next;
        }
        if (w->exiting) {
            mutex_exit(&w->lock);
            kthread_exit(0);
        }
        (void)cv_timedwait(&w->wakeup, &w->lock, max(1, int(uint64_t(wait) * unsigned(hz) / 1000)));
    }
}

} // namespace

int zfw_worker_sysinit(unsigned threads)
{
    if (threads == 0)
        return 0;
    worker = kmem_new<zfw_worker_record>(KM_SLEEP);
    mutex_init(&worker->lock, MUTEX_DEFAULT, IPL_NONE);
    cv_init(&worker->wakeup, "zfwgcw");
    cv_init(&worker->exited, "zfwgcx");
    for (unsigned i = 0; i < min(threads, MAX_THREADS); i++) {
        if (kthread_create(PRI_NONE, KTHREAD_MPSAFE | KTHREAD_MUSTJOIN, nullptr, zfw_worker, worker,
                           &worker->threads[i], "zfwgc%u", i) != 0) {
            zfw_worker_sysfini();
            return ENOMEM;
        }
        worker->nthreads++;
    }
    return 0;
}

void zfw_worker_sysfini()
{
    if (!worker)
        return;
    {
        mutex_guard held(worker->lock);
        worker->exiting = true;
        cv_broadcast(&worker->wakeup);
    }
    for (unsigned i = 0; i < worker->nthreads; i++)
        kthread_join(worker->threads[i]);
    cv_destroy(&worker->wakeup);
    cv_destroy(&worker->exited);
    mutex_destroy(&worker->lock);
    kmem_delete(worker);
    worker = nullptr;
}

int zfw_worker_addfunc(zfw_instance* zfw, zfw_workfunc function)
{
    for (zfw_workfunc& slot : zfw->worker_funcs)
        if (!slot) {
            slot = function;
            return 0;
        }
    return -1;
}

void zfw_worker_enlist(zfw_instance* zfw)
{
    if (!worker)
        return;
    mutex_guard held(worker->lock);
    zfw->worker_next = worker->instances;
    worker->instances = zfw;
    zfw->worker_flags |= ZFW_WORKER_ATTACHED;
}

void zfw_worker_signal(zfw_instance* zfw)
{
    if (!worker || !(atomic_load_relaxed(&zfw->worker_flags) & ZFW_WORKER_ATTACHED))
        return;
    mutex_guard held(worker->lock);
    cv_signal(&worker->wakeup);
}

void zfw_worker_discharge(zfw_instance* zfw)
{
    if (!worker || !(zfw->worker_flags & ZFW_WORKER_ATTACHED))
        return;
    mutex_guard held(worker->lock);
    zfw->worker_flags |= ZFW_WORKER_REMOVING;
    cv_broadcast(&worker->wakeup);
    while (zfw->worker_flags & ZFW_WORKER_ATTACHED)
        cv_wait(&worker->exited, &worker->lock);
}
