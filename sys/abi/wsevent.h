// What programs read from keyboards, mice, input multiplexers and a display's status device.
#pragma once

#include "abi/ioctl.h"

enum wsevent_type : uint32_t {
    WSEV_NONE,
    WSEV_KEY_UP, // the value is a key code
    WSEV_KEY_DOWN,
    WSEV_ALL_KEYS_UP,
    WSEV_MOUSE_UP, // the value is a button, from 0
    WSEV_MOUSE_DOWN,
    WSEV_MOUSE_DELTA_X,
    WSEV_MOUSE_DELTA_Y,
    WSEV_MOUSE_POS_X,
    WSEV_MOUSE_POS_Y,
    WSEV_MOUSE_DELTA_Z,
    WSEV_MOUSE_POS_Z,
    WSEV_SCREEN_SWITCH, // to the screen asked for, or -1 for none
    WSEV_ASCII,         // a character from a polled console keyboard; programs never see it
    WSEV_MOUSE_DELTA_W,
    WSEV_MOUSE_POS_W,
    WSEV_HSCROLL, // in WSEV_SCROLL_STEP to the step
    WSEV_VSCROLL,
};

inline constexpr int WSEV_SCROLL_STEP = 4096;

// The layouts that a queue can be read in.
inline constexpr int WSEVENT_VERSION_50 = 0, WSEVENT_VERSION = 1;

struct wsevent_record {
    wsevent_type type;
    int32_t value;
    time_t seconds;
    int32_t nanoseconds;
    int32_t zero;
};
static_assert(sizeof(wsevent_record) == 24);

struct wsevent_record50 {
    wsevent_type type;
    int32_t value;
    int32_t seconds;
    int32_t nanoseconds;
};
static_assert(sizeof(wsevent_record50) == 16);
