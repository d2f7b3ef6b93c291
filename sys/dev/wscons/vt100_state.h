// The VT100/VT220 emulation's state, shared by its parser, its sequences and its character sets.
//
// Rows and columns count from 0. On a double-width line (dw = 1) only columns >> dw are usable, and every
// column or count given to a drawing operation is doubled, so each character takes two cells. The cursor
// stays below `rows` and below the usable columns of its line.
#pragma once

#include "dev/wscons/emul.h"

inline constexpr unsigned VT100_MAX_SIZE = 1024; // rows and columns; the tab and width arrays are this long
inline constexpr unsigned VT100_PARAMS = 10;
inline constexpr unsigned VT100_STRING_SIZE = 256;
inline constexpr unsigned VT100_CHARSET_SIZE = 128;

enum vt100_state : unsigned {
    VT100_NORMAL,
    VT100_ESC,
    VT100_CSI,
    VT100_SCS94,         // ESC ( ) * +
    VT100_SCS94_PERCENT, // ESC ( ... %
    VT100_SCS96,         // ESC - . /
    VT100_SCS96_PERCENT,
    VT100_ESC_HASH,
    VT100_ESC_SPACE,
    VT100_STRING,
    VT100_STRING_ESC,
    VT100_DCS,
    VT100_DCS_DOLLAR,
};

enum vt100_string_type : unsigned { VT100_STRING_NONE, VT100_STRING_TABS };

enum vt100_flags : unsigned {
    VT100_LAST_COLUMN = 0x001, // the last character went into the last column: the next one wraps first
    VT100_INSERT = 0x002,
    VT100_APP_KEYPAD = 0x004,
    VT100_APP_CURSOR = 0x008,
    VT100_ORIGIN = 0x010,
    VT100_AUTO_WRAP = 0x020,
    VT100_CURSOR_ON = 0x040,
    VT100_NATIONAL = 0x080,
    VT100_SAVED = 0x100,
    VT100_RESET_FLAGS = VT100_AUTO_WRAP | VT100_CURSOR_ON,
};

using vt100_charset = unsigned[VT100_CHARSET_SIZE];

struct vt100_emulation {
    const display_emulops* ops;
    void* cookie;
    unsigned capabilities;
    unsigned rows, columns;
    unsigned row, column;

    // Default flags, background and foreground; then the same for kernel messages.
    int msgattrs[6];
    cell_attr default_attr;
    void* callback_arg;
    unsigned flags;

    cell_attr attr, background_attr; // the second has the colours and no flags: for erasing
    unsigned attr_flags, foreground, background;
    unsigned region_start, region_rows;

    uint8_t* tabs;         // a byte per column, nonzero at a stop
    uint8_t* double_width; // a byte per row
    unsigned dw;

    unsigned param_count;
    unsigned params[VT100_PARAMS];
    uint8_t modifier1, modifier2;

    vt100_string_type string_type;
    char* string;
    unsigned string_length;

    cell_attr kernel_attr;
    vt100_state state;
    unsigned gl, gr;
    const unsigned* g[4]; // null for ASCII
    unsigned* latin1;
    unsigned* special_graphics;
    unsigned* technical;
    unsigned* national;
    unsigned single_shift; // 0, 2 or 3
    unsigned designating;

    struct {
        unsigned row, column;
        cell_attr attr, background_attr;
        unsigned attr_flags, foreground, background;
        unsigned gl, gr;
        const unsigned* g[4];
    } saved;

    unsigned usable_columns() const { return columns >> dw; }
};

// Drawing, with the columns and counts of the current line's width.
void vt100_copycols(vt100_emulation* e, unsigned from, unsigned to, unsigned count);
void vt100_erasecols(vt100_emulation* e, unsigned from, unsigned count, cell_attr attr);
void vt100_eraserows(vt100_emulation* e, unsigned from, unsigned count, cell_attr attr);

void vt100_width_check(vt100_emulation* e);
void wsemul_vt100_nextline(vt100_emulation* e);
void wsemul_vt100_scrollup(vt100_emulation* e, unsigned lines);
void wsemul_vt100_scrolldown(vt100_emulation* e, unsigned lines);
void wsemul_vt100_ed(vt100_emulation* e, unsigned how);
void wsemul_vt100_el(vt100_emulation* e, unsigned how);
void wsemul_vt100_reset(vt100_emulation* e);
void vt100_reply(vt100_emulation* e, const char* bytes, unsigned count);
void wsemul_vt100_handle_csi(vt100_emulation* e, uint8_t final);
void wsemul_vt100_handle_dcs(vt100_emulation* e);

void vt100_initchartables(vt100_emulation* e);
void vt100_setnrc(vt100_emulation* e, unsigned set);
vt100_state wsemul_vt100_output_scs94(vt100_emulation* e, uint8_t c);
vt100_state wsemul_vt100_output_scs94_percent(vt100_emulation* e, uint8_t c);
vt100_state wsemul_vt100_output_scs96(vt100_emulation* e, uint8_t c);
vt100_state wsemul_vt100_output_scs96_percent(vt100_emulation* e, uint8_t c);
unsigned wsemul_vt100_translate(void* instance, keysym sym, const char** bytes);
