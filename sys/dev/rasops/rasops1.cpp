// The painters of 1-bit frame buffers, and the column operations for cells that do not start on a byte.
//
// Glyph bits are copied as they are, so the font must be in the frame buffer's bit order. Words of the
// frame buffer are read little-endian; within each byte the first pixel is the most significant bit.
#include "dev/rasops/rasops_glyph.h"

namespace {

constexpr uint32_t swap_bytes(uint32_t v) { return __builtin_bswap32(v); }

// Where pixel x of a pixel line lies: its word, and its place in the word.
struct bit_place {
    uint32_t* word;
    unsigned offset;
};

bit_place place(uint8_t* line, unsigned x) { return {reinterpret_cast<uint32_t*>(line) + x / 32, x % 32}; }

void merge(uint32_t* word, uint32_t value, uint32_t mask) { *word ^= (*word ^ value) & mask; }

// `width` pixels from `offset` within one word; the table has no entry for a whole word.
uint32_t span_mask(unsigned offset, unsigned width)
{
    return width == 32 ? ~0u : rasops_pmask[offset][width];
}

// Puts `width` pixels of `bits` (left-aligned, the leftmost on top) from pixel x of the line.
void put_span(uint8_t* line, unsigned x, unsigned width, uint32_t bits)
{
    const bit_place at = place(line, x);
    if (at.offset + width <= 32) {
        merge(at.word, swap_bytes(bits >> at.offset), span_mask(at.offset, width));
        return;
    }
    merge(at.word, swap_bytes(bits >> at.offset), rasops_lmask[at.offset]);
    merge(at.word + 1, swap_bytes(bits << (32 - at.offset)), rasops_rmask[(at.offset + width) % 32]);
}

// The words touched by `width` pixels from pixel x, for the second copy.
void mirror_span(const rasops_screen* ri, uint8_t* line, unsigned x, unsigned width)
{
    const unsigned first = x / 32, last = (x + width - 1) / 32;
    rasops_mirror(ri, line + 4 * first, 4 * (last - first + 1));
}

void underline_span(rasops_screen* ri, uint8_t* cell_line, unsigned x, cell_attr attr,
                    void (*put)(rasops_screen*, uint8_t*, unsigned, uint32_t))
{
    if (!(attr & ATTR_UNDERLINE))
        return;
    const int height = int(ri->font->height);
    uint8_t* line = cell_line + (height - ri->underline_offset - ri->underline_height) * ri->stride;
    for (int n = 0; n < ri->underline_height; n++, line += ri->stride)
        put(ri, line, x, ri->device_colors[rasops_fg(attr)]);
}

uint8_t* row_start(const rasops_screen* ri, unsigned row) { return ri->bits + row * ri->cell_row_bytes; }

void put_cell_span(rasops_screen* ri, uint8_t* line, unsigned x, uint32_t bits)
{
    put_span(line, x, ri->font->width, bits);
    mirror_span(ri, line, x, ri->font->width);
}

void bits_putchar(void* cookie, unsigned row, unsigned column, unsigned glyph, cell_attr attr)
{
    auto* ri = static_cast<rasops_screen*>(cookie);
    const display_font* font = rasops_glyph_font(ri, glyph);
    if (!font)
        return;
    const uint32_t fg = ri->device_colors[rasops_fg(attr)], bg = ri->device_colors[rasops_bg(attr)];
    const unsigned x = column * font->width;
    uint8_t* const first_line = row_start(ri, row);
    uint8_t* line = first_line;
    const bool blank = glyph == RASOPS_SPACE || fg == bg;
    for (uint32_t y = 0; y < font->height; y++, line += ri->stride) {
        uint32_t bits = blank ? bg : rasops_glyph_row(*font, glyph, y);
        if (!blank && bg != 0)
            bits = ~bits;
        put_cell_span(ri, line, x, bits);
    }
    underline_span(ri, first_line, x, attr, put_cell_span);
}

// Cells of one byte or one 16-bit unit: the glyph's bytes go in as they are.
template <unsigned Bytes>
void putchar_aligned(void* cookie, unsigned row, unsigned column, unsigned glyph, cell_attr attr)
{
    auto* ri = static_cast<rasops_screen*>(cookie);
    const display_font* font = rasops_glyph_font(ri, glyph);
    if (!font)
        return;
    const uint32_t fg = ri->device_colors[rasops_fg(attr)], bg = ri->device_colors[rasops_bg(attr)];
    const bool blank = glyph == RASOPS_SPACE || fg == bg;
    const uint8_t invert = bg != 0 ? 0xff : 0;
    uint8_t* const cell = rasops_cell(ri, row, column);
    uint8_t* line = cell;
    for (uint32_t y = 0; y < font->height; y++, line += ri->stride) {
        const uint8_t* g = blank ? nullptr : rasops_glyph_bytes(*font, glyph, y);
        for (unsigned i = 0; i < Bytes; i++)
            line[i] = g ? uint8_t(g[i] ^ invert) : uint8_t(bg);
        rasops_mirror(ri, line, Bytes);
    }
    if (attr & ATTR_UNDERLINE) {
        const int height = int(font->height);
        line = cell + (height - ri->underline_offset - ri->underline_height) * ri->stride;
        for (int n = 0; n < ri->underline_height; n++, line += ri->stride) {
            for (unsigned i = 0; i < Bytes; i++)
                line[i] = uint8_t(fg);
            rasops_mirror(ri, line, Bytes);
        }
    }
}

// Fills `width` pixels from pixel x with whole words where it can.
void fill_span(uint8_t* line, unsigned x, unsigned width, uint32_t colour)
{
    while (width > 0) {
        const bit_place at = place(line, x);
        const unsigned n = min(width, 32 - at.offset);
        merge(at.word, colour, span_mask(at.offset, n));
        x += n, width -= n;
    }
}

bool get_pixel(const uint8_t* line, unsigned x) { return line[x / 8] >> (7 - x % 8) & 1; }

void set_pixel(uint8_t* line, unsigned x, bool on)
{
    const uint8_t bit = uint8_t(0x80 >> (x % 8));
    line[x / 8] = on ? line[x / 8] | bit : line[x / 8] & ~bit;
}

} // namespace

void rasops1_erasecols(void* cookie, unsigned row, unsigned column, unsigned count, cell_attr attr)
{
    auto* ri = static_cast<rasops_screen*>(cookie);
    const unsigned x = column * ri->font->width, width = count * ri->font->width;
    if (width == 0)
        return;
    uint8_t* line = row_start(ri, row);
    for (uint32_t y = 0; y < ri->font->height; y++, line += ri->stride) {
        fill_span(line, x, width, ri->device_colors[rasops_bg(attr)]);
        mirror_span(ri, line, x, width);
    }
}

void rasops1_copycols(void* cookie, unsigned row, unsigned from, unsigned to, unsigned count)
{
    auto* ri = static_cast<rasops_screen*>(cookie);
    if (from == to || count == 0)
        return;
    const unsigned width = count * ri->font->width;
    const unsigned source = from * ri->font->width, destination = to * ri->font->width;
    uint8_t* line = row_start(ri, row);
    for (uint32_t y = 0; y < ri->font->height; y++, line += ri->stride) {
        // Moving right over itself goes from the right end, so that no pixel is read after it was written.
        if (destination > source)
            for (unsigned i = width; i-- > 0;)
                set_pixel(line, destination + i, get_pixel(line, source + i));
        else
            for (unsigned i = 0; i < width; i++)
                set_pixel(line, destination + i, get_pixel(line, source + i));
        mirror_span(ri, line, destination, width);
    }
}

void rasops1_do_cursor(rasops_screen* ri)
{
    const unsigned width = ri->font->width, x = unsigned(ri->cursor_column) * width;
    uint8_t* line = row_start(ri, unsigned(ri->cursor_row));
    for (uint32_t y = 0; y < ri->font->height; y++, line += ri->stride) {
        const bit_place at = place(line, x);
        if (at.offset + width <= 32) {
            *at.word ^= span_mask(at.offset, width);
        } else {
            at.word[0] ^= rasops_lmask[at.offset];
            at.word[1] ^= rasops_rmask[(at.offset + width) % 32];
        }
        mirror_span(ri, line, x, width);
    }
}

void rasops1_putchar8(void* cookie, unsigned row, unsigned column, unsigned glyph, cell_attr attr)
{
    putchar_aligned<1>(cookie, row, column, glyph, attr);
}
void rasops1_putchar16(void* cookie, unsigned row, unsigned column, unsigned glyph, cell_attr attr)
{
    putchar_aligned<2>(cookie, row, column, glyph, attr);
}
void rasops1_putchar(void* cookie, unsigned row, unsigned column, unsigned glyph, cell_attr attr)
{
    bits_putchar(cookie, row, column, glyph, attr);
}

void rasops1_init(rasops_screen* ri)
{
    switch (ri->font->width) {
    case 8:
        ri->ops.putchar = rasops1_putchar8;
        break;
    case 16:
        ri->ops.putchar = rasops1_putchar16;
        break;
    default:
        ri->ops.putchar = rasops1_putchar;
        break;
    }
    if (ri->font->width % 8 != 0) {
        ri->ops.erasecols = rasops1_erasecols;
        ri->ops.copycols = rasops1_copycols;
        ri->do_cursor = rasops1_do_cursor;
    }
}
