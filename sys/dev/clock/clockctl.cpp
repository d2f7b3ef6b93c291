// The clock-control device. Its file permissions take the place of the privilege to set the time.
#include "abi/clockctl.h"

#include "abi/timex.h"
#include "arch/mips/copy.h"
#include "kern/device/devsw.h"
#include "kern/module/compat_hooks.h"
#include "kern/module/module.h"
#include "kern/proc/lwp.h"
#include "kern/security/kauth.h"
#include "kern/sync/mutex.h"
#include "kern/time/ntp.h"
#include "kern/time/time.h"

// Lets programs that can open the device set or adjust the clock: each ioctl copies its arguments
// from user memory and passes them to the kernel's time functions. Requests to set the time carry
// a final true, which the kauth listener recognizes and allows. Loading the module registers that
// listener; unloading removes it, but is refused while the device is open.
static mutex clockctl_mtx;
static int clockctl_refcnt; // guarded by clockctl_mtx
static kauth_listener* clockctl_listener;

// The module does all the setting up.
void clockctlattach(int) {}

// The driver sees every open but only the last close.
static int set_open_count(int count)
{
    mutex_guard held(clockctl_mtx);
    // Stored, not added to: after three opens and the one close, a true count would stand at 2 and
    // the module could never be unloaded.
    clockctl_refcnt = count;
    return 0;
}

static int clockctlopen(dev_t, int, int, lwp*) { return set_open_count(1); }
static int clockctlclose(dev_t, int, int, lwp*) { return set_open_count(0); }

static int set_time_of_day(const clockctl_set_tod* request, lwp* l)
{
    timeval time;
    // The time is optional; without it a null goes on and only the zone is passed.
    if (request->time)
        TRY(copyin(user_ptr(request->time), &time));
    return settimeofday1(request->time ? &time : nullptr, request->zone, l, true);
}

static int adjust_time(const clockctl_adjust* request, lwp* l)
{
    timeval delta, old_delta = {};
    if (request->delta)
        TRY(copyin(user_ptr(request->delta), &delta));
    adjtime1(request->delta ? &delta : nullptr, request->old_delta ? &old_delta : nullptr, l->process);
    // Copied out last, so a bad address here returns an error although the adjustment has been
    // made.
    return request->old_delta ? copyout(old_delta, user_ptr(request->old_delta)) : 0;
}

static int set_clock(const clockctl_set_clock* request, lwp* l)
{
    timespec time;
    TRY(copyin(user_ptr(request->time), &time));
    return clock_settime1(l->process, request->clock, &time, true);
}

static int adjust_ntp(clockctl_ntp_adjust* request)
{
    const user_ptr<timex> address(request->request);
    timex settings;
    TRY(copyin(address, &settings));
    ntp_adjtime1(&settings);
    TRY(copyout(settings, address));
    // Reached only when both copies succeeded.
    request->state = ntp_timestatus();
    return 0;
}

static int clockctlioctl(dev_t dev, ioctl_word cmd, void* data, int flags, lwp* l)
{
    switch (cmd) {
    case CLOCKCTL_SET_TOD:
        return set_time_of_day(static_cast<clockctl_set_tod*>(data), l);
    case CLOCKCTL_ADJUST:
        return adjust_time(static_cast<clockctl_adjust*>(data), l);
    case CLOCKCTL_SET_CLOCK:
        return set_clock(static_cast<clockctl_set_clock*>(data), l);
    case CLOCKCTL_NTP_ADJUST:
        return adjust_ntp(static_cast<clockctl_ntp_adjust*>(data));
    }
    const int error = clockctl_ioctl_50_hook.call_or(ENOSYS, dev, cmd, data, flags, l);
    // ENOSYS means that no hook took the command; callers of ioctl expect ENOTTY for an unknown
    // one.
    return error == ENOSYS ? ENOTTY : error;
}

extern const cdevsw clockctl_cdevsw = {.open = clockctlopen, .close = clockctlclose, .ioctl = clockctlioctl};

// The last argument of a request to set the time tells that it comes through this device.
static kauth_result clockctl_listener_cb(const kauth_request& rq)
{
    return kauth_allow_if(rq.action == KAUTH_SYSTEM_TIME && rq.arg0 == KAUTH_SYSTEM_TIME_SETTIME &&
                          rq.arg3.as<bool>());
}

MODULE(MODULE_CLASS_DRIVER, clockctl, nullptr);

static int clockctl_modcmd(module_cmd command, void*)
{
    mutex_guard held(clockctl_mtx);
    switch (command) {
    case MODULE_CMD_INIT:
        clockctl_listener = kauth_listen_scope(KAUTH_SCOPE_SYSTEM, clockctl_listener_cb);
        return 0;
    case MODULE_CMD_FINI:
        // Opening takes the same mutex, so the count cannot change between this test and the
        // removal of the listener.
        if (clockctl_refcnt)
            return EBUSY;
        kauth_unlisten_scope(clockctl_listener);
        return 0;
    default:
        return ENOTTY;
    }
}
