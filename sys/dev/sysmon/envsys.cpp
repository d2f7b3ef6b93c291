// Sensor devices: their registration and their dictionaries.
#include "abi/random.h"
#include "arch/mips/intr.h"
#include "dev/sysmon/envsys_internal.h"
#include "dev/sysmon/names.h"
#include "dev/sysmon/sysmon.h"
#include "kern/alloc/kmem.h"
#include "kern/log/printf.h"
#include "lib/string.h"

// Keeps the registered sensor devices and publishes each as an array of property dictionaries,
// stored in sme_propd under the device's name. A driver creates a device, attaches its sensors and
// registers it; registration builds the dictionaries, and a queued task then does any initial
// refresh and sets up the events. Later updates refresh the sensors through the driver's routine
// and rewrite the same dictionaries in place. sme_global_mtx guards the list, sme_propd and the
// numbering across devices, while envsys_guard serialises the work on one device. Where both are
// held, sme_global_mtx is taken first.
constinit mutex sme_global_mtx{};
constinit list<sysmon_envsys, &sysmon_envsys::link> sysmon_envsys_list;
prop_dictionary* sme_propd;
// The next free number in the numbering across all devices: after devices of 5 and 3 sensors it is
// 8. Guarded by sme_global_mtx.
static unsigned sysmon_envsys_next_sensor_index;
// Between the module's start and stop; sme_global_mtx. A device taken while it is stopped could never be let
// go again, for the task queue that it waits on at its unregistering may have no thread by then.
static bool sme_running;

// By envsys_units.
static constexpr struct {
    // Published as the sensor's "type" without being copied, so it must stay valid as long as the
    // dictionaries do.
    const char* name;
    penvsys_type power_type;
    // With RND_TYPE_UNKNOWN only the timing of the samples is collected, not their values; see
    // attach_entropy_source().
    uint32_t entropy_type;
} sme_units_description[] = {
    {"Temperature", PENVSYS_TYPE_TEMP, RND_TYPE_ENV},
    {"Fan", PENVSYS_TYPE_FAN, RND_TYPE_ENV},
    {"Voltage AC", PENVSYS_TYPE_VOLTAGE, RND_TYPE_POWER},
    {"Voltage DC", PENVSYS_TYPE_VOLTAGE, RND_TYPE_POWER},
    {"Ohms", PENVSYS_TYPE_RESISTANCE, RND_TYPE_POWER},
    {"Watts", PENVSYS_TYPE_POWER, RND_TYPE_POWER},
    {"Ampere", PENVSYS_TYPE_POWER, RND_TYPE_POWER},
    {"Watt hour", PENVSYS_TYPE_BATTERY, RND_TYPE_POWER},
    {"Ampere hour", PENVSYS_TYPE_BATTERY, RND_TYPE_POWER},
    {"Indicator", PENVSYS_TYPE_INDICATOR, RND_TYPE_UNKNOWN},
    {"Integer", PENVSYS_TYPE_INDICATOR, RND_TYPE_ENV},
    {"Drive", PENVSYS_TYPE_DRIVE, RND_TYPE_UNKNOWN},
    {"Battery capacity", PENVSYS_TYPE_BATTERY, RND_TYPE_UNKNOWN},
    {"Battery charge", PENVSYS_TYPE_NONE, RND_TYPE_UNKNOWN},
    {"relative Humidity", PENVSYS_TYPE_NONE, RND_TYPE_UNKNOWN},
    {"Illuminance", PENVSYS_TYPE_NONE, RND_TYPE_UNKNOWN},
    {"pressure", PENVSYS_TYPE_NONE, RND_TYPE_UNKNOWN},
};

static constexpr sysmon_name sme_state_description[] = {
    {ENVSYS_SVALID, "valid"},
    {ENVSYS_SINVALID, "invalid"},
    {ENVSYS_SCRITICAL, "critical"},
    {ENVSYS_SCRITUNDER, "critical-under"},
    {ENVSYS_SCRITOVER, "critical-over"},
    {ENVSYS_SWARNUNDER, "warning-under"},
    {ENVSYS_SWARNOVER, "warning-over"},
};

static constexpr sysmon_name sme_drivestate_description[] = {
    {ENVSYS_DRIVE_EMPTY, "unknown"},       {ENVSYS_DRIVE_READY, "ready"},
    {ENVSYS_DRIVE_POWERUP, "powering up"}, {ENVSYS_DRIVE_ONLINE, "online"},
    {ENVSYS_DRIVE_OFFLINE, "offline"},     {ENVSYS_DRIVE_IDLE, "idle"},
    {ENVSYS_DRIVE_ACTIVE, "active"},       {ENVSYS_DRIVE_BUILD, "building"},
    {ENVSYS_DRIVE_REBUILD, "rebuilding"},  {ENVSYS_DRIVE_POWERDOWN, "powering down"},
    {ENVSYS_DRIVE_FAIL, "failed"},         {ENVSYS_DRIVE_PFAIL, "degraded"},
    {ENVSYS_DRIVE_MIGRATING, "migrating"}, {ENVSYS_DRIVE_CHECK, "checking"},
};

static constexpr sysmon_name sme_batterycap_description[] = {
    {ENVSYS_CAPACITY_NORMAL, "NORMAL"},
    {ENVSYS_CAPACITY_WARNING, "WARNING"},
    {ENVSYS_CAPACITY_CRITICAL, "CRITICAL"},
    {ENVSYS_CAPACITY_LOW, "LOW"},
};

static constexpr sysmon_name sme_indicator_description[] = {{0, "FALSE"}, {1, "TRUE"}};

// Does no range check of its own: units must be one that sysmon_envsys_sensor_attach() would
// accept.
penvsys_type sme_power_type(envsys_units units) { return sme_units_description[units].power_type; }

// Null for units whose value is a plain number rather than one of a named set.
const char* sme_value_name(const envsys_sensor* sensor)
{
    switch (sensor->units) {
    case ENVSYS_DRIVE:
        return sysmon_name_of(sme_drivestate_description, sensor->value);
    case ENVSYS_BATTERY_CAPACITY:
        return sysmon_name_of(sme_batterycap_description, sensor->value);
    case ENVSYS_INDICATOR:
        return sysmon_name_of(sme_indicator_description, sensor->value);
    default:
        return nullptr;
    }
}

envsys_guard::envsys_guard(sysmon_envsys* device) : device_(device)
{
    mutex_enter(&device->lock);
    // The mutex alone is not enough: a holder that waits on a condition variable gives it up for
    // that time, and `busy` keeps others out meanwhile. The loop tests again because another
    // waiter may have got in first.
    while (device->busy)
        cv_wait(&device->idle, &device->lock);
    device->busy = true;
}

envsys_guard::~envsys_guard()
{
    device_->busy = false;
    cv_broadcast(&device_->idle);
    mutex_exit(&device_->lock);
}

// The caller holds the device's lock. Drivers with SME_DISABLE_REFRESH store values by themselves,
// so for them only the entropy step and the bookkeeping below remain.
void sysmon_envsys_refresh_sensor(sysmon_envsys* device, envsys_sensor* sensor)
{
    if (!(device->flags & SME_DISABLE_REFRESH))
        device->refresh(device, sensor);
    // Only a changed reading feeds the entropy pool, and an invalid one does not: readings of 40,
    // 40, 41 add a sample for 41 but none for the second 40.
    if (sensor->entropy_attached && sensor->state != ENVSYS_SINVALID &&
        sensor->value != sensor->previous_value)
        rnd_add_uint32(&sensor->entropy, sensor->value);
    sensor->previous_value = sensor->value;
}

// Dictionaries

static bool is_voltage(const envsys_sensor* sensor)
{
    return sensor->units == ENVSYS_SVOLTS_AC || sensor->units == ENVSYS_SVOLTS_DC;
}
static bool is_flag(const envsys_sensor* sensor)
{
    return sensor->units == ENVSYS_INDICATOR || sensor->units == ENVSYS_BATTERY_CHARGE;
}
static bool is_named_state(const envsys_sensor* sensor)
{
    return sensor->units == ENVSYS_DRIVE || sensor->units == ENVSYS_BATTERY_CAPACITY;
}

// Limits go out only if the driver has marked them valid, so a reader must be prepared for either
// key to be absent.
static void publish_range(prop_dictionary* dict, const envsys_sensor* sensor)
{
    if (sensor->flags & ENVSYS_FVALID_MAX)
        prop_dictionary_set_int32(dict, "max-value", sensor->maximum);
    if (sensor->flags & ENVSYS_FVALID_MIN)
        prop_dictionary_set_int32(dict, "min-value", sensor->minimum);
    if (sensor->units == ENVSYS_SFANRPM)
        prop_dictionary_set_uint32(dict, "rpms", sensor->rpms);
    if (is_voltage(sensor))
        prop_dictionary_set_int32(dict, "rfact", sensor->rfact);
}

// Serves both the first publication and later updates. With with_value false the numeric value and
// the range are left out, but state, type and any named state are still written. Returns EINVAL if
// a state's name cannot be set.
static int sme_update_sensor_dictionary(prop_dictionary* dict, const envsys_sensor* sensor, bool with_value)
{
    if (!prop_dictionary_set_string_nocopy(dict, "state",
                                           sysmon_name_of(sme_state_description, sensor->state))) {
        printf("sme_update_sensor_dictionary: cannot update sensor %d state %d unknown\n", sensor->index,
               sensor->state);
        return EINVAL;
    }
    prop_dictionary_set_string_nocopy(dict, "type", sme_units_description[sensor->units].name);
    if (with_value)
        prop_dictionary_set_int32(dict, "cur-value", sensor->value);
    // Flags have neither range nor percentage, so they are complete here.
    if (is_flag(sensor))
        return 0;

    if (sensor->flags & ENVSYS_FPERCENT)
        prop_dictionary_set_bool(dict, "want-percentage", true);
    if (with_value)
        publish_range(dict, sensor);

    // The key matters only for drives and battery capacities; other sensors succeed without using
    // it. This runs even without a value, so a drive whose state cannot be named at registration
    // is left unpublished.
    const char* key = sensor->units == ENVSYS_DRIVE ? "drive-state" : "battery-capacity";
    return !is_named_state(sensor) || prop_dictionary_set_string_nocopy(dict, key, sme_value_name(sensor))
               ? 0
               : EINVAL;
}

// A sensor that cannot be described is left out.
static void publish_sensor(prop_array* array, envsys_sensor* sensor)
{
    prop_ref dict(prop_dictionary_create());
    // The dictionary takes its own reference to the new string, so the creator's is dropped here.
    // The first sensor attached gets "sensor0".
    prop_dictionary_set_and_rel(dict, "index", prop_string_create_format("sensor%d", sensor->index));
    prop_dictionary_set_string(dict, "description", sensor->description);
    prop_dictionary_set_bool(dict, "monitoring-supported",
                             !(sensor->flags & ENVSYS_FMONNOTSUPP) && !is_flag(sensor) &&
                                 !is_named_state(sensor));
    if (is_voltage(sensor))
        prop_dictionary_set_bool(dict, "allow-rfact", sensor->flags & ENVSYS_FCHANGERFACT);

    // A sensor that is not yet valid is published without "cur-value"; sme_update_dictionary()
    // adds it later.
    const bool described = sme_update_sensor_dictionary(dict, sensor, sensor->state == ENVSYS_SVALID) == 0;
    // A borrowed pointer: the array's reference keeps the dictionary alive once `dict` goes out of
    // scope. Null makes updates and event setup pass the sensor by.
    sensor->dictionary = described && prop_array_add(array, dict) ? dict.get() : nullptr;
}

// The properties are the array's last entry, after the sensors. With 3 published sensors
// registration passes position 3, which appends; later the count is 4 and sme_update_dictionary()
// passes 3 again, which replaces the entry.
static void publish_device_properties(sysmon_envsys* device, unsigned position)
{
    const char* class_name = device->class_code == SME_CLASS_BATTERY     ? "battery"
                             : device->class_code == SME_CLASS_ACADAPTER ? "ac-adapter"
                                                                         : "other";
    prop_ref properties(prop_dictionary_create()), entry(prop_dictionary_create());
    prop_dictionary_set_uint64(properties, "refresh-timeout", device->events_timeout);
    prop_dictionary_set_string_nocopy(properties, "device-class", class_name);
    prop_dictionary_set(entry, "device-properties", properties);
    prop_array_set(device->published, position, entry);
}

// Needs a registered device, since `published` is null before that, and the caller must hold the
// device. The first sensor that cannot be described ends the update, leaving those after it
// unrefreshed.
int sme_update_dictionary(sysmon_envsys* device)
{
    publish_device_properties(device, prop_array_count(device->published) - 1);
    for (envsys_sensor* sensor : device->sensors) {
        sysmon_envsys_refresh_sensor(device, sensor);
        if (sensor->dictionary)
            TRY(sme_update_sensor_dictionary(sensor->dictionary, sensor, true));
    }
    return 0;
}

// Life cycle

sysmon_envsys* sysmon_envsys_create()
{
    auto device = kmem_new<sysmon_envsys>();
    mutex_init(&device->lock, MUTEX_DEFAULT, IPL_NONE);
    // The callout takes this lock, hence the soft clock level; `lock` is for threads, which may
    // sleep while holding it.
    mutex_init(&device->work_lock, MUTEX_DEFAULT, IPL_SOFTCLOCK);
    cv_init(&device->idle, "sme_wait");
    return device;
}

void sysmon_envsys_destroy(sysmon_envsys* device)
{
    // Null if the device was never registered. This drops the reference that registration handed
    // over.
    if (device->published)
        prop_object_release(device->published);
    cv_destroy(&device->idle);
    mutex_destroy(&device->work_lock);
    mutex_destroy(&device->lock);
    kmem_delete(device);
}

int sysmon_envsys_sensor_attach(sysmon_envsys* device, envsys_sensor* sensor)
{
    // The cast turns a negative unit into a huge one, so one comparison covers both ends. Other
    // functions index the units table unchecked and rely on this.
    if (static_cast<unsigned>(sensor->units) >= countof(sme_units_description) || !sensor->description[0])
        return EINVAL;

    envsys_guard held(device);
    if (device->sensors.find(
            [&](const envsys_sensor* other) { return strcmp(other->description, sensor->description) == 0; }))
        return EEXIST;
    // The count is not lowered by a detach, so an index is not given out twice: after attaching 0,
    // 1 and 2 and detaching 1, the next sensor gets 3.
    sensor->index = device->sensor_count++;
    device->sensors.push_back(sensor);
    return 0;
}

int sysmon_envsys_sensor_detach(sysmon_envsys* device, envsys_sensor* sensor)
{
    envsys_guard held(device);
    if (!device->sensors.contains(sensor))
        return EINVAL;

    // Events point at their sensor, so they go before it leaves the list.
    sme_event_unregister(device, sensor, 0);
    if (std::exchange(sensor->entropy_attached, false))
        rnd_detach_source(&sensor->entropy);
    device->sensors.remove(sensor);
    // Only the borrowed pointer is cleared; the entry itself is not taken out of the device's
    // array here.
    sensor->dictionary = nullptr;
    return 0;
}

static void attach_entropy_source(const sysmon_envsys* device, envsys_sensor* sensor)
{
    char name[RND_NAME_SIZE];
    snprintf(name, sizeof(name), "%s-%s", device->name, sensor->description);
    // Trailing blanks must go before the inner ones are replaced, or they would become hyphens
    // too: "sm0-CPU A  " ends up as "sm0-CPU-A".
    for (size_t length = strlen(name); name[length - 1] == ' ';)
        name[--length] = '\0';
    while (char* blank = strchr(name + 1, ' '))
        *blank = '-';

    const uint32_t type = sme_units_description[sensor->units].entropy_type;
    const uint32_t values = type == RND_TYPE_UNKNOWN ? 0 : RNDSRC_COLLECT_VALUE | RNDSRC_ESTIMATE_VALUE;
    rnd_attach_source(&sensor->entropy, name, type, RNDSRC_COLLECT_TIME | RNDSRC_ESTIMATE_TIME | values);
    sensor->entropy_attached = true;
}

// A task, so that the driver's routines are not called while it is still attaching.
static void start_monitoring(void* arg)
{
    auto device = static_cast<sysmon_envsys*>(arg);
    // Registration queues this task while holding the device, so the task waits here until
    // registration has finished.
    envsys_guard held(device);
    for (envsys_sensor* sensor : device->sensors) {
        // The refresh comes first so that the event setup finds a current reading.
        if (device->flags & SME_INIT_REFRESH)
            sysmon_envsys_refresh_sensor(device, sensor);
        if (sensor->dictionary)
            sme_event_drvadd(device, sensor);
    }
}

// Steps that can fail come before the device joins the list and takes its numbers, so a failure
// has only the entry in sme_propd to undo.
int sysmon_envsys_register(sysmon_envsys* device)
{
    mutex_guard registry(sme_global_mtx);
    if (!sme_running)
        return ENODEV;
    if (prop_dictionary_get(sme_propd, device->name))
        return EEXIST;
    // The refresh routine is called without a null test, so it may be missing only if refreshing
    // is disabled.
    if (!device->refresh && !(device->flags & SME_DISABLE_REFRESH))
        return EINVAL;
    if (device->sensors.empty())
        return ENOTSUP;

    envsys_guard held(device);
    prop_ref array(prop_array_create());
    for (envsys_sensor* sensor : device->sensors)
        publish_sensor(array, sensor);
    // An empty array means that none of the sensors could be described.
    if (prop_array_count(array) == 0 || !prop_dictionary_set(sme_propd, device->name, array))
        return EINVAL;
    if (const int error = sysmon_task_queue_sched(0, start_monitoring, device)) {
        prop_dictionary_remove(sme_propd, device->name);
        return error;
    }

    // The array's reference passes to the device. This and the default timeout must precede the
    // properties, which are written into `published` and include the timeout.
    device->published = array.release();
    device->events_timeout = device->events_timeout ?: SME_EVENTS_DEFTIMEOUT;
    publish_device_properties(device, prop_array_count(device->published));
    sysmon_envsys_list.push_front(device);
    // Takes the current number and advances it by the device's count: with 5 next and 3 sensors,
    // first_sensor is 5 and 8 becomes next.
    device->first_sensor = std::exchange(sysmon_envsys_next_sensor_index,
                                         sysmon_envsys_next_sensor_index + device->sensor_count);
    for (envsys_sensor* sensor : device->sensors) {
        if (sensor->flags & ENVSYS_FHAS_ENTROPY)
            attach_entropy_source(device, sensor);
    }
    return 0;
}

void sysmon_envsys_unregister(sysmon_envsys* device)
{
    // Waits for a start_monitoring() task that may still be queued with this device, which is
    // freed below. It must come before the locks, as that task takes the device's.
    sysmon_task_queue_barrier(0);
    {
        mutex_guard registry(sme_global_mtx);
        sysmon_envsys_list.remove(device);
        prop_dictionary_remove(sme_propd, device->name);
        // Closes the gap in the numbering: when a device with numbers 5 to 7 leaves, one that
        // began at 8 now begins at 5.
        sysmon_envsys_next_sensor_index -= device->sensor_count;
        for (sysmon_envsys* other : sysmon_envsys_list) {
            if (other->first_sensor >= device->first_sensor)
                other->first_sensor -= device->sensor_count;
        }
    }
    // Each detach takes the device's guard itself, so it must not be held here. The device has
    // already left the list, so walks no longer reach it.
    while (envsys_sensor* sensor = device->sensors.first())
        sysmon_envsys_sensor_detach(device, sensor);
    sysmon_envsys_destroy(device);
}

// Walks

static void for_each_sensor(auto visit)
{
    mutex_guard registry(sme_global_mtx);
    for (sysmon_envsys* device : sysmon_envsys_list) {
        envsys_guard held(device);
        // find() stops at the first true result, so a visitor's false ends this device's walk and
        // the next device follows. Both locks are held during the visit: a visitor must not
        // register, unregister, attach or detach.
        device->sensors.find([&](envsys_sensor* sensor) { return !visit(device, sensor); });
    }
}

void sysmon_envsys_foreach_sensor(bool (*visit)(const sysmon_envsys*, const envsys_sensor*, void*), void* arg,
                                  bool refresh)
{
    for_each_sensor([&](sysmon_envsys* device, envsys_sensor* sensor) {
        if (refresh)
            sysmon_envsys_refresh_sensor(device, sensor);
        return visit(device, sensor, arg);
    });
}

// The choice is made before the refresh, so it sees the previous reading. Returns 0 if nothing is
// chosen; a reading of -1 counts as 4294967295.
uint32_t sysmon_envsys_get_max_value(bool (*chosen)(const envsys_sensor*))
{
    uint32_t largest = 0;
    for_each_sensor([&](sysmon_envsys* device, envsys_sensor* sensor) {
        if (chosen(sensor)) {
            sysmon_envsys_refresh_sensor(device, sensor);
            largest = max<uint32_t>(largest, sensor->value);
        }
        return true;
    });
    return largest;
}

static int sysmon_envsys_init()
{
    static constexpr sysmon_opvec sysmon_envsys_opvec = {.ioctl = sysmonioctl_envsys};

    mutex_guard registry(sme_global_mtx);
    // Stopping the module keeps the dictionary, so a restart uses it again.
    sme_propd = sme_propd ?: prop_dictionary_create();
    TRY(sysmon_attach_minor(SYSMON_MINOR_ENVSYS, &sysmon_envsys_opvec));
    sme_running = true;
    return 0;
}

static int sysmon_envsys_fini()
{
    mutex_guard registry(sme_global_mtx);
    // Registered devices still need the task queue when they unregister, so the module cannot stop
    // before they are gone.
    if (!sysmon_envsys_list.empty())
        return EBUSY;
    // If this fails, sme_running stays true and the service goes on.
    TRY(sysmon_attach_minor(SYSMON_MINOR_ENVSYS, nullptr));
    sme_running = false;
    return 0;
}

MODULE_WITH_LIFE_CYCLE(MODULE_CLASS_DRIVER, sysmon_envsys, "sysmon,sysmon_taskq,sysmon_power");
