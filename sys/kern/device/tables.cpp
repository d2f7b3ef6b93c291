// Registration of drivers, attachments and configuration entries.
#include "arch/mips/intr.h"
#include "kern/alloc/kmem.h"
#include "kern/device/autoconf.h"
#include "kern/device/configuration.h"
#include "kern/entropy/entropy.h"
#include "kern/log/printf.h"
#include "kern/sysctl/sysctl.h"
#include "lib/hash.h"
#include "lib/string.h"

// Keeps the registry that autoconfiguration works from: drivers by name, each driver's
// attachments, and the tables of configuration entries. Drivers are registered before their
// attachments, and both before the entries that name them; a component is removed in the opposite
// order, and a failure to register or remove drivers or attachments is rolled back. config_init
// comes first, as it sets up the locks and registers what is built into the image. A driver or
// attachment with devices cannot be removed.
mutex config_misc_lock;
condvar config_misc_cv{};
rndsource rnd_autoconf_source{};
list<cftable, &cftable::link> allcftables;

static hlist<cfdriver, &cfdriver::link> allcfdrivers;
static cftable initcftable{};
static bool config_initialized;

static constexpr char DRIVER_FAILED[] = "configure: `%s' driver %s failed: %d";
static constexpr char ATTACHMENT_FAILED[] = "configure: attachment `%s' of `%s' driver %s failed: %d";

// The drivers by name, beside their list, which registration, autoconfiguration and the attachments'
// registration would otherwise walk for each name: open addressing with linear probing. Should more drivers
// come than it is sized for, lookups walk the list again from then on.
static constexpr size_t DRIVER_SLOTS = 512, MOST_INDEXED = DRIVER_SLOTS / 4 * 3;
static cfdriver* drivers_by_name[DRIVER_SLOTS];
// Stops at 384, three quarters of 512, so at least 128 slots stay null and a probe for an unknown
// name ends at one of them.
static size_t drivers_indexed;
// Never cleared once set: drivers that come or go afterwards are not recorded in the slots, which
// are out of date from then on.
static bool index_overflowed;

static size_t home_slot(const char* name) { return murmurhash2(name, strlen(name), 0) % DRIVER_SLOTS; }
static size_t next_slot(size_t slot) { return (slot + 1) % DRIVER_SLOTS; }

static void index_driver(cfdriver* driver)
{
    // The driver is already on the list, so giving up the index loses nothing. With 384 indexed,
    // the next one overflows it.
    if (index_overflowed || drivers_indexed == MOST_INDEXED) {
        index_overflowed = true;
        return;
    }
    size_t slot = home_slot(driver->name);
    while (drivers_by_name[slot])
        slot = next_slot(slot);
    drivers_by_name[slot] = driver;
    drivers_indexed++;
}

// Each driver behind the hole that may sit in it, one whose home is not between the hole and itself,
// moves into it, so that no probe stops short of a driver.
static void unindex_driver(const cfdriver* driver)
{
    if (index_overflowed)
        return;
    // The driver must be in the table, or this search would not end.
    size_t hole = home_slot(driver->name);
    while (drivers_by_name[hole] != driver)
        hole = next_slot(hole);
    for (size_t slot = next_slot(hole); drivers_by_name[slot]; slot = next_slot(slot)) {
        const size_t home = home_slot(drivers_by_name[slot]->name);
        // True when the driver's home lies after the hole, counting round the end of the table.
        // With the hole at 5 and the driver at 7, homes 6 and 7 stay and home 5 moves; with the
        // hole at 510 and the driver at 1, homes 511, 0 and 1 stay and home 510 moves.
        const bool home_past_hole = hole < slot ? home > hole && home <= slot : home > hole || home <= slot;
        if (!home_past_hole) {
            drivers_by_name[hole] = drivers_by_name[slot];
            hole = slot;
        }
    }
    drivers_by_name[hole] = nullptr;
    drivers_indexed--;
}

cfdriver* config_cfdriver_lookup(const char* name)
{
    if (index_overflowed)
        return allcfdrivers.find([&](cfdriver* driver) { return streq(driver->name, name); });
    // Follows the path index_driver took, so the first null slot proves that the name is not
    // there.
    for (size_t slot = home_slot(name); cfdriver* driver = drivers_by_name[slot]; slot = next_slot(slot)) {
        if (streq(driver->name, name))
            return driver;
    }
    return nullptr;
}

static cfattach* find_attachment(const cfdriver* driver, const char* name)
{
    return driver->attachments.find([&](cfattach* attachment) { return streq(attachment->name, name); });
}

cfattach* config_cfattach_lookup(const char* driver_name, const char* name)
{
    const cfdriver* driver = config_cfdriver_lookup(driver_name);
    return driver ? find_attachment(driver, name) : nullptr;
}

// Whether a device of the driver exists: one that uses the attachment, if one is given.
static bool has_devices(const cfdriver* driver, const cfattach* attachment)
{
    // Entering also unlinks records marked deleted, when the walk counts allow it, so that they do
    // not keep the driver busy.
    config_alldevs_enter entered;
    for (int unit = 0; unit < driver->slot_count; unit++) {
        const device_t dev = driver->devices[unit];
        if (dev && (!attachment || dev->attachment == attachment))
            return true;
    }
    return false;
}

int config_cfdriver_attach(cfdriver* driver)
{
    if (config_cfdriver_lookup(driver->name))
        return EEXIST;
    // Empties the list, so attachments can be registered only after this, also when a driver is
    // put back after a failed removal.
    driver->attachments = {};
    allcfdrivers.push_front(driver);
    index_driver(driver);
    return 0;
}

int config_cfdriver_detach(cfdriver* driver)
{
    if (has_devices(driver, nullptr) || !driver->attachments.empty())
        return EBUSY;
    allcfdrivers.remove(driver);
    unindex_driver(driver);
    return 0;
}

int config_cfattach_attach(const char* driver_name, cfattach* attachment)
{
    cfdriver* driver = config_cfdriver_lookup(driver_name);
    if (!driver)
        return ESRCH;
    if (find_attachment(driver, attachment->name))
        return EEXIST;
    driver->attachments.push_front(attachment);
    return 0;
}

int config_cfattach_detach(const char* driver_name, cfattach* attachment)
{
    cfdriver* driver = config_cfdriver_lookup(driver_name);
    if (!driver)
        return ESRCH;
    if (has_devices(driver, attachment))
        return EBUSY;
    driver->attachments.remove(attachment);
    return 0;
}

using driver_action = int (*)(cfdriver*);
using attachment_action = int (*)(const char*, cfattach*);

// Applies the action to every driver. A failure is undone, newest first; without an undo it is fatal.
static int frob_cfdrivervec(cfdriver* const* drivers, driver_action action, driver_action undo,
                            const char* style)
{
    for (size_t done = 0; drivers[done]; done++) {
        const int error = action(drivers[done]);
        if (!error)
            continue;
        if (!undo)
            panic(DRIVER_FAILED, drivers[done]->name, style, error);
        printf(DRIVER_FAILED, drivers[done]->name, style, error);
        printf("\n");
        // A failure at index 2 undoes 1 and then 0; the driver that failed is left out.
        while (done--)
            undo(drivers[done]);
        return error;
    }
    return 0;
}

// Undoes everything ahead of attachment `index` of `pair`, newest first.
static void undo_attachments(const cfattachlist* first, const cfattachlist* pair, size_t index,
                             attachment_action undo)
{
    // Say the failure was at index 1 of the third pair. That pair's attachment 0 is undone; then
    // the second pair's are counted up to the null and undone from the last down, then the first
    // pair's. index is 0 whenever a pair is finished, so each count starts afresh.
    for (;;) {
        while (index)
            undo(pair->driver, pair->attachments[--index]);
        if (pair-- == first)
            return;
        while (pair->attachments[index])
            index++;
    }
}

// The same for every attachment.
static int frob_cfattachvec(const cfattachlist* pairs, attachment_action action, attachment_action undo,
                            const char* style)
{
    for (const cfattachlist* pair = pairs; pair->driver; pair++) {
        for (size_t i = 0; cfattach* attachment = pair->attachments[i]; i++) {
            const int error = action(pair->driver, attachment);
            if (!error)
                continue;
            if (!undo)
                panic(ATTACHMENT_FAILED, attachment->name, pair->driver, style, error);
            printf(ATTACHMENT_FAILED, attachment->name, pair->driver, style, error);
            printf("\n");
            undo_attachments(pairs, pair, i, undo);
            return error;
        }
    }
    return 0;
}

void config_init()
{
    if (config_initialized)
        return;
    // At IPL_VM this is a spin mutex, which must not be held across anything that may sleep; hence
    // grow_units drops it to allocate.
    mutex_init(&alldevs_lock, MUTEX_DEFAULT, IPL_VM);
    mutex_init(&config_misc_lock, MUTEX_DEFAULT, IPL_NONE);
    cv_init(&config_misc_cv, "cfgmisc");

    // Without an undo a failure panics. Drivers come first, as an attachment is refused with ESRCH
    // until its driver is known.
    frob_cfdrivervec(cfdriver_list_initial, config_cfdriver_attach, nullptr, "bootstrap");
    frob_cfattachvec(cfattachinit, config_cfattach_attach, nullptr, "bootstrap");
    initcftable.entries = cfdata_initial;
    allcftables.push_back(&initcftable);

    rnd_attach_source(&rnd_autoconf_source, "autoconf", RND_TYPE_UNKNOWN, RNDSRC_COLLECT_TIME);
    config_initialized = true;
}

void config_init_mi()
{
    config_init();
    sysctl_dir(nullptr, {CTL_KERN})
        .value("detachall", "Detach all devices at shutdown", &detachall, {.flags = SYSCTL_F_READWRITE});
}

static void append_table(cfdata* entries)
{
    cftable* table = kmem_new<cftable>();
    // Only the pointer is kept, so the entries must stay in place as long as the table is
    // registered.
    table->entries = entries;
    allcftables.push_back(table);
}

int config_cfdata_attach(cfdata* entries, bool rescan)
{
    append_table(entries);
    if (rescan)
        rescan_with_cfdata(entries);
    return 0;
}

static bool attached_through(device_t dev, const cfdata* entries)
{
    for (const cfdata* entry = entries; entry->name; entry++)
        if (dev->entry == entry)
            return true;
    return false;
}

int config_cfdata_detach(cfdata* entries)
{
    // A device points at its entry, so the devices go before the table. An error stops the walk:
    // those already detached stay so, and the table remains registered.
    for (device_t dev : device_walk(DEVITER_WRITER)) {
        if (dev->deleted_generation || !attached_through(dev, entries))
            continue;
        if (const int error = config_detach(dev, 0)) {
            aprint_error_dev(dev, "unable to detach instance\n");
            return error;
        }
    }

    cftable* table = allcftables.find([&](cftable* candidate) { return candidate->entries == entries; });
    // The built-in table is a static object and must not reach kmem_delete.
    if (!table || table == &initcftable)
        return EINVAL;
    allcftables.remove(table);
    kmem_delete(table);
    return 0;
}

int config_init_component(cfdriver* const* drivers, const cfattachlist* attachments, cfdata* entries)
{
    TRY(frob_cfdrivervec(drivers, config_cfdriver_attach, config_cfdriver_detach, "init"));
    if (const int error =
            frob_cfattachvec(attachments, config_cfattach_attach, config_cfattach_detach, "init")) {
        // The attachments have been withdrawn again by now, so the drivers' lists no longer hold
        // them back. Should one still refuse, this panics.
        frob_cfdrivervec(drivers, config_cfdriver_detach, nullptr, "init rollback");
        return error;
    }
    return config_cfdata_attach(entries, true);
}

int config_fini_component(cfdriver* const* drivers, const cfattachlist* attachments, cfdata* entries)
{
    TRY(config_cfdata_detach(entries));
    // A return before the dismissal registers the entries again, but without a rescan: devices
    // detached above stay detached.
    scope_exit restore_entries([&] { append_table(entries); });

    TRY(frob_cfattachvec(attachments, config_cfattach_detach, config_cfattach_attach, "fini"));
    if (const int error = frob_cfdrivervec(drivers, config_cfdriver_detach, config_cfdriver_attach, "fini")) {
        // The drivers are all registered again by now, with empty attachment lists, so the
        // attachments can be put back.
        frob_cfattachvec(attachments, config_cfattach_attach, nullptr, "fini rollback");
        return error;
    }
    restore_entries.dismiss();
    return 0;
}

static const cfiattrdata* offered_attribute(const cfdriver* driver, const char* name)
{
    for (const cfiattrdata* const* attribute = driver->iattrs; attribute && *attribute; attribute++)
        if (streq((*attribute)->name, name))
            return *attribute;
    return nullptr;
}

const cfiattrdata* cfiattr_lookup(const char* name, const cfdriver* driver)
{
    // Without a driver, the first on the list that offers the name answers; registration adds at
    // the front, so that is the latest one.
    if (!driver)
        driver = allcfdrivers.find([&](cfdriver* candidate) { return offered_attribute(candidate, name); });
    return driver ? offered_attribute(driver, name) : nullptr;
}

const char* cfdata_ifattr(const cfdata* entry) { return entry->parent->iattr; }

// A null `wanted` accepts any attribute.
bool ifattr_match(const char* wanted, const char* name) { return !wanted || strcmp(wanted, name) == 0; }
