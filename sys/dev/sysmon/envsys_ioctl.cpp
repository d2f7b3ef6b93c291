// What programs ask of the sensor service. Each request holds sme_global_mtx, so devices stay registered.
#include "dev/sysmon/envsys_internal.h"
#include "kern/fd/file.h"
#include "kern/log/printf.h"
#include "lib/string.h"

static int get_dictionary(prop_ioctl_ref* ref)
{
    // Brings every device's dictionary up to date before the copy; the first failure ends the
    // request with nothing copied out.
    mutex_guard registry(sme_global_mtx);
    for (sysmon_envsys* device : sysmon_envsys_list) {
        envsys_guard held(device);
        TRY(sme_update_dictionary(device));
    }
    return prop_dictionary_copyout(ref, sme_propd);
}

// Settings

static envsys_sensor* find_sensor_by(const sysmon_envsys* device, const char* key, const char* value)
{
    return device->sensors.find([&](const envsys_sensor* sensor) {
        return prop_string_equals_string(prop_cast<prop_string>(prop_dictionary_get(sensor->dictionary, key)),
                                         value);
    });
}

static int set_device_properties(sysmon_envsys* device, prop_dictionary* properties)
{
    if (!properties)
        return EINVAL;

    const prop_number* timeout = prop_cast<prop_number>(prop_dictionary_get(properties, "refresh-timeout"));
    // Without a timeout in the request the current period stands in, so the call succeeds and
    // changes nothing. An equal period is not set again, because rearming the callout would
    // restart its wait.
    const uint64_t seconds = timeout ? prop_number_unsigned_value(timeout) : device->events_timeout;
    if (seconds == 0)
        return EINVAL;
    if (seconds != device->events_timeout)
        sme_set_timeout(device, seconds);
    return 0;
}

static int rename_sensor(const sysmon_envsys* device, envsys_sensor* sensor, const char* description)
{
    // Giving a sensor its own name again is allowed; a name that another sensor of the device has
    // is not. Only the dictionary changes: sensor->description keeps the driver's name, from which
    // remove_settings restores it.
    const envsys_sensor* namesake = find_sensor_by(device, "description", description);
    if (namesake && namesake != sensor)
        return EEXIST;
    prop_dictionary_set_string(sensor->dictionary, "description", description);
    sensor->properties |= PROP_DESC;
    return 0;
}

static int set_rfact(envsys_sensor* sensor, int32_t rfact)
{
    if (!(sensor->flags & ENVSYS_FCHANGERFACT))
        return ENOTSUP;
    sensor->rfact = rfact;
    sensor->properties |= PROP_RFACT;
    return 0;
}

static int set_limits(sysmon_envsys* device, envsys_sensor* sensor, const envsys_limits& limits,
                      uint32_t given)
{
    if (sensor->flags & ENVSYS_FMONNOTSUPP)
        return ENOTSUP;
    // The percentage flag picks the type of watch, since applicable_limits drops capacity limits
    // for a sensor without it. EEXIST means that the same limits were already in force, which is a
    // success for the program.
    const int error =
        sme_event_register(device, sensor, limits, given,
                           sensor->flags & ENVSYS_FPERCENT ? PENVSYS_EVENT_CAPACITY : PENVSYS_EVENT_LIMITS);
    return error == EEXIST ? 0 : error;
}

static int sme_userset_dictionary(sysmon_envsys* device, prop_dictionary* settings)
{
    // Settings for the device and for a sensor do not mix in one dictionary: if this key is there,
    // the others are ignored.
    if (prop_object* properties = prop_dictionary_get(settings, "device-properties"))
        return set_device_properties(device, prop_cast<prop_dictionary>(properties));

    const char *index, *description;
    envsys_sensor* sensor = prop_dictionary_get_string(settings, "index", &index)
                                ? find_sensor_by(device, "index", index)
                                : nullptr;
    if (!sensor)
        return EINVAL;

    envsys_limits limits = {};
    uint32_t given = 0;
    // Collects the limits first, so that one registration takes them all. The bits in given tell a
    // limit of 0 from one that was not given, as both leave 0 in the slot.
    for (const envsys_limit_key& key : limit_ops) {
        if (prop_dictionary_get_int32(settings, key.name, &(limits.*key.slot)))
            given |= key.property;
    }

    int32_t rfact;
    const bool renames = prop_dictionary_get_string(settings, "description", &description);
    const bool rescales = prop_dictionary_get_int32(settings, "rfact", &rfact);
    // Applied one after the other: if rfact is then refused, a new description stays in place. A
    // dictionary that names a sensor but sets nothing ends in EINVAL.
    if (renames)
        TRY(rename_sensor(device, sensor, description));
    if (rescales)
        TRY(set_rfact(sensor, rfact));
    if (given != 0)
        return set_limits(device, sensor, limits, given);
    return renames || rescales ? 0 : EINVAL;
}

static int set_dictionary(const prop_ioctl_ref* ref)
{
    prop_ref<prop_dictionary> request;
    // Copied in before any lock is taken, as copying from a program can sleep on a page fault.
    TRY(prop_dictionary_copyin(ref, request.out()));
    prop_ref names(prop_dictionary_all_keys(request));

    mutex_guard registry(sme_global_mtx);
    for (unsigned i = 0; i < prop_array_count(names); ++i) {
        const char* name =
            prop_dictionary_keysym_value(prop_cast<prop_dictionary_keysym>(prop_array_get(names, i)));
        prop_array* settings = prop_cast<prop_array>(prop_dictionary_get(request, name));
        sysmon_envsys* device = sysmon_envsys_list.find(
            [&](const sysmon_envsys* candidate) { return strcmp(candidate->name, name) == 0; });
        if (!settings || !device)
            return EINVAL;

        envsys_guard held(device);
        for (unsigned j = 0; j < prop_array_count(settings); ++j)
            TRY(sme_userset_dictionary(device, prop_cast<prop_dictionary>(prop_array_get(settings, j))));
    }
    return 0;
}

// Goes back to the limits that the driver has of its own.
static void remove_limits(sysmon_envsys* device, envsys_sensor* sensor)
{
    for (const envsys_limit_key& key : limit_ops)
        prop_dictionary_remove(sensor->dictionary, key.name);
    // The null pointers tell the driver to drop the limits it was given. This has to come before
    // get_limits, which is asked for the driver's own.
    if (device->set_limits)
        device->set_limits(device, sensor, nullptr, nullptr);
    // Cleared before registration, because applicable_limits would otherwise weigh the driver's
    // limits against the old kind and could drop them.
    sensor->properties &= ~PROP_LIMITS;

    envsys_limits limits = sensor->limits;
    uint32_t properties = 0;
    if (device->get_limits)
        device->get_limits(device, sensor, &limits, &properties);

    sme_event_unregister(device, sensor, PENVSYS_EVENT_LIMITS);
    if (properties != 0)
        (void)sme_event_register(device, sensor, limits, properties, PENVSYS_EVENT_LIMITS);
    // A refresh watch may have been turned into the limits watch that has just been removed, so it
    // is asked for again; if one still exists the call changes nothing.
    if (sensor->flags & ENVSYS_FHAS_ENTROPY)
        (void)sme_event_register(device, sensor, limits, properties, PENVSYS_EVENT_REFRESH);
}

static int remove_settings(const prop_ioctl_ref* ref)
{
    prop_ref<prop_dictionary> request;
    TRY(prop_dictionary_copyin(ref, request.out()));
    if (!prop_bool_true(prop_cast<prop_bool>(prop_dictionary_get(request, "envsys-remove-props"))))
        return EINVAL;

    mutex_guard registry(sme_global_mtx);
    for (sysmon_envsys* device : sysmon_envsys_list) {
        envsys_guard held(device);
        for (envsys_sensor* sensor : device->sensors) {
            if (sensor->properties & PROP_RFACT)
                prop_dictionary_set_int32(sensor->dictionary, "rfact", sensor->rfact = 0);
            if (sensor->properties & PROP_DESC)
                prop_dictionary_set_string(sensor->dictionary, "description", sensor->description);
            // This may let go of the device's lock while it waits for the worker, so the walk over
            // the sensors relies on the busy flag.
            if (sensor->properties & PROP_LIMITS)
                remove_limits(device, sensor);
        }
        sme_set_timeout(device, SME_EVENTS_DEFTIMEOUT);
    }
    return 0;
}

// The older requests

static void fill_record(envsys_sensor_data_record* record, sysmon_envsys* device, envsys_sensor* sensor)
{
    // A poll-only device is not asked here; the program gets the value of its last reading.
    if (!(device->flags & SME_POLL_ONLY))
        sysmon_envsys_refresh_sensor(device, sensor);

    const bool valid = sensor->state != ENVSYS_SINVALID;
    record->current = valid ? sensor->value : 0;
    record->minimum = sensor->minimum;
    record->maximum = sensor->maximum;
    record->average = 0;
    record->valid_flags |= (valid ? ENVSYS_FCURVALID : 0) |
                           (sensor->flags & ENVSYS_FPERCENT ? ENVSYS_FMAXVALID | ENVSYS_FFRACVALID : 0);
}

static void fill_record(envsys_sensor_info_record* record, sysmon_envsys* device, envsys_sensor* sensor)
{
    // A device named acpibat0 with a sensor "charge" gives "acpibat0 charge"; other devices give
    // the sensor's description alone.
    if (strncmp(device->name, "acpi", strlen("acpi")) == 0)
        snprintf(record->description, sizeof(record->description), "%s %s", device->name,
                 sensor->description);
    else
        strlcpy(record->description, sensor->description, sizeof(record->description));
}

static int answer_by_index(auto* record)
{
    record->valid_flags = 0;

    mutex_guard registry(sme_global_mtx);
    sysmon_envsys* device = sysmon_envsys_list.find([&](const sysmon_envsys* candidate) {
        // Each device covers a run of numbers: with first_sensor 8 and sensor_count 4, number 10
        // is its sensor 2, while 12 gives 4 and falls outside.
        return record->sensor - candidate->first_sensor < candidate->sensor_count;
    });
    // A number beyond all devices is answered with success and valid_flags 0, whereas a gap inside
    // a device's run gives ENODEV.
    if (!device)
        return 0;

    envsys_guard held(device);
    envsys_sensor* sensor = device->sensors.find([&](const envsys_sensor* candidate) {
        return candidate->index == record->sensor - device->first_sensor;
    });
    if (!sensor)
        return ENODEV;
    record->valid_flags = ENVSYS_FVALID;
    record->units = sensor->units == ENVSYS_BATTERY_CHARGE ? ENVSYS_INDICATOR : sensor->units;
    fill_record(record, device, sensor);
    return 0;
}

int sysmonioctl_envsys(ioctl_word command, void* data, int flags)
{
    auto ref = static_cast<prop_ioctl_ref*>(data);

    switch (command) {
    case ENVSYS_GETDICTIONARY:
        return get_dictionary(ref);
    case ENVSYS_SETDICTIONARY:
        // Requests that change settings need the device open for writing; the others do not.
        return flags & FWRITE ? set_dictionary(ref) : EPERM;
    case ENVSYS_REMOVEPROPS:
        return flags & FWRITE ? remove_settings(ref) : EPERM;
    case ENVSYS_GTREDATA:
        return answer_by_index(static_cast<envsys_sensor_data_record*>(data));
    case ENVSYS_GTREINFO:
        return answer_by_index(static_cast<envsys_sensor_info_record*>(data));
    default:
        return ENOTTY;
    }
}
