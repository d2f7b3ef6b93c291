// The USL virtual-terminal interface to a display. Terminals are numbered from 1, screens from 0.
//
// The requests without a record take their integer by value.
#pragma once

#include "abi/ioctl.h"

enum usl_switching : int8_t {
    USL_AUTOMATIC,
    USL_BY_PROCESS, // the caller is signalled, and answers with VTIOC_RELEASE_DISPLAY
};

struct usl_mode {
    usl_switching mode;
    int8_t wait; // ignored
    int16_t release_signal, acquire_signal;
    int16_t third_signal; // never sent
};

struct usl_state {
    uint16_t active;
    uint16_t signal; // unused
    uint16_t open;   // a bit for each terminal
};

enum usl_answer : int { USL_REFUSE_RELEASE, USL_ALLOW_RELEASE, USL_ACQUIRED };
enum usl_display_mode : int { USL_TEXT, USL_GRAPHICS };

inline constexpr int USL_LEDS = 0x7;

inline constexpr auto VTIOC_OPEN_QUERY = ioctl_out<int>('v', 1);
inline constexpr auto VTIOC_SET_MODE = ioctl_in<usl_mode>('v', 2);
inline constexpr auto VTIOC_GET_MODE = ioctl_out<usl_mode>('v', 3);
inline constexpr auto VTIOC_RELEASE_DISPLAY = ioctl_void('v', 4);
inline constexpr auto VTIOC_ACTIVATE = ioctl_void('v', 5);
inline constexpr auto VTIOC_WAIT_ACTIVE = ioctl_void('v', 6);
inline constexpr auto VTIOC_GET_ACTIVE = ioctl_out<int>('v', 7);
inline constexpr auto VTIOC_GET_STATE = ioctl_out<usl_state>('v', 100);

inline constexpr auto KDIOC_TONE = ioctl_void('K', 8); // period << 16 | divisor of the timer's frequency
inline constexpr auto KDIOC_SET_MODE = ioctl_void('K', 10);
inline constexpr auto KDIOC_GET_LEDS = ioctl_out<int>('K', 65);
inline constexpr auto KDIOC_SET_LEDS = ioctl_void('K', 66);

// Accepted, without effect.
inline constexpr auto KDIOC_ENABLE_PORTS = ioctl_void('K', 60);
inline constexpr auto KDIOC_DISABLE_PORTS = ioctl_void('K', 61);
inline constexpr auto KDIOC_SET_REPEAT = ioctl_void('K', 67);

static_assert(VTIOC_SET_MODE == 0x80087602 && VTIOC_GET_STATE == 0x40067664);
