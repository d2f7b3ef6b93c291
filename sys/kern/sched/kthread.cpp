// Kernel threads, and the idle thread among them.
#include "kern/sched/kthread.h"

#include "kern/sched/machine_hooks.h"

#include "kern/alloc/kmem.h"
#include "kern/log/printf.h"
#include "kern/proc/proc.h"
#include "kern/sched/internal.h"
#include "kern/sched/kcpuset.h"
#include "uvm/uvm.h"

static mutex kthread_lock;
static condvar kthread_cv{};
static lwp* kthread_jtarget; // the thread being joined: one at a time

void kthread_sysinit()
{
    mutex_init(&kthread_lock, MUTEX_DEFAULT, IPL_NONE);
    cv_init(&kthread_cv, "kthrwait");
}

static void launch(lwp* l, int priority, int flags, cpu_info* ci)
{
    if (priority == PRI_NONE)
        priority = (flags & KTHREAD_TS) ? MAXPRI_USER : PRI_KTHREAD;

    mutex_guard held(proc0.lock);
    lwp_lock(l);
    lwp_changepri(l, priority);
    if (ci)
        l->private_flags |= LPF_BOUND;
    if (flags & KTHREAD_MUSTJOIN)
        l->private_flags |= LPF_MUST_JOIN;
    if (flags & KTHREAD_INTR)
        l->private_flags |= LPF_INTR;
    if (!(flags & KTHREAD_MPSAFE))
        l->private_flags &= ~LPF_MPSAFE;

    // An idle thread is not made runnable, so it must be unlocked here; setrunnable() takes over
    // the others still locked.
    if (flags & KTHREAD_IDLE)
        lwp_unlock(l);
    else
        setrunnable(l);
}

int kthread_create(int priority, int flags, cpu_info* ci, void (*function)(void*), void* arg, lwp** result,
                   const char* format, ...)
{
    const vaddr_t uarea = uvm_uarea_system_alloc();
    if (!uarea)
        return ENOMEM;

    lwp* l;
    const int sched_class = (flags & KTHREAD_TS) ? SCHED_OTHER : SCHED_RR;
    if (const int error = lwp_create(&lwp0, &proc0, uarea, LWP_CREATE_DETACHED, nullptr, 0, function, arg, &l,
                                     sched_class, &lwp0.sigmask, &lwp0.sigstack)) {
        // A failed lwp_create() has not taken over the stack area.
        uvm_uarea_system_free(uarea);
        return error;
    }

    if (format) {
        char* name = kmem_new_array<char>(LWP_NAME_MAX);
        va_list args;
        va_start(args, format);
        vsnprintf(name, LWP_NAME_MAX, format, args);
        va_end(args);
        l->name = name;
    }

    // Stored before launch(), since the new thread may run, and even exit, before launch()
    // returns.
    if (result)
        *result = l;
    launch(l, priority, flags, ci);
    return 0;
}

void kthread_exit(int status)
{
    lwp* const l = curlwp;
    if (status != 0)
        printf("WARNING: kthread `%s' (%d) exits with status %d\n", l->name ? l->name : "unnamed", l->lid,
               status);

    if (l->private_flags & LPF_MUST_JOIN) {
        mutex_guard held(kthread_lock);
        // The thread stays until kthread_join() names it. Clearing the target then both releases
        // that joiner and frees the place for the next, hence the broadcast.
        while (kthread_jtarget != l)
            cv_wait(&kthread_cv, &kthread_lock);
        kthread_jtarget = nullptr;
        cv_broadcast(&kthread_cv);
    }

    lwp_exit(l);
    panic("kthread_exit");
}

void kthread_join(lwp* l)
{
    mutex_guard held(kthread_lock);
    while (kthread_jtarget)
        cv_wait(&kthread_cv, &kthread_lock);
    kthread_jtarget = l;
    cv_broadcast(&kthread_cv);
    // The test is for l and not for null, as another joiner may have taken the place before this
    // one wakes. A thread made without KTHREAD_MUSTJOIN does not clear the target, so joining one
    // would wait for good.
    while (kthread_jtarget == l)
        cv_wait(&kthread_cv, &kthread_lock);
}

int kthread_fpu_enter()
{
    lwp_guard held(curlwp);
    // Calls nest: the outermost gets 0, and its exit clears the flag again. An inner call gets the
    // flag itself, and handing that back makes its exit do nothing.
    const int previous = curlwp->flags & LWF_SYSTEM_FPU;
    curlwp->flags |= LWF_SYSTEM_FPU;
    if (!previous)
        kthread_fpu_enter_md();
    return previous;
}

void kthread_fpu_exit(int previous)
{
    lwp_guard held(curlwp);
    if (!previous) {
        curlwp->flags &= ~LWF_SYSTEM_FPU;
        kthread_fpu_exit_md();
    }
}

static void wait_for_work(cpu_info* ci)
{
    while (!sched_curcpu_runnable_p() && !preempt_needed()) {
        sched_idle();
        if (!(ci->data.sched.flags & SPCF_OFFLINE))
            uvm_idle(ci);
        // Work may have come in during the calls above, so it is looked for again before the
        // processor idles.
        if (!sched_curcpu_runnable_p())
            cpu_idle();
    }
}

// The idle thread stays larval, which keeps it off the run queue.
[[noreturn]] static void idle_loop(void*)
{
    cpu_info* const ci = curcpu();
    lwp* const l = curlwp;
    {
        lwp_guard held(l);
        kcpuset_atomic_set(kcpuset_running, cpu_index(ci));
        ci->data.sched.flags |= SPCF_RUNNING;
    }

    for (;;) {
        wait_for_work(ci);
        lwp_lock(l);
        spc_lock(ci);
        // Both locks go to mi_switch(), for nothing here releases them. The call returns when the
        // idle thread is picked again, and the loop starts over.
        mi_switch(l);
    }
}

int create_idle_lwp(cpu_info* ci)
{
    lwp* l;
    if (const int error = kthread_create(PRI_IDLE, KTHREAD_IDLE | KTHREAD_MPSAFE, ci, idle_loop, nullptr, &l,
                                         "idle/%u", cpu_index(ci)))
        panic("create_idle_lwp: error %d", error);

    // KTHREAD_IDLE kept launch() from making the thread runnable, so it is marked and recorded
    // before it can run.
    lwp_guard held(l);
    l->flags |= LWF_IDLE;
    ci->data.idle_lwp = l;
    return 0;
}
