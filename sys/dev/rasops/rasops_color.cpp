// The painters of the colour depths: 8 bits a pixel, and 15 or 16.
//
// One body serves both, by the type of a pixel. Each depth keeps a single stamp, for the screen and colour
// pair it was last made for; the painters of one depth never run at the same time.
#include "dev/rasops/rasops_glyph.h"

namespace {

// The cache behind putchar_stamp(). Each nibble of a glyph row selects a ready run of four pixels,
// so a row eight pixels wide takes two lookups and no test of single bits. The runs hold real
// pixel values and stay good only for the pair of screen and attr recorded beside them.
template <typename Pixel>
struct stamp {
    // No painter runs with a null screen, so a null here forces the next character to make the
    // stamp.
    const rasops_screen* screen = nullptr;
    cell_attr attr = ~0u;
    // The alignment is for put_entry(), which reads an entry as 32-bit words: one word for byte
    // pixels, two for 16-bit ones.
    alignas(4) Pixel entries[16][4] = {}; // four pixels for each nibble, its bit 3 leftmost
};

constinit stamp<uint8_t> stamp8;
constinit stamp<uint16_t> stamp16;

template <typename Pixel>
stamp<Pixel>& stamp_of();
template <>
stamp<uint8_t>& stamp_of<uint8_t>()
{
    return stamp8;
}
template <>
stamp<uint16_t>& stamp_of<uint16_t>()
{
    return stamp16;
}

template <typename Pixel>
Pixel pixel_of(const rasops_screen* ri, unsigned colour)
{
    return Pixel(ri->device_colors[colour]);
}

// Fills the table whether or not it already matches; the painter decides when that is needed. For
// n = 10, binary 1010, the entry is fg, bg, fg, bg, and with the bytes reversed it is bg, fg, bg,
// fg.
template <typename Pixel>
void make_stamp(const rasops_screen* ri, cell_attr attr)
{
    stamp<Pixel>& s = stamp_of<Pixel>();
    const Pixel fg = pixel_of<Pixel>(ri, rasops_fg(attr)), bg = pixel_of<Pixel>(ri, rasops_bg(attr));
    // Only bytes are swapped within a word here: 16-bit colours come swapped already.
    const bool reversed = sizeof(Pixel) == 1 && (ri->flags & RI_BSWAP);
    for (unsigned n = 0; n < 16; n++)
        for (unsigned i = 0; i < 4; i++)
            s.entries[n][reversed ? 3 - i : i] = n >> (3 - i) & 1 ? fg : bg;
    s.screen = ri;
    // Only the colour bits are kept, as putchar_stamp() masks its attribute the same way before
    // comparing. Storing the whole attribute would remake the stamp each time some other bit is
    // set.
    s.attr = attr & RASOPS_COLOR_MASK;
}

// The stamp's key holds neither the device colours nor the flags it was made from. A screen set up
// again at the same address could therefore match a stale stamp, and this makes the next
// comparison fail.
template <typename Pixel>
void reset_stamp()
{
    stamp_of<Pixel>().screen = nullptr;
    stamp_of<Pixel>().attr = ~0u;
}

// Writes four pixels with one or two 32-bit stores. The destination must be aligned to 4 bytes
// like the entry.
template <typename Pixel>
void put_entry(uint8_t* at, const Pixel (&entry)[4])
{
    constexpr size_t words = sizeof(entry) / 4;
    const auto* from = reinterpret_cast<const uint32_t*>(entry);
    auto* to = reinterpret_cast<uint32_t*>(at);
    for (size_t i = 0; i < words; i++)
        to[i] = from[i];
}

template <typename Pixel>
void underline(rasops_screen* ri, uint8_t* cell, cell_attr attr,
               void (*fill_row)(rasops_screen*, uint8_t*, cell_attr))
{
    if (!(attr & ATTR_UNDERLINE))
        return;
    const int height = int(ri->font->height);
    // The offset counts rows left free below the line. With a height of 16, an offset of 1 and a
    // thickness of 2, rows 13 and 14 are filled and row 15 stays as it was.
    uint8_t* row = cell + (height - ri->underline_offset - ri->underline_height) * ri->stride;
    for (int n = 0; n < ri->underline_height; n++, row += ri->stride) {
        fill_row(ri, row, attr);
        // The glyph's rows were mirrored before the line was drawn over them, so these rows have
        // to be copied again.
        rasops_mirror(ri, row, size_t(ri->cell_bytes));
    }
}

template <typename Pixel>
void fill_with(rasops_screen* ri, uint8_t* row, Pixel colour)
{
    auto* p = reinterpret_cast<Pixel*>(row);
    for (uint32_t x = 0; x < ri->font->width; x++)
        p[x] = colour;
}

template <typename Pixel>
void fill_foreground(rasops_screen* ri, uint8_t* row, cell_attr attr)
{
    fill_with<Pixel>(ri, row, pixel_of<Pixel>(ri, rasops_fg(attr)));
}

// Paints a cell whose width is a multiple of four pixels, known at compile time. It looks up one
// entry for each nibble of the row, where putchar_any() tests each bit.
template <typename Pixel, unsigned Width>
void putchar_stamp(void* cookie, unsigned row, unsigned column, unsigned glyph, cell_attr attr)
{
    auto* ri = static_cast<rasops_screen*>(cookie);
    const display_font* font = rasops_glyph_font(ri, glyph);
    if (!font)
        return;
    stamp<Pixel>& s = stamp_of<Pixel>();
    // Text in one colour pair on one screen makes the stamp once and then reuses it; alternating
    // between two screens or two pairs remakes it at every change.
    if (s.screen != ri || s.attr != (attr & RASOPS_COLOR_MASK))
        make_stamp<Pixel>(ri, attr);
    constexpr unsigned nibbles = Width / 4;
    constexpr size_t entry_bytes = 4 * sizeof(Pixel);
    uint8_t* const cell = rasops_cell(ri, row, column);
    uint8_t* line = cell;
    for (uint32_t y = 0; y < font->height; y++, line += ri->stride) {
        // A space has no glyph row read for it: zero bits select entry 0, which is all background.
        const uint32_t bits = glyph == RASOPS_SPACE ? 0 : rasops_glyph_row(*font, glyph, y);
        // The row is left-aligned in its word, so the nibbles come from the top. For a width of 12
        // the shifts are 28, 24 and 20, and the low 20 bits are ignored.
        for (unsigned k = 0; k < nibbles; k++)
            put_entry(line + k * entry_bytes, s.entries[bits >> (28 - 4 * k) & 0xf]);
        rasops_mirror(ri, line, nibbles * entry_bytes);
    }
    if (attr & ATTR_UNDERLINE) {
        const int height = int(font->height);
        line = cell + (height - ri->underline_offset - ri->underline_height) * ri->stride;
        for (int n = 0; n < ri->underline_height; n++, line += ri->stride) {
            // Entry 15 has all four bits set, so it is a run of pure foreground and the line needs
            // no fill of its own.
            for (unsigned k = 0; k < nibbles; k++)
                put_entry(line + k * entry_bytes, s.entries[15]);
            rasops_mirror(ri, line, nibbles * entry_bytes);
        }
    }
}

// Paints a font of any width up to 32 pixels, that being what one word of glyph bits holds. It
// uses no stamp and so leaves the cached one untouched.
template <typename Pixel>
void putchar_any(void* cookie, unsigned row, unsigned column, unsigned glyph, cell_attr attr)
{
    auto* ri = static_cast<rasops_screen*>(cookie);
    const display_font* font = rasops_glyph_font(ri, glyph);
    if (!font)
        return;
    // Background comes first, so that a glyph bit of 0 or 1 is itself the index.
    const Pixel colours[2] = {pixel_of<Pixel>(ri, rasops_bg(attr)), pixel_of<Pixel>(ri, rasops_fg(attr))};
    uint8_t* const cell = rasops_cell(ri, row, column);
    uint8_t* line = cell;
    for (uint32_t y = 0; y < font->height; y++, line += ri->stride) {
        auto* p = reinterpret_cast<Pixel*>(line);
        const uint32_t bits = glyph == RASOPS_SPACE ? 0 : rasops_glyph_row(*font, glyph, y);
        for (uint32_t x = 0; x < font->width; x++)
            p[x] = colours[bits >> (31 - x) & 1];
        rasops_mirror(ri, line, size_t(ri->cell_bytes));
    }
    underline<Pixel>(ri, cell, attr, fill_foreground<Pixel>);
}

// A pixel of partial coverage, blended in the screen's direct-colour layout.
template <typename Pixel>
Pixel blend(const rasops_screen* ri, unsigned fg, unsigned bg, unsigned coverage)
{
    const uint8_t* f = &rasops_cmap[3 * fg];
    const uint8_t* b = &rasops_cmap[3 * bg];
    const uint8_t sizes[] = {ri->red_size, ri->green_size, ri->blue_size};
    const uint8_t shifts[] = {ri->red_shift, ri->green_shift, ri->blue_shift};
    uint32_t value = 0;
    for (unsigned c = 0; c < 3; c++) {
        if (sizes[c] == 0)
            continue;
        // The weights add up to 255 but the shift divides by 256, so even equal colours can come
        // out one lower: 255 over 255 gives 254. The painter therefore handles coverage 0 and 255
        // itself and calls this only for values between them.
        const unsigned mixed = (f[c] * coverage + b[c] * (255 - coverage)) >> 8;
        // Keeps the top bits of the channel. Foreground 255 over background 0 at coverage 128
        // mixes to 127, and a 5-bit channel stores 127 >> 3 = 15. The cap at 8 keeps the shift
        // count from going below zero for wider channels.
        value |= (mixed >> (8 - min<unsigned>(sizes[c], 8))) << shifts[c];
    }
    return Pixel(value);
}

// Reads one coverage byte for each pixel instead of one bit. The two extremes take the screen's
// own device colours, and the values between are mixed from the colour map.
template <typename Pixel>
void putchar_aa(void* cookie, unsigned row, unsigned column, unsigned glyph, cell_attr attr)
{
    auto* ri = static_cast<rasops_screen*>(cookie);
    const display_font* font = rasops_glyph_font(ri, glyph);
    if (!font)
        return;
    const unsigned fg = rasops_fg(attr), bg = rasops_bg(attr);
    const Pixel fg_pixel = pixel_of<Pixel>(ri, fg), bg_pixel = pixel_of<Pixel>(ri, bg);
    uint8_t* const cell = rasops_cell(ri, row, column);
    uint8_t* line = cell;
    for (uint32_t y = 0; y < font->height; y++, line += ri->stride) {
        auto* p = reinterpret_cast<Pixel*>(line);
        const uint8_t* coverage = glyph == RASOPS_SPACE ? nullptr : rasops_glyph_bytes(*font, glyph, y);
        for (uint32_t x = 0; x < font->width; x++) {
            const unsigned a = coverage ? coverage[x] : 0;
            p[x] = a == 0 ? bg_pixel : a == 255 ? fg_pixel : blend<Pixel>(ri, fg, bg, a);
        }
        rasops_mirror(ri, line, size_t(ri->cell_bytes));
    }
    underline<Pixel>(ri, cell, attr, fill_foreground<Pixel>);
}

struct painters {
    rasops_putchar_fn width8, width12, width16, any_width, antialiased;
};

// The antialiased test must come before the width, since such a font may also be 8, 12 or 16 wide
// but its data are bytes of coverage, not bits. Only the stamp painters need the reset at the end,
// so the other choices return early.
template <typename Pixel>
void install_painters(rasops_screen* ri, const painters& p)
{
    const display_font& font = *ri->font;
    if (font.antialiased()) {
        ri->ops.putchar = p.antialiased;
        return;
    }
    switch (font.width) {
    case 8:
        ri->ops.putchar = p.width8;
        break;
    case 12:
        ri->ops.putchar = p.width12;
        break;
    case 16:
        ri->ops.putchar = p.width16;
        break;
    default:
        ri->ops.putchar = p.any_width;
        return;
    }
    reset_stamp<Pixel>();
}

} // namespace

constinit const rasops_putchar_fn rasops8_putchar8 = putchar_stamp<uint8_t, 8>,
                                  rasops8_putchar12 = putchar_stamp<uint8_t, 12>,
                                  rasops8_putchar16 = putchar_stamp<uint8_t, 16>,
                                  rasops8_putchar = putchar_any<uint8_t>,
                                  rasops8_putchar_aa = putchar_aa<uint8_t>;
constinit const rasops_putchar_fn rasops15_putchar8 = putchar_stamp<uint16_t, 8>,
                                  rasops15_putchar12 = putchar_stamp<uint16_t, 12>,
                                  rasops15_putchar16 = putchar_stamp<uint16_t, 16>,
                                  rasops15_putchar = putchar_any<uint16_t>,
                                  rasops15_putchar_aa = putchar_aa<uint16_t>;

void rasops8_init(rasops_screen* ri)
{
    // Three bits of red on top, three of green, then two of blue, 5 + 3 = 8 bits in all. blend()
    // needs this layout to place its channels.
    if (ri->flags & RI_8BIT_IS_RGB) {
        ri->red_size = 3, ri->red_shift = 5;
        ri->green_size = 3, ri->green_shift = 2;
        ri->blue_size = 2, ri->blue_shift = 0;
    }
    install_painters<uint8_t>(
        ri, {rasops8_putchar8, rasops8_putchar12, rasops8_putchar16, rasops8_putchar, rasops8_putchar_aa});
}

void rasops15_init(rasops_screen* ri)
{
    // A layout that is already filled in is kept. Otherwise depth 15 gets 5-5-5 with red at bit
    // 10, and depth 16 gives green the extra bit and moves red up to bit 11.
    if (ri->red_size == 0) {
        ri->red_size = 5, ri->red_shift = ri->depth == 15 ? 10 : 11;
        ri->green_size = ri->depth == 15 ? 5 : 6, ri->green_shift = 5;
        ri->blue_size = 5, ri->blue_shift = 0;
    }
    install_painters<uint16_t>(ri, {rasops15_putchar8, rasops15_putchar12, rasops15_putchar16,
                                    rasops15_putchar, rasops15_putchar_aa});
}

void rasops8_makestamp(rasops_screen* ri, cell_attr attr) { make_stamp<uint8_t>(ri, attr); }
void rasops15_makestamp(rasops_screen* ri, cell_attr attr) { make_stamp<uint16_t>(ri, attr); }
