// The STIC layer: chip set-up, the text screens drawn with packets, screen switches, requests, and the
// device through which a graphics server maps the board.
#include "dev/tcfb/stic.h"

#include "abi/device.h"
#include "abi/errno.h"
#include "abi/stic.h"
#include "arch/mips/copy.h"
#include "arch/mips/cpu.h"
#include "arch/mips/param.h"
#include "dev/rasops/rasops.h"
#include "dev/tcfb/tcfb.h"
#include "dev/wsfont/wsfont.h"
#include "kern/alloc/kmem.h"
#include "kern/device/device.h"
#include "kern/device/devsw.h"
#include "kern/log/printf.h"
#include "kern/proc/lwp.h"
#include "kern/security/kauth.h"
#include "lib/string.h"

// Text reaches the screen through the emulops: each operation first records its change in the
// screen's cell array, then, if that screen is visible, builds packets in the memory pbuf_get()
// returns and starts them with pbuf_post(). A switch redraws a screen from those cells, either at
// once or from a callout. Cursor and colour changes take another path: they are stored in
// si->display with a bit in `changes`, and stic_flush() later writes the marked parts to the VDAC.
// The board's address fields and packet hooks must be set before stic_init(), which has to precede
// stic_cnattach() and stic_attach(), since they use the font and screen sizes it works out.
constinit stic_device stic_consinfo = {};
// Static, so that stic_cnattach() can bring up a console without allocating. Its cells stay null
// until stic_attach() allocates them, and drawing works meanwhile without a copy.
constinit stic_screen stic_consscr = {};
// Filled in attach order and indexed by the minor number; a null entry is a unit that has not
// attached.
constinit stic_device* stic_info[STIC_MAX_UNITS] = {};
constinit int stic_unit = 0;

namespace {

constexpr uint32_t PACKET_LINE = 0x411, PACKET_COPY = 0x405, PACKET_GLYPH = 0xa21;
// The top byte is the number of primitives in the packet, the same form that copier::flush()
// computes for its triples.
constexpr uint32_t ONE_PRIMITIVE = 0x1ffffff, TWO_HALVES = 0x2ffffff, FOUR_HALVES = 0x4ffffff;
constexpr uint32_t LINE_MODE = 0x20001, GLYPH_MODE = 0x20201;
constexpr uint32_t COPY_ROWS = 0x1a0001, COPY_COLUMNS = 0xa0001, COPY_COLUMNS_RIGHT = 0x80a0001;
// The count has only the top eight bits of the packet's second word.
constexpr unsigned MOST_TRIPLES = 255;
// Added to a screen position to get the value the cursor registers take.
constexpr int CURSOR_X_OFFSET = 370, CURSOR_Y_OFFSET = 37;
constexpr uint32_t DEFAULT_ATTR = 0x70007;
constexpr unsigned STIC_CURSOR_MAX = 64;

constexpr uint16_t VDAC_COMMAND_0 = 0x0201, VDAC_COMMAND_1 = 0x0202, VDAC_CURSOR_COMMAND = 0x0300,
                   VDAC_CURSOR_X = 0x0301, VDAC_CURSOR_RAM = 0x0400, VDAC_CURSOR_COLOR_1 = 0x0181,
                   VDAC_CURSOR_COLOR_2 = 0x0182;
constexpr size_t VDAC_ADDRESS_LOW = 0x0, VDAC_ADDRESS_HIGH = 0x4, VDAC_REGISTER = 0x8, VDAC_CMAP = 0xc;
// Multiplying a byte by this repeats it in the three low bytes of a word: 0xc0 becomes 0xc0c0c0.
// Colour indices in packets are spread the same way.
constexpr uint32_t ALL_LANES = 0x010101;

// The text colours: the first sixteen of the system's.
const uint8_t* const stic_cmap = rasops_cmap.data();

uint32_t point(int x, int y8) { return uint32_t(x) << 19 | uint32_t(y8); }

void vdac_put(const stic_device* si, size_t port, uint8_t value)
{
    *reinterpret_cast<volatile uint32_t*>(si->vdac + port) = value * ALL_LANES;
}

// Sets the address that the next VDAC_REGISTER or VDAC_CMAP access uses. Callers select once and
// then write a run of bytes to consecutive addresses, so nothing else may select in the middle of
// a run.
void vdac_select(const stic_device* si, uint16_t address)
{
    vdac_put(si, VDAC_ADDRESS_LOW, address & 0xff);
    vdac_put(si, VDAC_ADDRESS_HIGH, address >> 8);
}

bool visible(const stic_screen* ss) { return ss->flags & STIC_SCREEN_VISIBLE; }

stic_screen* screen_of(void* cookie) { return static_cast<stic_screen*>(cookie); }

// The low four bits of an attribute are the foreground and the next four the background: 0x47 is
// colour 7 on colour 4.
unsigned foreground(cell_attr attr) { return attr & 0xf; }
unsigned background(cell_attr attr) { return attr >> 4 & 0xf; }

// Builds a packet in the next half of the buffer, and starts it.
class packet {
public:
    // Takes its memory from the board at once. Nothing is sent until post() is called, as there is
    // no destructor to do it, and add() checks no limit.
    explicit packet(stic_device* si) : si_(si), words_(si->pbuf_get(si)) {}
    void add(uint32_t word) { words_[length_++] = word; }
    void post() { (void)si_->pbuf_post(si_, words_); }

private:
    stic_device* si_;
    uint32_t* words_;
    size_t length_ = 0;
};

// A band of `height` pixel lines from line y, across [x0, x1).
void send_band(stic_device* si, int x0, int x1, int y, int height, unsigned colour)
{
    const int w = 4 * height - 1;
    packet p(si);
    for (uint32_t word : {PACKET_LINE, ONE_PRIMITIVE, 0u, LINE_MODE, uint32_t(w), colour * ALL_LANES,
                          point(x0, 8 * y + w), point(x1, 8 * y + w)})
        p.add(word);
    p.post();
}

// Gives one row of a glyph as 16 bits, the first byte in the low half. The glyph must lie within
// the font, which stic_putchar() checks.
uint16_t glyph_row(const display_font& font, unsigned glyph, unsigned row)
{
    // send_glyph() asks for rows in blocks of 16, so a font of 12 or 22 lines runs past its end
    // here; those rows are blank.
    if (row >= font.height)
        return 0;
    // Glyphs are character codes, hence the subtraction. With first_char 32, height 16 and stride
    // 2, row 3 of glyph 65 is at (33 * 16 + 3) * 2 = 1062.
    const uint8_t* g = font.data + ((glyph - font.first_char) * font.height + row) * font.stride;
    return uint16_t(g[0] | (font.stride > 1 ? g[1] << 8 : 0));
}

// Paints a whole cell, so no erase is needed first: the glyph's bits go out in the foreground
// colour, then the inverted bits in the background colour. Fonts over 16 lines need a second pair
// for the lower rows, so a glyph has at most 32 lines.
void send_glyph(stic_device* si, int x, int y, unsigned glyph, cell_attr attr)
{
    const display_font& font = *si->font;
    const int fh = int(font.height), fw = int(font.width);
    const uint32_t fg = foreground(attr) * ALL_LANES, bg = background(attr) * ALL_LANES;
    // The negated offset of the cell within a stamp, four bits for each axis. With stamp_x 5 and
    // stamp_y_mask 3, x = 13 gives -3, or 0xd, and y = 18 gives -2, or 0xe: align is 0xd000e.
    const uint32_t align =
        (uint32_t(-(x % si->stamp_x)) << 16 & 0xf0000) | (uint32_t(-(y & si->stamp_y_mask)) & 0xf);
    packet p(si);
    for (uint32_t word : {PACKET_GLYPH, fh <= 16 ? TWO_HALVES : FOUR_HALVES, 0u, GLYPH_MODE})
        p.add(word);

    // Adds one primitive of 13 words: eight mask words with two rows each, the even row in the low
    // half, then alignment, start, end, line width and colour. The number of calls must match the
    // count in the packet's second word.
    const auto half = [&](unsigned first_row, bool inverted, uint32_t a, uint32_t start, uint32_t end,
                          uint32_t lines, uint32_t colour) {
        for (unsigned r = 0; r < 16; r += 2) {
            uint32_t word = glyph_row(font, glyph, first_row + r) |
                            uint32_t(glyph_row(font, glyph, first_row + r + 1)) << 16;
            p.add(inverted ? ~word : word);
        }
        for (uint32_t word : {a, start, end, lines, colour})
            p.add(word);
    };
    // As in send_band(), this limits the height drawn. A 12-line font gives 47, so the blank rows
    // 12 to 15, which inversion turns into set bits, stay outside the cell.
    const int lines = 4 * min(fh, 16) - 1;
    const uint32_t start = point(x, 8 * y + lines), end = uint32_t(x + fw) << 19 | ((8 * y + lines) & 0xffff);
    half(0, false, align, start, end, uint32_t(lines), fg);
    half(0, true, align, start, end, uint32_t(lines), bg);
    if (fh > 16) {
        const uint32_t a2 = (align & 0xff0000) | (align & 0x7f);
        // The lower part starts 16 lines down, which is 128 eighths, and 4 * fh - 65 is 4 * (fh -
        // 16) - 1: a 24-line font gives 31 for its remaining 8 lines.
        const int l2 = 4 * fh - 65, y8 = 8 * y + 128 + l2;
        const uint32_t s2 = point(x, y8), e2 = (uint32_t(x + fw) << 19) + uint32_t(y8 & 0xffff);
        half(16, false, a2, s2, e2, uint32_t(l2), fg);
        half(16, true, a2, s2, e2, uint32_t(l2), bg);
    }
    p.post();
}

// Copy triples, at most 255 to a packet, written straight into the packet buffer.
class copier {
public:
    copier(stic_device* si, uint32_t mode) : si_(si), mode_(mode) {}
    // Sends the last, partly filled packet, so a copy is complete only when the copier goes out of
    // scope.
    ~copier() { flush(); }

    void add(uint32_t length, uint32_t from, uint32_t to)
    {
        // The packet is fetched on the first triple, so a copier that is given nothing posts
        // nothing. The second header word is a placeholder until flush() knows the count.
        if (count_ == 0) {
            words_ = si_->pbuf_get(si_);
            for (uint32_t word : {PACKET_COPY, 0u, 0u, mode_, 1u})
                words_[length_++] = word;
        }
        // The length arrives in pixels and is sent in eighths, like the coordinates.
        for (uint32_t word : {length * 8, from, to})
            words_[length_++] = word;
        if (++count_ == MOST_TRIPLES)
            flush();
    }

private:
    void flush()
    {
        if (count_ == 0)
            return;
        // Three triples give 0x3ffffff. Clearing the counters below makes the next add() fetch a
        // new packet: 1008 lines go out as three packets of 255 and one of 243.
        words_[1] = count_ << 24 | 0xffffff;
        (void)si_->pbuf_post(si_, words_);
        count_ = 0;
        length_ = 0;
    }

    stic_device* si_;
    uint32_t mode_;
    uint32_t* words_ = nullptr;
    unsigned count_ = 0;
    size_t length_ = 0;
};

void set_cells(stic_screen* ss, unsigned first, unsigned count, uint16_t value)
{
    // There is no copy to keep for a console before stic_attach(), or while stic_do_switch() has
    // set the cells aside.
    if (!ss->cells)
        return;
    for (unsigned i = 0; i < count; i++)
        ss->cells[first + i] = value;
}

} // namespace

// Drawing

static void stic_erasecols(void* cookie, unsigned row, unsigned column, unsigned count, cell_attr attr)
{
    stic_screen* ss = screen_of(cookie);
    stic_device* si = ss->si;
    // The cells are updated even for a hidden screen, since a later switch draws from them. An
    // erased cell holds glyph 0 and the attribute, whose background is what shows.
    set_cells(ss, row * unsigned(si->columns) + column, count, uint16_t(attr));
    if (!visible(ss))
        return;
    send_band(si, int(column) * si->font_width, int(column + count) * si->font_width,
              int(row) * si->font_height, si->font_height, background(attr));
}

static void stic_eraserows(void* cookie, unsigned row, unsigned count, cell_attr attr)
{
    stic_screen* ss = screen_of(cookie);
    stic_device* si = ss->si;
    set_cells(ss, row * unsigned(si->columns), count * unsigned(si->columns), uint16_t(attr));
    if (!visible(ss))
        return;
    // Runs to the full screen width, not the last column, so the strip beside the text is cleared
    // too: with a 12-pixel font, 106 columns end at pixel 1272.
    send_band(si, 0, STIC_WIDTH, int(row) * si->font_height, int(count) * si->font_height, background(attr));
}

static void stic_putchar(void* cookie, unsigned row, unsigned column, unsigned glyph, cell_attr attr)
{
    stic_screen* ss = screen_of(cookie);
    stic_device* si = ss->si;
    // Glyph 0 is the blank that stic_mapchar() returns, and a plain band is enough for it.
    if (glyph == 0)
        return stic_erasecols(cookie, row, column, 1, attr);
    // Glyph 0x41 with attribute 0x07 is kept as 0x4107.
    if (ss->cells)
        ss->cells[row * unsigned(si->columns) + column] = uint16_t(glyph << 8 | (attr & 0xff));
    const display_font& font = *si->font;
    // The subtraction is unsigned, so a glyph below first_char wraps to a large number and one
    // comparison rejects both ends. Such a glyph stays in the cells but is not drawn.
    if (!visible(ss) || glyph - font.first_char >= font.char_count)
        return;
    send_glyph(si, int(column) * si->font_width, int(row) * si->font_height, glyph, attr);
}

static void stic_copycols(void* cookie, unsigned row, unsigned from, unsigned to, unsigned count)
{
    stic_screen* ss = screen_of(cookie);
    stic_device* si = ss->si;
    if (ss->cells) {
        uint16_t* line = ss->cells + row * unsigned(si->columns);
        memmove(line + to, line + from, count * sizeof(uint16_t));
    }
    if (!visible(ss))
        return;
    // Moving right onto part of itself, as from 10 to 11 with a count of 69, the source would be
    // overwritten before it was read if copied from the left; that case gets its own mode.
    const bool rightwards = to > from && to < from + count;
    copier copy(si, rightwards ? COPY_COLUMNS_RIGHT : COPY_COLUMNS);
    const int fw = si->font_width;
    // One triple for each pixel line of the row.
    for (int y = int(row) * si->font_height; y < int(row + 1) * si->font_height; y++)
        copy.add(count * unsigned(fw), point(int(from) * fw, 8 * y), point(int(to) * fw, 8 * y));
}

static void stic_copyrows(void* cookie, unsigned from, unsigned to, unsigned count)
{
    stic_screen* ss = screen_of(cookie);
    stic_device* si = ss->si;
    const unsigned columns = unsigned(si->columns);
    if (ss->cells)
        memmove(ss->cells + to * columns, ss->cells + from * columns, count * columns * sizeof(uint16_t));
    if (!visible(ss))
        return;
    copier copy(si, COPY_ROWS);
    const int fh = si->font_height, lines = int(count) * fh;
    if (from < to) {
        for (int n = lines - 1; n >= 0; n--)
            copy.add(STIC_WIDTH, point(0, 8 * (int(from) * fh + n)), point(0, 8 * (int(to) * fh + n)));
    } else {
        for (int n = 0; n < lines; n++)
            copy.add(STIC_WIDTH, point(0, 8 * (int(from) * fh + n)), point(0, 8 * (int(to) * fh + n)));
    }
}

// Records position and state in the screen, where stic_do_switch() finds them if it is hidden now.
// For a visible screen they are also put in si->display; a PXG board writes them at once, another
// board leaves them marked in `changes`.
static void stic_cursor(void* cookie, bool on, unsigned row, unsigned column)
{
    stic_screen* ss = screen_of(cookie);
    stic_device* si = ss->si;
    ss->cursor_x = int(column) * si->font_width;
    ss->cursor_y = int(row) * si->font_height;
    const spl_guard vm(IPL_VM);
    ss->flags = on ? ss->flags | STIC_SCREEN_CURSOR_ON : ss->flags & ~STIC_SCREEN_CURSOR_ON;
    if (!visible(ss))
        return;
    si->display.cursor.position = {ss->cursor_x, ss->cursor_y};
    si->display.cursor_enabled = on;
    si->display.changes |= TCFB_CHANGE_CURSOR_ON | TCFB_CHANGE_POSITION;
    if (si->type == DISPLAY_TYPE_PXG)
        stic_flush(si);
}

// The glyph is the character code itself, not an index into the font. A space is reported as
// missing with glyph 0, like characters the font lacks, so that stic_putchar() erases the cell
// instead of drawing it.
static int stic_mapchar(void* cookie, unsigned character, unsigned* glyph)
{
    const display_font& font = *screen_of(cookie)->si->font;
    if (character < font.first_char || character == ' ' || character - font.first_char >= font.char_count) {
        *glyph = 0;
        return GLYPH_MISSING;
    }
    *glyph = character;
    return GLYPH_EXACT;
}

// Builds the attribute byte and repeats it in the upper half: colour 2 on 4 is 0x42, returned as
// 0x420042. Without ATTR_COLORS the caller's colours are ignored and the text is white on colour
// 0. Blinking and underlined text is refused.
static int stic_allocattr(void*, unsigned fg, unsigned bg, unsigned flags, cell_attr* attr)
{
    if (flags & (ATTR_BLINK | ATTR_UNDERLINE))
        return EINVAL;
    if (!(flags & ATTR_COLORS))
        fg = COLOR_WHITE;
    const uint32_t b =
        (flags & ATTR_COLORS ? bg << 4 : 0) | (flags & ATTR_HIGHLIGHT ? fg + COLOR_BRIGHT : fg);
    *attr = b | b << 16;
    return 0;
}

const display_emulops stic_emulops = {
    .cursor = stic_cursor,
    .mapchar = stic_mapchar,
    .putchar = stic_putchar,
    .copycols = stic_copycols,
    .erasecols = stic_erasecols,
    .copyrows = stic_copyrows,
    .eraserows = stic_eraserows,
    .allocattr = stic_allocattr,
};

// Not const, because stic_init() fills in the columns, rows and font size. All boards share it, so
// it holds the values of the board initialised last.
constinit screen_type stic_stdscreen = {
    .name = "std",
    .ops = &stic_emulops,
    .capabilities = SCREEN_COLORS | SCREEN_HIGHLIGHT,
};
static const screen_type* const stic_screen_types[] = {&stic_stdscreen};
const screen_list stic_screenlist = {.count = 1, .types = stic_screen_types};

// The chips

void stic_reset(stic_device* si)
{
    stic_register(si, STIC_REG_CONTROL) = 0x30;
    delay(2000);
    stic_register(si, STIC_REG_CONTROL) = 0;
    stic_register(si, STIC_REG_BUS_38) = ~0u;
    delay(20000);

    // The module register gives the stamp's size: bit 11 adds one to a width of 4, and bits 9 and
    // 10 are the power of two of the height. 0xa00 means 5 by 2, with a mask of 1 and c = 3.
    // send_glyph() aligns by these values, so no text can be drawn before this has run.
    const uint32_t module = stic_register(si, STIC_REG_MODULE);
    const int xc = int(module >> 11 & 1), yc = int(module >> 9 & 3);
    si->stamp_x = 4 + xc;
    si->stamp_y = 1 << yc;
    si->stamp_y_mask = si->stamp_y - 1;
    const uint32_t c = uint32_t(yc << 1 | xc);
    const auto stamp = [si](size_t offset) -> volatile uint32_t&
    {
        return *reinterpret_cast<volatile uint32_t*>(si->stamp + offset);
    };
    stamp(0x2c0) = c;
    stamp(0x2d0) = 0;
    // The second set of stamp registers is written only when the stamp is more than one line high.
    if (yc != 0) {
        stamp(0x402c0) = c | 8;
        stamp(0x402d0) = 0;
    }

    stic_register(si, 0x18) = 0x04000427;
    stic_register(si, 0x14) = 0x04030406;
    stic_register(si, 0x10) = 0x00ff0154;
    stic_register(si, 0x0c) = 0xf5;
    stic_register(si, 0x08) = 0x01050125;
    stic_register(si, STIC_REG_INTERRUPT) = STIC_INT_SETUP;
    stic_register(si, STIC_REG_CONTROL) = 8;
}

static void init_display(stic_device* si);

void stic_init(stic_device* si)
{
    stic_reset(si);
    vdac_select(si, VDAC_COMMAND_0);
    vdac_put(si, VDAC_REGISTER, 0xc0);
    *reinterpret_cast<volatile uint32_t*>(si->vdac_reset) = 0;
    delay(1000);
    vdac_select(si, VDAC_COMMAND_1);
    // Ten consecutive registers from the one address selected above.
    for (uint8_t v : {0, 0xc2, 0xff, 0, 0, 0, 0, 0, 0, 0})
        vdac_put(si, VDAC_REGISTER, v);
    vdac_select(si, VDAC_CURSOR_COLOR_1);
    for (uint8_t v : {0xff, 0xff, 0xff, 0, 0, 0, 0xff, 0xff, 0xff})
        vdac_put(si, VDAC_REGISTER, v);

    wsfont_init();
    // A font 12 pixels wide is preferred; failing that, the second search accepts any width.
    // Without a font there is no text screen at all, so the failures panic.
    int cookie = wsfont_find(nullptr, 12, 0, 2, FONT_ORDER_BACKWARD, FONT_ORDER_FORWARD, WSFONT_FIND_BITMAP);
    if (cookie <= 0)
        cookie = wsfont_find(nullptr, 0, 0, 2, FONT_ORDER_BACKWARD, FONT_ORDER_FORWARD, WSFONT_FIND_BITMAP);
    if (cookie <= 0)
        panic("stic_init: font table is empty");
    if (wsfont_lock(cookie, &si->font) != 0)
        panic("stic_init: couldn't lock font");
    si->font_width = int(si->font->width);
    si->font_height = int(si->font->height);
    // Rounded down to an even number: a 6-pixel font would fit 213 columns and gets 212.
    si->columns = (STIC_WIDTH / si->font_width) & ~1;
    si->rows = STIC_HEIGHT / si->font_height;
    stic_stdscreen.columns = unsigned(si->columns);
    stic_stdscreen.rows = unsigned(si->rows);
    stic_stdscreen.font_width = unsigned(si->font_width);
    stic_stdscreen.font_height = unsigned(si->font_height);

    // This replaces the whole of si->display, so it must come before stic_setup_vdac(), whose
    // cursor, colours and change bits it would wipe out. These reach the chip at the next
    // stic_flush().
    init_display(si);
    stic_setup_vdac(si);
    stic_clear_screen(si);
    si->mode = SCREEN_MODE_TEXT;
}

// The first sixteen of the system's colours, and no more.
static void default_colours(tcfb_display* d)
{
    // Clearing first leaves every entry from COLOR_COUNT up black, whatever a graphics server had
    // loaded.
    memset(d->red, 0, sizeof(d->red));
    memset(d->green, 0, sizeof(d->green));
    memset(d->blue, 0, sizeof(d->blue));
    for (unsigned i = 0; i < COLOR_COUNT; i++) {
        d->red[i] = stic_cmap[3 * i];
        d->green[i] = stic_cmap[3 * i + 1];
        d->blue[i] = stic_cmap[3 * i + 2];
    }
}

// The text cursor: a block of the font's size, every other pixel set.
void stic_setup_vdac(stic_device* si)
{
    const spl_guard vm(IPL_VM);
    tcfb_cursor& c = si->display.cursor;
    memset(c.image, 0, sizeof(c.image));
    memset(c.mask, 0, sizeof(c.mask));
    // Eight bytes a row matches the width of 64 set below, from which stic_flush() works out the
    // row length. The font may be narrower; the rest of the row is transparent.
    constexpr unsigned row_bytes = 8;
    for (int i = 0; i < si->font_height; i++) {
        // Odd rows start one pixel later, which makes a checkerboard. Row 1, pixel 9 is byte 8 + 1
        // = 9, bit 1. Image and mask are equal, so the text shows through the pixels between.
        for (int j = i & 1; j < si->font_width; j += 2) {
            const unsigned byte = unsigned(i) * row_bytes + unsigned(j) / 8;
            c.image[byte] |= uint8_t(1 << (j % 8));
            c.mask[byte] |= uint8_t(1 << (j % 8));
        }
    }
    c.size = {STIC_CURSOR_MAX, uint32_t(si->font_height)};
    c.hot_spot = {0, 0};
    c.red[0] = c.green[0] = c.blue[0] = 0xff;
    c.red[1] = c.green[1] = c.blue[1] = 0;
    default_colours(&si->display);
    si->display.changes |= TCFB_CHANGE_CURSOR_COLORS | TCFB_CHANGE_SHAPE | TCFB_CHANGE_CMAP;
}

// Writes to the VDAC just the parts marked in `changes`. Each part starts with its own select, so
// they do not depend on one another.
void stic_flush(stic_device* si)
{
    tcfb_display& d = si->display;
    const tcfb_cursor& c = d.cursor;
    // Taken and cleared in one step, so each change is written once.
    const unsigned changes = std::exchange(d.changes, 0);
    if (changes & TCFB_CHANGE_CURSOR_ON) {
        // The cursor belongs to the current screen; without one there is none to show.
        stic_screen* ss = si->current;
        if (ss)
            ss->flags =
                d.cursor_enabled ? ss->flags | STIC_SCREEN_CURSOR_ON : ss->flags & ~STIC_SCREEN_CURSOR_ON;
        vdac_select(si, VDAC_CURSOR_COMMAND);
        vdac_put(si, VDAC_REGISTER, ss && d.cursor_enabled ? 0xc0 : 0);
    }
    if (changes & (TCFB_CHANGE_POSITION | TCFB_CHANGE_HOT_SPOT))
        stic_set_hwcurpos(si);
    if (changes & TCFB_CHANGE_CURSOR_COLORS) {
        vdac_select(si, VDAC_CURSOR_COLOR_2);
        for (int entry : {1, 0}) {
            vdac_put(si, VDAC_REGISTER, c.red[entry]);
            vdac_put(si, VDAC_REGISTER, c.green[entry]);
            vdac_put(si, VDAC_REGISTER, c.blue[entry]);
        }
    }
    if (changes & TCFB_CHANGE_SHAPE) {
        vdac_select(si, VDAC_CURSOR_RAM);
        // The row length must match the way the image was packed: 4 bytes up to 32 pixels wide, 8
        // bytes above.
        const size_t row_bytes = c.size.x <= 32 ? 4 : 8;
        constexpr size_t ram_row = 16, ram_size = 1024;
        size_t written = 0;
        for (unsigned y = 0; y < c.size.y; y++, written += ram_row) {
            for (size_t i = 0; i < row_bytes; i++) {
                // Image bits outside the mask are dropped. Each source byte then becomes two bytes
                // of cursor RAM, low nibble first, looked up by mask nibble and image nibble: mask
                // 0xf0 with image 0x30 uses entries 0x00 and 0xf3.
                const uint8_t mask = c.mask[y * row_bytes + i], shown = c.image[y * row_bytes + i] & mask;
                vdac_put(si, VDAC_REGISTER, bt459_shuffle[(mask & 0xf) << 4 | (shown & 0xf)]);
                vdac_put(si, VDAC_REGISTER, bt459_shuffle[(mask >> 4) << 4 | (shown >> 4)]);
            }
            // A RAM row is 16 bytes, so a 4-byte source row, which fills 8, is padded with zeros.
            for (size_t i = 2 * row_bytes; i < ram_row; i++)
                vdac_put(si, VDAC_REGISTER, 0);
        }
        // Blanks the rows below the shape, or the end of a taller earlier cursor would remain. A
        // 16-line cursor fills 256 bytes and leaves 768 to clear.
        for (; written < ram_size; written++)
            vdac_put(si, VDAC_REGISTER, 0);
    }
    if (changes & TCFB_CHANGE_CMAP) {
        vdac_select(si, 0);
        vdac_select(si, 0);
        for (unsigned i = 0; i < 256; i++) {
            vdac_put(si, VDAC_CMAP, d.red[i]);
            vdac_put(si, VDAC_CMAP, d.green[i]);
            vdac_put(si, VDAC_CMAP, d.blue[i]);
        }
    }
}

// Writes x and y as four consecutive bytes, low byte first. Position 0, 0 with no hot spot is 370
// and 37, sent as 0x72, 0x01, 0x25, 0x00. The raised level keeps an interrupt from selecting
// another address halfway.
void stic_set_hwcurpos(stic_device* si)
{
    const spl_guard vm(IPL_VM);
    const tcfb_cursor& c = si->display.cursor;
    const int x = c.position.x + CURSOR_X_OFFSET - c.hot_spot.x,
              y = c.position.y + CURSOR_Y_OFFSET - c.hot_spot.y;
    vdac_select(si, VDAC_CURSOR_X);
    vdac_put(si, VDAC_REGISTER, uint8_t(x));
    vdac_put(si, VDAC_REGISTER, uint8_t(x >> 8));
    vdac_put(si, VDAC_REGISTER, uint8_t(y));
    vdac_put(si, VDAC_REGISTER, uint8_t(y >> 8));
}

void stic_clear_screen(stic_device* si)
{
    for (int half = 0; half < 2; half++) {
        packet p(si);
        // The width word 4095 is send_band()'s 4 * height - 1 for all 1024 lines, and the colour
        // is 0.
        for (uint32_t word : {PACKET_LINE, ONE_PRIMITIVE, 0u, LINE_MODE, 4095u, 0u, 0u, 0x28002fffu})
            p.add(word);
        p.post();
    }
}

// Screens

static void stic_do_switch(stic_screen* ss)
{
    stic_device* si = ss->si;
    if (si->current)
        si->current->flags &= ~STIC_SCREEN_VISIBLE;
    si->current = ss;
    ss->flags |= STIC_SCREEN_VISIBLE;

    // The cells are set aside so that the erase clears the display and not the saved text.
    uint16_t* cells = std::exchange(ss->cells, nullptr);
    stic_eraserows(ss, 0, unsigned(si->rows), 0);
    ss->cells = cells;
    if (cells)
        for (unsigned i = 0; i < unsigned(si->rows * si->columns); i++)
            if (cells[i] > 0xf)
                stic_putchar(ss, i / unsigned(si->columns), i % unsigned(si->columns), cells[i] >> 8,
                             cells[i] & 0xff);

    {
        const spl_guard vm(IPL_VM);
        si->display.cursor.position = {ss->cursor_x, ss->cursor_y};
        si->display.cursor_enabled = ss->flags & STIC_SCREEN_CURSOR_ON;
        si->display.changes |= TCFB_CHANGE_CURSOR_ON | TCFB_CHANGE_POSITION;
    }
    if (si->type == DISPLAY_TYPE_PXG)
        stic_flush(si);

    // Only a switch that answered EAGAIN has someone to tell; one made at once has no callback.
    if (si->switch_arg || si->switch_done) {
        // Both fields are emptied before the call, so that the callback may ask for another switch
        // without getting EAGAIN from stic_show_screen().
        const switch_callback done = std::exchange(si->switch_done, nullptr);
        void* arg = std::exchange(si->switch_arg, nullptr);
        if (done)
            done(arg, 0, false);
    }
}

// The callout's half of a switch put off by stic_show_screen(). Emptying switch_to first marks the
// request as taken.
static void switch_later(void* arg)
{
    auto* si = static_cast<stic_device*>(arg);
    if (stic_screen* ss = std::exchange(si->switch_to, nullptr))
        return stic_do_switch(ss);
    // The screen was deleted before it could be shown: the switch fails, and the display goes back.
    const switch_callback done = std::exchange(si->switch_done, nullptr);
    void* done_arg = std::exchange(si->switch_arg, nullptr);
    if (done)
        done(done_arg, ENXIO, false);
}

static int stic_alloc_screen(void* cookie, const screen_type*, void** screen, unsigned* column, unsigned* row,
                             cell_attr* attr)
{
    auto* si = static_cast<stic_device*>(cookie);
    stic_screen* ss;
    // The static console screen is handed out first if nobody holds it; further screens come from
    // the allocator.
    if (!(stic_consscr.flags & STIC_SCREEN_ALLOCATED))
        ss = &stic_consscr;
    else
        ss = static_cast<stic_screen*>(kmem_zalloc(sizeof(stic_screen), KM_SLEEP));
    *ss = {};
    ss->si = si;
    // Zeroed cells are blanks on colour 0, so a new screen needs no erase. stic_free_screen()
    // computes the same size again, so columns and rows must not change while a screen exists.
    ss->cells =
        static_cast<uint16_t*>(kmem_zalloc(size_t(si->columns) * si->rows * sizeof(uint16_t), KM_SLEEP));
    ss->flags = STIC_SCREEN_ALLOCATED | STIC_SCREEN_CURSOR_ON;
    *screen = ss;
    *column = *row = 0;
    *attr = DEFAULT_ATTR;
    return 0;
}

static void stic_free_screen(void* cookie, void* screen)
{
    auto* si = static_cast<stic_device*>(cookie);
    stic_screen* ss = screen_of(screen);
    {
        const spl_guard vm(IPL_VM); // the switch's callout must not take the screen meanwhile
        if (si->current == ss)
            si->current = nullptr;
        if (si->switch_to == ss)
            si->switch_to = nullptr;
    }
    // Only now that no switch can reach the screen: a pending one would redraw from freed cells.
    if (ss->cells)
        kmem_free(ss->cells, size_t(si->columns) * si->rows * sizeof(uint16_t));
    // The static screen is not freed; clearing its flags lets stic_alloc_screen() hand it out
    // again.
    if (ss == &stic_consscr)
        ss->flags = 0;
    else
        kmem_free(ss, sizeof(*ss));
}

// EAGAIN has two meanings here. While an earlier switch is pending the request is refused and
// nothing is stored; with a callback it is accepted, and `done` reports the result once the
// callout has run. Without a callback the switch is complete on return.
static int stic_show_screen(void* cookie, void* screen, bool, switch_callback done, void* arg)
{
    auto* si = static_cast<stic_device*>(cookie);
    if (si->switch_arg || si->switch_to)
        return EAGAIN;
    si->switch_done = done;
    si->switch_arg = arg;
    if (done) {
        si->switch_to = screen_of(screen);
        callout_reset(&si->switch_callout, 0, switch_later, si);
        return EAGAIN;
    }
    stic_do_switch(screen_of(screen));
    return 0;
}

// Requests

static stic_device* device_of(tcfb_display* d) { return static_cast<stic_device*>(d->board); }

static void apply(tcfb_display* d) { stic_flush(device_of(d)); }

// Any mode is recorded, and sticmmap() checks it. The return to text also rebuilds what a graphics
// server may have changed, in order: stop the board's queue, restore cursor and colours, clear the
// screen, redraw the current text.
static void set_mode(tcfb_display* d, screen_mode mode, int flags, lwp* l)
{
    stic_device* si = device_of(d);
    si->mode = int(mode);
    if (mode != SCREEN_MODE_TEXT)
        return;
    if (si->ioctl)
        (void)si->ioctl(si, STICIO_STOPQ, nullptr, flags, l);
    stic_setup_vdac(si);
    {
        const spl_guard vm(IPL_VM);
        stic_flush(si);
    }
    stic_clear_screen(si);
    if (si->current)
        stic_do_switch(si->current);
}

// Handles the reset itself and offers other commands to the board's hook; without a hook, EPASSON
// reports the command as not handled.
static int request(tcfb_display* d, ioctl_word cmd, void* data, int flags, lwp* l)
{
    stic_device* si = device_of(d);
    if (cmd == STICIO_RESET) {
        stic_reset(si);
        return 0;
    }
    return si->ioctl ? si->ioctl(si, cmd, data, flags, l) : EPASSON;
}

static const tcfb_display_ops stic_display_ops = {
    .apply = apply,
    .video = nullptr,
    .default_colours = default_colours,
    .mode = set_mode,
    .request = request,
};

static void init_display(stic_device* si)
{
    si->display = {
        .ops = &stic_display_ops,
        .board = si,
        .type = si->type,
        .info = {.height = STIC_HEIGHT,
                 .width = STIC_WIDTH,
                 .depth = si->planes == 8 ? 8u : 32u,
                 .cmap_size = 256},
        .cursor_max = STIC_CURSOR_MAX,
        .mono_cursor = false,
        .at_once = si->type == DISPLAY_TYPE_PXG, // the 2D board takes them at its retrace
        .screen = nullptr,
    };
}

// The common display code handles the request and calls back through stic_display_ops for the
// parts that need this chip.
static int sticioctl(void* cookie, void*, ioctl_word cmd, void* data, int flags, lwp* l)
{
    return tcfb_display_request(&static_cast<stic_device*>(cookie)->display, cmd, data, flags, l);
}

const display_accessops stic_accessops = {
    .ioctl = sticioctl,
    .alloc_screen = stic_alloc_screen,
    .free_screen = stic_free_screen,
    .show_screen = stic_show_screen,
};

// Makes the static screen the console, already visible so that the erase below is drawn. The flush
// also writes the cursor shape and colours that stic_init() left marked.
void stic_cnattach(stic_device* si)
{
    si->current = &stic_consscr;
    si->display.cursor_enabled = true;
    si->display.changes |= TCFB_CHANGE_CURSOR_ON;
    stic_consscr.si = si;
    stic_consscr.flags = STIC_SCREEN_ALLOCATED | STIC_SCREEN_VISIBLE | STIC_SCREEN_CURSOR_ON;
    stic_flush(si);
    stic_eraserows(&stic_consscr, 0, unsigned(si->rows), 0);
    wsdisplay_cnattach(&stic_stdscreen, &stic_consscr, 0, 0, DEFAULT_ATTR);
}

void stic_attach(device* self, stic_device* si, bool console)
{
    // A board beyond the table still gets its text display, but with unit -1 it cannot be opened
    // for mapping.
    if (stic_unit < STIC_MAX_UNITS) {
        si->unit = stic_unit;
        stic_info[stic_unit++] = si;
    } else {
        si->unit = -1;
    }
    si->dev = self;
    // Must be ready before config_found(), since the display attached there can ask for a switch.
    callout_init(&si->switch_callout, 0);
    if (console)
        stic_consscr.cells =
            static_cast<uint16_t*>(kmem_zalloc(size_t(si->columns) * si->rows * sizeof(uint16_t), KM_SLEEP));
    wsemuldisplay_attach_args display = {
        .console = console,
        .screens = &stic_screenlist,
        .ops = &stic_accessops,
        .cookie = si,
    };
    config_found(self, &display, wsemuldisplaydevprint, {.iattr = "wsemuldisplaydev"});
}

// The device through which a graphics server maps the board

static stic_device* device_of(dev_t dev)
{
    const unsigned unit = minor(dev);
    return unit < STIC_MAX_UNITS ? stic_info[unit] : nullptr;
}

// One opener at a time: the flag stays set until sticclose(), and a second open gets EBUSY. The
// caller must first pass the device passthrough authorisation.
static int sticopen(dev_t dev, int, int, lwp* l)
{
    TRY(kauth_authorize_device_passthru(l->cred, dev, KAUTH_PASSTHRU_ALL, nullptr));
    stic_device* si = device_of(dev);
    if (!si)
        return ENXIO;
    if (si->flags & STIC_OPEN)
        return EBUSY;
    si->flags |= STIC_OPEN;
    return 0;
}

static int sticclose(dev_t dev, int, int, lwp*)
{
    if (stic_device* si = device_of(dev))
        si->flags &= ~STIC_OPEN;
    return 0;
}

// Three ranges follow one another in the offset: one page of STIC registers, 0xc0000 bytes from
// the start of the slot, then the packet buffer. Offset 0x2000 is slot + 0x1000, and 0xc3000 is
// 0x2000 into the buffer. Anything beyond, or any request outside mapped mode, fails.
static paddr_t sticmmap(dev_t dev, off_t offset, int)
{
    constexpr off_t REGISTER_PAGE = 4096, POLL_END = 0xc1000;
    constexpr size_t STIC_OFFSET = 0x180000;
    stic_device* si = device_of(dev);
    if (!si || si->mode != SCREEN_MODE_MAPPED || offset < 0)
        return paddr_t(-1);
    const paddr_t slot = mips_kseg_to_phys(si->slot);
    if (offset < REGISTER_PAGE)
        return atop(slot + STIC_OFFSET + paddr_t(offset));
    if (offset < POLL_END)
        return atop(slot + paddr_t(offset - REGISTER_PAGE));
    if (uint64_t(offset - POLL_END) < si->buffer_size)
        return atop(si->buffer_physical + paddr_t(offset - POLL_END));
    return paddr_t(-1);
}

static void sticstop(tty*, int) {}

// The device exists to be mapped: reads, writes and ioctls are refused, and requests go through
// the display device instead.
const cdevsw stic_cdevsw = {
    .open = sticopen,
    .close = sticclose,
    .read = enodev,
    .write = enodev,
    .ioctl = enodev,
    .stop = sticstop,
    .poll = seltrue,
    .mmap = sticmmap,
    .kqfilter = seltrue_kqfilter,
    .discard = enodev,
};
