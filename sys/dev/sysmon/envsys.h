// Environmental sensors: what a monitoring driver fills in and calls. Thread context only.
//
// The driver creates a device record, attaches its sensors and registers it; unregistering frees the
// record. The driver's three routines are called with the device's mutex held.
#pragma once

#include "abi/envsys.h"
#include "dev/sysmon/power.h"
#include "kern/entropy/entropy.h"
#include "kern/sched/workqueue.h"
#include "kern/sync/condvar.h"
#include "kern/time/callout.h"
#include "lib/list.h"

struct prop_array;
struct prop_dictionary;

enum envsys_state : int {
    ENVSYS_SVALID = 10,
    ENVSYS_SINVALID,
    ENVSYS_SCRITICAL,
    ENVSYS_SCRITUNDER,
    ENVSYS_SCRITOVER,
    ENVSYS_SWARNUNDER,
    ENVSYS_SWARNOVER,
};

// The values of a drive sensor and of a battery-capacity sensor.
enum : int {
    ENVSYS_DRIVE_EMPTY = 1,
    ENVSYS_DRIVE_READY,
    ENVSYS_DRIVE_POWERUP,
    ENVSYS_DRIVE_ONLINE,
    ENVSYS_DRIVE_IDLE,
    ENVSYS_DRIVE_ACTIVE,
    ENVSYS_DRIVE_REBUILD,
    ENVSYS_DRIVE_POWERDOWN,
    ENVSYS_DRIVE_FAIL,
    ENVSYS_DRIVE_PFAIL,
    ENVSYS_DRIVE_MIGRATING,
    ENVSYS_DRIVE_OFFLINE,
    ENVSYS_DRIVE_BUILD,
    ENVSYS_DRIVE_CHECK,
};
enum : int {
    ENVSYS_CAPACITY_NORMAL = 1,
    ENVSYS_CAPACITY_WARNING,
    ENVSYS_CAPACITY_CRITICAL,
    ENVSYS_CAPACITY_HIGH,
    ENVSYS_CAPACITY_MAX,
    ENVSYS_CAPACITY_LOW,
};

// envsys_sensor::flags
inline constexpr uint32_t ENVSYS_FPERCENT = 0x0001; // of the maximum
inline constexpr uint32_t ENVSYS_FVALID_MAX = 0x0002;
inline constexpr uint32_t ENVSYS_FVALID_MIN = 0x0004;
inline constexpr uint32_t ENVSYS_FCHANGERFACT = 0x0010;
inline constexpr uint32_t ENVSYS_FMONCRITICAL = 0x0020;
inline constexpr uint32_t ENVSYS_FMONLIMITS = 0x0040; // those that the hardware enforces
inline constexpr uint32_t ENVSYS_FMONSTCHANGED = 0x0400;
inline constexpr uint32_t ENVSYS_FMONNOTSUPP = 0x0800;
inline constexpr uint32_t ENVSYS_FHAS_ENTROPY = 0x2000;

// envsys_sensor::properties: which limits and overrides are set.
inline constexpr uint32_t PROP_CRITMAX = 0x0001;
inline constexpr uint32_t PROP_CRITMIN = 0x0002;
inline constexpr uint32_t PROP_WARNMAX = 0x0004;
inline constexpr uint32_t PROP_WARNMIN = 0x0008;
inline constexpr uint32_t PROP_BATTCAP = 0x0010;
inline constexpr uint32_t PROP_BATTWARN = 0x0020;
inline constexpr uint32_t PROP_BATTHIGH = 0x0040;
inline constexpr uint32_t PROP_BATTMAX = 0x0080;
inline constexpr uint32_t PROP_DESC = 0x0100;
inline constexpr uint32_t PROP_RFACT = 0x0200;
inline constexpr uint32_t PROP_DRIVER_LIMITS = 0x8000; // the hardware tests them, not the service
inline constexpr uint32_t PROP_VALUE_LIMITS = PROP_CRITMAX | PROP_CRITMIN | PROP_WARNMAX | PROP_WARNMIN;
inline constexpr uint32_t PROP_CAPACITY_LIMITS = PROP_BATTCAP | PROP_BATTWARN | PROP_BATTHIGH | PROP_BATTMAX;
inline constexpr uint32_t PROP_LIMITS = PROP_VALUE_LIMITS | PROP_CAPACITY_LIMITS;

// For a capacity: maximum, high, warning and critical.
struct envsys_limits {
    int32_t critical_max, warning_max, warning_min, critical_min;
};

// The driver owns the record, zeroed to begin with.
struct envsys_sensor {
    envsys_units units;
    envsys_state state;
    uint32_t flags;
    char description[32]; // unique within the device
    int32_t value, maximum, minimum;
    uint32_t rpms; // nominal
    int32_t rfact;

    // The service's own.
    list_link<envsys_sensor> link;
    unsigned index;
    int32_t previous_value;
    bool needs_refresh;
    envsys_limits limits;
    uint32_t properties;
    prop_dictionary* dictionary; // in the device's array; null if it is not published
    rndsource entropy;
    bool entropy_attached;
};

enum sme_class : int { SME_CLASS_OTHER, SME_CLASS_BATTERY, SME_CLASS_ACADAPTER };

// sysmon_envsys::flags
inline constexpr uint32_t SME_DISABLE_REFRESH = 0x02; // the driver updates the values by itself
inline constexpr uint32_t SME_INIT_REFRESH = 0x08;    // refresh once, soon after registration
inline constexpr uint32_t SME_POLL_ONLY = 0x10;       // the old data request does not refresh

// One watch on one sensor; the service's own.
struct envsys_event {
    work item;
    list_link<envsys_event> link;
    envsys_sensor* sensor;
    power_envsys_state report;
    penvsys_event type;
    int last_state;
    int32_t last_value;
    bool pending; // from the check until the worker has finished with it
};

struct sysmon_envsys {
    const char* name;
    sme_class class_code;
    uint32_t flags;
    void* cookie;
    void (*refresh)(sysmon_envsys* device, envsys_sensor* sensor);

    // Optional. Null limits mean: clear them.
    void (*set_limits)(sysmon_envsys* device, envsys_sensor* sensor, envsys_limits* limits,
                       uint32_t* properties);
    void (*get_limits)(sysmon_envsys* device, envsys_sensor* sensor, envsys_limits* limits,
                       uint32_t* properties);

    uint64_t events_timeout; // seconds between checks; 0 for the default

    // The service's own.
    list_link<sysmon_envsys> link; // sme_global_mtx
    unsigned first_sensor;         // sme_global_mtx: its index among all sensors

    mutex lock; // guards all below, and the sensors
    condvar idle;
    bool busy; // somebody is working on the device as a whole
    list<envsys_sensor, &envsys_sensor::link> sensors;
    unsigned sensor_count;
    prop_array* published; // in sme_propd

    mutex work_lock; // taken by the callout; both locks are held to change what follows
    list<envsys_event, &envsys_event::link> events;
    unsigned pending_events;
    enum { CHECKS_NONE, CHECKS_RUNNING } checks;
    callout check_callout;
    workqueue* worker;
};

sysmon_envsys* sysmon_envsys_create();
void sysmon_envsys_destroy(sysmon_envsys* device); // one that is not registered
[[nodiscard]] int sysmon_envsys_sensor_attach(sysmon_envsys* device, envsys_sensor* sensor);
int sysmon_envsys_sensor_detach(sysmon_envsys* device, envsys_sensor* sensor);
[[nodiscard]] int sysmon_envsys_register(sysmon_envsys* device); // ENODEV while the service is stopped
void sysmon_envsys_unregister(sysmon_envsys* device);

// Delivers the sensor's events now: all of them for type 0.
void sysmon_envsys_sensor_event(sysmon_envsys* device, envsys_sensor* sensor, int type);

// The hardware's limits have changed.
int sysmon_envsys_update_limits(sysmon_envsys* device, envsys_sensor* sensor);

// A false result ends the walk of that device.
void sysmon_envsys_foreach_sensor(bool (*visit)(const sysmon_envsys*, const envsys_sensor*, void* arg),
                                  void* arg, bool refresh);

// Refreshes the chosen sensors and returns their largest value, taken as unsigned.
uint32_t sysmon_envsys_get_max_value(bool (*chosen)(const envsys_sensor*));
