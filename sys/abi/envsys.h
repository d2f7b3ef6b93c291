// Environmental sensors, as programs see them through /dev/sysmon.
#pragma once

#include "abi/ioctl.h"
#include "abi/proplib.h"

// Offers sensors to programs in two ways: as property lists, and as fixed records for one sensor a
// call. In a record the sensor's index goes in, and its readings or description come back with
// flags for the values that hold. Units count up from 0, so one inserted in the middle would
// renumber those after it.
enum envsys_units : int {
    ENVSYS_STEMP,
    ENVSYS_SFANRPM,
    ENVSYS_SVOLTS_AC,
    ENVSYS_SVOLTS_DC,
    ENVSYS_SOHMS,
    ENVSYS_SWATTS,
    ENVSYS_SAMPS,
    ENVSYS_SWATTHOUR,
    ENVSYS_SAMPHOUR,
    ENVSYS_INDICATOR,
    ENVSYS_INTEGER,
    ENVSYS_DRIVE,
    ENVSYS_BATTERY_CAPACITY,
    ENVSYS_BATTERY_CHARGE,
    ENVSYS_SRELHUMIDITY,
    ENVSYS_LUX,
    ENVSYS_PRESSURE,
};

// The two older requests name a sensor by its index among all devices' sensors.

inline constexpr uint32_t ENVSYS_FVALID = 0x01;
inline constexpr uint32_t ENVSYS_FCURVALID = 0x02;
inline constexpr uint32_t ENVSYS_FMAXVALID = 0x08;
inline constexpr uint32_t ENVSYS_FFRACVALID = 0x20;

struct envsys_sensor_data_record {
    uint32_t sensor;
    int32_t current, minimum, maximum, average;
    uint32_t warning_flags;
    uint32_t valid_flags;
    envsys_units units;
};

struct envsys_sensor_info_record {
    uint32_t sensor;
    envsys_units units;
    char description[33];
    // The description ends at byte 41, so 3 bytes of padding precede this.
    uint32_t unused[2];
    uint32_t valid_flags;
};

inline constexpr auto ENVSYS_GETDICTIONARY = ioctl_inout<prop_ioctl_ref>('E', 0);
inline constexpr auto ENVSYS_SETDICTIONARY = ioctl_inout<prop_ioctl_ref>('E', 1);
inline constexpr auto ENVSYS_REMOVEPROPS = ioctl_inout<prop_ioctl_ref>('E', 2);
// ENVSYS_REMOVEPROPS has the same group, number and direction; only the encoded size, 0x20 here,
// can tell them apart.
inline constexpr auto ENVSYS_GTREDATA = ioctl_inout<envsys_sensor_data_record>('E', 2);
inline constexpr auto ENVSYS_GTREINFO = ioctl_inout<envsys_sensor_info_record>('E', 4);
static_assert(ENVSYS_GTREDATA == 0xc0204502 && ENVSYS_GTREINFO == 0xc0384504);
