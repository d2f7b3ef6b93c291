// Steering an LWP: suspending, continuing and moving it, and what it does about that on its way to user mode.

#include "kern/proc/proc.h"
#include "kern/sched/pcu.h"
#include "kern/sched/sched.h"
#include "kern/signal/signal.h"

bool lwp_trylock(lwp* l)
{
    // With one processor nobody else can be holding a spin mutex.
    lwp_lock(l);
    return true;
}

void lwp_switch_away(lwp* l)
{
    spc_lock(l->cpu);
    mi_switch(l);
}

void lwp_unsleep(lwp* l, bool unlock) { l->sleep_obj->unsleep(l, unlock); }

// Whatever its state: the way out to user mode looks for the machine's notice before it looks at the flags.
void lwp_need_userret(lwp* l) { cpu_signotify(l); }

int lwp_suspend(lwp* current, lwp* target)
{
    int error = 0;
    if (current->flags & (LWF_WANT_EXIT | LWF_WANT_CORE)) {
        error = EDEADLK;
    } else if (!lwp_alive(target)) {
        error = EINTR;
    } else if (!(target->flags & LWF_DEBUG_SUSPEND) && target->state != LWP_SUSPENDED) {
        target->flags |= LWF_WANT_SUSPEND;
        lwp_need_userret(target);
        if (target->state == LWP_STOPPED || lwp_sleeps_interruptibly(target)) {
            setrunnable(target);
            return 0;
        }
    }
    lwp_unlock(target);
    return error;
}

void lwp_continue(lwp* l)
{
    if (!(l->flags & LWF_REBOOTING)) {
        l->flags &= ~LWF_WANT_SUSPEND;
        if (l->state == LWP_SUSPENDED && !(l->flags & LWF_DEBUG_SUSPEND)) {
            setrunnable(l);
            return;
        }
    }
    lwp_unlock(l);
}

void lwp_migrate(lwp* l, cpu_info* cpu)
{
    // There is nowhere else to go.
    KASSERT(cpu == l->cpu);
    lwp_unlock(l);
}

static void take_signals(proc* p, lwp* l)
{
    mutex_guard held(p->lock);
    while (const int signo = issignal(l))
        postsig(signo);
    // A call that set a temporary mask has seen a signal that, in the end, ran no handler.
    if (std::exchange(l->restore_sigmask, false)) {
        l->sigmask = l->saved_sigmask;
        signotify_if_pending(l);
    }
}

static bool must_suspend(const lwp* l)
{
    if (l->flags & LWF_REBOOTING)
        return true;
    return (l->flags & (LWF_WANT_SUSPEND | LWF_WANT_CORE)) && !(l->flags & LWF_WANT_EXIT);
}

static void suspend_self(proc* p, lwp* l)
{
    pcu_save_all(l);
    mutex_enter(p->lock);
    // The request may have been withdrawn during the wait for the lock.
    if (!must_suspend(l)) {
        mutex_exit(p->lock);
        return;
    }
    p->running_lwps--;
    cv_broadcast(&p->lwp_cv);
    lwp_park_in_state(l, LWP_SUSPENDED);
}

void lwp_park_in_state(lwp* l, lwp_state state)
{
    lwp_lock(l);
    l->state = state;
    mutex_exit(l->process->lock);
    lwp_switch_away(l);
}

void lwp_userret(lwp* l)
{
    proc* p = l->process;
    while (l->flags & LWF_USERRET) {
        if ((l->flags & (LWF_PENDING_SIGNALS | LWF_WANT_EXIT | LWF_WANT_CORE)) == LWF_PENDING_SIGNALS)
            take_signals(p, l);
        if (must_suspend(l))
            suspend_self(p, l);
        else if (l->flags & LWF_WANT_EXIT)
            lwp_exit(l);

        if (l->flags & LWF_LWPCTL_UPDATE) {
            lwp_guard held(l);
            l->flags &= ~LWF_LWPCTL_UPDATE;
            if (l->ctl_record) {
                l->ctl_record->cur_cpu = cpu_number();
                l->ctl_record->preempt_count++;
            }
        }
    }
}

void lwp_yield_to_exit(lwp* l)
{
    if (!lwp_is_doomed(l))
        return;
    mutex_exit(l->process->lock);
    lwp_userret(l);
    panic("lwp_yield_to_exit");
}
