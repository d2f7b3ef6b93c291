// Watches on sensors. A callout hands all of a device's watches to its worker, which refreshes each sensor
// and reports what has changed as a power event.
#include "abi/syslog.h"
#include "arch/mips/intr.h"
#include "dev/sysmon/envsys_internal.h"
#include "dev/sysmon/sysmon.h"
#include "kern/alloc/kmem.h"
#include "kern/log/printf.h"
#include "kern/time/time.h"
#include "lib/string.h"

// Once set it also ends the periodic checks, since sme_schedule_callout then arms no callout.
static bool sysmon_low_power; // has been reported; never cleared

// Low power

static bool adapter_is_offline(sysmon_envsys* adapter)
{
    // Stays false for an adapter without an indicator sensor, so an unknown adapter is not taken
    // as offline. Otherwise every indicator must read 0 after a fresh reading.
    bool known = false;
    for (envsys_sensor* sensor : adapter->sensors) {
        if (sensor->units != ENVSYS_INDICATOR)
            continue;
        sysmon_envsys_refresh_sensor(adapter, sensor);
        if (sensor->value != 0)
            return false;
        known = true;
    }
    return known;
}

static bool battery_is_present(const sysmon_envsys* battery)
{
    // The first indicator with a valid state decides. A battery without one counts as present, so
    // it still takes part in the low-power test.
    const envsys_sensor* presence = battery->sensors.find([](const envsys_sensor* sensor) {
        return sensor->units == ENVSYS_INDICATOR && sensor->state == ENVSYS_SVALID;
    });
    return !presence || presence->value != 0;
}

static bool battery_is_flat(const sysmon_envsys* battery)
{
    // Any valid sensor can veto at once, and the flags only record that both kinds were seen. A
    // battery at ENVSYS_CAPACITY_LOW with no valid charge sensor ends with low true and
    // discharging false, so it is not flat.
    bool low = false, discharging = false;
    for (const envsys_sensor* sensor : battery->sensors) {
        if (sensor->state != ENVSYS_SVALID)
            continue;
        if (sensor->units == ENVSYS_BATTERY_CAPACITY &&
            !(low = sensor->value == ENVSYS_CAPACITY_CRITICAL || sensor->value == ENVSYS_CAPACITY_LOW))
            return false;
        if (sensor->units == ENVSYS_BATTERY_CHARGE && !(discharging = sensor->value == 0))
            return false;
    }
    return low && discharging;
}

static bool power_is_running_out()
{
    // Takes the registry lock and then each device's lock in turn, so the caller may hold none of
    // them. The result is true only if the first adapter in the list is offline, some battery is
    // present and all present batteries are flat; without an adapter device it is false.
    mutex_guard registry(sme_global_mtx);
    bool adapter_seen = false, flat_battery_seen = false;

    for (sysmon_envsys* device : sysmon_envsys_list) {
        mutex_guard held(device->lock);
        if (device->class_code == SME_CLASS_ACADAPTER && !std::exchange(adapter_seen, true) &&
            !adapter_is_offline(device))
            return false;
        if (device->class_code == SME_CLASS_BATTERY && battery_is_present(device) &&
            !(flat_battery_seen = battery_is_flat(device)))
            return false;
    }
    return adapter_seen && flat_battery_seen;
}

// A task, because it takes every device's lock and whoever noticed the change holds one already.
static void test_for_low_power(void*)
{
    // By the time the event is sent the locks of power_is_running_out are free again, which
    // matters because an event that no daemon takes ends in kern_reboot. The flag keeps it to one
    // event.
    if (!sysmon_low_power && power_is_running_out()) {
        static constexpr power_envsys_state batteries = {.type = PENVSYS_TYPE_BATTERY};
        sysmon_low_power = true;
        sysmon_penvsys_event(&batteries, PENVSYS_EVENT_LOW_POWER);
    }
}

// Delivery

static void deliver_critical(envsys_event* event)
{
    const envsys_sensor* sensor = event->sensor;

    // Starting from valid, critical readings of 90, 90 and 95 give two critical events, for the
    // entry and for the new value, and the next valid reading gives one normal event. Other states
    // leave the record as it is.
    if (sensor->state == ENVSYS_SVALID) {
        if (std::exchange(event->last_state, ENVSYS_SVALID) != ENVSYS_SVALID)
            sysmon_penvsys_event(&event->report, PENVSYS_EVENT_NORMAL);
    } else if (sensor->state == ENVSYS_SCRITICAL) {
        if (event->last_state != ENVSYS_SCRITICAL || event->last_value != sensor->value)
            sysmon_penvsys_event(&event->report, PENVSYS_EVENT_CRITICAL);
        event->last_state = ENVSYS_SCRITICAL;
        event->last_value = sensor->value;
    }
}

static void deliver_state_change(envsys_event* event)
{
    const envsys_sensor* sensor = event->sensor;
    const char* name = sme_value_name(sensor);
    if (!name || std::exchange(event->last_value, sensor->value) == sensor->value)
        return;

    const bool normal = (sensor->units == ENVSYS_DRIVE && sensor->value == ENVSYS_DRIVE_ONLINE) ||
                        (sensor->units == ENVSYS_BATTERY_CAPACITY && sensor->value == ENVSYS_CAPACITY_NORMAL);
    strlcpy(event->report.state_description, name, sizeof(event->report.state_description));
    sysmon_penvsys_event(&event->report, normal ? PENVSYS_EVENT_NORMAL : PENVSYS_EVENT_STATE_CHANGED);
    if (sensor->units != ENVSYS_DRIVE)
        (void)sysmon_task_queue_sched(0, test_for_low_power, nullptr);
}

static void deliver_limit(envsys_event* event)
{
    static constexpr struct {
        int state;
        penvsys_event reported;
    } sme_sensor_event[] = {
        {ENVSYS_SVALID, PENVSYS_EVENT_NORMAL},
        {ENVSYS_SCRITOVER, PENVSYS_EVENT_CRITOVER},
        {ENVSYS_SCRITUNDER, PENVSYS_EVENT_CRITUNDER},
        {ENVSYS_SWARNOVER, PENVSYS_EVENT_WARNOVER},
        {ENVSYS_SWARNUNDER, PENVSYS_EVENT_WARNUNDER},
        {ENVSYS_CAPACITY_NORMAL, PENVSYS_EVENT_NORMAL},
        {ENVSYS_CAPACITY_WARNING, PENVSYS_EVENT_BATT_WARN},
        {ENVSYS_CAPACITY_CRITICAL, PENVSYS_EVENT_BATT_CRIT},
        {ENVSYS_CAPACITY_HIGH, PENVSYS_EVENT_BATT_HIGH},
        {ENVSYS_CAPACITY_MAX, PENVSYS_EVENT_BATT_MAX},
    };

    // A state is reported once on entry: valid, ENVSYS_SWARNOVER twice and valid again give one
    // warning and one normal event. A state without a row, such as ENVSYS_SCRITICAL, leaves
    // last_state alone.
    for (const auto& row : sme_sensor_event) {
        if (row.state == event->sensor->state && std::exchange(event->last_state, row.state) != row.state)
            sysmon_penvsys_event(&event->report, row.reported);
    }
}

static bool watches_limits(const envsys_event* event)
{
    return event->type == PENVSYS_EVENT_LIMITS || event->type == PENVSYS_EVENT_CAPACITY;
}

static void sme_deliver_event(envsys_event* event)
{
    if (event->type == PENVSYS_EVENT_CRITICAL)
        deliver_critical(event);
    else if (event->type == PENVSYS_EVENT_STATE_CHANGED)
        deliver_state_change(event);
    else if (watches_limits(event))
        deliver_limit(event);
    else if (event->type != PENVSYS_EVENT_REFRESH)
        panic("%s: invalid event type %d", __func__, event->type);
}

void sysmon_envsys_sensor_event(sysmon_envsys* device, envsys_sensor* sensor, int type)
{
    // Works on the state and value already in the sensor, without a refresh. It takes the device's
    // lock itself, so the caller must not hold it; type 0 delivers to every watch on the sensor.
    mutex_guard held(device->lock);
    for (envsys_event* event : device->events) {
        if (event->sensor == sensor && (type == 0 || event->type == type))
            sme_deliver_event(event);
    }
}

// The periodic check

static envsys_state state_by_limits(const envsys_event* event)
{
    const envsys_sensor& sensor = *event->sensor;

    if (event->type == PENVSYS_EVENT_CAPACITY && sensor.maximum == 0)
        return ENVSYS_SVALID;
    // Critical comes before warning on each side, or the milder state would hide the worse. With
    // minimums of 10 and 20 set, 5 gives ENVSYS_SCRITUNDER and 15 gives ENVSYS_SWARNUNDER, while
    // 20 passes both, the comparison being strict. Value and capacity limits share these slots, so
    // either property enables a test.
    if ((sensor.properties & (PROP_CRITMIN | PROP_BATTCAP)) && sensor.value < sensor.limits.critical_min)
        return ENVSYS_SCRITUNDER;
    if ((sensor.properties & (PROP_WARNMIN | PROP_BATTWARN)) && sensor.value < sensor.limits.warning_min)
        return ENVSYS_SWARNUNDER;
    if ((sensor.properties & (PROP_CRITMAX | PROP_BATTMAX)) && sensor.value > sensor.limits.critical_max)
        return ENVSYS_SCRITOVER;
    if ((sensor.properties & (PROP_WARNMAX | PROP_BATTHIGH)) && sensor.value > sensor.limits.warning_max)
        return ENVSYS_SWARNOVER;
    return ENVSYS_SVALID;
}

static void sme_events_worker(work* item, void* arg)
{
    auto device = static_cast<sysmon_envsys*>(arg);
    // The work item lies inside the watch, so queueing needs no allocation, but a watch can be
    // queued only once at a time and must outlive its pending item.
    envsys_event* event = container_of(item, envsys_event, item);
    envsys_sensor* sensor = event->sensor;

    mutex_guard held(device->lock);
    // Cleared on first use, so another watch on the same sensor can reuse the reading in the same
    // round.
    if (std::exchange(sensor->needs_refresh, false))
        sysmon_envsys_refresh_sensor(device, sensor);
    if (sensor->state != ENVSYS_SINVALID) {
        // With PROP_DRIVER_LIMITS set, the state that the driver gave stands; otherwise it is
        // worked out here from the stored limits.
        if (watches_limits(event) && !(sensor->properties & PROP_DRIVER_LIMITS))
            sensor->state = state_by_limits(event);
        sme_deliver_event(event);
    }

    // What follows is the last use of the event. The device's lock is still held, so
    // sme_event_unregister, once woken, cannot free the watch before this function is done with
    // it.
    mutex_guard work_held(device->work_lock);
    event->pending = false;
    --device->pending_events;
    cv_broadcast(&device->idle);
}

// With the work lock.
static void sme_schedule_callout(sysmon_envsys* device)
{
    // The cap keeps the tick count within an int: at hz 100 the longest wait is 21474836 seconds,
    // or 2147483600 ticks, and 30 seconds become 3000 ticks.
    if (device->checks == sysmon_envsys::CHECKS_RUNNING && !sysmon_low_power)
        callout_schedule(&device->check_callout, min<uint64_t>(device->events_timeout, INT32_MAX / hz) * hz);
}

static void sme_events_check(void* arg)
{
    auto device = static_cast<sysmon_envsys*>(arg);

    mutex_guard held(device->work_lock);
    // A round that is still unfinished must not be queued again, since its items are in use.
    // Returning here leaves the callout unarmed, so checks resume only when sme_set_timeout
    // schedules it.
    if (device->pending_events != 0) {
        log(LOG_WARNING, "%s: workqueue busy: updates stopped\n", device->name);
        return;
    }
    for (envsys_event* event : device->events) {
        // Marked before the item is queued, because the worker may start on it at once.
        event->pending = event->sensor->needs_refresh = true;
        ++device->pending_events;
        workqueue_enqueue(device->worker, &event->item, nullptr);
    }
    sme_schedule_callout(device);
}

void sme_set_timeout(sysmon_envsys* device, uint64_t seconds)
{
    mutex_guard held(device->work_lock);
    device->events_timeout = seconds;
    sme_schedule_callout(device);
}

static int sme_events_init(sysmon_envsys* device)
{
    TRY(workqueue_create(&device->worker, device->name, sme_events_worker, device, PRI_NONE, IPL_SOFTCLOCK,
                         WQ_MPSAFE));
    callout_init(&device->check_callout, CALLOUT_MPSAFE);
    callout_setfunc(&device->check_callout, sme_events_check, device);

    mutex_guard held(device->work_lock);
    device->checks = sysmon_envsys::CHECKS_RUNNING;
    sme_schedule_callout(device);
    return 0;
}

// No watch is left, so the worker is idle.
static void sme_events_destroy(sysmon_envsys* device)
{
    {
        mutex_guard held(device->work_lock);
        // Must precede the halt: callout_halt drops the work lock while it waits for a running
        // check, which then finds this state and does not rearm itself.
        device->checks = sysmon_envsys::CHECKS_NONE;
        callout_halt(&device->check_callout, &device->work_lock);
    }
    callout_destroy(&device->check_callout);
    workqueue_destroy(device->worker);
}

// Registration

static envsys_event* find_event(const sysmon_envsys* device, const envsys_sensor* sensor, int type)
{
    return device->events.find([&](const envsys_event* event) {
        return event->sensor == sensor && (type == 0 || event->type == type);
    });
}

static void set_event_type(envsys_event* event, penvsys_event type)
{
    const envsys_units units = event->sensor->units;
    if (type == PENVSYS_EVENT_STATE_CHANGED && units != ENVSYS_INDICATOR && units != ENVSYS_DRIVE &&
        units != ENVSYS_BATTERY_CAPACITY)
        panic("%s: bad units for PENVSYS_EVENT_STATE_CHANGED", "sme_event_register");
    event->type = type;
    event->last_state = type == PENVSYS_EVENT_CAPACITY ? +ENVSYS_CAPACITY_NORMAL : +ENVSYS_SVALID;
}

static void add_event(sysmon_envsys* device, envsys_sensor* sensor, penvsys_event type)
{
    auto event = kmem_new<envsys_event>();
    event->sensor = sensor;
    set_event_type(event, type);
    strlcpy(event->report.device_name, device->name, sizeof(event->report.device_name));
    strlcpy(event->report.sensor_name, sensor->description, sizeof(event->report.sensor_name));
    event->report.type = sme_power_type(sensor->units);

    // The list changes only with both locks held, the device's by the caller. The callout can thus
    // walk it with the work lock alone, and sysmon_envsys_sensor_event with the device's lock
    // alone.
    mutex_guard held(device->work_lock);
    device->events.push_front(event);
}

// Limits on the value and on the capacity never mix on one sensor.
static uint32_t applicable_limits(const envsys_sensor* sensor, uint32_t properties)
{
    // A sensor that already has capacity limits refuses value limits, and the reverse. If both
    // kinds arrive for a sensor with neither, the value limits win, because the second test sees
    // them in properties.
    if (sensor->properties & PROP_CAPACITY_LIMITS)
        properties &= ~PROP_VALUE_LIMITS;
    if (!(sensor->flags & ENVSYS_FPERCENT) || sensor->maximum == 0 ||
        ((properties | sensor->properties) & PROP_VALUE_LIMITS))
        properties &= ~PROP_CAPACITY_LIMITS;
    return properties;
}

// Returns whether any was new.
static bool store_limits(envsys_sensor* sensor, const envsys_limits& limits, uint32_t properties)
{
    bool changed = false;
    for (const envsys_limit_key& key : limit_ops) {
        if (!(properties & key.property))
            continue;
        changed |= !(sensor->properties & key.property) || sensor->limits.*key.slot != limits.*key.slot;
        sensor->limits.*key.slot = limits.*key.slot;
        sensor->properties |= key.property;
        prop_dictionary_set_int32(sensor->dictionary, key.name, limits.*key.slot);
    }
    // Replaced, not added to: limits that arrive without this flag hand the comparison back to the
    // worker.
    sensor->properties = (sensor->properties & ~PROP_DRIVER_LIMITS) | (properties & PROP_DRIVER_LIMITS);
    return changed;
}

int sme_event_register(sysmon_envsys* device, envsys_sensor* sensor, const envsys_limits& limits,
                       uint32_t properties, penvsys_event type)
{
    if (properties != 0 && (sensor->units == ENVSYS_INDICATOR || sensor->units == ENVSYS_BATTERY_CHARGE))
        return ENOTSUP;
    properties = applicable_limits(sensor, properties);

    // Any watch refreshes its sensor, so one that only refreshes can take on a further purpose.
    envsys_event* existing =
        find_event(device, sensor, type) ?: find_event(device, sensor, PENVSYS_EVENT_REFRESH);
    if (existing && type == PENVSYS_EVENT_REFRESH)
        return EEXIST;
    if (device->checks == sysmon_envsys::CHECKS_NONE)
        TRY(sme_events_init(device));

    const bool changed = store_limits(sensor, limits, properties);
    if (!existing)
        add_event(device, sensor, type);
    else if (existing->type != type && properties != 0)
        set_event_type(existing, type);
    // Follows store_limits, so the driver sees the merged limits; through the pointers it can
    // adjust both limits and properties.
    if (device->set_limits)
        device->set_limits(device, sensor, &sensor->limits, &sensor->properties);
    return existing && !changed ? EEXIST : 0;
}

void sme_event_unregister(sysmon_envsys* device, const envsys_sensor* sensor, int type)
{
    while (envsys_event* event = find_event(device, sensor, type)) {
        {
            // Unlinked first so that the callout cannot queue it again. The work lock is then
            // released, because the worker needs it to clear pending.
            mutex_guard held(device->work_lock);
            device->events.remove(event);
        }
        // The wait drops the device's lock, which lets the worker finish. The outer loop searches
        // the list afresh afterwards instead of keeping a position in it.
        while (event->pending)
            cv_wait(&device->idle, &device->lock);
        kmem_delete(event);
    }
    if (device->events.empty() && device->checks != sysmon_envsys::CHECKS_NONE)
        sme_events_destroy(device);
}

void sme_event_drvadd(sysmon_envsys* device, envsys_sensor* sensor)
{
    static constexpr struct {
        uint32_t flag;
        penvsys_event type;
        const char* name;
    } reg_events[] = {
        {ENVSYS_FMONCRITICAL, PENVSYS_EVENT_CRITICAL, "critical"},
        {ENVSYS_FMONSTCHANGED, PENVSYS_EVENT_STATE_CHANGED, "state-changed"},
        {ENVSYS_FMONLIMITS, PENVSYS_EVENT_LIMITS, "hw-range-limits"},
        {ENVSYS_FHAS_ENTROPY, PENVSYS_EVENT_REFRESH, "refresh-event"},
    };

    envsys_limits limits = {};
    uint32_t properties = 0;
    if ((sensor->flags & ENVSYS_FMONLIMITS) && device->get_limits)
        device->get_limits(device, sensor, &limits, &properties);
    // Without set_limits the driver could not be told of limits that change later, so the worker
    // has to do the comparing.
    if (!device->set_limits)
        properties &= ~PROP_DRIVER_LIMITS;

    for (const auto& wanted : reg_events) {
        if (!(sensor->flags & wanted.flag))
            continue;
        if (const int error = sme_event_register(device, sensor, limits, properties, wanted.type);
            error && error != EEXIST) {
            printf("%s: failed to add event! error=%d sensor=%s event=%s\n", __func__, error,
                   sensor->description, wanted.name);
            continue;
        }
        // The longest key, for "hw-range-limits", takes 17 + 15 characters and a terminator, 33
        // bytes of the 48.
        char key[48];
        snprintf(key, sizeof(key), "monitoring-state-%s", wanted.name);
        prop_dictionary_set_bool(sensor->dictionary, key, true);
    }
}

int sysmon_envsys_update_limits(sysmon_envsys* device, envsys_sensor* sensor)
{
    // Takes the busy flag and the lock itself, so a driver must call it holding neither.
    envsys_guard held(device);
    if (!device->get_limits || !(sensor->flags & ENVSYS_FMONLIMITS) ||
        !find_event(device, sensor, PENVSYS_EVENT_LIMITS))
        return EINVAL;

    envsys_limits limits = {};
    uint32_t properties = 0;
    device->get_limits(device, sensor, &limits, &properties);
    (void)sme_event_register(device, sensor, limits, properties, PENVSYS_EVENT_LIMITS);
    return 0;
}
