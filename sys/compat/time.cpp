// The calls that took or gave times with 32-bit seconds.
#include "kern/time/time.h"

#include "abi/clockctl.h"
#include "abi/resource.h"
#include "abi/timex.h"
#include "compat/compat.h"
#include "compat/convert.h"
#include "kern/device/devsw.h"
#include "kern/fd/event.h"
#include "kern/fd/select.h"
#include "kern/ipc/posix.h"
#include "kern/proc/lifecycle.h"
#include "kern/proc/proc.h"
#include "kern/proc/resource.h"
#include "kern/security/kauth.h"
#include "kern/sysctl/sysctl.h"
#include "kern/time/ntp.h"
#include "kern/time/timemath.h"
#include "kern/time/timer.h"
#include "lib/string.h"
#include "syscalls/compat_60.h"
#include "syscalls/kern_50.h"
#include "syscalls/kern_select_50.h"
#include "syscalls/kern_time_30.h"
#include "syscalls/kern_time_50.h"

// Serves the old time calls, clock device requests and one sysctl by converting records at the
// edge and leaving the work to the routines that the current calls use. A record coming in is
// fetched and widened by copyin_old or optional_old, and a result goes back narrowed through
// copyout_old or copyout_old_if_wanted, for which widen and narrow are overloaded here on the
// compound records. Input is fetched before anything is changed, so a bad input address fails with
// no effect. A failed copy of a result comes after the work and does not undo it.
static itimerval widen(const itimerval50& old) { return {widen(old.it_interval), widen(old.it_value)}; }
static itimerspec widen(const itimerspec50& old) { return {widen(old.it_interval), widen(old.it_value)}; }

// The constraint keeps this template away from types without it_interval, such as rusage. Both
// itimerval and itimerspec match, and the two calls inside then pick the overload for timeval or
// timespec.
template <typename Timer>
requires requires(Timer timer) { timer.it_interval; }
static void narrow(const Timer& timer, auto* old)
{
    narrow(timer.it_interval, &old->it_interval);
    narrow(timer.it_value, &old->it_value);
}

static void narrow(const rusage& usage, rusage50* old)
{
    narrow(usage.ru_utime, &old->ru_utime);
    narrow(usage.ru_stime, &old->ru_stime);
    // The counters are copied as one block starting at ru_maxrss, as many bytes as the old array
    // holds. This needs them to lie together in rusage, in the order and width of the old record.
    memcpy(old->counters, &usage.ru_maxrss, sizeof(old->counters));
}

static void narrow(const ntptimeval& value, ntptimeval50* old)
{
    *old = {{}, value.maxerror, value.esterror, value.tai, value.time_state};
    // The assignment above has just zeroed the time along with filling the other members, so the
    // time has to be written after it.
    narrow(value.time, &old->time);
}

// This older record has no room for tai or the state, and it keeps a timeval, so the time passes
// through to_timeval before it is narrowed.
static void narrow(const ntptimeval& value, ntptimeval30* old)
{
    *old = {{}, value.maxerror, value.esterror};
    narrow(to_timeval(value.time), &old->time);
}

// Reading and setting clocks

int compat_50_sys_gettimeofday(lwp*, const compat_50_sys_gettimeofday_args& args, syscall_result&)
{
    timeval now;
    microtime(&now);
    TRY(copyout_old_if_wanted(now, args.time));
    // A caller that asks for the zone gets a zeroed record, whatever it may have set before.
    return copyout_if_wanted({}, args.zone);
}

// Shared by the system call and the clock device, which differ in the last flag. With no time
// given, settimeofday1 gets a null pointer and not a time of zero.
static int set_time_of_day(lwp* l, user_ptr<const timeval50> given, bool sets_zone, bool from_clock_device)
{
    optional_old<timeval> time;
    TRY(time.fetch(given));
    return settimeofday1(time.get(), sets_zone, l, from_clock_device);
}

int compat_50_sys_settimeofday(lwp* l, const compat_50_sys_settimeofday_args& args, syscall_result&)
{
    // Only the presence of a zone counts: its pointer becomes a flag and the record behind it is
    // not read.
    return set_time_of_day(l, args.time, bool(args.zone), false);
}

static int adjust_time(lwp* l, user_ptr<const timeval50> given, user_ptr<timeval50> previous)
{
    optional_old<timeval> delta;
    timeval old_delta;
    TRY(delta.fetch(given));
    adjtime1(delta.get(), &old_delta, l->process);
    // The new adjustment is already in force here, so an error from this copy does not mean that
    // the clock was left alone.
    return copyout_old_if_wanted(old_delta, previous);
}

int compat_50_sys_adjtime(lwp* l, const compat_50_sys_adjtime_args& args, syscall_result&)
{
    // adjust_time asks for no privilege itself, so the system call has to be authorized before it
    // gets there.
    TRY(kauth_authorize_system(l->cred, KAUTH_SYSTEM_TIME, KAUTH_SYSTEM_TIME_ADJTIME));
    return adjust_time(l, args.delta, args.old_delta);
}

int compat_50_sys_clock_gettime(lwp*, const compat_50_sys_clock_gettime_args& args, syscall_result&)
{
    timespec time;
    TRY(clock_gettime1(args.clock, &time));
    return copyout_old(time, args.time);
}

int compat_50_sys_clock_settime(lwp* l, const compat_50_sys_clock_settime_args& args, syscall_result&)
{
    timespec time;
    TRY(copyin_old(args.time, &time));
    return clock_settime1(l->process, args.clock, &time, false);
}

int compat_50_sys_clock_getres(lwp*, const compat_50_sys_clock_getres_args& args, syscall_result&)
{
    timespec resolution;
    TRY(clock_getres1(args.clock, &resolution));
    return copyout_old_if_wanted(resolution, args.resolution);
}

// The type of the user pointer picks the layout: ntptimeval50 and ntptimeval30 each have their own
// narrow. The call's result is the clock status, not zero.
static int read_ntp_time(auto to, syscall_result& result)
{
    ntptimeval value;
    ntp_gettime(&value);
    result = ntp_timestatus();
    return copyout_old_if_wanted(value, to);
}

int compat_50_sys___ntp_gettime30(lwp*, const compat_50_sys___ntp_gettime30_args& args,
                                  syscall_result& result)
{
    return read_ntp_time(args.value, result);
}

int compat_30_sys_ntp_gettime(lwp*, const compat_30_sys_ntp_gettime_args& args, syscall_result& result)
{
    return read_ntp_time(args.value, result);
}

int compat50_clockctlioctl(dev_t dev, ioctl_word command, void* data, int flags, lwp* l)
{
    // All three pointers view the same buffer, and only the one that belongs to the command may be
    // read. The times in these records are themselves user addresses, which the helpers fetch
    // later.
    const auto* time_of_day = static_cast<clockctl50_set_tod*>(data);
    const auto* adjustment = static_cast<clockctl50_adjust*>(data);
    const auto* setting = static_cast<clockctl50_set_clock*>(data);
    syscall_result unused;

    switch (command) {
    case CLOCKCTL50_SET_TOD:
        return set_time_of_day(l, user_ptr(time_of_day->time), time_of_day->zone, true);
    case CLOCKCTL50_ADJUST:
        return adjust_time(l, user_ptr(adjustment->delta), user_ptr(adjustment->old_delta));
    case CLOCKCTL50_SET_CLOCK:
        return compat_50_sys_clock_settime(l, {setting->clock, user_ptr(setting->time)}, unused);
    case CLOCKCTL50_NTP_ADJUST:
        // The record goes on unchanged under the current request number, back through the device's
        // own ioctl entry.
        return cdev_ioctl(dev, CLOCKCTL_NTP_ADJUST, data, flags, l);
    default:
        return ENOTTY;
    }
}

static int sysctl_kern_oboottime(const sysctl_request& rq)
{
    timeval time;
    timeval50 boottime50;
    getmicroboottime(&time);
    narrow(time, &boottime50);
    return sysctl_exchange(rq, &boottime50);
}

SYSCTL_SETUP(compat_sysctl_time)
{
    sysctl_dir(log, {CTL_KERN})
        .computed<timeval50>("oboottime", "System boot time", sysctl_kern_oboottime, {KERN_OBOOTTIME});
}

// Timers

int compat_50_sys_getitimer(lwp* l, const compat_50_sys_getitimer_args& args, syscall_result&)
{
    itimerval setting;
    TRY(dogetitimer(l->process, args.which, &setting));
    return copyout_old(setting, args.setting);
}

int compat_50_sys_setitimer(lwp* l, const compat_50_sys_setitimer_args& args, syscall_result& result)
{
    optional_old<itimerval> setting;
    TRY(setting.fetch(args.setting));
    // The old setting is read before the new one is stored, or the caller would get back what it
    // just set. Without a new setting the call is a plain read and leaves the timer running.
    if (args.old_setting)
        TRY(compat_50_sys_getitimer(l, {args.which, args.old_setting}, result));
    return args.setting ? dosetitimer(l->process, args.which, setting.get()) : 0;
}

int compat_50_sys_timer_settime(lwp* l, const compat_50_sys_timer_settime_args& args, syscall_result&)
{
    itimerspec setting, old_setting;
    TRY(copyin_old(args.setting, &setting));
    // One call both arms the timer and yields the old setting, so the timer stays armed even if
    // the copy below fails.
    TRY(dotimer_settime(l->process, args.id, &setting, &old_setting, args.flags));
    return copyout_old_if_wanted(old_setting, args.old_setting);
}

int compat_50_sys_timer_gettime(lwp* l, const compat_50_sys_timer_gettime_args& args, syscall_result&)
{
    itimerspec setting;
    TRY(dotimer_gettime(l->process, args.id, &setting));
    return copyout_old(setting, args.setting);
}

// Resource usage

int compat_50_sys_getrusage(lwp* l, const compat_50_sys_getrusage_args& args, syscall_result&)
{
    rusage usage;
    TRY(getrusage1(l->process, args.who, &usage));
    return copyout_old(usage, args.usage);
}

int compat_50_sys_wait4(lwp*, const compat_50_sys_wait4_args& args, syscall_result& result)
{
    pid_t pid = args.pid;
    int status;
    rusage usage;
    // pid goes in as the choice of children and comes back as the child found. Usage is requested
    // only if the caller has a place for it.
    TRY(do_sys_wait(&pid, &status, args.options, args.usage ? &usage : nullptr));
    result = pid;
    // Zero means that WNOHANG found no child to report. Status and usage have not been filled
    // then, so they must not reach the caller.
    if (pid == 0)
        return 0;
    TRY(copyout_old_if_wanted(usage, args.usage));
    return copyout_if_wanted(status, args.status);
}

// Waiting

int compat_50_sys_nanosleep(lwp* l, const compat_50_sys_nanosleep_args& args, syscall_result&)
{
    timespec request, remaining = {};
    TRY(copyin_old(args.request, &request));
    const int error = nanosleep1(l, CLOCK_MONOTONIC, 0, &request, &remaining);
    // Time left is reported after a full sleep or an interrupted one; other errors leave the
    // caller's buffer alone. If this copy fails, its error replaces EINTR.
    if (error == 0 || error == EINTR)
        TRY(copyout_old_if_wanted(remaining, args.remaining));
    return error;
}

int compat_50_sys_select(lwp*, const compat_50_sys_select_args& args, syscall_result& result)
{
    timeval given = {};
    if (args.timeout)
        TRY(copyin_old(args.timeout, &given));
    // The check must come before the conversion: 1500000 microseconds would turn into 1500000000
    // nanoseconds, more than a timespec may hold. With no timeout the zeroed value passes.
    if (!time_is_normal(given))
        return EINVAL;
    timespec timeout = to_timespec(given);
    // A null timeout waits without limit, while a zero one only polls, so the two must stay
    // distinct.
    return selcommon(&result.first, args.count, args.read, args.write, args.except,
                     args.timeout ? &timeout : nullptr, nullptr);
}

int compat_50_sys_pselect(lwp*, const compat_50_sys_pselect_args& args, syscall_result& result)
{
    optional_old<timespec> timeout;
    optional_copyin<sigset_t> mask;
    TRY(timeout.fetch(args.timeout));
    TRY(mask.fetch(args.mask));
    return selcommon(&result.first, args.count, args.read, args.write, args.except, timeout.get(),
                     mask.get());
}

int compat_50_sys_pollts(lwp*, const compat_50_sys_pollts_args& args, syscall_result& result)
{
    optional_old<timespec> timeout;
    optional_copyin<sigset_t> mask;
    TRY(timeout.fetch(args.timeout));
    TRY(mask.fetch(args.mask));
    return pollcommon(&result.first, args.records, args.count, timeout.get(), mask.get());
}

int compat_50_sys_kevent(lwp*, const compat_50_sys_kevent_args& args, syscall_result& result)
{
    // The table is copied so that only this call reads its timeout in the old layout;
    // kevent_native_ops itself must stay as it is for current callers.
    kevent_ops compat_50_kevent_ops = kevent_native_ops;
    compat_50_kevent_ops.fetch_timeout = tscopyin;
    size_t count;
    TRY(kevent1(&count, args.fd, args.changes, args.change_count, args.events, args.event_count, args.timeout,
                &compat_50_kevent_ops));
    result = count;
    return 0;
}

int compat_50_sys_aio_suspend(lwp* l, const compat_50_sys_aio_suspend_args& args, syscall_result&)
{
    optional_old<timespec> timeout;
    TRY(timeout.fetch(args.timeout));
    return aio_suspend1(l, args.blocks, args.count, timeout.get());
}

int compat_50_sys_mq_timedsend(lwp*, const compat_50_sys_mq_timedsend_args& args, syscall_result&)
{
    optional_old<timespec> deadline;
    TRY(deadline.fetch(args.deadline));
    return mq_send1(args.fd, args.text, args.length, args.priority, deadline.get());
}

int compat_50_sys_mq_timedreceive(lwp*, const compat_50_sys_mq_timedreceive_args& args,
                                  syscall_result& result)
{
    optional_old<timespec> deadline;
    TRY(deadline.fetch(args.deadline));
    return mq_recv1(args.fd, args.buffer, args.size, args.priority, deadline.get(), result);
}

// Deadline decides how the time is read: optional_old widens 32-bit seconds and optional_copyin
// takes the present timespec as it is.
template <typename Deadline>
static int park_until(const auto& args)
{
    Deadline deadline;
    TRY(deadline.fetch(args.deadline));
    // The deadline has been fetched by now, so a bad address fails before another thread is woken.
    // If the wake-up fails, the caller does not park.
    if (args.unpark != 0)
        TRY(lwp_unpark(&args.unpark, 1));
    return lwp_park(CLOCK_REALTIME, TIMER_ABSTIME, deadline.get());
}

int compat_50_sys__lwp_park(lwp*, const compat_50_sys__lwp_park_args& args, syscall_result&)
{
    return park_until<optional_old<timespec>>(args);
}

int compat_60_sys__lwp_park(lwp*, const compat_60_sys__lwp_park_args& args, syscall_result&)
{
    return park_until<optional_copyin<timespec>>(args);
}
