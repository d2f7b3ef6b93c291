#include "kern/sync/sleepq.h"

#include "kern/init/init.h"
#include "kern/log/printf.h"
#include "kern/proc/proc.h"
#include "kern/sched/internal.h"
#include "kern/signal/signal.h"
#include "kern/trace/ktrace.h"

// Any of these ends an interruptible sleep, signal or not.
static constexpr uint32_t LWF_ENDS_SLEEP = LWF_CANCELLED | LWF_WANT_EXIT | LWF_WANT_CORE;

static sleepq sleeptab[SLEEPTAB_SLOTS];
constinit mutex sleepq_locks[SLEEPTAB_SLOTS];

static constexpr syncobj plain_syncobj(syncobj_order order)
{
    return {order, sleepq_unsleep, sleepq_changepri, sleepq_lendpri, syncobj_noowner};
}

constexpr syncobj sleep_syncobj = plain_syncobj(SOBJ_SLEEPQ_SORTED);
constexpr syncobj kpause_syncobj = plain_syncobj(SOBJ_SLEEPQ_NONE);

hlist_link<lwp>& sleepq_link_of(lwp* l) { return l->sleep_link; }
lwp* syncobj_noowner(wchan_t) { return nullptr; }

void sleeptab_init()
{
    for (mutex& lock : sleepq_locks)
        mutex_init(&lock, MUTEX_DEFAULT, IPL_SCHED);
}

sleepq* sleeptab_lookup(wchan_t wchan, mutex** lock)
{
    *lock = sleepq_hashlock(wchan);
    return &sleeptab[sleeptab_slot(wchan)];
}

static void insert(sleepq* sq, lwp* l)
{
    if (l->sleep_obj->flags & SOBJ_SLEEPQ_NONE)
        return;

    lwp* behind = nullptr;
    if ((l->sleep_obj->flags & SOBJ_SLEEPQ_SORTED) && !sq->empty()) {
        const int priority = effective_priority(l);
        for (lwp* other : *sq) {
            if (effective_priority(other) < priority)
                break;
            behind = other;
        }
    }
    if (behind)
        sleepq::insert_after(behind, l);
    else
        sq->push_front(l);
}

static void unlink(lwp* l)
{
    if (!(l->sleep_obj->flags & SOBJ_SLEEPQ_NONE))
        sleepq::remove(l);
}

static void set_sleep(lwp* l, sleepq* sq, wchan_t wchan, const char* wmesg, const syncobj* sobj)
{
    l->sleep_obj = sobj;
    l->sleep_queue = sq;
    l->wchan = wchan;
    l->wmesg = wmesg;
    insert(sq, l);
}

// Holding the queue's lock already keeps out everybody who could hold the thread's.
void sleepq_enter(lwp* l, mutex* lock) { lwp_setlock(l, lock); }

void sleepq_enqueue(sleepq* sq, wchan_t wchan, const char* wmesg, const syncobj* sobj, bool catch_signals)
{
    lwp* const l = curlwp;
    // Checked at the end, so that the arguments need not outlive a call.
    const bool was_running = l->state == LWP_ONCPU && !l->wchan;

    l->state = LWP_SLEEPING;
    l->sleep_time = 0;
    l->sleep_ticks = getticks();
    if (catch_signals)
        l->flags |= LWF_SLEEP_INTR;
    sched_slept(l);
    set_sleep(l, sq, wchan, wmesg, sobj);
    KASSERT(was_running);
}

[[gnu::always_inline]] static inline int switch_away(lwp* l, int ticks)
{
    if (ticks != 0) {
        l->flags &= ~LWF_TIMED_OUT;
        callout_schedule(&l->timeout, ticks);
    }
    spc_lock(l->cpu);
    mi_switch(l);
    if (ticks == 0)
        return 0;
    callout_halt(&l->timeout, nullptr);
    return (l->flags & LWF_TIMED_OUT) ? EWOULDBLOCK : 0;
}

// It was woken to go and suspend itself at the user boundary, not to sleep again.
static int suspension(const lwp* l) { return l->flags & LWF_WANT_SUSPEND ? ERESTART : 0; }

// A stop signal is dealt with here: the thread stops, and its sleep ends without an error.
static int interruption(lwp* l)
{
    if (l->flags & LWF_ENDS_SLEEP)
        return EINTR;
    if (!(l->flags & LWF_PENDING_SIGNALS))
        return suspension(l);

    // The note may be for signals that the thread blocks, which leave the suspension to be served.
    proc* const p = l->process;
    mutex_guard held(p->lock);
    int signo = sigispending(l, 0);
    if (signo == 0 || (sigprop[signo] & SIGPROP_STOP))
        signo = issignal(l);
    if (signo == 0)
        return suspension(l);
    return (p->sigacts->slots[signo].action.sa_flags & SA_RESTART) ? ERESTART : EINTR;
}

static int block_interruptibly(lwp* l, int ticks)
{
    l->flags |= LWF_CATCH_INTR;
    if (l->flags & LWF_ENDS_SLEEP) {
        l->flags &= ~LWF_CANCELLED;
        lwp_unsleep(l, true);
        return EINTR;
    }

    // A signal, or a suspension asked for while the thread could not be woken for it, ends the sleep at once.
    const uint32_t flags = l->flags;
    if ((flags & (LWF_PENDING_SIGNALS | LWF_WANT_SUSPEND)) &&
        ((flags & LWF_WANT_SUSPEND) || sigispending(l, 0)))
        lwp_unsleep(l, true);
    else
        TRY(switch_away(l, ticks));
    return 0;
}

int sleepq_block(int ticks, bool catch_signals, const syncobj* sobj)
{
    lwp* const l = curlwp;
    if (unlikely(ktrace_on))
        ktr_csw(true, false, sobj);

    int error;
    if (catch_signals) {
        error = block_interruptibly(l, ticks);
    } else {
        l->flags &= ~LWF_CATCH_INTR;
        error = switch_away(l, ticks);
    }

    // The flag rather than the argument: a transfer may have changed the kind of sleep.
    if (error == 0 && (l->flags & LWF_CATCH_INTR))
        error = interruption(l);
    // It stood stopped in here when its device was closed under it: the call has nothing left to wait for.
    if (unlikely(l->flags & LWF_CALL_ENDED)) {
        lwp_guard held(l);
        l->flags &= ~LWF_CALL_ENDED;
        if (error == 0 || error == EWOULDBLOCK)
            error = ERESTART;
    }

    if (unlikely(ktrace_on))
        ktr_csw(false, false, sobj);
    return error;
}

void sleepq_remove(sleepq*, lwp* l)
{
    unlink(l);
    l->sleep_obj = &sched_syncobj;
    l->wchan = nullptr;
    l->sleep_queue = nullptr;
    l->flags &= ~LWF_SLEEP_INTR;

    if (l->state != LWP_SLEEPING) {
        // Stopped or suspended: whoever did that will set it running.
        lwp_setlock(l, l->cpu->data.sched.lwp_lock);
    } else if (l->private_flags & LPF_RUNNING) {
        // It has not switched away yet, and now need not.
        l->state = LWP_ONCPU;
        l->sleep_time = 0;
        lwp_setlock(l, l->cpu->data.sched.lwp_lock);
    } else {
        l->sleep_ticks_sum += getticks() - l->sleep_ticks;
        sched_wakeup(l);
        sched_make_runnable(l);
    }
}

void sleepq_wake(sleepq* sq, wchan_t wchan, unsigned count, mutex* lock)
{
    for (lwp* l : sq->removable()) {
        if (l->wchan != wchan)
            continue;
        sleepq_remove(sq, l);
        if (--count == 0)
            break;
    }
    mutex_spin_exit(lock);
}

void sleepq_unsleep(lwp* l, bool unlock)
{
    mutex* const lock = l->lock;
    sleepq_remove(l->sleep_queue, l);
    if (unlock)
        mutex_spin_exit(lock);
}

void sleepq_timeout(void* arg)
{
    lwp* const l = static_cast<lwp*>(arg);
    lwp_lock(l);
    if (!l->wchan)
        return lwp_unlock(l);
    l->flags |= LWF_TIMED_OUT;
    lwp_unsleep(l, true);
}

// A lone sleeper stays put: the head is read without the lock and must not be seen empty.
static void resort(lwp* l)
{
    if (!(l->sleep_obj->flags & SOBJ_SLEEPQ_SORTED) || (l->sleep_queue->first() == l && !sleepq::next(l)))
        return;
    unlink(l);
    insert(l->sleep_queue, l);
}

void sleepq_changepri(lwp* l, int priority)
{
    l->priority = priority;
    resort(l);
}

void sleepq_lendpri(lwp* l, int priority)
{
    set_inherited_priority(l, priority);
    resort(l);
}

void sleepq_transfer(lwp* l, sleepq*, sleepq* to, wchan_t wchan, const char* wmesg, const syncobj* sobj,
                     mutex* lock, bool catch_signals)
{
    unlink(l);
    sleepq_uncatch(l);
    if (catch_signals)
        l->flags |= LWF_SLEEP_INTR | LWF_CATCH_INTR;
    if (lock)
        lwp_setlock(l, lock);
    set_sleep(l, to, wchan, wmesg, sobj);
}

void sleepq_uncatch(lwp* l) { l->flags &= ~(LWF_SLEEP_INTR | LWF_CATCH_INTR); }

bool sleepq_dontsleep()
{
    return cold || (doing_shutdown && (panicstr || (curcpu()->data.on_cpu->flags & LWF_IDLE)));
}

int sleepq_abort(mutex* m, bool unlock)
{
    // The caller polls for something that a device interrupt may bring about.
    const int saved = splhigh();
    splx(IPL_SOFTSERIAL);
    splx(saved);
    if (m && unlock)
        mutex_exit(m);
    return 0;
}

static int sleep_on(wchan_t wchan, const char* wmesg, const syncobj* sobj, bool catch_signals, int ticks,
                    mutex* release)
{
    lwp* const l = curlwp;
    mutex* lock;
    sleepq* sq = sleeptab_lookup(wchan, &lock);
    l->kernel_pri_boost = true;
    sleepq_enter(l, lock);
    sleepq_enqueue(sq, wchan, wmesg, sobj, catch_signals);
    if (release)
        mutex_exit(release);
    return sleepq_block(ticks, catch_signals, sobj);
}

int mtsleep(wchan_t wchan, int priority, const char* wmesg, int ticks, mutex* m)
{
    if (unlikely(sleepq_dontsleep()))
        return sleepq_abort(m, priority & SLEEP_NO_RELOCK);

    const int error = sleep_on(wchan, wmesg, &sleep_syncobj, priority & SLEEP_CATCH, ticks, m);
    if (m && !(priority & SLEEP_NO_RELOCK))
        mutex_enter(m);
    return error;
}

int tsleep(wchan_t wchan, int priority, const char* wmesg, int ticks)
{
    return mtsleep(wchan, priority, wmesg, ticks, nullptr);
}

int kpause(const char* wmesg, bool interruptible, int ticks, mutex* m)
{
    if (unlikely(sleepq_dontsleep()))
        return sleepq_abort(nullptr, false);

    const int error = sleep_on(curlwp, wmesg, &kpause_syncobj, interruptible, ticks, m);
    if (m)
        mutex_enter(m);
    return error;
}

void wakeup(wchan_t wchan)
{
    if (unlikely(cold))
        return;
    mutex* lock;
    sleepq* sq = sleeptab_lookup(wchan, &lock);
    sleepq_wake(sq, wchan, SLEEPQ_WAKE_ALL, lock);
}
