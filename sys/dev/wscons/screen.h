// A screen of character cells, as a driver offers it and a terminal emulation draws on it.
//
// Rows and columns count from 0 at the top left. The drawing operations check no ranges and take no lock:
// the caller keeps them on the screen, and runs one at a time.
#pragma once

#include "lib/base.h"

// The look of a cell. Made by allocattr(), and understood only by the operations that made it.
using cell_attr = uint32_t;

// What allocattr() may be asked for.
inline constexpr unsigned ATTR_REVERSE = 0x01;
inline constexpr unsigned ATTR_HIGHLIGHT = 0x02;
inline constexpr unsigned ATTR_BLINK = 0x04;
inline constexpr unsigned ATTR_UNDERLINE = 0x08;
inline constexpr unsigned ATTR_COLORS = 0x10; // the colour arguments count

enum : unsigned {
    COLOR_BLACK,
    COLOR_RED,
    COLOR_GREEN,
    COLOR_BROWN,
    COLOR_BLUE,
    COLOR_MAGENTA,
    COLOR_CYAN,
    COLOR_WHITE,
    COLOR_BRIGHT, // added to any of the above
    COLOR_COUNT = 16,
};

// How well a glyph stands for a character.
inline constexpr int GLYPH_MISSING = 0; // it is a replacement
inline constexpr int GLYPH_EXACT = 5;

struct display_emulops {
    void (*cursor)(void* cookie, bool on, unsigned row, unsigned column);
    int (*mapchar)(void* cookie, unsigned character, unsigned* glyph);
    void (*putchar)(void* cookie, unsigned row, unsigned column, unsigned glyph, cell_attr attr);
    void (*copycols)(void* cookie, unsigned row, unsigned from, unsigned to, unsigned count);
    void (*erasecols)(void* cookie, unsigned row, unsigned column, unsigned count, cell_attr attr);
    void (*copyrows)(void* cookie, unsigned from, unsigned to, unsigned count);
    void (*eraserows)(void* cookie, unsigned row, unsigned count, cell_attr attr);
    // EINVAL, leaving `attr` alone, for what cannot be shown.
    int (*allocattr)(void* cookie, unsigned foreground, unsigned background, unsigned flags, cell_attr* attr);
    void (*replaceattr)(void* cookie, cell_attr old_attr, cell_attr new_attr) = nullptr;
};

inline constexpr unsigned SCREEN_COLORS = 0x01;
inline constexpr unsigned SCREEN_REVERSE = 0x02;
inline constexpr unsigned SCREEN_HIGHLIGHT = 0x04;
inline constexpr unsigned SCREEN_BLINK = 0x08;
inline constexpr unsigned SCREEN_UNDERLINE = 0x10;
inline constexpr unsigned SCREEN_RESIZABLE = 0x20;    // with the font: each screen gets a copy of its type
inline constexpr unsigned SCREEN_PRIVATE_TYPE = 0x40; // marks such a copy; never set by a driver

struct screen_type {
    const char* name;
    unsigned columns = 0, rows = 0;
    const display_emulops* ops = nullptr; // null if it shows no text
    unsigned font_width = 0, font_height = 0;
    unsigned capabilities = 0;
    void* mode_cookie = nullptr;
};

struct screen_list {
    unsigned count;
    const screen_type* const* types; // the first is the default
};
