// The software watchdog: a callout that panics, or reboots if hw.swwdog.reboot is set.
#include "abi/reboot.h"
#include "arch/mips/intr.h"
#include "dev/sysmon/sysmon.h"
#include "dev/sysmon/wdog.h"
#include "kern/device/pmf.h"
#include "kern/device/root.h"
#include "kern/log/printf.h"
#include "kern/sched/workqueue.h"
#include "kern/sysctl/sysctl.h"
#include "kern/time/callout.h"
#include "kern/time/time.h"

static constexpr uint32_t DEFAULT_PERIOD = 60;

static bool swwdog_reboot;
static device_t swwdog_dev;
static sysmon_wdog watchdog{};
static callout expiry;
static workqueue* reboot_queue;

static void doreboot(work*, void*) { kern_reboot(RB_AUTOBOOT, nullptr); }

// The setting is used up, so a reboot that hangs ends in a panic one period later, even when the setting is
// made again meanwhile: the reboot is queued once, as its job may still be waiting in the queue.
static void swwdog_panic(void*)
{
    static work reboot_job;
    static bool rebooting;

    const bool reboot = std::exchange(swwdog_reboot, false) && !rebooting;
    callout_schedule(&expiry, DEFAULT_PERIOD * hz);
    printf("%s: %d second timer expired\n", "swwdog", watchdog.period);
    if (!reboot)
        panic("watchdog timer expired");
    rebooting = true;
    workqueue_enqueue(reboot_queue, &reboot_job, nullptr);
}

static int swwdog_tickle(sysmon_wdog*)
{
    callout_schedule(&expiry, sysmon_wdog_ticks(&watchdog));
    return 0;
}

static int swwdog_setmode(sysmon_wdog*)
{
    if (watchdog.tickle_mode() == WDOG_MODE_DISARMED) {
        callout_stop(&expiry);
        return 0;
    }
    if (watchdog.period == WDOG_PERIOD_DEFAULT)
        watchdog.period = DEFAULT_PERIOD;
    return watchdog.period != 0 ? swwdog_tickle(&watchdog) : EINVAL;
}

static bool swwdog_suspend(device_t, const pmf_qual*) { return watchdog.tickle_mode() == WDOG_MODE_DISARMED; }

static void swwdog_attach(device_t, device_t self, void*)
{
    watchdog = {.name = device_xname(self),
                .setmode = swwdog_setmode,
                .tickle = swwdog_tickle,
                .period = DEFAULT_PERIOD};
    callout_init(&expiry, 0);
    callout_setfunc(&expiry, swwdog_panic, nullptr);

    if (sysmon_wdog_register(&watchdog) != 0) {
        aprint_error_dev(self, "unable to register software watchdog with sysmon\n");
        return;
    }
    aprint_normal_dev(self, "software watchdog initialized\n");
    if (!pmf_device_register(self, swwdog_suspend, nullptr))
        aprint_error_dev(self, "couldn't establish power handler\n");
}

static int swwdog_detach(device_t self, int)
{
    if (watchdog.tickle_mode() != WDOG_MODE_DISARMED)
        return EBUSY;
    if (watchdog.link.linked())
        TRY(sysmon_wdog_unregister(&watchdog));

    pmf_device_deregister(self);
    callout_halt(&expiry, nullptr);
    callout_destroy(&expiry);
    workqueue_destroy(reboot_queue);
    swwdog_dev = nullptr;
    return 0;
}

static constinit cfattach swwdog_ca = {.name = "swwdog", .attach = swwdog_attach, .detach = swwdog_detach};

// The one instance, with its attachment and the reboot queue; none of it is left after a failure.
static int attach_instance()
{
    static constinit cfdata entry = {.name = "swwdog", .attachment = "swwdog", .state = CFSTATE_STAR};

    if (workqueue_create(&reboot_queue, "swwreboot", doreboot, nullptr, PRI_NONE, IPL_NONE, 0) != 0) {
        aprint_error("failed to create swwdog reboot wq");
        return ENOMEM;
    }
    if (const int error = config_cfattach_attach("swwdog", &swwdog_ca)) {
        aprint_error("%s: unable to attach cfattach\n", "swwdog");
        workqueue_destroy(reboot_queue);
        return error;
    }
    if (!(swwdog_dev = config_attach_pseudo(&entry))) {
        (void)config_cfattach_detach("swwdog", &swwdog_ca);
        workqueue_destroy(reboot_queue);
        return ENXIO;
    }
    return 0;
}

static bool boot_attach_done; // the module's later starts attach the instance themselves

void swwdogattach(int)
{
    boot_attach_done = true;
    (void)attach_instance();
}

SYSCTL_SETUP(swwdog_sysctl_setup)
{
    sysctl_dir(log, {CTL_HW})
        .node("swwdog", nullptr)
        .value("reboot", "reboot if timer expires", &swwdog_reboot, {.flags = SYSCTL_F_READWRITE});
}

// A start after a stop attaches the instance again; at boot the pseudo-device attach does.
static int swwdog_init() { return boot_attach_done && !swwdog_dev ? attach_instance() : 0; }

static int swwdog_fini()
{
    if (!swwdog_dev)
        return 0;
    TRY(config_detach(swwdog_dev, 0));
    return config_cfattach_detach("swwdog", &swwdog_ca);
}

MODULE_WITH_LIFE_CYCLE(MODULE_CLASS_DRIVER, swwdog, "sysmon_wdog");
