// Power management: suspending, resuming and shutting down the device tree, and the power event bus.
//
// A device is suspended in three layers (its class, its driver, its bus) and on behalf of named suspensors;
// it resumes when the last suspensor lets go. Drivers register at attach and deregister at detach.
// Transitions may sleep; pmf_event_inject() may be called from an interrupt.
#pragma once

#include "kern/device/device.h"

struct device_power_lock;

struct device_suspensor {
    const device_suspensor* delegator; // may lift, or take over, this suspensor's hold
    char name[32];
};

struct pmf_qual {
    const device_suspensor* suspensor;
    devact_level level; // the hooks of this layer and those below it run
};

extern const device_suspensor _device_suspensor_system, _device_suspensor_self, _device_suspensor_drvctl;
extern const pmf_qual _pmf_qual_system, _pmf_qual_self, _pmf_qual_drvctl;

inline constexpr const pmf_qual* PMF_Q_NONE = &_pmf_qual_system;
inline constexpr const pmf_qual* PMF_Q_SELF = &_pmf_qual_self;
inline constexpr const pmf_qual* PMF_Q_DRVCTL = &_pmf_qual_drvctl;

using pmf_hook = bool (*)(device_t, const pmf_qual*);
using pmf_shutdown_hook = bool (*)(device_t, int howto);
using pmf_device_fn = void (*)(device_t);

void pmf_init();

// Registration. Any hook may be null.

bool pmf_device_register1(device_t dev, pmf_hook suspend, pmf_hook resume, pmf_shutdown_hook shutdown);
void pmf_device_deregister(device_t dev);

inline bool pmf_device_register(device_t dev, pmf_hook suspend, pmf_hook resume)
{
    return pmf_device_register1(dev, suspend, resume, nullptr);
}

void device_pmf_driver_register(device_t dev, pmf_hook suspend, pmf_hook resume, pmf_shutdown_hook shutdown);
void device_pmf_driver_deregister(device_t dev);
void device_pmf_driver_set_child_register(device_t dev, pmf_device_fn hook);
void device_pmf_driver_child_register(device_t dev);
void device_pmf_bus_register(device_t dev, void* data, pmf_hook suspend, pmf_hook resume,
                             pmf_shutdown_hook shutdown, pmf_device_fn deregister);
void device_pmf_bus_deregister(device_t dev);
void device_pmf_class_register(device_t dev, void* data, pmf_hook suspend, pmf_hook resume,
                               pmf_device_fn deregister);
void device_pmf_class_deregister(device_t dev);

bool device_pmf_is_registered(device_t dev);
void* device_pmf_bus_private(device_t dev);
void* device_pmf_class_private(device_t dev);
device_power_lock* device_getlock(device_t dev);

bool pmf_class_input_register(device_t dev);
bool pmf_class_display_register(device_t dev);

// Transitions; true on success.

bool pmf_device_suspend(device_t dev, const pmf_qual* qual);
bool pmf_device_resume(device_t dev, const pmf_qual* qual);
bool pmf_device_recursive_suspend(device_t dev, const pmf_qual* qual);
bool pmf_device_recursive_resume(device_t dev, const pmf_qual* qual);
bool pmf_device_subtree_release(device_t dev, const pmf_qual* qual);
bool pmf_device_subtree_resume(device_t dev, const pmf_qual* qual);

bool pmf_check_system_drivers();

// Filled by the display layer when a display attaches: takes the screens from the programs that own them
// before a suspend (resume false), and gives them back after; nonzero refuses the suspend. Null while no
// display is attached.
using pmf_display_fn = int (*)(bool resume);
extern pmf_display_fn pmf_display_handover;
bool pmf_system_suspend(const pmf_qual* qual);
bool pmf_system_resume(const pmf_qual* qual);
bool pmf_system_bus_resume(const pmf_qual* qual);
void pmf_system_shutdown(int howto);

// Makes the suspensor and qualifier with which a device suspends itself.
void pmf_self_suspensor_init(device_t dev, device_suspensor* suspensor, pmf_qual* qual);

// Later, in a thread: if `qual`'s suspensor still holds the device, its delegator takes the suspension over.
void pmf_defer_suspension(device_t dev, const pmf_qual* qual);

// Events. Drivers may use further numbers among themselves.

enum pmf_event : int {
    PMF_EVENT_INPUT_IDLE = 4,
    PMF_EVENT_VOLUME_UP = 7,
    PMF_EVENT_VOLUME_DOWN = 8,
    PMF_EVENT_VOLUME_TOGGLE = 9,
    PMF_EVENT_LID_CLOSE = 10,
    PMF_EVENT_LID_OPEN = 11,
};

// A global handler hears the events of every device, any other only those of its own.
bool pmf_event_register(device_t dev, pmf_event event, pmf_device_fn handler, bool global);
void pmf_event_deregister(device_t dev, pmf_event event, pmf_device_fn handler, bool global);
bool pmf_event_inject(device_t dev, pmf_event event);

bool pmf_set_platform(const char* key, const char* value);
const char* pmf_get_platform(const char* key);
