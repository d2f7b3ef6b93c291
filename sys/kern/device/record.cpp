// The life of a device record: its unit, its place on the list of all devices, and its end.
#include "arch/mips/curlwp.h"
#include "kern/alloc/kmem.h"
#include "kern/device/autoconf.h"
#include "kern/log/printf.h"
#include "lib/string.h"
#include "libprop/proplib.h"

// Creates device records, gives them units in their driver's array, and takes them apart once they
// are marked deleted. config_devalloc fills in a record, claims a unit and then builds what
// depends on it. A deleted record stays linked until a config_alldevs_enter finds both walk counts
// at zero; it is then unlinked under alldevs_lock and freed after the lock is dropped. The lock
// covers the list, the counts and the drivers' unit arrays.
mutex alldevs_lock;
device_list alldevs;
uint64_t alldevs_gen = 1; // never 0, which marks a record as alive
// While either is above zero, entering the lock unlinks nothing. grow_units relies on this when it
// lets go of the lock halfway.
int alldevs_nread, alldevs_nwrite;
bool alldevs_garbage;

// Must stay above zero: grow_units doubles from it, and doubling 0 would never end.
static constexpr int MIN_UNIT_SLOTS = 4;

// Enough for a record that has no unit yet; config_devdelete takes down the other parts first.
static void free_record(device_t dev)
{
    if (dev->attachment->private_size)
        kmem_free(dev->private_record, dev->attachment->private_size);
    kmem_delete(dev);
}

static void config_devdelete(device_t dev)
{
    kmem_delete_array(dev->retired_devices, dev->retired_slot_count);
    localcount_fini(&dev->references);
    cv_destroy(&dev->power_lock.changed);
    mutex_destroy(&dev->power_lock.lock);
    prop_object_release(dev->properties);
    if (dev->activity_handlers)
        panic("%s with registered handlers", __func__);
    kmem_delete_array(dev->locators, dev->locator_count);
    free_record(dev);
}

config_alldevs_enter::config_alldevs_enter()
{
    mutex_enter(&alldevs_lock);
    if (!alldevs_garbage || alldevs_nread || alldevs_nwrite)
        return;
    for (device_t dev : alldevs.removable())
        if (dev->deleted_generation)
            config_devunlink(dev);
    alldevs_garbage = false;
}

config_alldevs_enter::~config_alldevs_enter()
{
    mutex_exit(&alldevs_lock);
    // These records are already off the list and out of their unit slots, so they can be freed
    // without the lock.
    while (device_t dev = garbage_.pop_front())
        config_devdelete(dev);
}

void config_alldevs_enter::config_devunlink(device_t dev)
{
    alldevs.remove(dev);
    garbage_.push_back(dev);

    cfdriver* driver = dev->driver;
    driver->devices[dev->unit] = nullptr;
    // When the last unit is gone the array goes too, but not under the lock: the record carries it
    // to config_devdelete. The driver is left with 0 slots, from which grow_units starts anew.
    for (int unit = 0; unit < driver->slot_count; unit++)
        if (driver->devices[unit])
            return;
    dev->retired_devices = std::exchange(driver->devices, nullptr);
    dev->retired_slot_count = std::exchange(driver->slot_count, 0);
}

// Drops alldevs_lock to allocate, so the caller must look at the array again whatever happens.
static void grow_units(cfdriver* driver, int unit)
{
    device_t* const old_devices = driver->devices;
    const int old_count = driver->slot_count;
    int count = max(old_count, MIN_UNIT_SLOTS);
    // Growing from 4 slots for unit 4 gives 8; from none for unit 9, 4 becomes 8 and then 16.
    while (count <= unit)
        count *= 2;

    alldevs_nwrite++;
    mutex_exit(&alldevs_lock);
    device_t* spare = kmem_new_array<device_t>(count);
    mutex_enter(&alldevs_lock);

    // Another thread may have replaced the array while the lock was dropped. Either way `spare`
    // and `count` end up describing the array to free: the old one after the swaps, the new one
    // without them.
    if (driver->devices == old_devices && driver->slot_count == old_count) {
        for (int i = 0; i < old_count; i++)
            spare[i] = old_devices[i];
        std::swap(driver->devices, spare);
        std::swap(driver->slot_count, count);
    }

    mutex_exit(&alldevs_lock);
    kmem_delete_array(spare, count);
    mutex_enter(&alldevs_lock);
    alldevs_nwrite--;
}

// False when the entry's fixed unit is taken.
static bool claim_unit(device_t dev)
{
    cfdriver* driver = dev->driver;
    config_alldevs_enter entered;
    for (;;) {
        int unit = dev->entry->unit;
        // A starred entry takes the first free unit from its own upwards: with 0 and 1 taken out
        // of 4 slots, an entry at 0 gets 2. With all 4 taken, unit stops at 4 and the array grows;
        // the search then starts over, since units may have changed hands meanwhile.
        if (dev->entry->state == CFSTATE_STAR)
            while (unit < driver->slot_count && driver->devices[unit])
                unit++;
        if (unit >= driver->slot_count) {
            grow_units(driver, unit);
            continue;
        }
        if (driver->devices[unit])
            return false;
        driver->devices[unit] = dev;
        dev->unit = unit;
        return true;
    }
}

static prop_array* describe_locators(const cfiattrdata* attribute)
{
    prop_array* locators = prop_array_create();
    for (int i = 0; i < attribute->locator_count; i++) {
        const cflocdesc& locator = attribute->locators[i];
        prop_dictionary* description = prop_dictionary_create();
        // Running out of memory only shortens the list; what has been described so far is kept.
        if (!description)
            break;
        prop_dictionary_set_string_nocopy(description, "loc-name", locator.name);
        if (locator.default_text)
            prop_dictionary_set_string_nocopy(description, "default", locator.default_text);
        prop_array_add_and_rel(locators, description);
    }
    return locators;
}

static void describe_attributes(device_t dev)
{
    prop_ref attributes(prop_array_create());
    for (const cfiattrdata* const* attribute = dev->driver->iattrs; *attribute; attribute++) {
        prop_dictionary* description = prop_dictionary_create();
        if (!description)
            break;
        prop_dictionary_set_string_nocopy(description, "attribute-name", (*attribute)->name);
        if ((*attribute)->locator_count)
            prop_dictionary_set_and_rel(description, "locators", describe_locators(*attribute));
        prop_array_add_and_rel(attributes, description);
    }
    if (prop_array_count(attributes))
        prop_dictionary_set(dev->properties, "interface-attributes", attributes);
}

static void create_properties(device_t dev)
{
    dev->properties = prop_dictionary_create();
    KASSERT(dev->properties);
    prop_dictionary_set_string_nocopy(dev->properties, "device-driver", dev->driver->name);
    prop_dictionary_set_uint16(dev->properties, "device-unit", dev->unit);
    // Copied, unlike the driver's name: this string lies inside the parent's record and goes when
    // that is freed.
    if (dev->parent)
        prop_dictionary_set_string(dev->properties, "device-parent", dev->parent->xname);
    if (dev->driver->iattrs)
        describe_attributes(dev);
}

static void copy_locators(device_t dev, const int* locators)
{
    // The count comes from the parent's driver, so a caller that passes locators must also pass a
    // parent, and an array at least that long.
    dev->locator_count = cfiattr_lookup(cfdata_ifattr(dev->entry), dev->parent->driver)->locator_count;
    dev->locators = kmem_new_array<int>(dev->locator_count);
    for (int i = 0; i < dev->locator_count; i++)
        dev->locators[i] = locators[i];
}

device_t config_devalloc(device_t parent, cfdata* entry, const cfargs& args)
{
    cfdriver* driver = config_cfdriver_lookup(entry->name);
    cfattach* attachment = config_cfattach_lookup(entry->name, entry->attachment);
    if (!attachment)
        return nullptr;

    device_t dev = kmem_new<device>();
    if (attachment->private_size)
        dev->private_record = kmem_zalloc(attachment->private_size, KM_SLEEP);
    dev->handle = args.handle;
    dev->class_code = driver->class_code;
    dev->entry = entry;
    dev->driver = driver;
    dev->attachment = attachment;
    dev->flags = attachment->flags;
    dev->attaching = curlwp;
    // The last step that can fail by returning null. Up to here the record owns only its private
    // memory, so free_record is enough; the name and properties below need the unit.
    if (!claim_unit(dev)) {
        free_record(dev);
        return nullptr;
    }

    // snprintf returns the length it wanted without the terminator, so a result equal to the
    // buffer size already means a cut name.
    if (size_t(snprintf(dev->xname, sizeof(dev->xname), "%s%d", driver->name, dev->unit)) >=
        sizeof(dev->xname))
        panic("config_devalloc: device name too long");
    cv_init(&dev->power_lock.changed, "pmfsusp");
    dev->parent = parent;
    dev->depth = parent ? parent->depth + 1 : 0;
    dev->flags |= DEVICE_ENABLED;
    if (args.locators)
        copy_locators(dev, args.locators);
    create_properties(dev);
    localcount_init(&dev->references);
    return dev;
}
