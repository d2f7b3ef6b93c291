// Requests to a keyboard. They also reach it through its multiplexer and its display.
#pragma once

#include "abi/keysym.h"
#include "abi/wsevent.h"

inline constexpr int KBD_TYPE_LK201 = 1;

inline constexpr int KBD_LED_CAPS = 0x1, KBD_LED_NUM = 0x2, KBD_LED_SCROLL = 0x4, KBD_LED_COMPOSE = 0x8;

inline constexpr uint32_t KBD_BELL_PITCH = 0x1, KBD_BELL_PERIOD = 0x2, KBD_BELL_VOLUME = 0x4;
inline constexpr uint32_t KBD_BELL_ALL = KBD_BELL_PITCH | KBD_BELL_PERIOD | KBD_BELL_VOLUME;

struct kbd_bell_params {
    uint32_t which;  // of the rest are meant
    uint32_t pitch;  // in Hz
    uint32_t period; // in ms
    uint32_t volume; // in per cent
};

inline constexpr uint32_t KBD_REPEAT_FIRST = 0x1, KBD_REPEAT_NEXT = 0x2;
inline constexpr uint32_t KBD_REPEAT_ALL = KBD_REPEAT_FIRST | KBD_REPEAT_NEXT;

struct kbd_repeat_params {
    uint32_t which;
    uint32_t first_delay; // in ms; 0: keys do not repeat
    uint32_t next_delay;
};

struct keysym_pair {
    keysym unshifted, shifted;
};
static_assert(sizeof(keysym_pair) == 4);

struct keymap_entry {
    keysym command;
    keysym_pair first;
    keysym_pair second; // while the mode switch is held
};
static_assert(sizeof(keymap_entry) == 10);

inline constexpr uint32_t KBD_MAX_KEYMAP = 65536;

struct kbd_keymap_request {
    uint32_t count;
    keymap_entry* entries; // by key code
};

// A layout is an encoding and variant bits.
inline constexpr uint32_t LAYOUT_ENCODING = 0xff00;
inline constexpr uint32_t LAYOUT_USER = 0x0100; // loaded by KBDIOC_SET_MAP
inline constexpr uint32_t LAYOUT_US = 0x0200;
inline constexpr uint32_t LAYOUT_LK401 = 0x04;
inline constexpr uint32_t LAYOUT_METAESC = 0x20; // Meta sends ESC first, and leaves the top bit alone
inline constexpr uint32_t LAYOUT_US_LK401 = LAYOUT_US | LAYOUT_LK401;

// The national encodings.
inline constexpr uint32_t LAYOUT_DE = 0x0300, LAYOUT_DK = 0x0400, LAYOUT_IT = 0x0500, LAYOUT_FR = 0x0600,
                          LAYOUT_UK = 0x0700, LAYOUT_JP = 0x0800, LAYOUT_SV = 0x0900, LAYOUT_NO = 0x0a00,
                          LAYOUT_ES = 0x0b00, LAYOUT_HU = 0x0c00, LAYOUT_SG = 0x0f00, LAYOUT_SF = 0x1000,
                          LAYOUT_PT = 0x1100, LAYOUT_BE = 0x1300, LAYOUT_TR = 0x1700, LAYOUT_BR = 0x1800,
                          LAYOUT_EE = 0x1900, LAYOUT_IS = 0x1a00, LAYOUT_LA = 0x1b00, LAYOUT_CF = 0x1c00,
                          LAYOUT_DE_NEO = 0x2000, LAYOUT_FR_BEPO = 0x2100;
// Variants.
inline constexpr uint32_t LAYOUT_NODEAD = 0x01;       // dead keys type their own symbol
inline constexpr uint32_t LAYOUT_SWAPCTRLCAPS = 0x08; // Control and Caps Lock change places
inline constexpr uint32_t LAYOUT_DVORAK = 0x10;
inline constexpr uint32_t LAYOUT_COLEMAK = 0x10000;
inline constexpr uint32_t LAYOUT_APPLE = 0x20000;

// For a scroll-back that no display has.
struct kbd_scroll_params {
    uint32_t which, mode, modifier;
};

inline constexpr auto KBDIOC_GET_TYPE = ioctl_out<int>('W', 0);
inline constexpr auto KBDIOC_BELL = ioctl_void('W', 1);
inline constexpr auto KBDIOC_COMPLEX_BELL = ioctl_in<kbd_bell_params>('W', 2);
inline constexpr auto KBDIOC_SET_BELL = ioctl_in<kbd_bell_params>('W', 3);
inline constexpr auto KBDIOC_GET_BELL = ioctl_out<kbd_bell_params>('W', 4);
inline constexpr auto KBDIOC_SET_DEFAULT_BELL = ioctl_in<kbd_bell_params>('W', 5);
inline constexpr auto KBDIOC_GET_DEFAULT_BELL = ioctl_out<kbd_bell_params>('W', 6);
inline constexpr auto KBDIOC_SET_REPEAT = ioctl_in<kbd_repeat_params>('W', 7);
inline constexpr auto KBDIOC_GET_REPEAT = ioctl_out<kbd_repeat_params>('W', 8);
inline constexpr auto KBDIOC_SET_DEFAULT_REPEAT = ioctl_in<kbd_repeat_params>('W', 9);
inline constexpr auto KBDIOC_GET_DEFAULT_REPEAT = ioctl_out<kbd_repeat_params>('W', 10);
inline constexpr auto KBDIOC_SET_LEDS = ioctl_in<int>('W', 11);
inline constexpr auto KBDIOC_GET_LEDS = ioctl_out<int>('W', 12);
inline constexpr auto KBDIOC_GET_MAP = ioctl_inout<kbd_keymap_request>('W', 13);
inline constexpr auto KBDIOC_SET_MAP = ioctl_in<kbd_keymap_request>('W', 14);
inline constexpr auto KBDIOC_GET_LAYOUT = ioctl_out<uint32_t>('W', 15);
inline constexpr auto KBDIOC_SET_LAYOUT = ioctl_in<uint32_t>('W', 16);
inline constexpr auto KBDIOC_SET_KEYCLICK = ioctl_in<int>('W', 21); // in per cent
inline constexpr auto KBDIOC_GET_KEYCLICK = ioctl_out<int>('W', 22);
inline constexpr auto KBDIOC_GET_SCROLL = ioctl_out<kbd_scroll_params>('W', 23);
inline constexpr auto KBDIOC_SET_SCROLL = ioctl_in<kbd_scroll_params>('W', 24);
inline constexpr auto KBDIOC_SET_VERSION = ioctl_in<int>('W', 25);
static_assert(KBDIOC_COMPLEX_BELL == 0x80105702 && KBDIOC_SET_REPEAT == 0x800c5707 &&
              KBDIOC_GET_MAP == 0xc008570d && KBDIOC_SET_SCROLL == 0x800c5718);
