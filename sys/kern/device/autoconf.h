// The inside of autoconfiguration: the device record and the state that its source files share.
//
// config_misc_lock is taken before alldevs_lock. Drivers use device.h and never include this file.
#pragma once

#include "kern/device/device.h"
#include "kern/device/pmf.h"
#include "kern/sync/condvar.h"
#include "kern/sync/localcount.h"
#include "kern/sync/mutex.h"

struct rndsource;

inline constexpr int DEVICE_ENABLED = 0x01;
inline constexpr int DEVICE_POWER_HANDLERS = 0x04;
inline constexpr int DEVICE_CLASS_SUSPENDED = 0x08;
inline constexpr int DEVICE_DRIVER_SUSPENDED = 0x10;
inline constexpr int DEVICE_BUS_SUSPENDED = 0x20;

inline constexpr int DEVACT_LEVELS = DEVACT_LEVEL_BUS + 1;
inline constexpr int DEVICE_SUSPENSORS_MAX = 16;

constexpr int suspended_flag(devact_level level) { return DEVICE_CLASS_SUSPENDED << level; }

// Serialises a device's power transitions; its holder may take it again.
struct device_power_lock {
    int waiters;
    int depth;
    lwp* holder;
    mutex lock;
    condvar changed;
};

// One of the three layers in which a device is suspended.
struct device_power_layer {
    void* data;
    pmf_hook suspend;
    pmf_hook resume;
    pmf_shutdown_hook shutdown;
    pmf_device_fn deregister;
    const device_suspensor* suspensors[DEVICE_SUSPENSORS_MAX];
};

struct device {
    devhandle handle;
    devclass class_code;
    cfdata* entry;
    cfdriver* driver;
    cfattach* attachment;
    int unit;
    char xname[DEVICE_XNAME_SIZE];
    device_t parent;
    int depth;
    int flags;
    void* private_record;
    int* locators;
    int locator_count;
    prop_dictionary* properties;
    localcount references; // of device_lookup_acquire()

    // Guarded by alldevs_lock.
    list_link<device> link;
    uint64_t added_generation;
    uint64_t deleted_generation; // 0 while alive

    // Guarded by config_misc_lock.
    int pending;
    list_link<device> pending_link;
    lwp* attaching;
    lwp* detaching;
    bool detach_committed;

    // Switched at splhigh. Empty slots follow the used ones.
    size_t activity_slots;
    device_activity_fn* activity_handlers;

    device_power_lock power_lock;
    device_power_layer power[DEVACT_LEVELS];
    pmf_device_fn child_register;

    // The driver's array of units, when this was the last of them: it is freed with the record.
    device_t* retired_devices;
    int retired_slot_count;
};

using device_list = list<device, &device::link>;

extern mutex alldevs_lock; // guards the five below and every driver's array of units
extern device_list alldevs;
extern uint64_t alldevs_gen;
extern int alldevs_nread, alldevs_nwrite; // while either is above 0, no record is freed
extern bool alldevs_garbage;              // alldevs holds deleted records

extern mutex config_misc_lock;
extern condvar config_misc_cv;

extern bool detachall;
extern bool config_do_twiddle;
extern rndsource rnd_autoconf_source;

struct cftable {
    cfdata* entries;
    list_link<cftable> link;
};
extern list<cftable, &cftable::link> allcftables;

// Calls `visit` for each entry of each table, in search order.
template <typename Visit>
void for_each_cfdata(Visit visit)
{
    for (cftable* table : allcftables)
        for (cfdata* entry = table->entries; entry->name; entry++)
            visit(entry);
}

// Holds alldevs_lock for a change of the list. Records that can go are freed when the scope ends.
class [[nodiscard]] config_alldevs_enter : noncopyable {
public:
    config_alldevs_enter();
    ~config_alldevs_enter();

    void config_devunlink(device_t dev);

private:
    device_list garbage_;
};

// Returns a record that has its unit but is not on alldevs yet, or null.
device_t config_devalloc(device_t parent, cfdata* entry, const cfargs& args);

bool cfparent_match(device_t parent, const cfparent* spec);
void config_mark_unit(device_t dev, cfstate from, cfstate to);
void config_process_child_work(device_t parent);
void config_forget_mountroot(device_t dev);
void config_warn_no_power_hooks(device_t dev);
void devmon_report_device(device_t dev, bool attached);
void rescan_with_cfdata(const cfdata* entries);

// The shutdown walk: active devices, leaves first. A second shutdown goes on where the first one stopped.
struct shutdown_state {
    bool in_progress;
    deviter iter;
};
device_t shutdown_first(shutdown_state* state);
device_t shutdown_next(shutdown_state* state);
