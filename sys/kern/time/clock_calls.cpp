// Reading, setting, slewing and sleeping on the clocks.
#include "abi/ptrace.h"
#include "abi/wait.h"
#include "arch/mips/copy.h"
#include "kern/log/printf.h"
#include "kern/proc/proc.h"
#include "kern/security/kauth.h"
#include "kern/time/ntp.h"
#include "kern/time/time.h"
#include "kern/time/timecounter.h"
#include "kern/time/timer.h"
#include "kern/time/todr.h"
#include "syscalls/time.h"

// 2^36 seconds is some 2177 years, which leaves the sum of a wall-clock time and an ordinary
// interval far from the end of a 64-bit time_t.
static constexpr time_t MAX_SETTABLE_TIME = time_t(1) << 36;
// A CPU-time clock number is one of these flags ORed with a process or thread id. Masking both
// flags out leaves the id, and 0 stands for the caller's own.
static constexpr int CPUTIME_CLOCKS = CLOCK_PROCESS_CPUTIME_ID | CLOCK_THREAD_CPUTIME_ID;

// The result is only as fine as a tick: with hz at 100, 250 ticks give 2 s and 50 * NSEC_PER_SEC /
// 100 = 500000000 ns. proc_lock stays held to the end, so it covers the lookup and every use of p.
static int process_cpu_time(pid_t pid, timespec* ts)
{
    mutex_guard held(proc_lock);
    proc* const p = pid == 0 ? curproc() : proc_find(pid);
    if (!p)
        return ESRCH;
    // A process may read its own times freely. For another's it needs the permission to read that
    // process through ptrace.
    if (p != curproc()) {
        mutex_guard process_held(p->lock);
        TRY(kauth_authorize_process(kauth_cred_get(), KAUTH_PROCESS_PTRACE, p, TRQ_READ_DATA));
    }

    // One hold of stat_lock covers all three counters, so that the sum is of values that belong
    // together.
    mutex_spin_enter(&p->stat_lock);
    const uint64_t ticks = p->user_ticks + p->system_ticks + p->interrupt_ticks;
    mutex_spin_exit(&p->stat_lock);
    *ts = {time_t(ticks / hz), int32_t(ticks % hz * NSEC_PER_SEC / hz)};
    return 0;
}

static int thread_cpu_time(lwpid_t lid, timespec* ts)
{
    mutex_guard held(curproc()->lock);
    lwp* const l = lid == 0 ? curlwp : lwp_find(curproc(), lid);
    if (!l)
        return ESRCH;

    lwp_guard thread_held(l);
    bintime total = l->run_time;
    // run_time is complete only up to the last switch, so the calling thread adds the stretch it
    // has been running since switch_time.
    if (l == curlwp) {
        bintime now;
        binuptime(&now);
        total += now - l->switch_time;
    }
    *ts = to_timespec(total);
    return 0;
}

// The two plain clocks are compared by value first. Any other number must be non-negative and
// carry a CPU-time flag; if it carries both, the process flag wins.
int clock_gettime1(int clock, timespec* ts)
{
    if (clock == CLOCK_REALTIME)
        nanotime(ts);
    else if (clock == CLOCK_MONOTONIC)
        nanouptime(ts);
    else if (clock < 0 || !(clock & CPUTIME_CLOCKS))
        return EINVAL;
    else if (clock & CLOCK_PROCESS_CPUTIME_ID)
        return process_cpu_time(clock & ~CPUTIME_CLOCKS, ts);
    else
        return thread_cpu_time(clock & ~CPUTIME_CLOCKS, ts);
    return 0;
}

// The answer is one period of the timecounter, but at least 1 ns: 100 MHz gives 10, while 3 GHz
// would divide down to 0 and gives 1. CPU-time clocks get EINVAL here.
int clock_getres1(int clock, timespec* ts)
{
    if (clock != CLOCK_REALTIME && clock != CLOCK_MONOTONIC)
        return EINVAL;
    *ts = {0, max<int32_t>(NSEC_PER_SEC / tc_getfrequency(), 1)};
    return 0;
}

// True if the new time is within a year of the end of time_t, or if delta is negative. Half a
// second back is {-1, 500000000}, so the sign of the seconds already shows it.
bool time_wraps(const timespec* new_time, const timespec* delta)
{
    constexpr time_t YEAR = 365 * 24 * 60 * 60;
    return new_time->tv_sec > INT64_MAX - YEAR || delta->tv_sec < 0 || delta->tv_nsec < 0;
}

// The range is checked first, then the permission, and only then is anything changed. The
// authorisation is given the step as well as the new time, so it can depend on how far and which
// way the clock would move.
int settime1(const timespec* ts, bool from_clock_device)
{
    if (!time_is_normal(*ts) || ts->tv_sec < 0 || ts->tv_sec > MAX_SETTABLE_TIME)
        return EINVAL;

    timespec now;
    nanotime(&now);
    const timespec step = *ts - now;
    TRY(kauth_authorize_system(kauth_cred_get(), KAUTH_SYSTEM_TIME, KAUTH_SYSTEM_TIME_SETTIME, ts, &step,
                               from_clock_device));

    // The clock has to be set before the timers are told, because their callbacks may read it to
    // work out new expiry times.
    tc_setclock(ts);
    resettodr();
    itimer_realtime_changed();
    return 0;
}

int settime(proc*, const timespec* ts) { return settime1(ts, false); }

int clock_settime1(proc*, int clock, const timespec* ts, bool from_clock_device)
{
    return clock == CLOCK_REALTIME ? settime1(ts, from_clock_device) : EINVAL;
}

// A zone is only logged and never makes the call fail. With a null tv nothing else happens and the
// result is 0.
int settimeofday1(const timeval* tv, bool sets_zone, lwp* l, bool from_clock_device)
{
    if (sets_zone)
        log(LOG_WARNING, "pid %d attempted to set the (obsolete) kernel time zone\n", l->process->pid);
    if (!tv)
        return 0;
    if (!time_is_normal(*tv))
        return EINVAL;
    const timespec ts = to_timespec(*tv);
    return settime1(&ts, from_clock_device);
}

// With a request of 5 s, a start of 100 and now at 103, 2 s are left. If the clock was stepped
// back to 98, no time counts as gone and 5 s are left, not 7. An overslept request gives 0, never
// a negative time.
static timespec time_left(int flags, const timespec& request, const timespec& start, const timespec& now)
{
    const timespec gone = (flags & TIMER_ABSTIME) ? now : max(now - start, timespec{});
    return max(request - gone, timespec{});
}

// A thread's own processor time stands still while it sleeps: a sleep on it would never end.
static bool is_own_thread_clock(const lwp* l, int clock)
{
    const int id = clock & ~CPUTIME_CLOCKS;
    // Both id 0 and the thread's own lid name the caller. The clock of another thread is let
    // through, as that thread can run meanwhile.
    return clock >= 0 && (clock & CPUTIME_CLOCKS) == CLOCK_THREAD_CPUTIME_ID &&
           (id == 0 || lwpid_t(id) == l->lid);
}

// Ticks and the clock may drift apart, so the clock has the last word.
int nanosleep1(lwp* l, int clock, int flags, const timespec* request, timespec* remaining)
{
    if (is_own_thread_clock(l, clock))
        return EINVAL;
    timespec left = *request, start;
    int ticks;
    int error = ts2timo(clock, flags, &left, &ticks, &start);
    // A request that is already due is a success with nothing left. ts2timo() has not set ticks in
    // this case, so it is zeroed here, which also skips the loop.
    if (error == ETIMEDOUT) {
        left = {};
        error = ticks = 0;
    }
    TRY(error);

    // Each round sleeps, reads the clock and goes on with what is left; tstohz() gives 0 once that
    // is nothing. After an interruption left is still brought up to date before error ends the
    // loop, so the caller gets the true remainder.
    for (; ticks > 0 && error == 0; ticks = tstohz(&left)) {
        // EWOULDBLOCK is the normal end of the time-out. Any other failure, a restart request
        // included, becomes EINTR, since a restarted relative sleep would begin again at its full
        // length.
        const int woken = kpause("nanoslp", true, ticks, nullptr);
        if (woken != 0 && woken != EWOULDBLOCK)
            error = EINTR;

        timespec now;
        TRY(clock_gettime1(clock, &now));
        left = time_left(flags, *request, start, now);
    }
    if (remaining)
        *remaining = left;
    return error;
}

// Seconds too large for 64-bit microseconds saturate. The limit is one second short of the maximum
// to leave room for the microseconds, which are themselves cut to less than a second: {0, 5000000}
// counts as 999999.
static int64_t saturated_microseconds(const timeval& tv)
{
    constexpr time_t MAX_SECONDS = INT64_MAX / USEC_PER_SEC - 1;
    if (tv.tv_sec > MAX_SECONDS)
        return INT64_MAX;
    if (tv.tv_sec < -MAX_SECONDS)
        return INT64_MIN;
    return tv.tv_sec * USEC_PER_SEC + clamp(tv.tv_usec, 1 - USEC_PER_SEC, USEC_PER_SEC - 1);
}

// A new delta replaces what is left of the old one and is not added to it; a null delta only
// reads. Both steps share one hold of the lock, so that no second's slew, taken by
// ntp_update_second(), falls between them. An old value of -1500000 is reported as {-2, 500000}.
void adjtime1(const timeval* delta, timeval* old_delta, proc*)
{
    mutex_spin_enter(&timecounter_lock);
    const int64_t old = time_adjtime;
    if (delta)
        time_adjtime = saturated_microseconds(*delta);
    mutex_spin_exit(&timecounter_lock);

    // The subtraction brings a negative remainder into range.
    if (old_delta)
        *old_delta = timeval{old / USEC_PER_SEC, int32_t(old % USEC_PER_SEC)} - timeval{};
}

int sys___clock_gettime50(lwp*, const sys___clock_gettime50_args& args, syscall_result&)
{
    timespec ts;
    TRY(clock_gettime1(args.clock, &ts));
    return copyout(ts, args.time);
}

int sys___clock_settime50(lwp* l, const sys___clock_settime50_args& args, syscall_result&)
{
    timespec ts;
    TRY(copyin(args.time, &ts));
    return clock_settime1(l->process, args.clock, &ts, false);
}

int sys___clock_getres50(lwp*, const sys___clock_getres50_args& args, syscall_result&)
{
    timespec ts;
    TRY(clock_getres1(args.clock, &ts));
    return args.resolution ? copyout(ts, args.resolution) : 0;
}

static int user_nanosleep(lwp* l, int clock, int flags, user_ptr<const timespec> request_address,
                          user_ptr<timespec> remaining_address)
{
    timespec request, remaining;
    TRY(copyin(request_address, &request));
    const int error = nanosleep1(l, clock, flags, &request, &remaining);
    // nanosleep1() is sure to have filled remaining only for these two results. An absolute sleep
    // reports none, because the caller can simply repeat it with the same time.
    if (remaining_address && !(flags & TIMER_ABSTIME) && (error == 0 || error == EINTR))
        TRY(copyout(remaining, remaining_address));
    return error;
}

int sys___nanosleep50(lwp* l, const sys___nanosleep50_args& args, syscall_result&)
{
    return user_nanosleep(l, CLOCK_MONOTONIC, 0, args.request, args.remaining);
}

// The error number is this call's result.
int sys_clock_nanosleep(lwp* l, const sys_clock_nanosleep_args& args, syscall_result& result)
{
    result = user_nanosleep(l, args.clock, args.flags, args.request, args.remaining);
    return 0;
}

// Builds the numbers that clock_gettime1() takes apart. Id 0 is replaced by the caller's real id,
// so the clock still means the same process or thread when someone else uses it.
int sys_clock_getcpuclockid2(lwp* l, const sys_clock_getcpuclockid2_args& args, syscall_result&)
{
    switch (args.id_type) {
    case P_PID:
        return copyout(CLOCK_PROCESS_CPUTIME_ID | (args.id ? args.id : l->process->pid), args.clock);
    case P_LWPID:
        return copyout(CLOCK_THREAD_CPUTIME_ID | (args.id ? args.id : l->lid), args.clock);
    default:
        return EINVAL;
    }
}

int sys___gettimeofday50(lwp*, const sys___gettimeofday50_args& args, syscall_result&)
{
    if (args.time) {
        timeval tv;
        microtime(&tv);
        TRY(copyout(tv, args.time));
    }
    return args.zone ? copyout(timezone{}, args.zone) : 0;
}

int sys___settimeofday50(lwp* l, const sys___settimeofday50_args& args, syscall_result&)
{
    timeval tv;
    if (args.time)
        TRY(copyin(args.time, &tv));
    return settimeofday1(args.time ? &tv : nullptr, bool(args.zone), l, false);
}

int sys___adjtime50(lwp* l, const sys___adjtime50_args& args, syscall_result&)
{
    // This comes before delta is looked at, so even a call that only reads the old correction
    // needs the permission.
    TRY(kauth_authorize_system(l->cred, KAUTH_SYSTEM_TIME, KAUTH_SYSTEM_TIME_ADJTIME));
    timeval delta, old_delta;
    if (args.delta)
        TRY(copyin(args.delta, &delta));
    adjtime1(args.delta ? &delta : nullptr, &old_delta, l->process);
    return args.old_delta ? copyout(old_delta, args.old_delta) : 0;
}
