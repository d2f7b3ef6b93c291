// Reaching devices: by unit, by name, by walking the tree, and through the accessors.
#include "arch/mips/curlwp.h"
#include "arch/mips/intr.h"
#include "kern/alloc/kmem.h"
#include "kern/device/autoconf.h"
#include "lib/string.h"

// Finds devices and reads or changes their records. Lookup by unit goes through the driver's
// array, while lookup by name and general walks go over the alldevs list with a deviter.
// alldevs_lock is held for one step of a walk, not for all of it; a generation number taken in
// deviter_init fixes which devices the walk sees, and deviter_release must end it. device_lookup
// returns a bare pointer, whereas device_lookup_acquire takes a reference that device_release
// gives back. Activity handlers are kept in a packed array per device.
static device_t live_device(const cfdriver* driver, int unit)
{
    if (unit < 0 || unit >= driver->slot_count)
        return nullptr;
    device_t dev = driver->devices[unit];
    // A deleted device can still sit in its slot, and then counts as absent.
    return dev && !dev->deleted_generation ? dev : nullptr;
}

device_t device_lookup(cfdriver* driver, int unit)
{
    mutex_guard held(alldevs_lock);
    return live_device(driver, unit);
}

void* device_lookup_private(cfdriver* driver, int unit)
{
    // A failed lookup needs no test here, since device_private turns null into null.
    return device_private(device_lookup(driver, unit));
}

device_t device_lookup_acquire(cfdriver* driver, int unit)
{
    mutex_guard held(config_misc_lock);
    for (;;) {
        {
            mutex_guard list_held(alldevs_lock);
            device_t dev = live_device(driver, unit);
            if (!dev || dev->detach_committed)
                return nullptr;
            // A device that is still attaching is handed only to the thread attaching it, which
            // would otherwise wait for itself.
            if ((!dev->attaching || dev->attaching == curlwp) && !dev->detaching) {
                localcount_acquire(&dev->references);
                return dev;
            }
        }
        // alldevs_lock is released by now, so the sleep does not block other lookups. The unit is
        // looked up afresh after a wakeup, since the device may have gone meanwhile.
        cv_wait(&config_misc_cv, &config_misc_lock);
    }
}

void device_release(device_t dev)
{
    // Takes the same condition variable and lock that device_lookup_acquire waits with, so that a
    // thread draining the references can be woken.
    localcount_release(&dev->references, &config_misc_cv, &config_misc_lock);
}

device_t device_find_by_driver_unit(const char* name, int unit)
{
    cfdriver* driver = config_cfdriver_lookup(name);
    return driver ? device_lookup(driver, unit) : nullptr;
}

device_t device_find_by_xname(const char* name)
{
    for (device_t dev : device_walk())
        if (strcmp(dev->xname, name) == 0)
            return dev;
    return nullptr;
}

// Iteration

static bool is_visible(const deviter* iter, device_t dev)
{
    // A walk of generation 7 sees a device added at 7 or before. One deleted at 7 is hidden, but
    // one deleted at 8 stays visible, so the walk's view does not shift under it.
    return dev->added_generation <= iter->generation &&
           (!dev->deleted_generation || dev->deleted_generation > iter->generation);
}

static int& iterator_count(const deviter* iter)
{
    // Init and release must pick the same counter, so the writer flag has to stay as deviter_init
    // set it.
    return iter->flags & DEVITER_WRITER ? alldevs_nwrite : alldevs_nread;
}

static void rewind(deviter* iter)
{
    iter->next = iter->flags & DEVITER_WRITER ? alldevs.last() : alldevs.first();
}

static device_t next_visible(deviter* iter)
{
    while (device_t dev = iter->next) {
        // The iterator moves on before the device is returned, so the next step does not start
        // from a device the caller may have detached.
        iter->next = iter->flags & DEVITER_WRITER ? alldevs.prev(dev) : alldevs.next(dev);
        if (is_visible(iter, dev))
            return dev;
    }
    return nullptr;
}

void deviter_init(deviter* iter, int flags)
{
    *iter = {.flags = flags & DEVITER_SHUTDOWN ? flags | DEVITER_WRITER : flags};

    mutex_guard held(alldevs_lock);
    iterator_count(iter)++;
    // The counter is raised after the number is taken, so a device stamped with the new value is
    // outside this walk.
    iter->generation = alldevs_gen++;
    for (device_t dev : alldevs)
        if (is_visible(iter, dev))
            iter->max_depth = max(iter->max_depth, dev->depth);
    // Leaves-first counts down from the deepest visible level; root-first counts up.
    if (flags & DEVITER_LEAVES_FIRST)
        iter->depth = iter->max_depth;
    rewind(iter);
}

device_t deviter_first(deviter* iter, int flags)
{
    deviter_init(iter, flags);
    return deviter_next(iter);
}

device_t deviter_next(deviter* iter)
{
    mutex_guard held(alldevs_lock);
    if (!(iter->flags & (DEVITER_LEAVES_FIRST | DEVITER_ROOT_FIRST)))
        return next_visible(iter);

    // One pass over the list for each depth.
    while (iter->depth >= 0 && iter->depth <= iter->max_depth) {
        // Devices of other depths are skipped and picked up in their own pass. With depths 0 to 2,
        // leaves-first makes passes 2, 1 and 0 and ends when depth reaches -1.
        while (device_t dev = next_visible(iter))
            if (dev->depth == iter->depth)
                return dev;
        iter->depth += iter->flags & DEVITER_LEAVES_FIRST ? -1 : 1;
        rewind(iter);
    }
    return nullptr;
}

void deviter_release(deviter* iter)
{
    mutex_guard held(alldevs_lock);
    iterator_count(iter)--;
}

// Accessors

devclass device_class(device_t dev) { return dev->class_code; }
cfdata* device_cfdata(device_t dev) { return dev->entry; }
cfdriver* device_cfdriver(device_t dev) { return dev->driver; }
cfattach* device_cfattach(device_t dev) { return dev->attachment; }
int device_unit(device_t dev) { return dev->unit; }
const char* device_xname(device_t dev) { return dev->xname; }
device_t device_parent(device_t dev) { return dev->parent; }
void* device_private(device_t dev) { return dev ? dev->private_record : nullptr; }
prop_dictionary* device_properties(device_t dev) { return dev->properties; }
devhandle device_handle(device_t dev) { return dev->handle; }
void device_set_handle(device_t dev, devhandle handle) { dev->handle = handle; }

void device_set_private(device_t dev, void* record)
{
    // Only for attachments that declare no private size of their own.
    KASSERT(dev->attachment->private_size == 0);
    dev->private_record = record;
}

int device_locator(device_t dev, unsigned index)
{
    KASSERT(index < unsigned(dev->locator_count));
    return dev->locators[index];
}

bool device_is_a(device_t dev, const char* driver)
{
    return dev && dev->driver && strcmp(dev->driver->name, driver) == 0;
}

bool device_attached_to_iattr(device_t dev, const char* iattr)
{
    return dev->entry && dev->entry->parent && strcmp(cfdata_ifattr(dev->entry), iattr) == 0;
}

bool device_activation(device_t dev, devact_level level)
{
    int mask = DEVICE_ENABLED;
    // Collects the flags of this layer and of those below it. For the driver level, driver and bus
    // must be up, while a suspended class layer does not matter.
    for (unsigned layer = level; layer < DEVACT_LEVELS; layer++)
        mask |= suspended_flag(devact_level(layer));
    return (dev->flags & mask) == DEVICE_ENABLED;
}

bool device_is_enabled(device_t dev) { return dev->flags & DEVICE_ENABLED; }
bool device_has_power(device_t dev) { return device_activation(dev, DEVACT_LEVEL_BUS); }

bool device_is_active(device_t dev)
{
    constexpr int suspended = DEVICE_CLASS_SUSPENDED | DEVICE_DRIVER_SUSPENDED | DEVICE_BUS_SUSPENDED;
    return (dev->flags & (DEVICE_ENABLED | suspended)) == DEVICE_ENABLED;
}

// Activity handlers

static constexpr size_t ACTIVITY_SLOTS_STEP = 4;

static size_t activity_handler_count(device_t dev)
{
    // The handlers are packed at the front, so the first null marks the end.
    size_t count = 0;
    while (count < dev->activity_slots && dev->activity_handlers[count])
        count++;
    return count;
}

static void resize_activity_slots(device_t dev, size_t slots)
{
    device_activity_fn* handlers = kmem_new_array<device_activity_fn>(slots);
    for (size_t i = 0; i < min(slots, dev->activity_slots); i++)
        handlers[i] = dev->activity_handlers[i];
    {
        // The array and its size must change together, because an interrupt on this processor
        // could call device_active between the two swaps. The old array is freed only after that.
        spl_guard blocked(IPL_HIGH);
        std::swap(dev->activity_handlers, handlers);
        std::swap(dev->activity_slots, slots);
    }
    kmem_delete_array(handlers, slots);
}

bool device_active_register(device_t dev, device_activity_fn handler)
{
    const size_t count = activity_handler_count(dev);
    // Grows by 4 when full: the first handler makes 4 slots, the fifth makes 8.
    if (count == dev->activity_slots)
        resize_activity_slots(dev, count + ACTIVITY_SLOTS_STEP);
    dev->activity_handlers[count] = handler;
    return true;
}

void device_active_deregister(device_t dev, device_activity_fn handler)
{
    const size_t count = activity_handler_count(dev);
    device_activity_fn* handlers = dev->activity_handlers;
    for (size_t i = 0; i < count; i++) {
        if (handlers[i] != handler)
            continue;
        // Dropping to 0 slots matters, because device_active reports by the number of slots
        // whether the device has handlers.
        if (count == 1)
            return resize_activity_slots(dev, 0);
        spl_guard blocked(IPL_HIGH);
        // Closes the gap to keep the array packed. Removing the first of 3 moves 2 entries down
        // and clears the third slot.
        memmove(&handlers[i], &handlers[i + 1], (count - i - 1) * sizeof(*handlers));
        handlers[count - 1] = nullptr;
        return;
    }
}

bool device_active(device_t dev, devactive type)
{
    for (size_t i = 0; i < dev->activity_slots && dev->activity_handlers[i]; i++)
        dev->activity_handlers[i](dev, type);
    // Says whether there are slots for handlers, not what the handlers did.
    return dev->activity_slots != 0;
}
