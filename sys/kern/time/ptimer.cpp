// Process timers: the four of setitimer() and those of timer_create().
//
// A timer expires at a level from which no signal can be posted, so it is queued for a soft interrupt.
// itimer_mutex guards everything here; proc_lock and a process's lock come before it.
#include "arch/mips/copy.h"
#include "kern/alloc/kmem.h"
#include "kern/proc/proc.h"
#include "kern/sched/softint.h"
#include "kern/signal/signal.h"
#include "kern/time/time.h"
#include "kern/time/timer.h"
#include "syscalls/time.h"

// A classic timer's id is its clock.
static constexpr int CLASSIC_TIMERS = CLOCK_MONOTONIC + 1;
static constexpr int TIMER_SLOTS = CLASSIC_TIMERS + TIMER_MAX;
static constexpr int LOWEST_TIMER_CALL_ID = ITIMER_PROF;
static constexpr unsigned SIGEV_HIGHEST = 3;

struct ptimer : itimer {
    list_link<ptimer> queue_link;
    bool queued;
    sigevent event;
    int reported_overruns;
    proc* owner;
};

struct ptimers {
    itimer_list virtual_timers, profiling_timers;
    ptimer* slots[TIMER_SLOTS];
};

static list<ptimer, &ptimer::queue_link> ptimer_queue;
static softint_handler* ptimer_sih;

static void ptimer_fire(itimer* it)
{
    ptimer* const timer = static_cast<ptimer*>(it);
    if (timer->event.sigev_notify != SIGEV_SIGNAL || std::exchange(timer->queued, true))
        return;
    ptimer_queue.push_back(timer);
    softint_schedule(ptimer_sih);
}

static constexpr itimer_ops ptimer_itimer_ops = {.fire = ptimer_fire};

// Whether the timer's last signal still waits to be taken; with the process lock. A signal below the
// real-time ones merges with any of its number that is pending. A real-time one is queued once for each
// sender, so it is this timer's while a record of its number, code and value is queued.
static bool signal_still_pending(const proc* p, const ptimer* timer)
{
    const int signo = timer->event.sigev_signo;
    if (!p->pending.set.has(signo))
        return false;
    if (signo < SIGRTMIN)
        return true;
    return p->pending.queue.find([&](const ksiginfo* ksi) {
        return ksi->info.si_signo == signo && ksi->info.si_code == SI_TIMER &&
               ksi->info.sender.value.sival_ptr == timer->event.sigev_value.sival_ptr;
    }) != nullptr;
}

// With the process's lock. Takes `first` off the queue if it is still at its head, and posts its signal
// unless the last one still waits. A timer that left the queue meanwhile may be freed: it is not looked at.
static void deliver_first(proc* p, ptimer* first)
{
    itimer_lock();
    if (ptimer_queue.first() != first || first->owner != p) {
        itimer_unlock();
        return;
    }
    ptimer_queue.pop_front();
    first->queued = false;
    if (signal_still_pending(p, first)) {
        first->overruns += first->overruns < INT32_MAX;
        itimer_unlock();
        return;
    }
    ksiginfo ksi = ksiginfo::with_code(first->event.sigev_signo, SI_TIMER);
    ksi.info.sender.value = first->event.sigev_value;
    first->reported_overruns = std::exchange(first->overruns, 0);
    itimer_unlock();
    (void)kpsignal2(p, &ksi);
}

// proc_lock keeps the process alive while the timers' lock is released, but not the timer. The process's
// lock, which tells what is pending, comes before the timers'.
static void ptimer_intr(void*)
{
    mutex_guard processes_held(proc_lock);
    for (;;) {
        ptimer* first;
        proc* p;
        {
            spin_guard held(itimer_mutex);
            first = ptimer_queue.first();
            if (!first)
                return;
            p = first->owner;
        }
        mutex_guard process_held(p->lock);
        deliver_first(p, first);
    }
}

void time_init() { ptimer_sih = softint_establish(SOFTINT_CLOCK | SOFTINT_MPSAFE, ptimer_intr, nullptr); }

// Timers due on the same tick lie behind the first with nothing left between them.
static void count_down(const itimer_list& timers)
{
    int elapsed = tick * NSEC_PER_USEC;
    for (itimer* first; (first = timers.first()) && itimer_decr(first, elapsed); elapsed = 0)
        ptimer_fire(first);
}

void ptimer_tick(lwp* l, bool user_mode)
{
    spin_guard held(itimer_mutex);
    if (const ptimers* timers = l->process->timers) {
        if (user_mode)
            count_down(timers->virtual_timers);
        count_down(timers->profiling_timers);
    }
}

static void ptimers_alloc(proc* p)
{
    if (p->timers)
        return;
    kmem_ptr<ptimers> timers;
    spin_guard held(itimer_mutex);
    if (!p->timers)
        p->timers = timers.release();
}

static ptimer* timer_in_slot(const proc* p, int id) { return p->timers ? p->timers->slots[id] : nullptr; }

static ptimer* timer_by_id(const proc* p, timer_t id)
{
    return id >= LOWEST_TIMER_CALL_ID && id < TIMER_SLOTS ? timer_in_slot(p, id) : nullptr;
}

static sigevent default_event(int clock, int id)
{
    sigevent event = {.sigev_notify = SIGEV_SIGNAL};
    event.sigev_signo = clock == CLOCK_VIRTUAL ? SIGVTALRM : clock == CLOCK_PROF ? SIGPROF : SIGALRM;
    event.sigev_value.sival_int = id;
    return event;
}

static void install(proc* p, int id, ptimer* timer, int clock, const sigevent* event)
{
    ptimers* const timers = p->timers;
    itimer_list* const countdown = clock == CLOCK_VIRTUAL ? &timers->virtual_timers
                                   : clock == CLOCK_PROF  ? &timers->profiling_timers
                                                          : nullptr;
    itimer_init(timer, &ptimer_itimer_ops, clock, countdown);
    timer->event = event ? *event : default_event(clock, id);
    timer->owner = p;
    timers->slots[id] = timer;
}

// Without the lock. Returns whether the slot held a timer.
static bool ptimer_free(proc* p, int id)
{
    itimer_lock();
    ptimer* const timer = timer_in_slot(p, id);
    if (!timer) {
        itimer_unlock();
        return false;
    }

    p->timers->slots[id] = nullptr;
    itimer_poison(timer);
    if (timer->queued)
        ptimer_queue.remove(timer);
    itimer_fini(timer);
    kmem_delete(timer);
    return true;
}

// The process has no other threads by now.
void ptimers_free(proc* p, ptimers_scope which)
{
    if (!p->timers)
        return;

    bool any_kept = false;
    for (int id = 0; id < TIMER_SLOTS; id++) {
        if (!timer_in_slot(p, id))
            continue;
        if (which == TIMERS_POSIX && id < CLASSIC_TIMERS)
            any_kept = true;
        else
            ptimer_free(p, id);
    }
    if (!any_kept)
        kmem_delete(std::exchange(p->timers, nullptr));
}

// Turns the caller's value into what the timer keeps: absolute on a running clock, relative on a countdown.
static int settle_value(const ptimer* timer, timespec* value, bool absolute)
{
    if (!timer->countdown)
        return absolute ? 0 : itimer_make_absolute(timer, value);
    if (absolute && time_is_set(*value)) {
        timespec now;
        getnanotime(&now);
        *value = max(*value - now, timespec{0, 1});
    }
    return 0;
}

static int set_timer(proc* p, int id, const itimerspec& wanted, itimerspec* old, bool absolute)
{
    spin_guard held(itimer_mutex);
    int error;
    do {
        ptimer* const timer = timer_in_slot(p, id);
        if (!timer)
            return EINVAL;
        itimerspec setting = wanted;
        TRY(settle_value(timer, &setting.it_value, absolute));
        if (old)
            itimer_gettime(timer, old);
        error = itimer_settime(timer, &setting);
    } while (error == ERESTART);
    return error;
}

static bool is_timer_clock(int clock) { return unsigned(clock) < CLASSIC_TIMERS; }

static bool is_valid(const sigevent& event)
{
    if (event.sigev_notify == SIGEV_SIGNAL)
        return event.sigev_signo > 0 && event.sigev_signo < NSIG;
    return unsigned(event.sigev_notify) <= SIGEV_HIGHEST;
}

static int create_timer(proc* p, int clock, const sigevent* event, timer_t* id)
{
    ptimers_alloc(p);
    kmem_ptr<ptimer> timer;
    spin_guard held(itimer_mutex);
    for (*id = CLASSIC_TIMERS; *id < TIMER_SLOTS; ++*id) {
        if (!timer_in_slot(p, *id)) {
            install(p, *id, timer.release(), clock, event);
            return 0;
        }
    }
    return EAGAIN;
}

int timer_create1(user_ptr<timer_t> id_out, int clock, const sigevent* event, lwp* l)
{
    if (!is_timer_clock(clock) || (event && !is_valid(*event)))
        return EINVAL;

    timer_t id;
    TRY(create_timer(l->process, clock, event, &id));
    const int error = copyout(id, id_out);
    if (error)
        ptimer_free(l->process, id);
    return error;
}

int dotimer_settime(proc* p, timer_t id, const itimerspec* setting, itimerspec* old, int flags)
{
    if (!timer_by_id(p, id))
        return EINVAL;
    itimerspec wanted = *setting;
    TRY(itimespecfix(&wanted.it_value));
    TRY(itimespecfix(&wanted.it_interval));
    return set_timer(p, id, wanted, old, flags & TIMER_ABSTIME);
}

int dotimer_gettime(proc* p, timer_t id, itimerspec* setting)
{
    spin_guard held(itimer_mutex);
    const ptimer* timer = timer_by_id(p, id);
    if (!timer)
        return EINVAL;
    itimer_gettime(timer, setting);
    return 0;
}

int dosetitimer(proc* p, int which, itimerval* setting)
{
    if (!is_timer_clock(which) || itimerfix(&setting->it_value) != 0 || itimerfix(&setting->it_interval) != 0)
        return EINVAL;

    if (!timer_in_slot(p, which)) {
        if (!time_is_set(setting->it_value))
            return 0;
        ptimers_alloc(p);
        kmem_ptr<ptimer> timer;
        spin_guard held(itimer_mutex);
        if (!timer_in_slot(p, which))
            install(p, which, timer.release(), which, nullptr);
    }
    return set_timer(p, which, {to_timespec(setting->it_interval), to_timespec(setting->it_value)}, nullptr,
                     false);
}

int dogetitimer(proc* p, int which, itimerval* setting)
{
    if (!is_timer_clock(which))
        return EINVAL;

    itimerspec remaining = {};
    spin_guard held(itimer_mutex);
    if (const ptimer* timer = timer_in_slot(p, which))
        itimer_gettime(timer, &remaining);
    *setting = {to_timeval(remaining.it_interval), to_timeval(remaining.it_value)};
    return 0;
}

static int report_itimer(proc* p, int which, user_ptr<itimerval> to)
{
    itimerval setting;
    TRY(dogetitimer(p, which, &setting));
    return to ? copyout(setting, to) : 0;
}

int sys___getitimer50(lwp* l, const sys___getitimer50_args& args, syscall_result&)
{
    itimerval setting;
    TRY(dogetitimer(l->process, args.which, &setting));
    return copyout(setting, args.setting);
}

int sys___setitimer50(lwp* l, const sys___setitimer50_args& args, syscall_result&)
{
    itimerval setting;
    if (args.setting)
        TRY(copyin(args.setting, &setting));
    TRY(report_itimer(l->process, args.which, args.old_setting));
    return args.setting ? dosetitimer(l->process, args.which, &setting) : 0;
}

int sys_timer_create(lwp* l, const sys_timer_create_args& args, syscall_result&)
{
    sigevent event;
    if (args.event)
        TRY(copyin(args.event, &event));
    return timer_create1(args.id, args.clock, args.event ? &event : nullptr, l);
}

int sys_timer_delete(lwp* l, const sys_timer_delete_args& args, syscall_result&)
{
    return timer_by_id(l->process, args.id) && ptimer_free(l->process, args.id) ? 0 : EINVAL;
}

int sys___timer_settime50(lwp* l, const sys___timer_settime50_args& args, syscall_result&)
{
    itimerspec setting, old;
    TRY(copyin(args.setting, &setting));
    TRY(dotimer_settime(l->process, args.id, &setting, &old, args.flags));
    return args.old_setting ? copyout(old, args.old_setting) : 0;
}

int sys___timer_gettime50(lwp* l, const sys___timer_gettime50_args& args, syscall_result&)
{
    itimerspec setting;
    TRY(dotimer_gettime(l->process, args.id, &setting));
    return copyout(setting, args.setting);
}

int sys_timer_getoverrun(lwp* l, const sys_timer_getoverrun_args& args, syscall_result& result)
{
    spin_guard held(itimer_mutex);
    const ptimer* timer = timer_by_id(l->process, args.id);
    if (!timer)
        return EINVAL;
    result = min(timer->reported_overruns, DELAYTIMER_MAX);
    return 0;
}
