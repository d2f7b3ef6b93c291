// The requests of /dev/watchdog.
#pragma once

#include "abi/ioctl.h"

// Who keeps an armed watchdog from expiring.
inline constexpr int WDOG_MODE_DISARMED = 0;
inline constexpr int WDOG_MODE_KTICKLE = 1; // the kernel
inline constexpr int WDOG_MODE_UTICKLE = 2; // a process; closing the device disarms
inline constexpr int WDOG_MODE_ETICKLE = 3; // processes that come and go
inline constexpr int WDOG_MODE_MASK = 0x03;
inline constexpr int WDOG_FEATURE_ALARM = 0x10; // passed on to the driver

inline constexpr uint32_t WDOG_PERIOD_DEFAULT = UINT32_MAX;
inline constexpr size_t WDOG_NAME_SIZE = 16;

struct wdog_mode_record {
    char name[WDOG_NAME_SIZE];
    int mode;
    uint32_t period; // in seconds
};

struct wdog_list_record {
    char (*names)[WDOG_NAME_SIZE]; // null: only count them
    int count;
};

inline constexpr auto WDOGIOC_GMODE = ioctl_inout<wdog_mode_record>('w', 0);
inline constexpr auto WDOGIOC_SMODE = ioctl_in<wdog_mode_record>('w', 1);
inline constexpr auto WDOGIOC_WHICH = ioctl_out<wdog_mode_record>('w', 2);
inline constexpr auto WDOGIOC_TICKLE = ioctl_void('w', 3);
inline constexpr auto WDOGIOC_GTICKLER = ioctl_out<pid_t>('w', 4);
inline constexpr auto WDOGIOC_GWDOGS = ioctl_inout<wdog_list_record>('w', 5);
static_assert(WDOGIOC_GMODE == 0xc0187700 && WDOGIOC_GWDOGS == 0xc0087705);
