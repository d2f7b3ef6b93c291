// What the painters of every depth share: where a cell lies and how a glyph row reads.
#pragma once

#include "dev/rasops/rasops.h"
#include "lib/string.h"

// A glyph row of a bitmap font, its bytes placed left-aligned in a word, the first byte on top.
inline uint32_t rasops_glyph_row(const display_font& font, unsigned glyph, unsigned y)
{
    const uint8_t* row = font.data + (glyph - font.first_char) * font.height * font.stride + y * font.stride;
    uint32_t bits = 0;
    for (unsigned i = 0; i < font.stride && i < 4; i++)
        bits |= uint32_t(row[i]) << (24 - 8 * i);
    return bits;
}

inline const uint8_t* rasops_glyph_bytes(const display_font& font, unsigned glyph, unsigned y)
{
    return font.data + (glyph - font.first_char) * font.height * font.stride + y * font.stride;
}

inline uint8_t* rasops_cell(const rasops_screen* ri, unsigned row, unsigned column)
{
    return ri->bits + row * ri->cell_row_bytes + column * ri->cell_bytes;
}

// The same bytes into the second copy, when there is one.
inline void rasops_mirror(const rasops_screen* ri, const uint8_t* at, size_t length)
{
    if (ri->second_copy)
        memcpy(ri->second_copy + (at - ri->bits), at, length);
}

inline unsigned rasops_fg(cell_attr attr) { return attr >> RASOPS_FG_SHIFT & 0xf; }
inline unsigned rasops_bg(cell_attr attr) { return attr >> RASOPS_BG_SHIFT & 0xf; }

inline constexpr unsigned RASOPS_SPACE = ' ';
