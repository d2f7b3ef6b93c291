#include "dev/sysmon/sysmon.h"

#include "kern/sync/mutex.h"

// The service on each minor, and whether it is open. The device is closed once, however often it was opened,
// so a flag says all that a count could.
static constinit const sysmon_opvec* sysmon_opvec_table[SYSMON_MINORS] = {};
static constinit bool sysmon_open[SYSMON_MINORS] = {};
static constexpr const char* sysmon_mod[SYSMON_MINORS] = {"sysmon_envsys", "sysmon_wdog", "sysmon_power"};

static mutex sysmon_minor_mtx; // serialises attach, detach and open

int sysmon_attach_minor(sysmon_minor minor, const sysmon_opvec* operations)
{
    mutex_guard held(sysmon_minor_mtx);
    if (operations && sysmon_opvec_table[minor])
        return EEXIST;
    if (sysmon_open[minor])
        return EBUSY;
    sysmon_opvec_table[minor] = operations;
    return 0;
}

// Null for a minor without a service.
static const sysmon_opvec* service_of(dev_t dev)
{
    const unsigned unit = minor(dev);
    return unit < SYSMON_MINORS ? sysmon_opvec_table[unit] : nullptr;
}

static int sysmonopen(dev_t dev, int, int, lwp*)
{
    const unsigned unit = minor(dev);
    if (unit >= SYSMON_MINORS)
        return ENODEV;
    if (!service_of(dev))
        TRY(module_autoload(sysmon_mod[unit], MODULE_CLASS_DRIVER));

    mutex_guard held(sysmon_minor_mtx);
    const sysmon_opvec* service = service_of(dev);
    if (!service)
        return ENODEV;
    TRY(service->open());
    sysmon_open[unit] = true;
    return 0;
}

static int sysmonclose(dev_t dev, int, int, lwp*)
{
    const sysmon_opvec* service = service_of(dev);
    if (!service)
        return ENODEV;
    TRY(service->close());
    sysmon_open[minor(dev)] = false;
    return 0;
}

static int sysmonioctl(dev_t dev, ioctl_word command, void* data, int flags, lwp*)
{
    const sysmon_opvec* service = service_of(dev);
    return service ? service->ioctl(command, data, flags) : ENODEV;
}

// Only power events are read, polled and watched. The other minors always look ready, but only for reading
// and writing: every poll also asks for errors and hang-ups, which these never have.
static const sysmon_opvec* power_service_of(dev_t dev)
{
    return minor(dev) == SYSMON_MINOR_POWER ? service_of(dev) : nullptr;
}

static int sysmonread(dev_t dev, uio* transfer, int ioflags)
{
    const sysmon_opvec* service = power_service_of(dev);
    return service ? service->read(transfer, ioflags) : ENODEV;
}

static int sysmonpoll(dev_t dev, int events, lwp* l)
{
    const sysmon_opvec* service = power_service_of(dev);
    return service ? service->poll(events) : seltrue(dev, events, l);
}

static int sysmonkqfilter(dev_t dev, struct knote* kn)
{
    if (minor(dev) != SYSMON_MINOR_POWER)
        return EPERM;
    const sysmon_opvec* service = service_of(dev);
    return service ? service->kqfilter(kn) : ENODEV;
}

extern const cdevsw sysmon_cdevsw = {
    .open = sysmonopen,
    .close = sysmonclose,
    .read = sysmonread,
    .ioctl = sysmonioctl,
    .poll = sysmonpoll,
    .kqfilter = sysmonkqfilter,
    .flags = DEVSW_MPSAFE,
};

static int sysmon_init() { return 0; }

static int sysmon_fini()
{
    for (const sysmon_opvec* service : sysmon_opvec_table) {
        if (service)
            return EBUSY;
    }
    return 0;
}

MODULE_WITH_LIFE_CYCLE(MODULE_CLASS_DRIVER, sysmon, nullptr);
