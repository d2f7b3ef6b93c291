/*
 * Passes switch presses and sensor changes to one daemon, and handles them in the kernel when the
 * daemon cannot take them. sysmon_pswitch_event and sysmon_penvsys_event turn an event into a
 * fixed-size record and a dictionary, which sysmon_power_daemon_task queues under one mutex. If
 * that fails, for instance because nobody has the device open or the ring is full, act_on_switch
 * or act_on_sensor takes over and may power down the machine. The daemon opens the device, waits
 * with read, poll or kqueue, and fetches the details by ioctl. Closing the device drops what is
 * still queued.
 */
#include "dev/sysmon/power.h"

#include "abi/random.h"
#include "abi/reboot.h"
#include "dev/sysmon/names.h"
#include "dev/sysmon/sysmon.h"
#include "kern/device/pmf.h"
#include "kern/device/root.h"
#include "kern/entropy/entropy.h"
#include "kern/fd/event.h"
#include "kern/fd/select.h"
#include "kern/fd/uio.h"
#include "kern/log/printf.h"
#include "kern/module/compat_hooks.h"
#include "kern/proc/lwp.h"
#include "kern/vfs/vnode.h"
#include "lib/string.h"
#include "libprop/proplib.h"

// A type without a row still reaches the daemon, only without a script name, since a null value
// leaves the key out.
static constexpr sysmon_name pswitch_type_desc[] = {
    {PSWITCH_TYPE_POWER, "power_button"},  {PSWITCH_TYPE_SLEEP, "sleep_button"},
    {PSWITCH_TYPE_LID, "lid_switch"},      {PSWITCH_TYPE_RESET, "reset_button"},
    {PSWITCH_TYPE_ACADAPTER, "acadapter"}, {PSWITCH_TYPE_HOTKEY, "hotkey_button"},
    {PSWITCH_TYPE_RADIO, "radio_button"},
};

static constexpr sysmon_name pswitch_event_desc[] = {{PSWITCH_EVENT_PRESSED, "pressed"},
                                                     {PSWITCH_EVENT_RELEASED, "released"}};

static constexpr sysmon_name penvsys_type_desc[] = {
    {PENVSYS_TYPE_TEMP, "sensor_temperature"}, {PENVSYS_TYPE_VOLTAGE, "sensor_voltage"},
    {PENVSYS_TYPE_POWER, "sensor_power"},      {PENVSYS_TYPE_RESISTANCE, "sensor_resistance"},
    {PENVSYS_TYPE_BATTERY, "sensor_battery"},  {PENVSYS_TYPE_FAN, "sensor_fan"},
    {PENVSYS_TYPE_DRIVE, "sensor_drive"},      {PENVSYS_TYPE_INDICATOR, "sensor_indicator"},
};

// A number that lacks a row here never reaches the daemon: sysmon_penvsys_event passes it straight
// to act_on_sensor.
static constexpr sysmon_name penvsys_event_desc[] = {
    {PENVSYS_EVENT_NORMAL, "normal"},
    {PENVSYS_EVENT_CRITICAL, "critical"},
    {PENVSYS_EVENT_CRITOVER, "critical-over"},
    {PENVSYS_EVENT_CRITUNDER, "critical-under"},
    {PENVSYS_EVENT_WARNOVER, "warning-over"},
    {PENVSYS_EVENT_WARNUNDER, "warning-under"},
    {PENVSYS_EVENT_BATT_CRIT, "critical-capacity"},
    {PENVSYS_EVENT_BATT_WARN, "warning-capacity"},
    {PENVSYS_EVENT_BATT_HIGH, "high-capacity"},
    {PENVSYS_EVENT_BATT_MAX, "maximum-capacity"},
    {PENVSYS_EVENT_STATE_CHANGED, "state-changed"},
    {PENVSYS_EVENT_LOW_POWER, "low-power"},
};

static constexpr sysmon_name capacity_limit_words[] = {
    {PENVSYS_EVENT_BATT_CRIT, "critical capacity"},
    {PENVSYS_EVENT_BATT_WARN, "warning capacity"},
    {PENVSYS_EVENT_BATT_HIGH, "high capacity"},
    {PENVSYS_EVENT_BATT_MAX, "maximum capacity"},
};

static constexpr sysmon_name value_limit_words[] = {
    {PENVSYS_EVENT_CRITICAL, "critical"},        {PENVSYS_EVENT_CRITOVER, "critical over"},
    {PENVSYS_EVENT_CRITUNDER, "critical under"}, {PENVSYS_EVENT_WARNOVER, "warning over"},
    {PENVSYS_EVENT_WARNUNDER, "warning under"},
};

static constexpr unsigned QUEUE_SIZE = 32;

// The ring of events for the daemon, and their dictionaries.
static mutex sysmon_power_event_queue_mtx; // guards all below
static condvar sysmon_power_event_queue_cv{};
static selinfo sysmon_power_event_queue_selinfo{};
static power_event_record sysmon_power_event_queue[QUEUE_SIZE];
// Head equals tail both when the ring is empty and when it is full, so the count has to tell the
// two apart. Slots wrap: after 31 comes 0.
static unsigned sysmon_power_event_queue_head; // the next slot to fill
static unsigned sysmon_power_event_queue_tail; // the next slot to read
static unsigned sysmon_power_event_queue_count;
// Records leave by read and dictionaries by ioctl, so the two stay in step only if the daemon
// takes both for each event.
static prop_array* power_event_dicts; // not yet fetched, oldest first: one for each record of the ring
static lwp* sysmon_power_daemon;      // the thread that opened the device; null while there is no daemon

static char sysmon_power_type[POWER_TYPE_SIZE];
static rndsource sysmon_rndsource{};

void sysmon_power_settype(const char* name) { strlcpy(sysmon_power_type, name, sizeof(sysmon_power_type)); }

// Reporting

struct event_key {
    const char* name;
    const char* value; // null: leave the key out
};

// False if the kernel has to deal with the event itself.
static bool sysmon_power_daemon_task(const power_event_record& record, std::initializer_list<event_key> keys)
{
    mutex_guard held(sysmon_power_event_queue_mtx);
    // The mutex covers this test and the queueing, so the daemon cannot close the device in
    // between, and power_event_dicts is not null from here on.
    if (!sysmon_power_daemon)
        return false;

    prop_ref dictionary(prop_dictionary_create());
    for (const event_key& key : keys) {
        if (key.value && !prop_dictionary_set_string(dictionary, key.name, key.value)) {
            printf("%s: failed to set %s\n", "sysmon_power_make_dictionary", key.value);
            return false;
        }
    }
    // Everything that can fail comes before the ring is changed, so false means that no record was
    // queued and the caller can act on the event without its being handled twice.
    if (sysmon_power_event_queue_count == QUEUE_SIZE) {
        printf("%s: WARNING: state change event %d lost; queue full\n", __func__, record.kind);
        return false;
    }
    if (!prop_array_add(power_event_dicts, dictionary))
        return false;

    sysmon_power_event_queue[sysmon_power_event_queue_head] = record;
    sysmon_power_event_queue_head = (sysmon_power_event_queue_head + 1) % QUEUE_SIZE;
    sysmon_power_event_queue_count++;
    cv_broadcast(&sysmon_power_event_queue_cv);
    selnotify(&sysmon_power_event_queue_selinfo, POLLIN | POLLRDNORM, NOTE_SUBMIT);
    return true;
}

static void act_on_switch(const sysmon_pswitch* button, int event)
{
    const bool pressed = event == PSWITCH_EVENT_PRESSED, released = event == PSWITCH_EVENT_RELEASED;

    // Without a daemon only the power and reset buttons do more than print; hotkey and radio
    // buttons match no branch and are ignored.
    if (button->type == PSWITCH_TYPE_POWER && pressed) {
        printf("%s: power button pressed, shutting down!\n", button->name);
        kern_reboot(RB_POWERDOWN, nullptr);
    } else if (button->type == PSWITCH_TYPE_RESET && pressed) {
        printf("%s: reset button pressed, rebooting!\n", button->name);
        kern_reboot(RB_AUTOBOOT, nullptr);
    } else if (button->type == PSWITCH_TYPE_SLEEP && pressed) {
        printf("%s: sleep button pressed.\n", button->name);
    } else if (button->type == PSWITCH_TYPE_LID && (pressed || released)) {
        // For a lid, pressed means closed; for an adapter it means online.
        printf(pressed ? "%s: lid closed.\n" : "%s: lid opened.\n", button->name);
    } else if (button->type == PSWITCH_TYPE_LID) {
        printf("%s: unknown lid switch event: %d\n", button->name, event);
    } else if (button->type == PSWITCH_TYPE_ACADAPTER && (pressed || released)) {
        aprint_normal(pressed ? "%s: AC adapter online.\n" : "%s: AC adapter offline.\n", button->name);
    }
}

void sysmon_pswitch_event(const sysmon_pswitch* button, int event)
{
    const char* event_name = sysmon_name_of(pswitch_event_desc, event);
    // Sent whether or not a daemon takes the event, but only for a known one, since anything
    // except pressed would otherwise pass as opened.
    if (event_name && button->type == PSWITCH_TYPE_LID)
        pmf_event_inject(nullptr, event == PSWITCH_EVENT_PRESSED ? PMF_EVENT_LID_CLOSE : PMF_EVENT_LID_OPEN);

    power_event_record record = {.kind = POWER_EVENT_SWITCH_STATE_CHANGE};
    compat_sysmon_power_40_hook.call(&record, button, event);
    const std::initializer_list<event_key> keys = {
        {"driver-name", button->name},
        {"powerd-event-name", event_name},
        {"powerd-script-name", sysmon_name_of(pswitch_type_desc, button->type)},
        {"power-type", "pswitch"},
    };
    if (!event_name || !sysmon_power_daemon_task(record, keys))
        act_on_switch(button, event);
}

static void act_on_sensor(const power_envsys_state* sensor, int event)
{
    const char *device = sensor->device_name, *name = sensor->sensor_name;
    const bool battery = sensor->type == PENVSYS_TYPE_BATTERY, drive = sensor->type == PENVSYS_TYPE_DRIVE;
    const char* limit = battery ? sysmon_name_of(capacity_limit_words, event)
                        : drive ? nullptr
                                : sysmon_name_of(value_limit_words, event);

    if (!sysmon_name_of(penvsys_type_desc, sensor->type)) {
        printf("%s: unknown power type\n", "sysmon_penvsys_event");
    } else if (limit) {
        printf("%s: %s limit on '%s'\n", device, limit, name);
    } else if (event == PENVSYS_EVENT_NORMAL && drive) {
        printf("%s: normal state on '%s' (%s)\n", device, name, sensor->state_description);
    } else if (event == PENVSYS_EVENT_NORMAL) {
        printf(battery ? "%s: normal capacity on '%s'\n" : "%s: normal state on '%s'\n", device, name);
    } else if (!battery && !drive) {
        printf("%s: unknown event\n", "sysmon_penvsys_event");
    } else if (event == PENVSYS_EVENT_STATE_CHANGED) {
        printf("%s: state changed on '%s' to '%s'\n", device, name, sensor->state_description);
    } else if (event == PENVSYS_EVENT_LOW_POWER && battery) {
        printf("sysmon: LOW POWER! SHUTTING DOWN.\n");
        // Reached whenever the daemon did not get the event, a full ring included, so the machine
        // goes down even if a daemon is running but has fallen behind.
        kern_reboot(RB_POWERDOWN, nullptr);
    }
}

void sysmon_penvsys_event(const power_envsys_state* sensor, int event)
{
    // Each event feeds the entropy source, whoever handles it later. Watches call this with their
    // device's lock held, so the queue's mutex comes after that lock in the order.
    rnd_add_uint32(&sysmon_rndsource, sensor->type);

    const char* event_name = sysmon_name_of(penvsys_event_desc, event);
    const std::initializer_list<event_key> keys = {
        {"driver-name", sensor->device_name},
        {"sensor-name", sensor->sensor_name},
        {"state-description", sensor->state_description},
        {"powerd-event-name", event_name},
        {"powerd-script-name", sysmon_name_of(penvsys_type_desc, sensor->type)},
        {"power-type", "envsys"},
    };
    if (!event_name || !sysmon_power_daemon_task({.kind = POWER_EVENT_ENVSYS_STATE_CHANGE}, keys))
        act_on_sensor(sensor, event);
}

// The daemon's device

static int sysmonopen_power()
{
    mutex_guard held(sysmon_power_event_queue_mtx);
    // Only one daemon at a time. The array is created before sysmon_power_daemon is set, so a
    // failure leaves the device free and a daemon always comes with an array.
    if (sysmon_power_daemon)
        return EBUSY;
    if (!(power_event_dicts = prop_array_create()))
        return ENOMEM;
    sysmon_power_daemon = curlwp;
    return 0;
}

static int sysmonclose_power()
{
    mutex_guard held(sysmon_power_event_queue_mtx);
    sysmon_power_daemon = nullptr;
    // Dictionaries that were not fetched go with the array, and the next daemon starts with an
    // empty ring. Events dropped here are only counted, not handed to the kernel's own handling.
    prop_object_release(std::exchange(power_event_dicts, nullptr));
    sysmon_power_event_queue_head = sysmon_power_event_queue_tail = 0;
    if (const unsigned lost = std::exchange(sysmon_power_event_queue_count, 0))
        printf("WARNING: %d power event%s lost by exiting daemon\n", lost, lost > 1 ? "s" : "");
    return 0;
}

static int sysmonread_power(uio* transfer, int ioflags)
{
    power_event_record record;
    // A read must ask for exactly one record, so neither part of a record nor several can be
    // transferred.
    if (transfer->resid != sizeof(record))
        return EINVAL;
    {
        mutex_guard held(sysmon_power_event_queue_mtx);
        // Tested in a loop because the broadcast wakes every reader and the first may take the
        // only record. A signal ends the wait with an error.
        while (sysmon_power_event_queue_count == 0)
            TRY(ioflags & VIO_NDELAY
                    ? EWOULDBLOCK
                    : cv_wait_sig(&sysmon_power_event_queue_cv, &sysmon_power_event_queue_mtx));
        record = sysmon_power_event_queue[sysmon_power_event_queue_tail];
        sysmon_power_event_queue_tail = (sysmon_power_event_queue_tail + 1) % QUEUE_SIZE;
        --sysmon_power_event_queue_count;
    }
    // Copied out from the local record after the mutex is released, because uiomove can sleep on a
    // page fault.
    return uiomove(&record, sizeof(record), transfer);
}

static int receive_dictionary(prop_ioctl_ref* ref)
{
    prop_ref<prop_dictionary> oldest;
    {
        mutex_guard held(sysmon_power_event_queue_mtx);
        oldest.reset(prop_cast<prop_dictionary>(prop_array_get(power_event_dicts, 0)));
        if (!oldest)
            return ENOTSUP;
        // The array gives up its reference on removal, so the dictionary needs one of its own
        // first to last until the copy below.
        prop_object_retain(oldest);
        prop_array_remove(power_event_dicts, 0);
    }
    return prop_dictionary_copyout(ref, oldest);
}

static int sysmonioctl_power(ioctl_word command, void* data, int)
{
    switch (command) {
    case POWER_IOC_GET_TYPE:
    case POWER_IOC_GET_SHORT_TYPE:
        // The size encoded in the command bounds the copy, so both requests can share it; strncpy
        // fills the rest with zeros.
        strncpy(static_cast<char*>(data), sysmon_power_type, ioctl_size(command));
        return 0;
    case POWER_EVENT_RECVDICT:
        return receive_dictionary(static_cast<prop_ioctl_ref*>(data));
    default:
        return ENOTTY;
    }
}

static int sysmonpoll_power(int events)
{
    constexpr int READABLE = POLLIN | POLLRDNORM;

    mutex_guard held(sysmon_power_event_queue_mtx);
    // Recorded under the mutex that guards queueing, so no event can slip in between the test and
    // the recording. Writing is always ready: with an empty ring, a request for POLLIN and POLLOUT
    // returns POLLOUT.
    if (sysmon_power_event_queue_count == 0 && (events & READABLE))
        selrecord(curlwp, &sysmon_power_event_queue_selinfo);
    return events & (sysmon_power_event_queue_count != 0 ? READABLE | POLLOUT : POLLOUT);
}

static void filt_sysmon_power_rdetach(struct knote* kn)
{
    mutex_guard held(sysmon_power_event_queue_mtx);
    selremove_knote(&sysmon_power_event_queue_selinfo, kn);
}

static int filt_sysmon_power_read(struct knote* kn, long)
{
    // The data field carries the number of waiting records, not of bytes.
    return (kn->kev.data = sysmon_power_event_queue_count) != 0;
}

static int sysmonkqfilter_power(struct knote* kn)
{
    static constexpr filterops sysmon_power_read_filtops = {
        .flags = FILTEROP_ISFD | FILTEROP_MPSAFE,
        .detach = filt_sysmon_power_rdetach,
        .event = filt_sysmon_power_read,
    };

    // As in sysmonpoll_power, writing counts as ready at all times, so this filter needs no tie to
    // the queue.
    if (kn->kev.filter == EVFILT_WRITE) {
        kn->ops = &seltrue_filtops;
        return 0;
    }
    if (kn->kev.filter != EVFILT_READ)
        return EINVAL;

    mutex_guard held(sysmon_power_event_queue_mtx);
    kn->ops = &sysmon_power_read_filtops;
    selrecord_knote(&sysmon_power_event_queue_selinfo, kn);
    return 0;
}

static constexpr sysmon_opvec sysmon_power_opvec = {
    .open = sysmonopen_power,
    .close = sysmonclose_power,
    .ioctl = sysmonioctl_power,
    .read = sysmonread_power,
    .poll = sysmonpoll_power,
    .kqfilter = sysmonkqfilter_power,
};

static int sysmon_power_init()
{
    cv_init(&sysmon_power_event_queue_cv, "smpower");
    selinit(&sysmon_power_event_queue_selinfo);
    rnd_attach_source(&sysmon_rndsource, "system-power", RND_TYPE_POWER, RNDSRC_DEFAULT);
    // Comes last: once attached, the device can be opened and uses everything set up above.
    return sysmon_attach_minor(SYSMON_MINOR_POWER, &sysmon_power_opvec);
}

static int sysmon_power_fini()
{
    // Comes first: if detaching fails, the rest is still intact and the device keeps working.
    TRY(sysmon_attach_minor(SYSMON_MINOR_POWER, nullptr));
    rnd_detach_source(&sysmon_rndsource);
    seldestroy(&sysmon_power_event_queue_selinfo);
    return 0;
}

MODULE_WITH_LIFE_CYCLE(MODULE_CLASS_DRIVER, sysmon_power, "sysmon");
