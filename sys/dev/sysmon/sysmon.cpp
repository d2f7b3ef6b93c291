#include "dev/sysmon/sysmon.h"

#include "kern/sync/mutex.h"

struct sysmon_service {
    const char* module_name;
    const sysmon_opvec* operations = nullptr;
    bool open = false; // the device is closed once, however often it was opened
};

static mutex sysmon_minor_mtx; // serialises attach, detach and open
static constinit sysmon_service services[SYSMON_MINORS] = {
    {"sysmon_envsys"}, {"sysmon_wdog"}, {"sysmon_power"}};

int sysmon_attach_minor(sysmon_minor minor, const sysmon_opvec* operations)
{
    mutex_guard held(sysmon_minor_mtx);
    sysmon_service& service = services[minor];
    if (operations && service.operations)
        return EEXIST;
    if (service.open)
        return EBUSY;
    service.operations = operations;
    return 0;
}

static const sysmon_opvec& operations_of(dev_t dev)
{
    static constexpr sysmon_opvec absent = {.open = enodev, .close = enodev};
    const unsigned unit = minor(dev);
    return unit < SYSMON_MINORS && services[unit].operations ? *services[unit].operations : absent;
}

static int sysmonopen(dev_t dev, int, int, lwp*)
{
    if (static_cast<unsigned>(minor(dev)) >= SYSMON_MINORS)
        return ENODEV;

    sysmon_service& service = services[minor(dev)];
    if (!service.operations)
        TRY(module_autoload(service.module_name, MODULE_CLASS_DRIVER));

    mutex_guard held(sysmon_minor_mtx);
    TRY(operations_of(dev).open());
    service.open = true;
    return 0;
}

static int sysmonclose(dev_t dev, int, int, lwp*)
{
    TRY(operations_of(dev).close());
    services[minor(dev)].open = false;
    return 0;
}

extern const cdevsw sysmon_cdevsw = {
    .open = sysmonopen,
    .close = sysmonclose,
    .read = [](dev_t dev, uio* transfer, int ioflags) { return operations_of(dev).read(transfer, ioflags); },
    .ioctl = [](dev_t dev, ioctl_word command, void* data, int flags,
                lwp*) { return operations_of(dev).ioctl(command, data, flags); },
    .poll = [](dev_t dev, int events, lwp*) { return operations_of(dev).poll(events); },
    .kqfilter = [](dev_t dev, struct knote* kn) { return operations_of(dev).kqfilter(kn); },
    .flags = DEVSW_MPSAFE,
};

static int sysmon_init() { return 0; }

static int sysmon_fini()
{
    for (const sysmon_service& service : services) {
        if (service.operations)
            return EBUSY;
    }
    return 0;
}

MODULE_WITH_LIFE_CYCLE(MODULE_CLASS_DRIVER, sysmon, nullptr);
