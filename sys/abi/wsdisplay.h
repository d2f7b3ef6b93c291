// The requests of the workstation display: its screens, its status device and its control device.
#pragma once

#include "abi/wsfont.h"

// A minor number is the unit times DISPLAY_MINORS, plus a screen's index or one of the two below.
inline constexpr unsigned DISPLAY_MINORS = 256;
inline constexpr unsigned DISPLAY_STATUS_MINOR = 254;
inline constexpr unsigned DISPLAY_CONTROL_MINOR = 255;

inline constexpr int DISPLAY_MAX_SCREENS = 8;
inline constexpr int DISPLAY_NO_SCREEN = -1;

// The frame buffer behind a screen

enum display_board_type : uint32_t {
    DISPLAY_TYPE_PM_MONO = 1,
    DISPLAY_TYPE_PM_COLOR = 2,
    DISPLAY_TYPE_CFB = 3,
    DISPLAY_TYPE_XCFB = 4,
    DISPLAY_TYPE_MFB = 5,
    DISPLAY_TYPE_SFB = 6,
    DISPLAY_TYPE_PX = 13,
    DISPLAY_TYPE_PXG = 14,
    DISPLAY_TYPE_TFB = 15,
    DISPLAY_TYPE_DL = 49, // DisplayLink, over USB
};

struct display_info {
    uint32_t height, width, depth;
    uint32_t cmap_size;
};

struct display_cmap {
    uint32_t first, count;
    uint8_t *red, *green, *blue;
};

struct display_point {
    int32_t x, y;
};
static_assert(sizeof(display_point) == 8);

struct display_size {
    uint32_t x, y;
};
static_assert(sizeof(display_size) == 8);

// The parts of a display_cursor that a request sets.
inline constexpr uint32_t CURSOR_SET_ENABLE = 0x01;
inline constexpr uint32_t CURSOR_SET_POSITION = 0x02;
inline constexpr uint32_t CURSOR_SET_HOT_SPOT = 0x04;
inline constexpr uint32_t CURSOR_SET_COLORS = 0x08;
inline constexpr uint32_t CURSOR_SET_SHAPE = 0x10;
inline constexpr uint32_t CURSOR_SET_ALL = 0x1f;

// Rows of the image and the mask take 4 bytes up to a width of 32, and 8 beyond. The low bit is leftmost.
struct display_cursor {
    uint32_t which;
    uint32_t enable;
    display_point position, hot_spot;
    display_cmap colors;
    display_size size;
    const uint8_t *image, *mask;
};

enum display_pixel_type : uint32_t { DISPLAY_PIXEL_DIRECT, DISPLAY_PIXEL_INDEXED };

struct display_fbinfo {
    struct component {
        uint32_t offset, size;
    };

    uint64_t size, offset;
    uint32_t width, height, stride, bits_per_pixel;
    display_pixel_type pixel_type;
    union {
        struct {
            component red, green, blue, alpha;
        } direct;
        uint32_t cmap_entries;
    };
    uint32_t flags;
};

struct display_edid_request {
    uint32_t buffer_size;
    uint32_t data_size; // out
    void* buffer;
};
static_assert(sizeof(display_edid_request) == 12);

// An adjustable property of the picture, such as its brightness.
enum : int32_t { DISPLAY_PARAM_BACKLIGHT = 1, DISPLAY_PARAM_BRIGHTNESS, DISPLAY_PARAM_CONTRAST };

struct display_param {
    int32_t param;
    int32_t min, max, current;
    int32_t reserved[4];
};

inline constexpr auto DISPIOC_GET_TYPE = ioctl_out<display_board_type>('W', 64);
inline constexpr auto DISPIOC_GET_INFO = ioctl_out<display_info>('W', 65);
inline constexpr auto DISPIOC_GET_CMAP = ioctl_in<display_cmap>('W', 66);
inline constexpr auto DISPIOC_PUT_CMAP = ioctl_in<display_cmap>('W', 67);
inline constexpr int DISPLAY_VIDEO_OFF = 0, DISPLAY_VIDEO_ON = 1;
inline constexpr auto DISPIOC_GET_VIDEO = ioctl_out<int>('W', 68);
inline constexpr auto DISPIOC_SET_VIDEO = ioctl_in<int>('W', 69);
inline constexpr auto DISPIOC_GET_CURSOR_POSITION = ioctl_out<display_point>('W', 70);
inline constexpr auto DISPIOC_SET_CURSOR_POSITION = ioctl_in<display_point>('W', 71);
inline constexpr auto DISPIOC_GET_CURSOR_MAX = ioctl_out<display_size>('W', 72);
inline constexpr auto DISPIOC_GET_CURSOR = ioctl_inout<display_cursor>('W', 73); // no driver answers it
inline constexpr auto DISPIOC_SET_CURSOR = ioctl_in<display_cursor>('W', 74);
inline constexpr auto DISPIOC_GET_PARAM = ioctl_inout<display_param>('W', 82);
inline constexpr auto DISPIOC_SET_PARAM = ioctl_inout<display_param>('W', 83);
inline constexpr auto DISPIOC_GET_FBINFO = ioctl_inout<display_fbinfo>('W', 104);

// A screen

enum screen_mode : uint32_t {
    SCREEN_MODE_TEXT,
    SCREEN_MODE_MAPPED, // output is discarded, and the frame buffer may be mapped
    SCREEN_MODE_DUMB,   // the same, for a program that uses nothing but the pixels
};

inline constexpr auto DISPIOC_GET_MODE = ioctl_out<screen_mode>('W', 75);
inline constexpr auto DISPIOC_SET_MODE = ioctl_in<screen_mode>('W', 76);
inline constexpr auto DISPIOC_USE_FONT = ioctl_in<const char*>('W', 80);
inline constexpr auto DISPIOC_GET_LINE_BYTES = ioctl_out<uint32_t>('W', 95);
inline constexpr auto DISPIOC_SET_EVENT_VERSION = ioctl_in<int>('W', 96);

// Reserved: these answer ENODEV.
inline constexpr auto DISPIOC_RESERVED_87 = ioctl_out<int[3]>('W', 87);
inline constexpr auto DISPIOC_RESERVED_88 = ioctl_in<int[3]>('W', 88);
inline constexpr auto DISPIOC_RESERVED_89 = ioctl_out<int[6]>('W', 89);
inline constexpr auto DISPIOC_RESERVED_90 = ioctl_in<int[6]>('W', 90);

// The status device

inline constexpr auto DISPIOC_GET_ACTIVE_SCREEN = ioctl_out<int>('W', 84);

// The control device. It also takes FONTIOC_LOAD and the requests of its input multiplexer.

struct display_add_screen {
    int32_t index;
    const char* type;      // null for the default
    const char* emulation; // likewise
};

inline constexpr int32_t DISPLAY_DELETE_FORCE = 0x1; // even if it is open

struct display_delete_screen {
    int32_t index;
    int32_t flags;
};
static_assert(sizeof(display_delete_screen) == 8);

enum display_keyboard_operation : int32_t { DISPLAY_KEYBOARD_ADD, DISPLAY_KEYBOARD_REMOVE };

inline constexpr int32_t DISPLAY_ANY_KEYBOARD = -1;

struct display_keyboard {
    display_keyboard_operation operation;
    int32_t index;
};
static_assert(sizeof(display_keyboard) == 8);

inline constexpr auto DISPIOC_ADD_SCREEN = ioctl_in<display_add_screen>('W', 78);
inline constexpr auto DISPIOC_DELETE_SCREEN = ioctl_in<display_delete_screen>('W', 79);
inline constexpr auto DISPIOC_SET_KEYBOARD = ioctl_inout<display_keyboard>('W', 81);

static_assert(DISPIOC_GET_INFO == 0x40105741 && DISPIOC_PUT_CMAP == 0x80145743);
static_assert(DISPIOC_SET_CURSOR == 0x803c574a && DISPIOC_GET_FBINFO == 0xc0485768);
static_assert(DISPIOC_GET_PARAM == 0xc0205752 && DISPIOC_ADD_SCREEN == 0x800c574e);
