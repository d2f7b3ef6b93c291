#include "dev/sysmon/wdog.h"

#include "arch/mips/copy.h"
#include "arch/mips/intr.h"
#include "dev/sysmon/sysmon.h"
#include "kern/fd/file.h"
#include "kern/log/printf.h"
#include "kern/module/hook.h"
#include "kern/proc/proc.h"
#include "kern/time/callout.h"
#include "kern/time/time.h"
#include "lib/string.h"

static constexpr pid_t NO_TICKLER = -1;

// Held for a whole request, so that a watchdog which was found stays. It comes before sysmon_wdog_mtx.
static mutex sysmon_wdog_list_mtx;
static constinit hlist<sysmon_wdog, &sysmon_wdog::link> sysmon_wdog_list;

static mutex sysmon_wdog_mtx; // guards the armed watchdog, and every mode and period
static sysmon_wdog* sysmon_armed_wdog;
static condvar sysmon_wdog_cv{}; // disarmed; waited for under the list's lock
static callout sysmon_wdog_callout;
static event_hook *shutdown_hook, *critpoll_hook;

static sysmon_wdog* sysmon_wdog_find(const char* name)
{
    return sysmon_wdog_list.find(
        [&](const sysmon_wdog* watchdog) { return strcmp(watchdog->name, name) == 0; });
}

int sysmon_wdog_register(sysmon_wdog* watchdog)
{
    mutex_guard held(sysmon_wdog_list_mtx);
    if (sysmon_wdog_find(watchdog->name))
        return EEXIST;
    watchdog->mode = WDOG_MODE_DISARMED;
    watchdog->tickler = NO_TICKLER;
    sysmon_wdog_list.push_front(watchdog);
    return 0;
}

int sysmon_wdog_unregister(sysmon_wdog* watchdog)
{
    mutex_guard held(sysmon_wdog_list_mtx);
    while (sysmon_armed_wdog == watchdog) {
        aprint_debug("%s: %d users remain\n", watchdog->name, 1);
        TRY(cv_wait_sig(&sysmon_wdog_cv, &sysmon_wdog_list_mtx));
    }
    sysmon_wdog_list.remove(watchdog);
    return 0;
}

int sysmon_wdog_ticks(const sysmon_wdog* watchdog)
{
    return min<uint64_t>(uint64_t{watchdog->period} * hz, INT32_MAX);
}

static int sysmon_wdog_setmode(sysmon_wdog* watchdog, int mode, uint32_t period)
{
    const bool arming = (mode & WDOG_MODE_MASK) != WDOG_MODE_DISARMED;
    if (arming && sysmon_armed_wdog)
        return EBUSY;
    if (!arming && sysmon_armed_wdog != watchdog)
        return EINVAL;

    std::swap(watchdog->mode, mode);
    std::swap(watchdog->period, period);
    if (const int error = watchdog->setmode(watchdog)) {
        watchdog->mode = mode;
        watchdog->period = period;
        return error;
    }

    sysmon_armed_wdog = arming ? watchdog : nullptr;
    if (watchdog->tickle_mode() == WDOG_MODE_KTICKLE)
        callout_schedule(&sysmon_wdog_callout, sysmon_wdog_ticks(watchdog) / 2);
    if (!arming) {
        callout_stop(&sysmon_wdog_callout);
        watchdog->tickler = NO_TICKLER;
        cv_broadcast(&sysmon_wdog_cv);
    }
    return 0;
}

static int disarm(sysmon_wdog* watchdog)
{
    return sysmon_wdog_setmode(watchdog, WDOG_MODE_DISARMED, watchdog->period);
}

static bool armed_in_mode(int tickle_mode)
{
    return sysmon_armed_wdog && sysmon_armed_wdog->tickle_mode() == tickle_mode;
}

// This and the shutdown hook run when nothing else does, and take no lock.
static void sysmon_wdog_critpoll(void*)
{
    if (armed_in_mode(WDOG_MODE_KTICKLE) && sysmon_armed_wdog->tickle(sysmon_armed_wdog) != 0)
        printf("WARNING: KERNEL TICKLE OF WATCHDOG %s FAILED!\n", sysmon_armed_wdog->name);
}

static void sysmon_wdog_shutdown(void*)
{
    if (sysmon_armed_wdog && disarm(sysmon_armed_wdog) != 0)
        printf("WARNING: FAILED TO SHUTDOWN WATCHDOG %s!\n", sysmon_armed_wdog->name);
}

static void sysmon_wdog_ktickle(void*)
{
    mutex_guard held(sysmon_wdog_mtx);
    sysmon_wdog_critpoll(nullptr);
    if (armed_in_mode(WDOG_MODE_KTICKLE))
        callout_schedule(&sysmon_wdog_callout, sysmon_wdog_ticks(sysmon_armed_wdog) / 2);
}

static int sysmonclose_wdog()
{
    mutex_guard list_held(sysmon_wdog_list_mtx), held(sysmon_wdog_mtx);
    const int error = armed_in_mode(WDOG_MODE_UTICKLE) ? disarm(sysmon_armed_wdog) : 0;
    if (error)
        printf("WARNING: UNABLE TO DISARM WATCHDOG %s ON CLOSE!\n", sysmon_armed_wdog->name);
    return error;
}

static int list_watchdogs(wdog_list_record* request)
{
    const user_ptr slots(request->names);
    const int slot_count = slots ? request->count : INT32_MAX;

    request->count = 0;
    for (const sysmon_wdog* watchdog : sysmon_wdog_list) {
        if (request->count >= slot_count)
            break;
        char name[WDOG_NAME_SIZE] = {};
        strlcpy(name, watchdog->name, sizeof(name));
        if (slots)
            TRY(copyout(name, slots + request->count, sizeof(name)));
        ++request->count;
    }
    return 0;
}

// A request about one watchdog: the one named, or else the armed one.
static int control_watchdog(ioctl_word command, void* data)
{
    auto record = static_cast<wdog_mode_record*>(data);
    const bool named = command == WDOGIOC_GMODE || command == WDOGIOC_SMODE;
    if (named)
        record->name[WDOG_NAME_SIZE - 1] = '\0';

    mutex_guard held(sysmon_wdog_mtx);
    sysmon_wdog* watchdog = named ? sysmon_wdog_find(record->name) : sysmon_armed_wdog;
    if (!watchdog)
        return ESRCH;

    switch (command) {
    case WDOGIOC_SMODE:
        return record->mode & ~(WDOG_MODE_MASK | WDOG_FEATURE_ALARM)
                   ? EINVAL
                   : sysmon_wdog_setmode(watchdog, record->mode, record->period);
    case WDOGIOC_TICKLE:
        TRY(watchdog->tickle(watchdog));
        watchdog->tickler = curproc()->pid;
        return 0;
    case WDOGIOC_GTICKLER:
        *static_cast<pid_t*>(data) = watchdog->tickler;
        return 0;
    default:
        *record = {.mode = watchdog->mode, .period = watchdog->period};
        strlcpy(record->name, watchdog->name, sizeof(record->name));
        return 0;
    }
}

static int sysmonioctl_wdog(ioctl_word command, void* data, int flags)
{
    mutex_guard held(sysmon_wdog_list_mtx);

    switch (command) {
    case WDOGIOC_SMODE:
    case WDOGIOC_TICKLE:
        return flags & FWRITE ? control_watchdog(command, data) : EPERM;
    case WDOGIOC_GMODE:
    case WDOGIOC_WHICH:
    case WDOGIOC_GTICKLER:
        return control_watchdog(command, data);
    case WDOGIOC_GWDOGS:
        return list_watchdogs(static_cast<wdog_list_record*>(data));
    default:
        return ENOTTY;
    }
}

static constexpr sysmon_opvec sysmon_wdog_opvec = {.close = sysmonclose_wdog, .ioctl = sysmonioctl_wdog};

static int sysmon_wdog_init()
{
    mutex_init(&sysmon_wdog_mtx, MUTEX_DEFAULT, IPL_SOFTCLOCK);
    cv_init(&sysmon_wdog_cv, "wdogref");
    callout_init(&sysmon_wdog_callout, CALLOUT_MPSAFE);
    callout_setfunc(&sysmon_wdog_callout, sysmon_wdog_ktickle, nullptr);

    if (!(shutdown_hook = shutdownhook_establish(sysmon_wdog_shutdown, nullptr)))
        printf("WARNING: unable to register watchdog shutdown hook\n");
    if (!(critpoll_hook = critpollhook_establish(sysmon_wdog_critpoll, nullptr)))
        printf("WARNING: unable to register watchdog critpoll hook\n");
    return sysmon_attach_minor(SYSMON_MINOR_WDOG, &sysmon_wdog_opvec);
}

static int sysmon_wdog_fini()
{
    if (!sysmon_wdog_list.empty())
        return EBUSY;
    TRY(sysmon_attach_minor(SYSMON_MINOR_WDOG, nullptr));

    callout_halt(&sysmon_wdog_callout, nullptr);
    callout_destroy(&sysmon_wdog_callout);
    if (shutdown_hook)
        shutdownhook_disestablish(shutdown_hook);
    if (critpoll_hook)
        critpollhook_disestablish(critpoll_hook);
    return 0;
}

MODULE_WITH_LIFE_CYCLE(MODULE_CLASS_DRIVER, sysmon_wdog, "sysmon");
