// Keysyms: what a keymap makes of a key. A keysym that is in no other group is a character of Unicode.
#pragma once

#include "abi/types.h"

using keysym = uint16_t;

// Each group but the first is known by its lowest keysym. Those not named, up to KSYM_GROUPS_END, are
// reserved.
enum keysym_group : keysym {
    KSYM_GROUP_PLAIN = 0,
    KSYM_GROUP_DEAD = 0x0300,
    KSYM_GROUP_KEYCODE = 0xe000, // only inside the kernel's descriptions of layouts
    KSYM_GROUP_MODIFIER = 0xf100,
    KSYM_GROUP_KEYPAD = 0xf200,
    KSYM_GROUP_FUNCTION = 0xf300,
    KSYM_GROUP_COMMAND = 0xf400,
    KSYM_GROUP_INTERNAL = 0xf500,
};

inline constexpr keysym KSYM_DEAD_END = 0x0370, KSYM_KEYCODE_END = 0xf000, KSYM_GROUPS_END = 0xf800;

constexpr keysym_group ksym_group(keysym k)
{
    constexpr keysym HIGH_BYTE = 0xff00;
    if (k >= KSYM_GROUP_DEAD && k < KSYM_DEAD_END)
        return KSYM_GROUP_DEAD;
    if (k < KSYM_GROUP_KEYCODE || k >= KSYM_GROUPS_END)
        return KSYM_GROUP_PLAIN;
    return k < KSYM_KEYCODE_END ? KSYM_GROUP_KEYCODE : keysym_group(k & HIGH_BYTE);
}

enum : keysym {
    KSYM_ESCAPE = 0x1b,
    KSYM_DELETE = 0x7f,

    KSYM_DEAD_GRAVE = 0x0300,
    KSYM_DEAD_ACUTE,
    KSYM_DEAD_CIRCUMFLEX,
    KSYM_DEAD_TILDE,
    KSYM_DEAD_BREVE = 0x0306,
    KSYM_DEAD_DOT_ABOVE,
    KSYM_DEAD_DIAERESIS,
    KSYM_DEAD_RING = 0x030a,
    KSYM_DEAD_DOUBLE_ACUTE,
    KSYM_DEAD_CARON,
    KSYM_DEAD_CEDILLA = 0x0327,
    KSYM_DEAD_OGONEK,
    KSYM_DEAD_TONOS = KSYM_DEAD_OGONEK,
    KSYM_DEAD_DIALYTIKA,
    KSYM_DEAD_STROKE = 0x0337,

    KSYM_SHIFT_LEFT = 0xf101,
    KSYM_SHIFT_RIGHT,
    KSYM_CONTROL_LEFT,
    KSYM_CONTROL_RIGHT,
    KSYM_CAPS_LOCK,
    KSYM_SHIFT_LOCK,
    KSYM_ALT_LEFT,
    KSYM_ALT_RIGHT,
    KSYM_COMPOSE,
    KSYM_MODE_SWITCH,
    KSYM_NUM_LOCK,
    KSYM_HOLD_SCREEN,
    KSYM_CMD, // commands are obeyed while this is held, or both of the next two
    KSYM_CMD1,
    KSYM_CMD2,
    KSYM_META_LEFT,
    KSYM_META_RIGHT,

    KSYM_KP_TAB = 0xf209,
    KSYM_KP_ENTER = 0xf20d,
    KSYM_KP_PF1 = 0xf291,
    KSYM_KP_PF2,
    KSYM_KP_PF3,
    KSYM_KP_PF4,
    KSYM_KP_HOME,
    KSYM_KP_LEFT,
    KSYM_KP_UP,
    KSYM_KP_RIGHT,
    KSYM_KP_DOWN,
    KSYM_KP_PRIOR,
    KSYM_KP_NEXT,
    KSYM_KP_END,
    KSYM_KP_BEGIN,
    KSYM_KP_INSERT,
    KSYM_KP_DELETE,

    KSYM_F1 = 0xf300,
    KSYM_UPPER_F1 = 0xf340,
    KSYM_HOME = 0xf381,
    KSYM_PRIOR,
    KSYM_NEXT,
    KSYM_UP,
    KSYM_DOWN,
    KSYM_LEFT,
    KSYM_RIGHT,
    KSYM_END,
    KSYM_INSERT,
    KSYM_HELP,
    KSYM_EXECUTE,
    KSYM_FIND,
    KSYM_SELECT,

    KSYM_CMD_SCREEN0 = 0xf400,
    KSYM_CMD_SCREEN9 = 0xf409,
    KSYM_CMD_DEBUGGER = 0xf420,
    KSYM_CMD_RESET_EMULATION,
    KSYM_CMD_RESET_CLOSE,
    KSYM_CMD_BACKLIGHT_ON,
    KSYM_CMD_BACKLIGHT_OFF,
    KSYM_CMD_BACKLIGHT_TOGGLE,
    KSYM_CMD_BRIGHTNESS_UP,
    KSYM_CMD_BRIGHTNESS_DOWN,
    KSYM_CMD_BRIGHTNESS_ROTATE,
    KSYM_CMD_CONTRAST_UP,
    KSYM_CMD_CONTRAST_DOWN,
    KSYM_CMD_CONTRAST_ROTATE,
    KSYM_CMD_VOLUME_UP = 0xf430,
    KSYM_CMD_VOLUME_DOWN,
    KSYM_CMD_VOLUME_TOGGLE,

    KSYM_VOID = 0xf500, // no symbol
};

inline constexpr int KSYM_FUNCTION_KEYS = 20;

constexpr keysym ksym_function(int number) { return KSYM_F1 + number - 1; }
constexpr keysym ksym_keypad(char legend) { return KSYM_GROUP_KEYPAD + legend; }
constexpr keysym ksym_screen(int index) { return KSYM_CMD_SCREEN0 + index; }
