// What the three sources of the sensor service share.
//
// Lock order: sme_global_mtx, a device's busy flag, its lock, its work lock.
#pragma once

#include "dev/sysmon/envsys.h"
#include "libprop/proplib.h"

inline constexpr uint64_t SME_EVENTS_DEFTIMEOUT = 30;

struct envsys_limit_key {
    const char* name;
    int32_t envsys_limits::*slot;
    uint32_t property;
};

inline constexpr envsys_limit_key limit_ops[] = {
    {"critical-max", &envsys_limits::critical_max, PROP_CRITMAX},
    {"warning-max", &envsys_limits::warning_max, PROP_WARNMAX},
    {"warning-min", &envsys_limits::warning_min, PROP_WARNMIN},
    {"critical-min", &envsys_limits::critical_min, PROP_CRITMIN},
    {"maximum-capacity", &envsys_limits::critical_max, PROP_BATTMAX},
    {"high-capacity", &envsys_limits::warning_max, PROP_BATTHIGH},
    {"warning-capacity", &envsys_limits::warning_min, PROP_BATTWARN},
    {"critical-capacity", &envsys_limits::critical_min, PROP_BATTCAP},
};

extern mutex sme_global_mtx;
extern list<sysmon_envsys, &sysmon_envsys::link> sysmon_envsys_list;
extern prop_dictionary* sme_propd; // by device name: the sensors' dictionaries, then the device's own

// Holds a device's busy flag and its lock. The flag stays set while the lock is dropped for a wait.
class [[nodiscard]] envsys_guard : noncopyable {
public:
    explicit envsys_guard(sysmon_envsys* device);
    ~envsys_guard();

private:
    sysmon_envsys* const device_;
};

penvsys_type sme_power_type(envsys_units units);

// The name of a drive's, battery's or indicator's value; null if it has none.
const char* sme_value_name(const envsys_sensor* sensor);

// The rest need the device's lock.

void sysmon_envsys_refresh_sensor(sysmon_envsys* device, envsys_sensor* sensor);
[[nodiscard]] int sme_update_dictionary(sysmon_envsys* device);

// Creates or updates a watch. EEXIST if that changed nothing.
[[nodiscard]] int sme_event_register(sysmon_envsys* device, envsys_sensor* sensor,
                                     const envsys_limits& limits, uint32_t properties, penvsys_event type);

// The watches that the driver has asked for.
void sme_event_drvadd(sysmon_envsys* device, envsys_sensor* sensor);

// Removes the sensor's watches of a type, or all for type 0. Waits for the worker, with the busy flag.
void sme_event_unregister(sysmon_envsys* device, const envsys_sensor* sensor, int type);

void sme_set_timeout(sysmon_envsys* device, uint64_t seconds);

int sysmonioctl_envsys(ioctl_word command, void* data, int flags);
