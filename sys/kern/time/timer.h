// Interval timers, and the process timers built on them.
//
// One spin mutex guards every interval timer. A timer on the real-time or monotonic clock runs on a callout
// towards an absolute time; one on the virtual or profiling clock is counted down by the clock tick.
#pragma once

#include "abi/time.h"
#include "kern/sync/mutex.h"
#include "kern/time/callout.h"
#include "lib/list.h"
#include "lib/user_ptr.h"

struct itimer;
struct lwp;
struct proc;
struct ptimers;
struct sigevent;

// Both are called with the lock held.
struct itimer_ops {
    void (*fire)(itimer* it);
    void (*realtime_changed)(itimer* it); // optional: the wall clock was stepped while it was armed
};

hlist_link<itimer>& itimer_link_of(itimer* it);

// A process's armed virtual or profiling timers in order of expiry, each relative to the one before it.
using itimer_list = hlist<itimer, itimer_link_of>;

struct itimer {
    struct callout callout;
    itimer_list* countdown;  // null unless the clock is virtual or profiling
    hlist_link<itimer> link; // on that list, or on the list of those that hear of steps of the wall clock
    const itimer_ops* ops;
    itimerspec time;
    int clock;
    int overruns;
    bool dying;
    bool far_off; // its callout comes due before its time, which is more than one callout's wait away
};

extern mutex itimer_mutex;

// clang-format off
inline void itimer_lock() { mutex_spin_enter(&itimer_mutex); }
inline void itimer_unlock() { mutex_spin_exit(&itimer_mutex); }
inline bool itimer_lock_held() { return mutex_owned(&itimer_mutex); }
// clang-format on

// All with the lock held.
void itimer_init(itimer* it, const itimer_ops* ops, int clock, itimer_list* countdown);

// Gives the timer a new setting, absolute on the real-time and monotonic clocks. ERESTART means that the lock
// was released to wait for a running expiry: the timer may be gone, so look it up again and retry.
[[nodiscard]] int itimer_settime(itimer* it, const itimerspec* setting);
void itimer_gettime(const itimer* it, itimerspec* remaining);
bool itimer_decr(itimer* it, int nanoseconds); // the first of a countdown list; true if it expired
timespec itimer_now(const itimer* it);         // on a real-time or monotonic clock
[[nodiscard]] int itimer_make_absolute(const itimer* it, timespec* value); // zero stays; EINVAL on overflow

// Without the lock: the wall clock has been stepped.
void itimer_realtime_changed();

// Ending a timer: the first may release the lock for a while, the second releases it for good.
void itimer_poison(itimer* it);
void itimer_fini(itimer* it);

enum ptimers_scope { TIMERS_ALL, TIMERS_POSIX }; // at exit; at exec

void ptimers_free(proc* p, ptimers_scope which);
void ptimer_tick(lwp* l, bool user_mode);

[[nodiscard]] int dosetitimer(proc* p, int which, itimerval* setting);
[[nodiscard]] int dogetitimer(proc* p, int which, itimerval* setting);
[[nodiscard]] int timer_create1(user_ptr<timer_t> id_out, int clock, const sigevent* event, lwp* l);
[[nodiscard]] int dotimer_settime(proc* p, timer_t id, const itimerspec* setting, itimerspec* old, int flags);
[[nodiscard]] int dotimer_gettime(proc* p, timer_t id, itimerspec* setting);

[[nodiscard]] int do_timerfd_create(lwp* l, int clock, int flags, int* fd);
[[nodiscard]] int do_timerfd_settime(int fd, int flags, const itimerspec* setting, itimerspec* old);
[[nodiscard]] int do_timerfd_gettime(int fd, itimerspec* setting);
