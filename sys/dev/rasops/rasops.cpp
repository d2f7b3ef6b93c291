// The depth-independent half of the raster text: geometry, attributes, and the byte-wise operations.
#include "dev/rasops/rasops.h"

#include "abi/errno.h"
#include "arch/mips/intr.h"
#include "dev/wsfont/wsfont.h"
#include "kern/alloc/kmem.h"
#include "kern/log/printf.h"
#include "lib/string.h"

namespace {

constexpr int WANTED_ROWS = 25, WANTED_COLUMNS = 80, LEAST_ROWS = 10, LEAST_COLUMNS = 20;
constexpr uint32_t FONT_MIN_WIDTH = 4, FONT_MAX_WIDTH = 32;
constexpr int LINE_GLYPHS = 16;
constexpr unsigned FONT_CHOICE_WIDTH = 12;

// Bit of the word, read little-endian, that holds pixel `pixel` when each byte has its first pixel on top.
constexpr uint32_t pixel_bit(unsigned pixel) { return 1u << (8 * (pixel / 8) + 7 - pixel % 8); }

constexpr uint32_t pixels(unsigned first, unsigned count)
{
    uint32_t mask = 0;
    for (unsigned i = first; i < first + count && i < 32; i++)
        mask |= pixel_bit(i);
    return mask;
}

template <size_t N, typename F>
constexpr auto table(F f)
{
    std::array<uint32_t, N> t{};
    for (size_t i = 0; i < N; i++)
        t[i] = f(i);
    return t;
}

constexpr auto rmask_table = table<33>([](size_t n) { return pixels(0, unsigned(n)); });
constexpr auto lmask_table = table<33>([](size_t n) { return n == 0 ? 0u : pixels(unsigned(n), 32); });

constexpr std::array<uint8_t, 256 * 3> make_cmap()
{
    constexpr uint8_t base[16][3] = {
        {0, 0, 0},     {127, 0, 0},     {0, 127, 0},     {127, 127, 0},   {0, 0, 127}, {127, 0, 127},
        {0, 127, 127}, {199, 199, 199}, {127, 127, 127}, {255, 0, 0},     {0, 255, 0}, {255, 255, 0},
        {0, 0, 255},   {255, 0, 255},   {0, 255, 255},   {255, 255, 255},
    };
    std::array<uint8_t, 256 * 3> map{};
    for (unsigned i = 0; i < 256; i++) {
        const unsigned from = i < 16 ? i : i >= 248 ? i - 248 : i >= 240 ? i - 240 + 8 : 15;
        for (unsigned c = 0; c < 3; c++)
            map[3 * i + c] = base[from][c];
    }
    return map;
}

} // namespace

constexpr std::array<uint8_t, 256 * 3> rasops_cmap = make_cmap();
constexpr std::array<uint8_t, COLOR_COUNT> rasops_isgray = {1, 0, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 1};
constexpr std::array<uint32_t, 33> rasops_lmask = lmask_table;
constexpr std::array<uint32_t, 33> rasops_rmask = rmask_table;

static constexpr std::array<std::array<uint32_t, 32>, 32> make_pmask()
{
    std::array<std::array<uint32_t, 32>, 32> t{};
    for (unsigned x = 0; x < 32; x++)
        for (unsigned w = 0; w < 32; w++)
            t[x][w] = x == 0 && w == 0 ? ~0u : x + w > 32 ? 0 : pixels(x, w);
    return t;
}
constexpr std::array<std::array<uint32_t, 32>, 32> rasops_pmask = make_pmask();

constexpr std::array<uint32_t, 5> rasops_lmask32 = {0, 0xffffff00, 0xffff0000, 0xff000000, 0};
constexpr std::array<uint32_t, 5> rasops_rmask32 = {0, 0xff, 0xffff, 0xffffff, 0xffffffff};

void rasops_unpack_attr(cell_attr attr, int* foreground, int* background, int* underline)
{
    *foreground = int(attr >> RASOPS_FG_SHIFT & 0xf);
    *background = int(attr >> RASOPS_BG_SHIFT & 0xf);
    if (underline)
        *underline = int(attr & ATTR_UNDERLINE);
}

// The font

static int choose_font(rasops_screen* ri, int wanted_columns)
{
    wsfont_init();
    if (wanted_columns == 0)
        wanted_columns = WANTED_COLUMNS;
    int flags = WSFONT_FIND_BITMAP | WSFONT_FIND_BEST_WIDTH;
    if (ri->flags & RI_ENABLE_ALPHA)
        flags |= WSFONT_FIND_ALPHA;
    if (ri->flags & RI_PREFER_ALPHA)
        flags |= WSFONT_PREFER_ALPHA;
    if (ri->flags & RI_PREFER_WIDEFONT)
        flags |= WSFONT_PREFER_WIDER;
    const int cookie =
        wsfont_find(nullptr, ri->width / wanted_columns, 0, 0, FONT_ORDER_FORWARD, FONT_ORDER_FORWARD, flags);
    if (cookie <= 0) {
        aprint_error("%s: font table is empty\n", "rasops_init");
        return -1;
    }
    if (wsfont_lock(cookie, &ri->font) != 0) {
        aprint_error("%s: couldn't lock font\n", "rasops_init");
        return -1;
    }
    ri->font_cookie = cookie;
    return 0;
}

static uint32_t repeat_byte(uint8_t byte) { return byte * 0x01010101u; }

static uint8_t scale_component(uint8_t value, uint8_t size)
{
    return size <= 8 ? uint8_t(value >> (8 - size)) : uint8_t(value << (size - 8));
}

static uint32_t direct_colour(const rasops_screen* ri, unsigned index)
{
    const uint8_t* c = &rasops_cmap[3 * index];
    return uint32_t(scale_component(c[0], ri->red_size)) << ri->red_shift |
           uint32_t(scale_component(c[1], ri->green_size)) << ri->green_shift |
           uint32_t(scale_component(c[2], ri->blue_size)) << ri->blue_shift;
}

static void fill_device_colors(rasops_screen* ri)
{
    for (unsigned i = 0; i < COLOR_COUNT; i++) {
        uint32_t word;
        switch (ri->depth) {
        case 1:
            word = i == 0 ? 0 : ~0u;
            break;
        case 8:
            word = repeat_byte(uint8_t(ri->flags & RI_8BIT_IS_RGB ? direct_colour(ri, i) : i));
            break;
        default: {
            uint16_t pixel = uint16_t(direct_colour(ri, i));
            if (ri->flags & RI_BSWAP)
                pixel = uint16_t(pixel << 8 | pixel >> 8);
            word = uint32_t(pixel) << 16 | pixel;
        }
        }
        ri->device_colors[i] = word;
    }
}

int rasops_init(rasops_screen* ri, int wanted_rows, int wanted_columns)
{
    ri->line_font = {};
    if (!ri->font && choose_font(ri, wanted_columns) != 0)
        return -1;
    if (reinterpret_cast<uintptr_t>(ri->bits) & 3) {
        aprint_error("%s: bits not aligned on 32-bit boundary\n", "rasops_init");
        return -1;
    }
    if (ri->stride & 3) {
        aprint_error("%s: stride not aligned on 32-bit boundary\n", "rasops_init");
        return -1;
    }
    if (rasops_reconfig(ri, wanted_rows, wanted_columns) != 0)
        return -1;
    fill_device_colors(ri);
    return 0;
}

// Line-drawing glyphs

// Rows are big-endian: the leftmost pixel is the top bit of the first byte.
static void set_pixel_bit(uint8_t* row, int x) { row[x / 8] |= uint8_t(0x80 >> (x % 8)); }

static void draw_line_glyph(const display_font& f, uint8_t* glyph, unsigned directions)
{
    const int w = int(f.width), h = int(f.height), stride = int(f.stride);
    const int hx = (w + 1) / 2, hy = (h + 1) / 2, half = w / 2;
    constexpr unsigned UP = BOX_UP, RIGHT = BOX_RIGHT, DOWN = BOX_DOWN, LEFT = BOX_LEFT;
    if (f.antialiased()) {
        const auto dot = [&](int x, int y) {
            if (x < w && y < h)
                glyph[y * w + x] = 255;
        };
        if (directions & UP)
            for (int y = 0; y <= hy; y++)
                dot(hx, y);
        if (directions & DOWN)
            for (int y = hy; y < h; y++)
                dot(hx, y);
        if (directions & RIGHT)
            for (int x = hx; x < w; x++)
                dot(x, hy);
        if (directions & LEFT)
            for (int x = 0; x <= hx; x++)
                dot(x, hy);
        return;
    }
    const auto dot = [&](int x, int y) {
        if (x >= 0 && x < w && y >= 0 && y < h)
            set_pixel_bit(&glyph[y * stride], x);
    };
    if (directions & UP)
        for (int y = 0; y < hy; y++)
            dot(half - 1, y), dot(half, y);
    if (directions & DOWN)
        for (int y = hy; y < h; y++)
            dot(half - 1, y), dot(half, y);
    if (directions & RIGHT)
        for (int x = hx; x < hx + half; x++)
            dot(x, hy - 1), dot(x, hy);
    if (directions & LEFT)
        for (int x = 0; x < half; x++)
            dot(x, hy - 1), dot(x, hy);
}

static void make_line_font(rasops_screen* ri)
{
    display_font& lf = ri->line_font;
    const size_t glyph_bytes = size_t(lf.height) * lf.stride;
    if (!lf.antialiased() && lf.stride != 1 && lf.stride != 2 && lf.stride != 4) {
        aprint_verbose("%s: font stride assumptions botched", "rasops_reconfig");
        return;
    }
    lf.data = static_cast<uint8_t*>(kmem_zalloc(glyph_bytes * LINE_GLYPHS, KM_SLEEP));
    for (unsigned i = 1; i < LINE_GLYPHS; i++)
        draw_line_glyph(lf, lf.data + i * glyph_bytes, i);
}

// Configuration

static void install_operations(rasops_screen* ri)
{
    ri->ops.mapchar = rasops_mapchar;
    ri->ops.copyrows = rasops_copyrows;
    ri->ops.copycols = rasops_copycols;
    ri->ops.erasecols = rasops_erasecols;
    ri->ops.eraserows = rasops_eraserows;
    ri->ops.cursor = rasops_cursor;
    ri->do_cursor = rasops_do_cursor;
    constexpr unsigned colour_capabilities =
        SCREEN_COLORS | SCREEN_REVERSE | SCREEN_HIGHLIGHT | SCREEN_UNDERLINE;
    ri->capabilities &= ~colour_capabilities;
    if ((ri->flags & RI_FORCEMONO) || ri->depth < 8) {
        ri->ops.allocattr = rasops_allocattr_mono;
        ri->capabilities |= SCREEN_REVERSE | SCREEN_UNDERLINE;
    } else {
        ri->ops.allocattr = rasops_allocattr_color;
        ri->capabilities |= colour_capabilities;
    }
}

static void centre(rasops_screen* ri, int pixel_bits)
{
    if (!(ri->flags & RI_CENTER)) {
        ri->x_origin = ri->y_origin = 0;
        return;
    }
    const int x_offset = ((pixel_bits * ri->width / 8 - ri->text_line_bytes) / 2) & ~3;
    const int y_offset = (ri->height - ri->text_height) / 2;
    const ptrdiff_t advance = ptrdiff_t(y_offset) * ri->stride + x_offset;
    ri->bits += advance;
    if (ri->second_copy)
        ri->second_copy += advance;
    const ptrdiff_t moved = ri->bits - ri->base_bits;
    ri->y_origin = int(moved / ri->stride);
    ri->x_origin = int(moved % ri->stride * 8 / pixel_bits);
}

static int reconfigure(rasops_screen* ri, int wanted_rows, int wanted_columns)
{
    if (wanted_rows == 0)
        wanted_rows = WANTED_ROWS;
    if (wanted_columns == 0)
        wanted_columns = WANTED_COLUMNS;

    display_font& lf = ri->line_font;
    if (lf.data) {
        kmem_free(lf.data, size_t(lf.height) * lf.stride * LINE_GLYPHS);
        lf.data = nullptr;
    }
    const display_font& f = *ri->font;
    lf.first_char = WSFONT_BOX_GLYPH;
    lf.char_count = LINE_GLYPHS;
    lf.width = f.width;
    lf.height = f.height;
    lf.stride = f.stride;

    if (f.width < FONT_MIN_WIDTH || f.width > FONT_MAX_WIDTH) {
        aprint_error("%s: fontwidth assumptions botched", "rasops_reconfig");
        return -1;
    }
    if (ri->flags & RI_NO_AUTO)
        lf = {};
    else
        make_line_font(ri);

    const int pixel_bits = ri->depth == 15 ? 16 : ri->depth;
    if (ri->flags & RI_CFGDONE) {
        ri->bits = ri->base_bits;
        ri->second_copy = ri->base_second_copy;
    }

    const int columns = max(wanted_columns, LEAST_COLUMNS), rows = max(wanted_rows, LEAST_ROWS);
    ri->text_width = min(columns * int(f.width), ri->width);
    ri->text_height = min(rows * int(f.height), ri->height);
    while (ri->text_width > 0 && ri->text_width * pixel_bits % 32 != 0)
        ri->text_width--;

    ri->text_line_bytes = ri->text_width * pixel_bits / 8;
    ri->columns = ri->text_width / int(f.width);
    ri->rows = ri->text_height / int(f.height);
    ri->cursor_row = ri->cursor_column = 0;
    ri->pixel_bytes = ri->depth == 15 ? 2 : ri->depth / 8;
    ri->cell_bytes = int(f.width) * pixel_bits / 8;
    ri->cell_row_bytes = int(f.height) * ri->stride;
    ri->glyph_bytes = int(f.height * f.stride);
    ri->base_bits = ri->bits;
    ri->base_second_copy = ri->second_copy;

    if (ri->flags & RI_CLEAR) {
        memset(ri->base_bits, 0, size_t(ri->height) * ri->stride);
        if (ri->base_second_copy)
            memset(ri->base_second_copy, 0, size_t(ri->height) * ri->stride);
    }
    centre(ri, pixel_bits);

    ri->underline_offset = int(f.height) / 16;
    ri->underline_height = (int(f.height) + 15) / 16;
    install_operations(ri);

    switch (ri->depth) {
    case 1:
        rasops1_init(ri);
        break;
    case 8:
        rasops8_init(ri);
        break;
    case 15:
    case 16:
        rasops15_init(ri);
        break;
    default:
        ri->flags &= ~RI_CFGDONE;
        aprint_error("%s: depth not supported\n", "rasops_reconfig");
        return -1;
    }
    ri->flags |= RI_CFGDONE;
    return 0;
}

int rasops_reconfig(rasops_screen* ri, int wanted_rows, int wanted_columns)
{
    const spl_guard high(IPL_HIGH);
    return reconfigure(ri, wanted_rows, wanted_columns);
}

// Attributes

int rasops_allocattr_color(void*, unsigned fg, unsigned bg, unsigned flags, cell_attr* attr)
{
    if (fg >= COLOR_COUNT || bg >= COLOR_COUNT || (flags & ATTR_BLINK))
        return EINVAL;
    if (flags & ATTR_COLORS) {
        if ((flags & ATTR_HIGHLIGHT) && fg < COLOR_BRIGHT)
            fg += COLOR_BRIGHT;
    } else {
        fg = flags & ATTR_HIGHLIGHT ? COLOR_WHITE + COLOR_BRIGHT : COLOR_WHITE;
        bg = COLOR_BLACK;
    }
    if (flags & ATTR_REVERSE) {
        const unsigned swap = fg;
        fg = bg;
        bg = swap;
    }
    *attr = (flags & RASOPS_REQUEST_MASK) | fg << RASOPS_FG_SHIFT | bg << RASOPS_BG_SHIFT |
            (rasops_isgray[fg] ? RASOPS_FG_GRAY : 0) | (rasops_isgray[bg] ? RASOPS_BG_GRAY : 0);
    return 0;
}

int rasops_allocattr_mono(void*, unsigned, unsigned, unsigned flags, cell_attr* attr)
{
    if (flags & (ATTR_HIGHLIGHT | ATTR_BLINK | ATTR_COLORS))
        return EINVAL;
    *attr = flags | (flags & ATTR_REVERSE ? 0x00ff0000u : 0xff000000u);
    return 0;
}

// Characters

const display_font* rasops_glyph_font(const rasops_screen* ri, unsigned glyph)
{
    const display_font* f = (glyph >> 24 & 0x7f) == 1 && ri->line_font.data ? &ri->line_font : ri->font;
    return glyph - f->first_char < f->char_count ? f : nullptr;
}

int rasops_mapchar(void* cookie, unsigned character, unsigned* glyph)
{
    const auto* ri = static_cast<rasops_screen*>(cookie);
    const int mapped = wsfont_map_unichar(ri->font, character);
    if (mapped < 0 || !rasops_glyph_font(ri, unsigned(mapped))) {
        *glyph = ' ';
        return GLYPH_MISSING;
    }
    *glyph = unsigned(mapped);
    return GLYPH_EXACT;
}

void rasops_cursor(void* cookie, bool on, unsigned row, unsigned column)
{
    auto* ri = static_cast<rasops_screen*>(cookie);
    if (ri->flags & RI_CURSOR)
        ri->do_cursor(ri);
    ri->cursor_row = int(row);
    ri->cursor_column = int(column);
    if (on) {
        ri->flags |= RI_CURSOR;
        ri->do_cursor(ri);
    } else {
        ri->flags &= ~RI_CURSOR;
    }
}

static void mirror(const rasops_screen* ri, const uint8_t* at, size_t length)
{
    if (ri->second_copy)
        memcpy(ri->second_copy + (at - ri->bits), at, length);
}

void rasops_do_cursor(rasops_screen* ri)
{
    uint8_t* line = ri->bits + ri->cursor_row * ri->cell_row_bytes + ri->cursor_column * ri->cell_bytes;
    for (uint32_t y = 0; y < ri->font->height; y++, line += ri->stride) {
        if (ri->cell_bytes == 1) {
            *line = uint8_t(~*line);
            mirror(ri, line, 1);
            continue;
        }
        uint8_t* p = line;
        int left = ri->cell_bytes;
        auto* word = reinterpret_cast<uint32_t*>(reinterpret_cast<uintptr_t>(p) & ~uintptr_t(3));
        uint32_t* const first = word;
        if (const int lead = (4 - int(reinterpret_cast<uintptr_t>(p) & 3)) & 3) {
            *word++ ^= rasops_lmask32[4 - lead];
            left -= lead;
        }
        for (; left >= 4; left -= 4)
            *word = ~*word, word++;
        if (left > 0)
            *word++ ^= rasops_rmask32[left];
        mirror(ri, reinterpret_cast<uint8_t*>(first), size_t(word - first) * 4);
    }
}

// Moving and erasing

void rasops_copyrows(void* cookie, unsigned from, unsigned to, unsigned count)
{
    auto* ri = static_cast<rasops_screen*>(cookie);
    if (from == to)
        return;
    const int lines = int(count * ri->font->height);
    uint8_t* source = ri->bits + from * ri->cell_row_bytes;
    uint8_t* destination = ri->bits + to * ri->cell_row_bytes;
    const size_t length = size_t(ri->text_line_bytes);
    if (from < to) {
        for (int n = lines - 1; n >= 0; n--) {
            uint8_t* d = destination + n * ri->stride;
            memmove(d, source + n * ri->stride, length);
            mirror(ri, d, length);
        }
    } else {
        for (int n = 0; n < lines; n++) {
            uint8_t* d = destination + n * ri->stride;
            memmove(d, source + n * ri->stride, length);
            mirror(ri, d, length);
        }
    }
}

void rasops_copycols(void* cookie, unsigned row, unsigned from, unsigned to, unsigned count)
{
    auto* ri = static_cast<rasops_screen*>(cookie);
    if (from == to)
        return;
    uint8_t* line = ri->bits + row * ri->cell_row_bytes;
    const size_t length = count * ri->cell_bytes;
    for (uint32_t y = 0; y < ri->font->height; y++, line += ri->stride) {
        uint8_t* d = line + to * ri->cell_bytes;
        memmove(d, line + from * ri->cell_bytes, length);
        mirror(ri, d, length);
    }
}

// Stores of the colour word, as wide as the alignment allows.
static void fill(uint8_t* p, size_t length, uint32_t colour)
{
    if (length == 1) {
        *p = uint8_t(colour);
        return;
    }
    if ((reinterpret_cast<uintptr_t>(p) & 1) && length > 0) {
        *p++ = uint8_t(colour);
        length--;
    }
    if ((reinterpret_cast<uintptr_t>(p) & 2) && length >= 2) {
        *reinterpret_cast<uint16_t*>(p) = uint16_t(colour);
        p += 2, length -= 2;
    }
    for (; length >= 4; p += 4, length -= 4)
        *reinterpret_cast<uint32_t*>(p) = colour;
    if (length >= 2) {
        *reinterpret_cast<uint16_t*>(p) = uint16_t(colour);
        p += 2, length -= 2;
    }
    if (length)
        *p = uint8_t(colour);
}

static void fill_lines(rasops_screen* ri, uint8_t* start, int lines, size_t length, cell_attr attr)
{
    const uint32_t colour = ri->device_colors[attr >> RASOPS_BG_SHIFT & 0xf];
    for (int n = 0; n < lines; n++, start += ri->stride) {
        fill(start, length, colour);
        mirror(ri, start, length);
    }
}

void rasops_erasecols(void* cookie, unsigned row, unsigned column, unsigned count, cell_attr attr)
{
    auto* ri = static_cast<rasops_screen*>(cookie);
    fill_lines(ri, ri->bits + row * ri->cell_row_bytes + column * ri->cell_bytes, int(ri->font->height),
               count * ri->cell_bytes, attr);
}

void rasops_eraserows(void* cookie, unsigned row, unsigned count, cell_attr attr)
{
    auto* ri = static_cast<rasops_screen*>(cookie);
    if ((ri->flags & RI_FULLCLEAR) && count == unsigned(ri->rows)) {
        const uint32_t colour = ri->device_colors[attr >> RASOPS_BG_SHIFT & 0xf];
        const size_t length = size_t(ri->height) * ri->stride;
        fill(ri->base_bits, length, colour);
        if (ri->base_second_copy)
            fill(ri->base_second_copy, length, colour);
        return;
    }
    fill_lines(ri, ri->bits + row * ri->cell_row_bytes, int(count * ri->font->height),
               size_t(ri->text_line_bytes), attr);
}

int rasops_get_cmap(rasops_screen* ri, uint8_t* buffer, size_t length)
{
    constexpr size_t full_map = sizeof(rasops_cmap);
    if (ri->depth == 8 && (ri->flags & RI_8BIT_IS_RGB)) {
        if (length < full_map)
            return EINVAL;
        for (unsigned i = 0; i < 256; i++) {
            const unsigned r3 = i >> 5 & 7, g3 = i >> 2 & 7, b2 = i & 3;
            buffer[3 * i] = uint8_t(r3 << 5 | r3 << 2 | r3 >> 1);
            buffer[3 * i + 1] = uint8_t(g3 << 5 | g3 << 2 | g3 >> 1);
            buffer[3 * i + 2] = uint8_t(b2 * 0x55);
        }
        return 0;
    }
    memcpy(buffer, rasops_cmap.data(), min(length, full_map));
    return 0;
}
