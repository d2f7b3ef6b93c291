/*
 * Paints into ordinary memory through the screen's operations and reads single pixels back to
 * compare them with the font or with a snapshot. A test_font supplies random glyphs, and a
 * test_screen wraps a buffer in a rasops_screen that points at that font. A screen must be
 * initialised before its ops are used, because the tests rely on init for the geometry, the
 * colours and the choice of painter. The wsfont functions are replaced by small stand-alone ones,
 * so no font is ever looked up.
 */
#include "dev/rasops/rasops.h"

#include "dev/wsfont/wsfont.h"
#include "kern/alloc/kmem.h"

#include <gtest/gtest.h>
#include <random>
#include <vector>

// The font registry is not here: screens come with their font, and characters map to themselves.
void wsfont_init() {}
// Each lookup fails, so a screen must have its font set before init.
int wsfont_find(const char*, unsigned, unsigned, unsigned, font_order, font_order, unsigned) { return -1; }
int wsfont_lock(int, display_font**) { return ENOENT; }
int wsfont_map_unichar(const display_font* font, uint32_t c)
{
    // Glyph numbers are the character codes themselves. With the default test font, codes from 128
    // up are missing.
    return c < font->first_char + font->char_count ? int(c) : -1;
}

namespace {

// A bitmap font of random glyphs, leftmost pixel in the top bit.
struct test_font {
    // font.data points into the vector below, so a copy of this struct would still point at the
    // original's bytes; pass it by reference.
    display_font font;
    std::vector<uint8_t> data;

    test_font(unsigned width, unsigned height, unsigned first = 32, unsigned count = 96)
    {
        // Rows are padded to whole bytes: 12 pixels take 2.
        const unsigned stride = (width + 7) / 8;
        data.resize(size_t(count) * height * stride);
        // Seeding from the size gives the same glyphs on each run, so a failure can be repeated.
        std::mt19937 random(width * 100 + height);
        for (uint8_t& byte : data)
            byte = uint8_t(random());
        font = {"test",
                first,
                count,
                FONT_ENCODING_LATIN1,
                width,
                height,
                stride,
                FONT_ORDER_FORWARD,
                FONT_ORDER_FORWARD,
                data.data()};
    }
    bool pixel(unsigned glyph, unsigned x, unsigned y) const
    {
        // For a 12 by 22 font, glyph 33 at row 2 starts at byte (1 * 22 + 2) * 2 = 48, and x = 9
        // is bit 6 of the byte after it.
        const uint8_t* row = &data[((glyph - font.first_char) * font.height + y) * font.stride];
        return row[x / 8] >> (7 - x % 8) & 1;
    }
};

struct test_screen {
    std::vector<uint8_t> memory;
    rasops_screen ri = {};

    // Only fills in the record; the caller still has to call init, whose result some tests expect
    // to be a failure.
    test_screen(int depth, int width, int height, test_font& font, int flags = RI_NO_AUTO, int stride = 0)
    {
        // Depth 15 still takes 16 bits for each pixel in memory.
        const int pixel_bits = depth == 15 ? 16 : depth;
        ri.depth = depth;
        ri.width = width;
        ri.height = height;
        // Rows are rounded up to 4 bytes: 1000 pixels at depth 1 are 125 bytes and become 128.
        ri.stride = stride ? stride : (width * pixel_bits / 8 + 3) & ~3;
        // Zeroed, so a pixel that nothing has painted reads as 0. The 64 extra bytes lie past the
        // last row.
        memory.assign(size_t(ri.stride) * height + 64, 0);
        ri.bits = memory.data();
        ri.font = &font.font;
        ri.flags = flags;
    }
    ~test_screen()
    {
        // The record owns its line-drawing glyphs for good; the test gives them back.
        if (ri.line_font.data)
            kmem_free(ri.line_font.data, size_t(ri.line_font.height) * ri.line_font.stride * 16);
    }
    int init(int rows, int columns) { return rasops_init(&ri, rows, columns); }
    cell_attr attr(unsigned fg, unsigned bg, unsigned flags = ATTR_COLORS)
    {
        cell_attr a = 0;
        EXPECT_EQ(ri.ops.allocattr(&ri, fg, bg, flags, &a), 0);
        return a;
    }
    // A pixel of the text area, at depth 1 a 0 or 1.
    uint32_t pixel(int x, int y) const
    {
        // Counts from ri.bits, which init moves to the corner of the text area, so (0, 0) is not
        // the corner of the screen when the text is centred.
        const uint8_t* line = ri.bits + y * ri.stride;
        switch (ri.depth) {
        case 1:
            return line[x / 8] >> (7 - x % 8) & 1;
        case 8:
            return line[x];
        default:
            return reinterpret_cast<const uint16_t*>(line)[x];
        }
    }
};

TEST(rasops, geometry_follows_the_font_and_is_centred)
{
    test_font font12(12, 22), font8(8, 16);
    struct {
        int depth, width, height;
        test_font* font;
        int rows, columns, flags;
        // In the first case 80 columns of 12 make 960, and half of the remaining 64 is the origin
        // 32. In the third, 1000 pixels are cut to 31 words of 32, or 992, which holds 124
        // columns; the 5 rows asked for are raised, but only 6 rows of 16 fit in 100 lines.
        int text_width, columns_out, rows_out, x_origin;
    } cases[] = {
        {8, 1024, 864, &font12, 34, 80, RI_CENTER, 960, 80, 34, 32},
        {8, 1024, 864, &font12, 3, 5, 0, 240, 20, 10, 0},        // at least 20 columns and 10 rows
        {1, 1000, 100, &font8, 5, 200, 0, 992, 124, 6, 0},       // whole words of pixels
        {16, 640, 480, &font8, 0, 0, RI_CENTER, 640, 80, 25, 0}, // the defaults
    };
    for (const auto& c : cases) {
        test_screen s(c.depth, c.width, c.height, *c.font, c.flags | RI_NO_AUTO);
        ASSERT_EQ(s.init(c.rows, c.columns), 0);
        EXPECT_EQ(s.ri.text_width, c.text_width) << c.width;
        EXPECT_EQ(s.ri.columns, c.columns_out) << c.width;
        EXPECT_EQ(s.ri.rows, c.rows_out) << c.width;
        EXPECT_EQ(s.ri.x_origin, c.x_origin) << c.width;
        // The origin is in pixels and the pointers count bytes, hence the depth / 8.
        EXPECT_EQ(s.ri.bits - s.ri.base_bits,
                  ptrdiff_t(s.ri.y_origin) * s.ri.stride + c.x_origin * c.depth / 8);
    }
}

TEST(rasops, configuration_refuses_fonts_and_depths_it_cannot_draw)
{
    for (unsigned width : {3u, 33u}) {
        test_font font(width, 10);
        test_screen s(8, 640, 480, font);
        EXPECT_EQ(s.init(0, 0), -1) << width;
    }
    test_font font(8, 16);
    test_screen deep(24, 640, 480, font);
    EXPECT_EQ(deep.init(0, 0), -1);
    // A refused screen must not be marked as configured.
    EXPECT_FALSE(deep.ri.flags & RI_CFGDONE);
}

TEST(rasops, attributes)
{
    test_font font(8, 16);
    test_screen s(8, 640, 480, font);
    ASSERT_EQ(s.init(0, 0), 0);
    cell_attr a = 0;
    // Highlighting adds 8 to a dark colour, so 3 becomes 11; colour 9 below is already bright and
    // stays 9.
    ASSERT_EQ(rasops_allocattr_color(&s.ri, 3, 0, ATTR_COLORS | ATTR_HIGHLIGHT, &a), 0);
    int fg, bg, underline;
    rasops_unpack_attr(a, &fg, &bg, &underline);
    EXPECT_EQ(fg, 11);
    ASSERT_EQ(rasops_allocattr_color(&s.ri, 9, 0, ATTR_COLORS | ATTR_HIGHLIGHT, &a), 0);
    rasops_unpack_attr(a, &fg, &bg, nullptr);
    EXPECT_EQ(fg, 9);
    // Without ATTR_COLORS the colours 1 and 2 are ignored and gray is used for both.
    ASSERT_EQ(rasops_allocattr_color(&s.ri, 1, 2, ATTR_REVERSE, &a), 0);
    EXPECT_EQ(a, 0x00070000u | RASOPS_FG_GRAY | RASOPS_BG_GRAY | ATTR_REVERSE);
    // A marker value: the three refused calls below must leave the output untouched.
    a = 0x1234;
    EXPECT_EQ(rasops_allocattr_color(&s.ri, 16, 0, ATTR_COLORS, &a), EINVAL);
    EXPECT_EQ(rasops_allocattr_color(&s.ri, 1, 0, ATTR_BLINK, &a), EINVAL);
    EXPECT_EQ(rasops_allocattr_mono(&s.ri, 0, 0, ATTR_HIGHLIGHT, &a), EINVAL);
    EXPECT_EQ(a, 0x1234u);
    ASSERT_EQ(rasops_allocattr_mono(&s.ri, 0, 0, ATTR_REVERSE, &a), 0);
    rasops_unpack_attr(a, &fg, &bg, nullptr);
    EXPECT_EQ(std::pair(fg, bg), std::pair(0, 15));
}

// Draws every glyph in every colour pair and compares the pixels with the font's.
void expect_glyphs_drawn(test_screen& s, test_font& font)
{
    for (unsigned glyph = 33; glyph < 40; glyph++) {
        // Glyph 33 gets foreground 1 and background 6. The offset of 5 keeps the two colours
        // different, so each font bit shows.
        const cell_attr a = s.attr(glyph % 16, (glyph + 5) % 16);
        // Row 1, column 2 puts the cell's corner at x = 2 * width, y = height, away from the
        // origin, so a wrong offset is noticed.
        s.ri.ops.putchar(&s.ri, 1, 2, glyph, a);
        const uint32_t fg = s.ri.device_colors[glyph % 16], bg = s.ri.device_colors[(glyph + 5) % 16];
        // Cuts the device colour to the width of one pixel, which is what pixel() returns.
        const uint32_t mask = s.ri.depth == 8 ? 0xff : 0xffff;
        for (unsigned y = 0; y < font.font.height; y++)
            for (unsigned x = 0; x < font.font.width; x++)
                ASSERT_EQ(s.pixel(int(2 * font.font.width + x), int(font.font.height + y)),
                          (font.pixel(glyph, x, y) ? fg : bg) & mask)
                    << "depth " << s.ri.depth << " width " << font.font.width << " glyph " << glyph << " at "
                    << x << "," << y;
    }
}

TEST(rasops, every_painter_draws_the_font)
{
    // Rows of 10 and 12 pixels do not fill their two bytes, so the painters must also leave the
    // padding bits out.
    for (unsigned width : {8u, 12u, 16u, 10u}) {
        test_font font(width, 14);
        for (int depth : {8, 15, 16}) {
            test_screen s(depth, 640, 200, font);
            ASSERT_EQ(s.init(0, 0), 0);
            expect_glyphs_drawn(s, font);
        }
    }
}

TEST(rasops, a_stamp_is_made_again_for_another_screen_but_not_for_an_underline)
{
    test_font font(8, 16);
    // The two screens differ only in byte order.
    test_screen x(8, 640, 200, font), y(8, 640, 200, font, RI_NO_AUTO | RI_BSWAP);
    ASSERT_EQ(x.init(0, 0), 0);
    ASSERT_EQ(y.init(0, 0), 0);
    const cell_attr a = x.attr(1, 2);
    x.ri.ops.putchar(&x.ri, 0, 0, 'A', a);
    // Same font and attribute as on the first screen, so a stamp reused on the strength of the
    // attribute alone would come out in the wrong byte order. Pixel 0 of a word is expected at 3,
    // and pixel 5 at 6.
    y.ri.ops.putchar(&y.ri, 0, 0, 'A', a);
    // The byte-swapped screen has the leftmost pixel of each word in its last byte.
    for (int py = 0; py < 16; py++)
        for (int px = 0; px < 8; px++)
            EXPECT_EQ(y.pixel((px & ~3) + 3 - (px & 3), py), x.pixel(px, py));
    y.ri.ops.putchar(&y.ri, 0, 1, 'B', a | ATTR_UNDERLINE);
    // The lowest line of the underline; column 1 starts at x = 8, and its foreground is 1.
    const int underline_row = 16 - y.ri.underline_offset - 1;
    EXPECT_EQ(y.pixel(8, underline_row), 1u);
}

TEST(rasops, underline_sits_above_the_bottom_of_the_cell)
{
    test_font font(12, 22);
    test_screen s(8, 640, 200, font);
    ASSERT_EQ(s.init(0, 0), 0);
    EXPECT_EQ(std::pair(s.ri.underline_offset, s.ri.underline_height), std::pair(1, 2));
    s.ri.ops.putchar(&s.ri, 0, 0, ' ', s.attr(4, 0) | ATTR_UNDERLINE);
    for (int y = 0; y < 22; y++)
        EXPECT_EQ(s.pixel(5, y), y == 19 || y == 20 ? 4u : 0u) << y;
}

TEST(rasops, a_glyph_outside_the_font_leaves_the_cell)
{
    test_font font(8, 16);
    test_screen s(8, 640, 200, font);
    ASSERT_EQ(s.init(0, 0), 0);
    // Background 5 differs from both colours of the next call, so any painting by it would show.
    s.ri.ops.eraserows(&s.ri, 0, 1, s.attr(0, 5));
    s.ri.ops.putchar(&s.ri, 0, 0, 200, s.attr(1, 2));
    EXPECT_EQ(s.pixel(3, 3), 5u);
    unsigned glyph = 0;
    EXPECT_EQ(rasops_mapchar(&s.ri, 0x2603, &glyph), GLYPH_MISSING);
    EXPECT_EQ(glyph, unsigned(' '));
}

TEST(rasops, erasing_every_row_with_full_clear_clears_the_margins)
{
    test_font font(12, 22);
    // 80 columns of 12 leave 64 of the 1024 pixels as side margins, and 4 rows of 22 leave 12 of
    // the 100 lines.
    test_screen s(8, 1024, 100, font, RI_NO_AUTO | RI_CENTER | RI_FULLCLEAR);
    ASSERT_EQ(s.init(0, 80), 0);
    s.ri.ops.eraserows(&s.ri, 0, unsigned(s.ri.rows), s.attr(0, 6));
    EXPECT_EQ(s.ri.base_bits[0], 6);
    EXPECT_EQ(s.ri.base_bits[100 * 1024 - 1], 6);
    // Without the flag the same call reaches only the text area: the margin keeps 6 while the text
    // turns to 2.
    s.ri.flags &= ~RI_FULLCLEAR;
    s.ri.ops.eraserows(&s.ri, 0, unsigned(s.ri.rows), s.attr(0, 2));
    EXPECT_EQ(s.ri.base_bits[0], 6);
    EXPECT_EQ(s.pixel(0, 0), 2u);
}

TEST(rasops, the_cursor_is_drawn_and_taken_away)
{
    test_font font(8, 16);
    test_screen s(8, 640, 200, font);
    ASSERT_EQ(s.init(0, 0), 0);
    // Switching off a cursor that was not drawn records the position but must not invert the cell.
    s.ri.ops.cursor(&s.ri, false, 2, 3);
    EXPECT_EQ(std::pair(s.ri.cursor_row, s.ri.cursor_column), std::pair(2, 3));
    EXPECT_EQ(s.pixel(24, 32), 0u);
    s.ri.ops.cursor(&s.ri, true, 2, 3);
    EXPECT_EQ(s.pixel(24, 32), 0xffu);
    EXPECT_EQ(s.pixel(23, 32), 0u);
    // Moving the cursor restores the old cell by itself, with no call to switch it off in between.
    s.ri.ops.cursor(&s.ri, true, 0, 0);
    EXPECT_EQ(s.pixel(24, 32), 0u);
    EXPECT_EQ(s.pixel(0, 0), 0xffu);
}

// Depth 1 with cells that straddle bytes and words: columns move without touching their neighbours.
TEST(rasops, narrow_cells_on_one_bit_move_and_erase_exactly)
{
    // With 6 pixels to a cell, column 5 covers bits 30 to 35 and so crosses the first 32-bit word.
    test_font font(6, 8);
    test_screen s(1, 256, 16, font);
    ASSERT_EQ(s.init(2, 40), 0);
    ASSERT_EQ(s.ri.columns, 37); // 240 pixels, cut to whole words
    std::mt19937 random(7);
    // Random contents make a stray write beside the moved cells visible.
    for (uint8_t& byte : s.memory)
        byte = uint8_t(random());
    struct {
        // Source and target overlap in each move, to the right and to the left, so a copy in the
        // wrong direction would read cells it had already overwritten. The farthest source ends at
        // (9 + 31) * 6 = 240, inside the 256-pixel line.
        unsigned from, to, count;
    } moves[] = {{0, 3, 10}, {5, 1, 12}, {2, 7, 30}, {9, 4, 31}};
    for (const auto& m : moves) {
        std::vector<uint32_t> before(256 * 8);
        for (int y = 0; y < 8; y++)
            for (int x = 0; x < 256; x++)
                before[y * 256 + x] = s.pixel(x, y);
        s.ri.ops.copycols(&s.ri, 0, m.from, m.to, m.count);
        for (int y = 0; y < 8; y++) {
            for (int x = 0; x < 256; x++) {
                const int column = x / 6;
                const bool moved = column >= int(m.to) && column < int(m.to + m.count);
                // Going from column 0 to 3, the pixel at x = 20 must be the old one at 20 - 18 =
                // 2.
                const uint32_t want =
                    moved ? before[y * 256 + x - 6 * int(m.to) + 6 * int(m.from)] : before[y * 256 + x];
                ASSERT_EQ(s.pixel(x, y), want) << m.from << "->" << m.to << " at " << x << "," << y;
            }
        }
    }
    std::vector<uint32_t> before(256);
    for (int x = 0; x < 256; x++)
        before[x] = s.pixel(x, 12);
    s.ri.ops.erasecols(&s.ri, 1, 5, 3, s.attr(0, 0, ATTR_REVERSE)); // background 15: set bits
    // Columns 5 to 7 are pixels 30 to 47; those on either side must keep their random bits.
    for (int x = 0; x < 256; x++)
        EXPECT_EQ(s.pixel(x, 12), x >= 30 && x < 48 ? 1u : before[x]) << x;
}

TEST(rasops, line_drawing_glyphs_are_made_unless_refused)
{
    test_font font(12, 22);
    // Flags of 0 leave out RI_NO_AUTO, which is what lets init make the glyphs.
    test_screen s(8, 640, 200, font, 0);
    ASSERT_EQ(s.init(0, 0), 0);
    ASSERT_NE(s.ri.line_font.data, nullptr);
    EXPECT_EQ(s.ri.line_font.first_char, WSFONT_BOX_GLYPH);
    // A cross: the down arm is column 5 and 6 from row 11.
    s.ri.ops.putchar(&s.ri, 0, 0, WSFONT_BOX_GLYPH | BOX_UP | BOX_DOWN, s.attr(7, 0));
    EXPECT_EQ(s.pixel(5, 0), 7u);
    EXPECT_EQ(s.pixel(6, 21), 7u);
    EXPECT_EQ(s.pixel(0, 11), 0u);
    test_screen none(8, 640, 200, font, RI_NO_AUTO);
    ASSERT_EQ(none.init(0, 0), 0);
    EXPECT_EQ(none.ri.line_font.data, nullptr);
}

} // namespace

namespace {

// A font of a byte for each pixel blends its partly covered pixels in the screen's colour layout.
TEST(rasops, anti_aliased_glyphs_blend)
{
    // One byte of coverage for each pixel, in two rows of four.
    static uint8_t coverage[] = {0, 255, 128, 64, 255, 0, 0, 0};
    display_font font = {
        "soft", 'A', 1, FONT_ENCODING_LATIN1, 4, 2, 4, FONT_ORDER_FORWARD, FONT_ORDER_FORWARD, coverage};
    test_font unused(8, 16);
    test_screen s(16, 64, 16, unused);
    // Replaced before init, because the painter is chosen from the font.
    s.ri.font = &font;
    ASSERT_EQ(s.init(0, 0), 0);
    ASSERT_EQ(s.ri.ops.putchar, rasops15_putchar_aa);
    s.ri.ops.putchar(&s.ri, 0, 0, 'A', s.attr(15, 0));
    // Coverage 128 of white over black comes to 127 in each channel and 64 to 63. Cut to 5, 6 and
    // 5 bits, 127 gives 15, 31 and 15, or 0x7bef, and 63 gives 7, 15 and 7, or 0x39e7.
    const uint32_t half = (127 >> 3) << 11 | (127 >> 2) << 5 | 127 >> 3,
                   quarter = (63 >> 3) << 11 | (63 >> 2) << 5 | 63 >> 3;
    EXPECT_EQ(s.pixel(0, 0), 0u);
    EXPECT_EQ(s.pixel(1, 0), 0xffffu);
    EXPECT_EQ(s.pixel(2, 0), half);
    EXPECT_EQ(s.pixel(3, 0), quarter);
    EXPECT_EQ(s.pixel(0, 1), 0xffffu);
}

} // namespace
