// Power events, as the power daemon receives them from /dev/power: it reads a record, then fetches the
// event's dictionary.
#pragma once

#include "abi/ioctl.h"
#include "abi/proplib.h"

enum pswitch_type : int {
    PSWITCH_TYPE_POWER,
    PSWITCH_TYPE_SLEEP,
    PSWITCH_TYPE_LID, // pressed is closed
    PSWITCH_TYPE_RESET,
    PSWITCH_TYPE_ACADAPTER, // pressed is online
    PSWITCH_TYPE_HOTKEY,
    PSWITCH_TYPE_RADIO,
};

enum : int { PSWITCH_EVENT_PRESSED, PSWITCH_EVENT_RELEASED };

enum penvsys_type : int {
    PENVSYS_TYPE_NONE = -1,
    PENVSYS_TYPE_TEMP = 10,
    PENVSYS_TYPE_VOLTAGE,
    PENVSYS_TYPE_POWER,
    PENVSYS_TYPE_RESISTANCE,
    PENVSYS_TYPE_BATTERY,
    PENVSYS_TYPE_FAN,
    PENVSYS_TYPE_DRIVE,
    PENVSYS_TYPE_INDICATOR,
};

enum penvsys_event : int {
    PENVSYS_EVENT_NORMAL = 90,
    PENVSYS_EVENT_CRITICAL = 100,
    PENVSYS_EVENT_CRITOVER = 110,
    PENVSYS_EVENT_CRITUNDER = 120,
    PENVSYS_EVENT_WARNOVER = 130,
    PENVSYS_EVENT_WARNUNDER = 140,
    PENVSYS_EVENT_BATT_CRIT = 170,
    PENVSYS_EVENT_BATT_WARN = 175,
    PENVSYS_EVENT_BATT_HIGH = 177,
    PENVSYS_EVENT_BATT_MAX = 178,
    PENVSYS_EVENT_LOW_POWER = 180,
    PENVSYS_EVENT_STATE_CHANGED = 190,

    // Kinds of watch only: never reported.
    PENVSYS_EVENT_LIMITS = 200,
    PENVSYS_EVENT_CAPACITY = 210,
    PENVSYS_EVENT_REFRESH = 220,
};

enum power_event_kind : int { POWER_EVENT_SWITCH_STATE_CHANGE, POWER_EVENT_ENVSYS_STATE_CHANGE };

// The switch's fields are filled only for the sake of earlier releases.
struct power_event_record {
    power_event_kind kind;
    char switch_name[16];
    int switch_type;
    int switch_event;
    uint32_t reserved;
};
static_assert(sizeof(power_event_record) == 32);

inline constexpr size_t POWER_TYPE_SIZE = 32;

inline constexpr auto POWER_IOC_GET_TYPE = ioctl_out<char[POWER_TYPE_SIZE]>('P', 0);
inline constexpr auto POWER_IOC_GET_SHORT_TYPE = ioctl_out<char[4]>('P', 0);
inline constexpr auto POWER_EVENT_RECVDICT = ioctl_inout<prop_ioctl_ref>('P', 1);
