#include "kern/device/pseudo_unit.h"

#include "kern/alloc/kmem.h"
#include "kern/device/pmf.h"
#include "kern/log/printf.h"

// An entry must outlive its device, whose record may linger after a detach; so it is kept for the next time.
struct pseudo_entry {
    slist_link<pseudo_entry> link;
    cfdata config;
};

static constinit slist<pseudo_entry, &pseudo_entry::link> entries{};

device_t pseudo_unit_attach(const cfdriver* driver, int unit)
{
    pseudo_entry* entry = entries.find(
        [=](pseudo_entry* e) { return e->config.name == driver->name && e->config.unit == unit; });
    if (!entry)
        entries.push_front(entry = kmem_new<pseudo_entry>());
    entry->config = {
        .name = driver->name, .attachment = driver->name, .unit = uint32_t(unit), .state = CFSTATE_STAR};

    device_t dev = config_attach_pseudo(&entry->config);
    if (dev && !pmf_device_register(dev, nullptr, nullptr))
        aprint_error_dev(dev, "couldn't establish power handler\n");
    return dev;
}
