#include "arch/mips/intr.h"
#include "dev/sysmon/sysmon.h"
#include "kern/alloc/kmem.h"
#include "kern/log/printf.h"
#include "kern/sched/kthread.h"
#include "kern/sync/condvar.h"
#include "kern/sync/once.h"
#include "lib/list.h"

struct sysmon_task {
    void (*function)(void*);
    void* arg;
    unsigned priority;
    list_link<sysmon_task> link;
};

static mutex sysmon_task_queue_init_mtx;       // keeps starts and stops of the thread apart; comes first
static unsigned sysmon_task_queue_initialized; // users of the thread

static mutex sysmon_task_queue_mtx; // guards all below
static condvar sysmon_task_queue_cv{};
static constinit list<sysmon_task, &sysmon_task::link> sysmon_task_queue;
static bool sysmon_task_queue_cleanup_sem; // the thread is asked to stop
static lwp* sysmon_task_queue_lwp;

static void prepare()
{
    static constinit once prepared;
    run_once(&prepared, [] {
        mutex_init(&sysmon_task_queue_init_mtx, MUTEX_DEFAULT, IPL_NONE);
        mutex_init(&sysmon_task_queue_mtx, MUTEX_DEFAULT, IPL_VM);
        cv_init(&sysmon_task_queue_cv, "smtaskq");
        return 0;
    });
}

// Null when it is time to stop.
static sysmon_task* await_task()
{
    mutex_guard held(sysmon_task_queue_mtx);
    while (sysmon_task_queue.empty() && !sysmon_task_queue_cleanup_sem)
        cv_wait(&sysmon_task_queue_cv, &sysmon_task_queue_mtx);
    if (sysmon_task_queue.empty()) {
        sysmon_task_queue_cleanup_sem = false;
        sysmon_task_queue_lwp = nullptr;
        cv_broadcast(&sysmon_task_queue_cv);
    }
    return sysmon_task_queue.pop_front();
}

static void sysmon_task_queue_thread(void*)
{
    while (sysmon_task* task = await_task()) {
        task->function(task->arg);
        kmem_delete(task);
    }
    kthread_exit(0);
}

static void enqueue(sysmon_task* task)
{
    mutex_guard held(sysmon_task_queue_mtx);
    sysmon_task* lower =
        sysmon_task_queue.find([&](const sysmon_task* other) { return other->priority < task->priority; });
    sysmon_task_queue.insert_before(lower, task);
    cv_broadcast(&sysmon_task_queue_cv);
}

int sysmon_task_queue_sched(unsigned priority, void (*function)(void*), void* arg)
{
    prepare();
    if (!sysmon_task_queue_lwp)
        aprint_debug("WARNING: Callback scheduled before sysmon task queue thread present\n");
    if (!function)
        return EINVAL;

    auto task = kmem_new<sysmon_task>(KM_NOSLEEP);
    if (!task)
        return ENOMEM;
    enqueue(&(*task = {function, arg, priority}));
    return 0;
}

void sysmon_task_queue_barrier(unsigned priority)
{
    auto announce = [](void* reached) {
        mutex_guard held(sysmon_task_queue_mtx);
        *static_cast<bool*>(reached) = true;
        cv_broadcast(&sysmon_task_queue_cv);
    };

    bool reached = false;
    enqueue(&(*kmem_new<sysmon_task>() = {announce, &reached, priority}));
    mutex_guard held(sysmon_task_queue_mtx);
    while (!reached)
        cv_wait(&sysmon_task_queue_cv, &sysmon_task_queue_mtx);
}

int sysmon_task_queue_init()
{
    prepare();
    mutex_guard held(sysmon_task_queue_init_mtx);
    if (sysmon_task_queue_initialized++ != 0)
        return 0;

    if (const int error = kthread_create(PRI_NONE, KTHREAD_MPSAFE, nullptr, sysmon_task_queue_thread, nullptr,
                                         &sysmon_task_queue_lwp, "sysmon")) {
        printf("Unable to create sysmon task queue thread, error = %d\n", error);
        panic("sysmon_task_queue_init");
    }
    return 0;
}

int sysmon_task_queue_fini()
{
    prepare();
    mutex_guard starting(sysmon_task_queue_init_mtx);
    if (sysmon_task_queue_initialized > 1)
        return EBUSY;
    if (sysmon_task_queue_initialized == 0)
        return 0; // no thread to stop

    sysmon_task_queue_initialized = 0;
    mutex_guard held(sysmon_task_queue_mtx);
    sysmon_task_queue_cleanup_sem = true;
    cv_broadcast(&sysmon_task_queue_cv);
    while (sysmon_task_queue_cleanup_sem)
        cv_wait(&sysmon_task_queue_cv, &sysmon_task_queue_mtx);
    return 0;
}

MODULE_WITH_COMMAND(MODULE_CLASS_MISC, sysmon_taskq, nullptr,
                    (module_life_cycle_command<sysmon_task_queue_init, sysmon_task_queue_fini>));
