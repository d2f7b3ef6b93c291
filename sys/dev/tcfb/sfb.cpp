// sfb: the 8-bit colour option with a stipple engine and a Bt459; the firmware leaves the picture's size in
// the engine's set-up registers. Text is drawn by the engine: a written word is a mask of 32 pixels, the
// lowest bit leftmost, so the font is taken in that bit order.
#include "arch/pmax/console.h"
#include "dev/rasops/rasops_glyph.h"
#include "dev/tc/tc.h"
#include "dev/tcfb/tcfb.h"
#include "kern/device/device.h"

namespace {

// Draws text through the stipple engine and plugs the board into the shared tcfb code. sfb_model
// carries the hooks, sizes and console state, and is passed on by both sfb_cnattach and sfbattach.
// after_set_up replaces the drawing operations with ones that load engine registers and then write
// pixel masks, either to the start register or straight into the frame buffer. The drawing
// routines rely on each other to leave simple mode, the copy raster operation and a full pixel
// mask behind.
constexpr size_t ENGINE = 0x100000, RAMDAC = 0x1c0000, MEMORY = 0x201000, SETUP_WRITE = 0x280000;

enum : size_t {
    SFB_FG = 0x20,
    SFB_BG = 0x24,
    SFB_PLANEMASK = 0x28,
    SFB_PIXELMASK = 0x2c,
    SFB_MODE = 0x30,
    SFB_ROP = 0x34,
    SFB_PIXELSHIFT = 0x38,
    SFB_ADDRESS = 0x3c,
    SFB_START = 0x54,
    SFB_INTERRUPT_CLEAR = 0x58,
    SFB_HSETUP = 0x64,
    SFB_VSETUP = 0x68,
    SFB_VIDEO_BASE = 0x6c,
    SFB_VIDEO_VALID = 0x70,
    SFB_INTERRUPT_ENABLE = 0x74,
};
enum : uint32_t { MODE_SIMPLE = 0, MODE_OPAQUE_STIPPLE = 1, MODE_TRANSPARENT_STIPPLE = 5, MODE_COPY = 7 };
enum : uint32_t { ROP_COPY = 3, ROP_XOR = 6 };
constexpr uint32_t ALL = ~0u;

volatile uint32_t& engine(vaddr_t slot, size_t reg)
{
    return *reinterpret_cast<volatile uint32_t*>(slot + ENGINE + reg);
}

vaddr_t slot_of(const rasops_screen* ri) { return reinterpret_cast<vaddr_t>(ri->hw); }

// The pixels of a span that starts `align` pixels into its group of 8 and is `width` wide.
uint32_t span_mask(unsigned align, unsigned width)
{
    // Bit 0 is the leftmost pixel. With align 3 and width 8 this is 0xfffffff8 & 0x7ff = 0x7f8,
    // bits 3 to 10. The sum of both must not pass 32; at exactly 32 the shift is 0 and nothing is
    // cut off on the right.
    return (ALL << align) & (ALL >> ((32 - width - align) & 31));
}

void setup(vaddr_t slot, rasops_screen* ri)
{
    engine(slot, SFB_VIDEO_BASE) = 1;
    engine(slot, SFB_PLANEMASK) = ALL;
    engine(slot, SFB_PIXELMASK) = ALL;
    engine(slot, SFB_MODE) = MODE_SIMPLE;
    engine(slot, SFB_ROP) = ROP_COPY;
    *reinterpret_cast<volatile uint32_t*>(slot + SETUP_WRITE) = 0;
    // The register counts groups of four pixels, so 320 there means 1280. The model gives the size
    // as 0, which makes these two reads its source.
    ri->width = int((engine(slot, SFB_HSETUP) & 0x1ff) * 4);
    ri->height = int(engine(slot, SFB_VSETUP) & 0x7ff);
    bt459_setup(slot + RAMDAC);
}

void enable_interrupt(vaddr_t slot)
{
    // Cleared first, so that an interrupt left pending doesn't fire as soon as they are enabled.
    engine(slot, SFB_INTERRUPT_CLEAR) = 0;
    engine(slot, SFB_INTERRUPT_ENABLE) = 1;
}

void acknowledge(vaddr_t slot, bool done)
{
    if (!done)
        engine(slot, SFB_INTERRUPT_CLEAR) = 0;
}

void apply(tcfb_softc* sc) { bt459_apply(sc, sc->slot + RAMDAC); }

void video(tcfb_softc* sc, bool on) { engine(sc->slot, SFB_VIDEO_VALID) = on; }
void text_mode(tcfb_softc* sc) { engine(sc->slot, SFB_VIDEO_VALID) = 1; }

uint8_t* cell_address(const rasops_screen* ri, unsigned row, unsigned column)
{
    // One byte is one pixel: with an 8x16 font and a stride of 2048, row 2, column 5 lies 2 * 16 *
    // 2048 + 5 * 8 = 65,576 bytes in.
    return ri->bits + row * ri->font->height * ri->stride + column * ri->font->width;
}

unsigned alignment(const uint8_t* p) { return reinterpret_cast<uintptr_t>(p) & 7; }

void sfb_putchar(void* cookie, unsigned row, unsigned column, unsigned glyph, cell_attr attr)
{
    auto* ri = static_cast<rasops_screen*>(cookie);
    const display_font& font = *ri->font;
    // The unsigned subtraction wraps for a glyph below first_char, giving a huge number, so one
    // comparison rejects both ends.
    if (glyph - font.first_char >= font.char_count)
        return;
    const vaddr_t slot = slot_of(ri);
    uint8_t* p = cell_address(ri, row, column);
    const unsigned a = alignment(p);
    const uint32_t mask = span_mask(a, font.width);
    engine(slot, SFB_MODE) = MODE_OPAQUE_STIPPLE;
    engine(slot, SFB_PLANEMASK) = ALL;
    engine(slot, SFB_FG) = ri->device_colors[rasops_fg(attr)];
    engine(slot, SFB_BG) = ri->device_colors[rasops_bg(attr)];
    uint8_t* line = p - a;
    for (uint32_t y = 0; y < font.height; y++, line += ri->stride) {
        const uint8_t* g = rasops_glyph_bytes(font, glyph, y);
        // The first byte holds the leftmost pixels and so goes lowest. At most two bytes are
        // taken, and 16 bits shifted by up to 7 still fit the word.
        const uint32_t bits = font.stride > 1 ? uint32_t(g[0] | g[1] << 8) : g[0];
        // Opaque mode paints 0 bits in the background colour; without this mask the neighbours
        // within the 32 pixels would be painted over.
        engine(slot, SFB_PIXELMASK) = mask;
        engine(slot, SFB_ADDRESS) = reinterpret_cast<uintptr_t>(line);
        engine(slot, SFB_START) = bits << a;
    }
    // Transparent mode leaves pixels with 0 bits alone, so just the cell's width of the second
    // line from the bottom takes the foreground colour still loaded.
    if (attr & ATTR_UNDERLINE) {
        engine(slot, SFB_MODE) = MODE_TRANSPARENT_STIPPLE;
        engine(slot, SFB_ADDRESS) = reinterpret_cast<uintptr_t>(p - a + (font.height - 2) * ri->stride);
        engine(slot, SFB_START) = mask;
    }
    engine(slot, SFB_MODE) = MODE_SIMPLE;
    // fill and the cursor don't set the pixel mask themselves; left narrow, it would clip what
    // they draw.
    engine(slot, SFB_PIXELMASK) = ALL;
}

// Fills `lines` pixel lines of `width` pixels from p with the foreground, in transparent stipple mode.
void fill(const rasops_screen* ri, uint8_t* p, unsigned width, unsigned lines)
{
    const vaddr_t slot = slot_of(ri);
    const unsigned a = alignment(p);
    const unsigned w = width + a;
    p -= a;
    for (unsigned y = 0; y < lines; y++, p += ri->stride) {
        if (w <= 32) {
            engine(slot, SFB_ADDRESS) = reinterpret_cast<uintptr_t>(p);
            engine(slot, SFB_START) = (ALL << a) & (ALL >> ((32 - w) & 31));
            continue;
        }
        auto* word = reinterpret_cast<volatile uint32_t*>(p);
        *word = ALL << a;
        unsigned done = 32;
        // The strict comparison leaves the last word to the masked write below. With w = 104, full
        // words go to 32 and 64, and the tail at 96 gets ALL >> 24 = 0xff, its 8 pixels. With w =
        // 64 the loop is skipped and the tail is a full word.
        for (; done + 32 < w; done += 32)
            *reinterpret_cast<volatile uint32_t*>(p + done) = ALL;
        *reinterpret_cast<volatile uint32_t*>(p + done) = ALL >> ((32 - w) & 31);
    }
}

void sfb_erasecols(void* cookie, unsigned row, unsigned column, unsigned count, cell_attr attr)
{
    auto* ri = static_cast<rasops_screen*>(cookie);
    const vaddr_t slot = slot_of(ri);
    engine(slot, SFB_MODE) = MODE_TRANSPARENT_STIPPLE;
    // Transparent stipple paints with the foreground register, so the attribute's background
    // colour is loaded there.
    engine(slot, SFB_FG) = ri->device_colors[rasops_bg(attr)];
    fill(ri, cell_address(ri, row, column), count * ri->font->width, ri->font->height);
    engine(slot, SFB_MODE) = MODE_SIMPLE;
}

void sfb_eraserows(void* cookie, unsigned row, unsigned count, cell_attr attr)
{
    auto* ri = static_cast<rasops_screen*>(cookie);
    const vaddr_t slot = slot_of(ri);
    engine(slot, SFB_MODE) = MODE_TRANSPARENT_STIPPLE;
    engine(slot, SFB_FG) = ri->device_colors[rasops_bg(attr)];
    // Rows span the full text width, so all their lines go in a single fill.
    fill(ri, cell_address(ri, row, 0), unsigned(ri->text_width), count * ri->font->height);
    engine(slot, SFB_MODE) = MODE_SIMPLE;
}

// In copy mode a mask written at the source takes those pixels, and one at the destination puts them down.
void copy_line(uint8_t* from, uint8_t* to, unsigned a, unsigned w)
{
    if (w <= 32) {
        const uint32_t mask = (ALL << a) & (ALL >> ((32 - w) & 31));
        *reinterpret_cast<volatile uint32_t*>(from) = mask;
        *reinterpret_cast<volatile uint32_t*>(to) = mask;
        return;
    }
    for (unsigned done = 0; done < w; done += 32) {
        // The first word is cut on the left and the last on the right; they are never the same
        // word, since w is above 32 here. With a = 4 and w = 104 the masks are 0xfffffff0, ALL,
        // ALL and 0xff.
        const uint32_t mask = done == 0 ? ALL << a : done + 32 >= w ? ALL >> ((32 - w) & 31) : ALL;
        *reinterpret_cast<volatile uint32_t*>(from + done) = mask;
        *reinterpret_cast<volatile uint32_t*>(to + done) = mask;
    }
}

void sfb_copyrows(void* cookie, unsigned from, unsigned to, unsigned count)
{
    auto* ri = static_cast<rasops_screen*>(cookie);
    if (from == to)
        return;
    const vaddr_t slot = slot_of(ri);
    engine(slot, SFB_MODE) = MODE_COPY;
    engine(slot, SFB_PLANEMASK) = ALL;
    engine(slot, SFB_PIXELSHIFT) = 0;
    uint8_t* source = cell_address(ri, from, 0);
    uint8_t* destination = cell_address(ri, to, 0);
    // Taken from the source and used for the destination too, with a pixel shift of 0. That holds
    // as long as font height times stride is a multiple of 8.
    const unsigned a = alignment(source);
    const unsigned w = unsigned(ri->text_width) + a;
    // Signed, because the downward loop ends when n falls below 0.
    const int lines = int(count * ri->font->height);
    source -= a, destination -= a;
    // Moving down over itself goes from the band's last line, so that no line is read after it was written.
    if (to > from && to < from + count) {
        // Moving 5 rows from 2 to 3 reads rows 2 to 6 and writes 3 to 7; from the top, row 3 would
        // be overwritten before it was copied.
        for (int n = lines - 1; n >= 0; n--)
            copy_line(source + n * ri->stride, destination + n * ri->stride, a, w);
    } else {
        for (int n = 0; n < lines; n++)
            copy_line(source + n * ri->stride, destination + n * ri->stride, a, w);
    }
    engine(slot, SFB_MODE) = MODE_SIMPLE;
}

// XOR with all ones inverts the cell, so a second call at the same position restores it. Moving
// cursor_row or cursor_column between the two would leave an inverted cell behind.
void sfb_do_cursor(rasops_screen* ri)
{
    const vaddr_t slot = slot_of(ri);
    uint8_t* p = cell_address(ri, unsigned(ri->cursor_row), unsigned(ri->cursor_column));
    const unsigned a = alignment(p);
    const uint32_t mask = span_mask(a, ri->font->width);
    engine(slot, SFB_MODE) = MODE_TRANSPARENT_STIPPLE;
    engine(slot, SFB_ROP) = ROP_XOR;
    engine(slot, SFB_FG) = ALL;
    p -= a;
    for (uint32_t y = 0; y < ri->font->height; y++, p += ri->stride) {
        engine(slot, SFB_ADDRESS) = reinterpret_cast<uintptr_t>(p);
        engine(slot, SFB_START) = mask;
    }
    engine(slot, SFB_MODE) = MODE_SIMPLE;
    // sfb_putchar and fill don't set the raster operation, so XOR left here would garble the next
    // text.
    engine(slot, SFB_ROP) = ROP_COPY;
}

void after_set_up(rasops_screen* ri)
{
    ri->ops.putchar = sfb_putchar;
    ri->ops.erasecols = sfb_erasecols;
    ri->ops.copyrows = sfb_copyrows;
    ri->ops.eraserows = sfb_eraserows;
    ri->do_cursor = sfb_do_cursor;
}

} // namespace

// The board's display operations and interrupt are the family's.
constexpr auto& sfbintr = tcfb_intr;
constexpr auto& sfbioctl = tcfb_ioctl;
constexpr auto& sfbmmap = tcfb_mmap;
constexpr auto& sfb_alloc_screen = tcfb_alloc_screen;
constexpr auto& sfb_free_screen = tcfb_free_screen;
constexpr auto& sfb_show_screen = tcfb_show_screen;
int sfb_cnattach(vaddr_t slot);

constinit rasops_screen sfb_console_ri = {};
constinit vaddr_t sfb_consaddr = 0;
constinit screen_type sfb_stdscreen = {.name = "std"};
static const screen_type* const sfb_screen_types[] = {&sfb_stdscreen};
// The count has to follow the length of sfb_screen_types.
const screen_list sfb_screenlist = {.count = 1, .types = sfb_screen_types};
const display_accessops sfb_accessops = {
    .ioctl = sfbioctl,
    .mmap = sfbmmap,
    .alloc_screen = sfb_alloc_screen,
    .free_screen = sfb_free_screen,
    .show_screen = sfb_show_screen,
};

// Width and height are 0 because setup reads them from the board. The backward font order gives
// glyph bytes the leftmost pixel in the lowest bit, which sfb_putchar depends on.
static const tcfb_model sfb_model = {
    .name = "sfb",
    .type = DISPLAY_TYPE_SFB,
    .width = 0,
    .height = 0,
    .depth = 8,
    .stride = 0,
    .frame_offset = MEMORY,
    .clear_bytes = 0,
    .flags = RI_CENTER,
    .bit_order = FONT_ORDER_BACKWARD,
    .cursor_offset_x = 368,
    .cursor_offset_y = 38,
    .mmap_offset = 0,
    .mmap_size = 0x1000000,
    .cmap_size = 256,
    .attach_format = ": %dx%d, %dbpp\n",
    .setup = setup,
    .enable_interrupt = enable_interrupt,
    .acknowledge = acknowledge,
    .apply = apply,
    .intr = sfbintr,
    .after_set_up = after_set_up,
    .video = video,
    .text_mode = text_mode,
    .console_screen = &sfb_console_ri,
    .console_address = &sfb_consaddr,
    .std_screen = &sfb_stdscreen,
    .screens = &sfb_screenlist,
    .ops = &sfb_accessops,
};

static int sfbmatch(device_t, cfdata*, void* aux)
{
    static const char* const names[] = {"PMAGB-BA"};
    return tcfb_match(aux, names);
}

static void sfbattach(device_t parent, device_t self, void* aux)
{
    tcfb_attach(parent, self, aux, &sfb_model);
}

// Uses the same model as sfbattach, so a change to it reaches the console and attached boards
// alike.
int sfb_cnattach(vaddr_t slot) { return tcfb_cnattach(slot, &sfb_model); }

cfattach sfb_ca = {
    .name = "sfb",
    .private_size = sizeof(tcfb_softc),
    .match = sfbmatch,
    .attach = sfbattach,
};

// The name has to stay the same as the one in sfbmatch.
static const tc_console_board sfb_console = {"PMAGB-BA", sfb_cnattach};
LINK_SET_ADD(cnboards, sfb_console);
