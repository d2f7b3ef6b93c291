// Character cells on a linear frame buffer in memory.
//
// A driver fills in the depth, the memory and its geometry, the flags, and perhaps a font and a pixel layout,
// calls rasops_init(), and from then on hands the record to the display as the cookie of a screen: `ops`
// is then a complete table of drawing operations. The operations take no lock and check no range; only
// rasops_reconfig() runs at splhigh, so that no drawing sees a half-made record.
#pragma once

#include "abi/wsfont.h"

#include "dev/wscons/screen.h"
#include <array>

// Flags
inline constexpr int RI_FULLCLEAR = 0x0001;    // erasing every row clears the margins too
inline constexpr int RI_FORCEMONO = 0x0002;    // monochrome attributes even on colour depths
inline constexpr int RI_BSWAP = 0x0004;        // the frame buffer's pixels are in the other byte order
inline constexpr int RI_CURSOR = 0x0008;       // state: the cursor is drawn
inline constexpr int RI_CLEAR = 0x0010;        // clear both copies while configuring
inline constexpr int RI_CENTER = 0x0020;       // centre the text in the frame buffer
inline constexpr int RI_CFGDONE = 0x0080;      // state: configured
inline constexpr int RI_NO_AUTO = 0x0800;      // no line-drawing glyphs: memory cannot be had yet
inline constexpr int RI_ENABLE_ALPHA = 0x1000; // anti-aliased fonts are acceptable
inline constexpr int RI_8BIT_IS_RGB = 0x2000;  // depth 8 is 3 bits red, 3 green, 2 blue
inline constexpr int RI_PREFER_ALPHA = 0x4000;
inline constexpr int RI_PREFER_WIDEFONT = 0x8000;

// The parts of an attribute that the operations read.
inline constexpr cell_attr RASOPS_FG_SHIFT = 24, RASOPS_BG_SHIFT = 16;
inline constexpr cell_attr RASOPS_COLOR_MASK = 0x0f0f0000;
inline constexpr cell_attr RASOPS_FG_GRAY = 0x1000, RASOPS_BG_GRAY = 0x2000;
inline constexpr cell_attr RASOPS_REQUEST_MASK = 0xfff;

struct rasops_screen {
    int depth;     // bits a pixel: 1, 8, 15 or 16
    uint8_t* bits; // the first byte of the text area, 32-bit aligned
    int width, height;
    int stride;             // bytes from one pixel line to the next, a multiple of 4
    uint8_t* second_copy;   // when set, every write is repeated here at the same offset
    display_font* font;     // chosen by rasops_init() when null
    display_font line_font; // data null when there are no line-drawing glyphs
    int font_cookie;
    void* hw; // the driver's
    int cursor_row, cursor_column;
    int flags;
    uint8_t red_size, green_size, blue_size, red_shift, green_shift, blue_shift;

    int text_width, text_height; // pixels
    int text_line_bytes;
    int rows, columns;
    int underline_offset, underline_height;
    int pixel_bytes;    // 0 at depth 1, 2 at depth 15
    int glyph_bytes;    // of one glyph of the font
    int cell_bytes;     // of one pixel line of a cell
    int cell_row_bytes; // of one row of cells
    uint8_t* base_bits;
    uint8_t* base_second_copy;
    int x_origin, y_origin;
    uint32_t device_colors[COLOR_COUNT]; // a word full of pixels of each colour
    display_emulops ops;
    unsigned capabilities;
    void (*do_cursor)(rasops_screen* screen);
};

// 0, or -1 with a message.
int rasops_init(rasops_screen* screen, int wanted_rows, int wanted_columns);
int rasops_reconfig(rasops_screen* screen, int wanted_rows, int wanted_columns);

void rasops_unpack_attr(cell_attr attr, int* foreground, int* background, int* underline);
[[nodiscard]] int rasops_get_cmap(rasops_screen* screen, uint8_t* buffer, size_t length);

// The system's colours, red, green and blue, which the drivers also load into their colour maps.
extern const std::array<uint8_t, 256 * 3> rasops_cmap;
extern const std::array<uint8_t, COLOR_COUNT> rasops_isgray;

// Masks of pixels in a word of a 1-bit frame buffer whose first pixel is the most significant bit of its
// first byte.
extern const std::array<uint32_t, 33> rasops_lmask;                 // pixels n to 31; none for 0
extern const std::array<uint32_t, 33> rasops_rmask;                 // the first n pixels
extern const std::array<std::array<uint32_t, 32>, 32> rasops_pmask; // [x][w]: w pixels from x
extern const std::array<uint32_t, 5> rasops_lmask32;                // bytes k to 3 of a word
extern const std::array<uint32_t, 5> rasops_rmask32;                // the first k bytes

// For the depths' painters and for drivers that replace some operations.
void rasops_cursor(void* cookie, bool on, unsigned row, unsigned column);
int rasops_mapchar(void* cookie, unsigned character, unsigned* glyph);
void rasops_copycols(void* cookie, unsigned row, unsigned from, unsigned to, unsigned count);
void rasops_erasecols(void* cookie, unsigned row, unsigned column, unsigned count, cell_attr attr);
void rasops_copyrows(void* cookie, unsigned from, unsigned to, unsigned count);
void rasops_eraserows(void* cookie, unsigned row, unsigned count, cell_attr attr);
int rasops_allocattr_color(void* cookie, unsigned fg, unsigned bg, unsigned flags, cell_attr* attr);
int rasops_allocattr_mono(void* cookie, unsigned fg, unsigned bg, unsigned flags, cell_attr* attr);
void rasops_do_cursor(rasops_screen* screen);

void rasops1_init(rasops_screen* screen);
void rasops8_init(rasops_screen* screen);
void rasops15_init(rasops_screen* screen);
void rasops8_makestamp(rasops_screen* screen, cell_attr attr);
void rasops15_makestamp(rasops_screen* screen, cell_attr attr);

// Which font a glyph value is drawn from, or null when it lies outside it.
const display_font* rasops_glyph_font(const rasops_screen* screen, unsigned glyph);

// The painters, by depth and font width.
void rasops1_putchar8(void* cookie, unsigned row, unsigned column, unsigned glyph, cell_attr attr);
void rasops1_putchar16(void* cookie, unsigned row, unsigned column, unsigned glyph, cell_attr attr);
void rasops1_putchar(void* cookie, unsigned row, unsigned column, unsigned glyph, cell_attr attr);
// The colour depths share one body for each font width, by the type of a pixel.
using rasops_putchar_fn = void (*)(void* cookie, unsigned row, unsigned column, unsigned glyph,
                                   cell_attr attr);
extern const rasops_putchar_fn rasops8_putchar8, rasops8_putchar12, rasops8_putchar16, rasops8_putchar,
    rasops8_putchar_aa;
extern const rasops_putchar_fn rasops15_putchar8, rasops15_putchar12, rasops15_putchar16, rasops15_putchar,
    rasops15_putchar_aa;

void rasops1_copycols(void* cookie, unsigned row, unsigned from, unsigned to, unsigned count);
void rasops1_erasecols(void* cookie, unsigned row, unsigned column, unsigned count, cell_attr attr);
void rasops1_do_cursor(rasops_screen* screen);
