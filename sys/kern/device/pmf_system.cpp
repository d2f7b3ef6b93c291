// Power transitions of the whole device tree.
#include "kern/device/autoconf.h"
#include "kern/device/pmf_private.h"
#include "kern/log/printf.h"
#include "kern/proc/lwp.h"
#include "kern/vfs/mount.h"

// Walks the device tree to suspend, resume or shut down devices. Suspending goes leaves first and
// resuming root first, so that children stop before their parent and start after it. Both go
// through step_devices(), which picks the devices that are due and carries on past a failure.
// Suspend and full resume are refused outright while a device lacks power management support.
constinit pmf_display_fn pmf_display_handover = nullptr;

bool pmf_check_system_drivers()
{
    bool all_supported = true;
    for (device_t dev : device_walk()) {
        if (device_pmf_is_registered(dev))
            continue;
        // The exchange yields true only for the first such device, so the heading is printed once.
        if (std::exchange(all_supported, false))
            printf("Devices without power management support:");
        printf(" %s", dev->xname);
    }
    if (!all_supported)
        printf("\n");
    return all_supported;
}

// Takes every device that is `due` through one step, naming each; true when none failed.
static bool step_devices(int order, bool (*due)(device_t), pmf_hook step, const pmf_qual* qual)
{
    bool succeeded = true;
    for (device_t dev : device_walk(order)) {
        if (!due(dev))
            continue;
        aprint_debug(" %s", dev->xname);
        if (!step(dev, qual)) {
            aprint_debug("(failed)");
            succeeded = false;
        }
    }
    return succeeded;
}

// A disabled device is inactive too, but doesn't count as suspended, so a resume leaves it alone.
static bool is_suspended(device_t dev) { return device_is_enabled(dev) && !device_is_active(dev); }

bool pmf_system_suspend(const pmf_qual* qual)
{
    // The driver check comes first, so a refusal there leaves the screens with their owners.
    if (!pmf_check_system_drivers() || (pmf_display_handover && pmf_display_handover(false)))
        return false;

    // Has to precede the device walk, as writing the caches out needs disks that still run.
    if (!doing_shutdown && !panicstr) {
        printf("Flushing disk caches: ");
        do_sys_sync(&lwp0);
        printf(vfs_syncwait() ? "giving up\n" : "done\n");
    }

    aprint_debug("Suspending devices:");
    step_devices(DEVITER_LEAVES_FIRST, device_is_active, pmf_device_suspend, qual);
    aprint_debug(".\n");
    return true;
}

bool pmf_system_resume(const pmf_qual* qual)
{
    if (!pmf_check_system_drivers())
        return false;

    // Evaluated as the walk reaches each device, so a parent resumed a moment ago makes its child
    // eligible. If the parent failed, its children are skipped without counting as failures.
    const auto can_resume = [](device_t dev) {
        return is_suspended(dev) && (!dev->parent || device_is_active(dev->parent));
    };
    aprint_debug("Resuming devices:");
    const bool succeeded = step_devices(DEVITER_ROOT_FIRST, can_resume, pmf_device_resume, qual);
    aprint_debug(".\n");

    if (succeeded && pmf_display_handover)
        (void)pmf_display_handover(true);
    return succeeded;
}

bool pmf_system_bus_resume(const pmf_qual* qual)
{
    aprint_debug("Powering devices:");
    // Unregistered devices are passed over here instead of stopping the whole walk.
    const bool succeeded = step_devices(
        DEVITER_ROOT_FIRST, [](device_t dev) { return device_pmf_is_registered(dev) && is_suspended(dev); },
        [](device_t dev, const pmf_qual* why) { return pmf_resume_layer(dev, DEVACT_LEVEL_BUS, why); }, qual);
    aprint_debug("\n");
    return succeeded;
}

void pmf_system_shutdown(int howto)
{
    static shutdown_state walk;

    if (panicstr)
        return;
    aprint_debug("Shutting down devices:");
    for (device_t dev = shutdown_first(&walk); dev; dev = shutdown_next(&walk)) {
        aprint_debug(" shutting down %s, ", dev->xname);
        // The driver goes before its bus; if the driver layer fails, the bus layer is not shut
        // down.
        if (!device_pmf_is_registered(dev))
            aprint_debug("skipped.");
        else if (pmf_shutdown_layer(dev, DEVACT_LEVEL_DRIVER, howto) &&
                 pmf_shutdown_layer(dev, DEVACT_LEVEL_BUS, howto))
            aprint_debug("success.");
        else
            aprint_debug("failed.");
    }
}
