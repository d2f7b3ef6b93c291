// Requests to a mouse or a touch panel. They also reach it through its multiplexer.
#pragma once

#include "abi/wsevent.h"

inline constexpr int MOUSE_TYPE_VSXXX = 1;

// Held buttons click again and again, ever faster. Times are in ms.
struct mouse_repeat_params {
    uint32_t buttons;     // a bit for each
    uint32_t first_delay; // 0: none repeats
    uint32_t decrement;
    uint32_t minimum_delay;
};

enum mouse_param_key : int32_t {
    MOUSE_PARAM_REVERSE_SCROLL,
    MOUSE_PARAM_HORIZONTAL_DISTANCE, // the motion that makes one step of scrolling
    MOUSE_PARAM_VERTICAL_DISTANCE,
};

struct mouse_param {
    mouse_param_key key; // unknown ones are passed over
    int32_t value;
};
static_assert(sizeof(mouse_param) == 8);

inline constexpr uint32_t MOUSE_MAX_PARAMS = 128;

struct mouse_params_request {
    mouse_param* params;
    uint32_t count;
};

struct touch_sample {
    int32_t raw_x, raw_y;
    int32_t x, y; // where on the screen that is
};
static_assert(sizeof(touch_sample) == 16);

inline constexpr int TOUCH_MAX_SAMPLES = 16;
inline constexpr int TOUCH_UNCALIBRATED = -1;

struct touch_calibration {
    int32_t min_x, min_y, max_x, max_y;
    int32_t sample_count; // or TOUCH_UNCALIBRATED; 0 changes the bounds only
    touch_sample samples[TOUCH_MAX_SAMPLES];
};

// The device's identity; type 0 asks for its unique-id string.
inline constexpr int MOUSE_ID_TYPE_UID = 0;
inline constexpr int MOUSE_ID_MAXLEN = 256;

struct mouse_id {
    int32_t type;
    uint32_t length;
    uint8_t data[MOUSE_ID_MAXLEN];
};
static_assert(sizeof(mouse_id) == 264);

inline constexpr auto MSIOC_GET_TYPE = ioctl_out<int>('W', 32);
inline constexpr auto MSIOC_SET_CALIBRATION = ioctl_in<touch_calibration>('W', 36);
inline constexpr auto MSIOC_GET_CALIBRATION = ioctl_out<touch_calibration>('W', 37);
inline constexpr auto MSIOC_GET_ID = ioctl_inout<mouse_id>('W', 38);
inline constexpr auto MSIOC_GET_REPEAT = ioctl_out<mouse_repeat_params>('W', 39);
inline constexpr auto MSIOC_SET_REPEAT = ioctl_in<mouse_repeat_params>('W', 40);
inline constexpr auto MSIOC_SET_VERSION = ioctl_in<int>('W', 41);
inline constexpr auto MSIOC_GET_PARAMS = ioctl_in<mouse_params_request>('W', 42);
inline constexpr auto MSIOC_SET_PARAMS = ioctl_in<mouse_params_request>('W', 43);
static_assert(MSIOC_SET_CALIBRATION == 0x81145724 && MSIOC_GET_REPEAT == 0x40105727 &&
              MSIOC_SET_PARAMS == 0x8008572b && MSIOC_GET_ID == 0xc1085726);
