// pm: the 3100's frame buffer, monochrome or colour, 1024 × 864, with a colour map that has overlay colours
// and a separate 16 × 16 cursor chip. It has no interrupt: the family's display requests write the chips at
// once.
#include "abi/errno.h"
#include "arch/mips/bus.h"
#include "arch/mips/intr.h"
#include "arch/mips/param.h"
#include "arch/pmax/console.h"
#include "arch/pmax/ibus.h"
#include "dev/rasops/rasops.h"
#include "dev/tcfb/tcfb.h"
#include "dev/wscons/display.h"
#include "dev/wsfont/wsfont.h"
#include "kern/device/device.h"
#include "kern/log/printf.h"
#include "lib/string.h"

namespace {

// These are addresses in kseg1, the MIPS window that is unmapped and uncached, so stores reach the
// chips directly. The physical address below is the frame buffer's with 0xa0000000 taken off, for
// pm_mmap().
constexpr vaddr_t PM_FRAME_BUFFER = 0xafc00000, PM_STATUS = 0xbe000000, PM_PLANE_MASK = 0xb0000000,
                  PM_COLOUR_MAP = 0xb2000000, PM_CURSOR = 0xb1000000;
constexpr paddr_t PM_FRAME_BUFFER_PHYSICAL = 0x0fc00000;
constexpr uint16_t STATUS_MONOCHROME = 0x800;
constexpr size_t MAP_ADDRESS = 0x0, MAP_DATA = 0x4, OVERLAY_ADDRESS = 0x10, OVERLAY_DATA = 0x14;
constexpr size_t CURSOR_COMMAND = 0x0, CURSOR_X = 0x4, CURSOR_Y = 0x8, CURSOR_MEMORY = 0x3c;
constexpr uint16_t PCC_CURSOR_ON = 0x0005, PCC_BLANK = 0x000a, PCC_LOAD = 0x1000, PCC_RESET = 0x2008;
constexpr int PM_WIDTH = 1024, PM_HEIGHT = 864;
constexpr int CURSOR_X_OFFSET = 212, CURSOR_Y_OFFSET = 34;
constexpr unsigned PM_CURSOR_MAX = 16;
// The cursor's two planes choose among these overlay entries: 4 for one plane, 8 for the other,
// and 12 = 4 | 8 where both are set.
constexpr uint8_t OVERLAY_CURSOR_ON = 4, OVERLAY_CURSOR_MASK = 8, OVERLAY_BOTH = 12;

struct pm_softc {
    device* dev;
    // Set if pm_cnattach() ran before autoconfiguration; such a screen may not be freed.
    bool console;
    size_t mmap_size;
    // Either 0 or 1, as pm_ri is the one screen there is.
    int screens_in_use;
    tcfb_display display;
};

volatile uint8_t& byte_at(vaddr_t address) { return *reinterpret_cast<volatile uint8_t*>(address); }
volatile uint16_t& half_at(vaddr_t address) { return *reinterpret_cast<volatile uint16_t*>(address); }

bool monochrome() { return half_at(PM_STATUS) & STATUS_MONOCHROME; }

// Loads one overlay entry. The address goes first, then the three components in the order red,
// green, blue, through a single data register.
void overlay(uint8_t address, uint8_t red, uint8_t green, uint8_t blue)
{
    byte_at(PM_COLOUR_MAP + OVERLAY_ADDRESS) = address;
    byte_at(PM_COLOUR_MAP + OVERLAY_DATA) = red;
    byte_at(PM_COLOUR_MAP + OVERLAY_DATA) = green;
    byte_at(PM_COLOUR_MAP + OVERLAY_DATA) = blue;
}

// Writes one entry at the map's current address. The chip then moves to the next, so a caller sets
// MAP_ADDRESS once and calls this for successive entries.
void map_entry(uint8_t red, uint8_t green, uint8_t blue)
{
    byte_at(PM_COLOUR_MAP + MAP_DATA) = red;
    byte_at(PM_COLOUR_MAP + MAP_DATA) = green;
    byte_at(PM_COLOUR_MAP + MAP_DATA) = blue;
}

} // namespace

int pm_ioctl(void* cookie, void* screen, ioctl_word cmd, void* data, int flags, lwp* l);
paddr_t pm_mmap(void* cookie, void* screen, off_t offset, int protection);
int pm_alloc_screen(void* cookie, const screen_type* type, void** screen, unsigned* column, unsigned* row,
                    cell_attr* attr);
void pm_free_screen(void* cookie, void* screen);
int pm_show_screen(void* cookie, void* screen, bool may_wait, switch_callback done, void* arg);

// Shared by the console and the attached device. A non-null bits field tells pm_attach() that the
// console has already set up the screen.
constinit rasops_screen pm_ri = {};
constinit uint16_t pm_creg = 0; // the cursor chip's command register, which cannot be read back
constinit screen_type pm_stdscreen = {.name = "std"};
static const screen_type* const pm_screen_types[] = {&pm_stdscreen};
const screen_list pm_screenlist = {.count = 1, .types = pm_screen_types};
const display_accessops pm_accessops = {
    .ioctl = pm_ioctl,
    .mmap = pm_mmap,
    .alloc_screen = pm_alloc_screen,
    .free_screen = pm_free_screen,
    .show_screen = pm_show_screen,
};

// Changes to the command register go through here, so that pm_creg stays equal to what the chip
// holds. Callers build the new value from pm_creg to keep the bits they do not mean to change.
static void write_command(uint16_t value)
{
    pm_creg = value;
    half_at(PM_CURSOR + CURSOR_COMMAND) = pm_creg;
}

// Sets up the text screen, the colour map and the cursor chip, for the console or, failing that,
// at attachment. It works without a softc.
static void pm_common_init()
{
    rasops_screen* ri = &pm_ri;
    const bool mono = monochrome();
    ri->flags = RI_CENTER | RI_NO_AUTO;
    ri->depth = mono ? 1 : 8;
    ri->stride = mono ? 256 : 1024;
    ri->width = PM_WIDTH;
    ri->height = PM_HEIGHT;
    ri->bits = reinterpret_cast<uint8_t*>(PM_FRAME_BUFFER);
    // Whole lines are cleared: 256 × 864 = 0x36000 bytes in monochrome, 1024 × 864 = 0xd8000 in
    // colour.
    memset(ri->bits, 0, mono ? 0x36000 : 0xd8000);

    wsfont_init();
    const unsigned width = mono ? 8 : 12;
    const font_order bit_order = mono ? FONT_ORDER_BACKWARD : FONT_ORDER_FORWARD;
    // Asks first for a font of the preferred width, then for one of any size. A cookie of zero or
    // less means that none was found.
    int cookie = wsfont_find(nullptr, width, 0, 0, bit_order, FONT_ORDER_FORWARD, WSFONT_FIND_BITMAP);
    if (cookie <= 0)
        cookie = wsfont_find(nullptr, 0, 0, 0, bit_order, FONT_ORDER_FORWARD, WSFONT_FIND_BITMAP);
    if (cookie <= 0) {
        printf("pm: font table is empty\n");
        return;
    }
    // The font stays locked, since the screen goes on drawing from it.
    if (wsfont_lock(cookie, &ri->font) != 0) {
        printf("pm: couldn't lock font\n");
        return;
    }
    ri->font_cookie = cookie;
    // So many rows and columns that the text takes the whole screen.
    rasops_init(ri, 1000, 1000);

    byte_at(PM_PLANE_MASK) = 0xff;
    // The screen type can be completed only now, because rasops_init() works out the rows and
    // columns. wsdisplay reads it afterwards.
    pm_stdscreen.columns = unsigned(ri->columns);
    pm_stdscreen.rows = unsigned(ri->rows);
    pm_stdscreen.ops = &ri->ops;
    pm_stdscreen.capabilities = ri->capabilities;

    overlay(OVERLAY_CURSOR_ON, 0, 0, 0);
    overlay(OVERLAY_CURSOR_MASK, 0, 0, 0x7f);
    overlay(OVERLAY_BOTH, 0xff, 0xff, 0xff);
    byte_at(PM_COLOUR_MAP + MAP_ADDRESS) = 0;
    for (unsigned i = 0; i < 256; i++) {
        // The monochrome map has two halves: entries 0 to 127 are dark and 128 to 255 full green.
        if (mono)
            map_entry(0, i >= 128 ? 0xff : 0, 0);
        else
            map_entry(rasops_cmap[3 * i], rasops_cmap[3 * i + 1], rasops_cmap[3 * i + 2]);
    }
    // Written past write_command() so that the reset bits never enter pm_creg. The command of 0
    // that follows ends the reset and brings the copy into step.
    half_at(PM_CURSOR + CURSOR_COMMAND) = PCC_RESET;
    write_command(0);
}

// Monochrome, the map's first entry is black and its second the green of the tube.
static void default_colours(tcfb_display* d)
{
    // A colour display takes all 256 entries from the rasops table, which holds three bytes for
    // each: entry 2 is at bytes 6, 7 and 8.
    if (d->info.cmap_size == 256) {
        for (unsigned i = 0; i < 256; i++) {
            d->red[i] = rasops_cmap[3 * i];
            d->green[i] = rasops_cmap[3 * i + 1];
            d->blue[i] = rasops_cmap[3 * i + 2];
        }
        return;
    }
    d->red[0] = d->green[0] = d->blue[0] = 0;
    d->red[1] = 0, d->green[1] = 0xff, d->blue[1] = 0;
}

// Writes the changed parts of the display state to the chips. The change bits are taken and
// cleared at the start, so each change is written once.
static void apply(tcfb_display* d)
{
    const unsigned changes = std::exchange(d->changes, 0);
    const tcfb_cursor& c = d->cursor;
    if (changes & TCFB_CHANGE_CURSOR_ON)
        write_command(d->cursor_enabled ? pm_creg | PCC_CURSOR_ON : pm_creg & ~PCC_CURSOR_ON);
    if (changes & (TCFB_CHANGE_POSITION | TCFB_CHANGE_HOT_SPOT)) {
        // Places the shape's corner, not its hot spot, and adds the chip's offset: a pointer at x
        // = 100 with a hot spot at 3 gives 100 - 3 + 212 = 309.
        half_at(PM_CURSOR + CURSOR_X) = uint16_t(c.position.x - c.hot_spot.x + CURSOR_X_OFFSET);
        half_at(PM_CURSOR + CURSOR_Y) = uint16_t(c.position.y - c.hot_spot.y + CURSOR_Y_OFFSET);
    }
    if (changes & TCFB_CHANGE_CURSOR_COLORS) {
        // Colour 1 of the request is the foreground and colour 0 the background. The middle entry
        // keeps the fixed value it got in pm_common_init().
        overlay(OVERLAY_CURSOR_ON, c.red[1], c.green[1], c.blue[1]);
        overlay(OVERLAY_CURSOR_MASK, 0, 0, 0x7f);
        overlay(OVERLAY_BOTH, c.red[0], c.green[0], c.blue[0]);
    }
    if (changes & TCFB_CHANGE_SHAPE) {
        // Rows of 16 pixels, each in the first two of the request's four bytes.
        write_command(pm_creg | PCC_LOAD);
        // Keeps the low bits up to the cursor's width: a width of 10 gives 0xffff >> 6 = 0x03ff.
        // Widths above 16 are cut to 16, which keeps the shift from going negative.
        const uint16_t visible = uint16_t(0xffff >> (16 - min(c.size.x, PM_CURSOR_MAX)));
        // The chip takes 32 halfwords through one address, the 16 rows of the image and then those
        // of the mask, while PCC_LOAD is set. Row 1 comes from bytes 4 and 5 of a plane, the lower
        // byte first.
        for (const uint8_t* plane : {c.image, c.mask})
            for (unsigned row = 0; row < PM_CURSOR_MAX; row++)
                half_at(PM_CURSOR + CURSOR_MEMORY) =
                    uint16_t(plane[4 * row] | plane[4 * row + 1] << 8) & visible;
        write_command(pm_creg & ~PCC_LOAD);
    }
    if (changes & TCFB_CHANGE_CMAP) {
        byte_at(PM_COLOUR_MAP + MAP_ADDRESS) = 0;
        if (d->info.cmap_size == 256) {
            for (unsigned i = 0; i < 256; i++)
                map_entry(d->red[i], d->green[i], d->blue[i]);
        } else {
            // Spreads the two-entry map over the chip's 256, with the same split at 128 as at
            // start-up. Only the green component is used.
            for (unsigned i = 0; i < 256; i++)
                map_entry(0, d->green[i < 128 ? 0 : 1], 0);
        }
    }
}

// Blanks or restores the screen. Switching off leaves cursor_enabled alone, which is how switching
// on knows whether to show the cursor again.
static void video(tcfb_display* d, bool on)
{
    if (!on) {
        write_command(pm_creg & ~PCC_CURSOR_ON);
        write_command(pm_creg | PCC_BLANK);
        overlay(OVERLAY_BOTH, 0, 0, 0);
        return;
    }
    write_command(pm_creg & ~PCC_BLANK);
    if (d->cursor_enabled)
        write_command(pm_creg | PCC_CURSOR_ON);
    // Blanking overwrote an overlay entry with black, so the cursor's colours are marked as
    // changed and written again. The interrupt level is raised so that nothing at IPL_VM or below
    // touches the change bits in between.
    const spl_guard vm(IPL_VM);
    d->changes |= TCFB_CHANGE_CURSOR_COLORS;
    apply(d);
}

// Text mode clears the memory as well.
static void set_mode(tcfb_display*, screen_mode mode, int, lwp*)
{
    // The length is stride times height, so the margins around the centred text are cleared too.
    // The bits pointer serves only while base_bits is unset.
    if (mode == SCREEN_MODE_TEXT)
        memset(pm_ri.base_bits ? pm_ri.base_bits : pm_ri.bits, 0, size_t(pm_ri.stride) * pm_ri.height);
}

static const tcfb_display_ops pm_display_ops = {
    .apply = apply,
    .video = video,
    .default_colours = default_colours,
    .mode = set_mode,
    .request = nullptr,
};

static int pm_match(device_t, cfdata*, void* aux)
{
    const auto* args = static_cast<ibus_child_args*>(aux);
    // The name is tested first, so the address is probed only for a device called pm.
    return strcmp(args->name, "pm") == 0 && !badaddr(args->address, sizeof(uint32_t));
}

// Tells whether memory is fitted by writing and reading back its first word. That spoils the word,
// but pm_common_init() clears the frame buffer afterwards.
static bool frame_buffer_answers()
{
    volatile auto* word = reinterpret_cast<volatile uint32_t*>(PM_FRAME_BUFFER);
    // The second pattern is the complement of the first, so each of the 32 bits is tried as both 1
    // and 0.
    for (uint32_t pattern : {0xcafebabeu, 0x35014541u}) {
        *word = pattern;
        if (*word != pattern)
            return false;
    }
    return true;
}

static void pm_attach(device_t, device_t self, void*)
{
    auto* sc = device_private<pm_softc>(self);
    sc->dev = self;
    // Has to be read before pm_common_init(), which sets bits in either case.
    const bool console = pm_ri.bits != nullptr;
    sc->console = console;
    if (console) {
        // The console already holds the one screen, so pm_alloc_screen() will refuse another.
        sc->screens_in_use = 1;
        pm_ri.flags &= ~RI_NO_AUTO;
    } else {
        // Skipped for the console, whose screen is in use and must not be written over by the
        // test.
        if (!frame_buffer_answers()) {
            aprint_normal(": VFB01/VFB02 frame buffer option not found\n");
            return;
        }
        pm_common_init();
    }
    aprint_normal(": %dx%d, %dbpp\n", pm_ri.width, pm_ri.height, pm_ri.depth);
    const bool mono = pm_ri.depth == 1;
    // Each limit covers the visible lines with room to spare: 0x36000 bytes of 0x40000, and
    // 0xd8000 of 0x100000.
    sc->mmap_size = mono ? 0x40000 : 0x100000;
    sc->display = {
        .ops = &pm_display_ops,
        .board = sc,
        .type = mono ? DISPLAY_TYPE_PM_MONO : DISPLAY_TYPE_PM_COLOR,
        .info = {.height = uint32_t(pm_ri.height),
                 .width = uint32_t(pm_ri.width),
                 .depth = uint32_t(pm_ri.depth),
                 .cmap_size = mono ? 2u : 256u},
        .cursor_max = PM_CURSOR_MAX,
        .mono_cursor = false,
        .at_once = true,
        .screen = &pm_ri,
    };
    // Follows the assignment above because default_colours() reads info.cmap_size to choose
    // between the two maps.
    tcfb_display_reset_colours(&sc->display);

    wsemuldisplay_attach_args display = {
        .console = console,
        .screens = &pm_screenlist,
        .ops = &pm_accessops,
        .cookie = sc,
    };
    config_found(self, &display, wsemuldisplaydevprint, {.iattr = "wsemuldisplaydev"});
}

// Brings the screen up as the console, with the text cursor at column 0, row 0. The attribute
// stays 0 if the text code has no allocattr.
int pm_cnattach()
{
    pm_common_init();
    cell_attr attr = 0;
    if (pm_ri.ops.allocattr)
        (void)pm_ri.ops.allocattr(&pm_ri, 0, 0, 0, &attr);
    wsdisplay_cnattach(&pm_stdscreen, &pm_ri, 0, 0, attr);
    return 1;
}

int pm_ioctl(void* cookie, void*, ioctl_word cmd, void* data, int flags, lwp* l)
{
    return tcfb_display_request(&static_cast<pm_softc*>(cookie)->display, cmd, data, flags, l);
}

paddr_t pm_mmap(void* cookie, void*, off_t offset, int)
{
    const auto* sc = static_cast<pm_softc*>(cookie);
    // The sign is tested before the cast, which would turn a negative offset into a huge one. In
    // monochrome 0x3ffff is the last offset accepted, and 0x40000 gets the error value.
    if (offset < 0 || uint64_t(offset) >= sc->mmap_size)
        return paddr_t(-1);
    // The result is a page number, as atop() makes it, and not a byte address.
    return atop(PM_FRAME_BUFFER_PHYSICAL + paddr_t(offset));
}

int pm_alloc_screen(void* cookie, const screen_type*, void** screen, unsigned* column, unsigned* row,
                    cell_attr* attr)
{
    auto* sc = static_cast<pm_softc*>(cookie);
    // Drawing state exists once, in pm_ri, so a second screen cannot be given out. For a console
    // the count is 1 from the start.
    if (sc->screens_in_use > 0)
        return ENOMEM;
    *screen = &pm_ri;
    *column = *row = 0;
    cell_attr a = 0;
    if (pm_ri.ops.allocattr)
        (void)pm_ri.ops.allocattr(&pm_ri, 0, 0, 0, &a);
    *attr = a;
    // Counted only when the outputs are filled in; pm_free_screen() takes it back.
    sc->screens_in_use++;
    return 0;
}

void pm_free_screen(void* cookie, void*)
{
    auto* sc = static_cast<pm_softc*>(cookie);
    // The console's screen was never allocated through pm_alloc_screen(), and the system still
    // prints to it.
    if (sc->console)
        panic("pm_free_screen: console");
    sc->screens_in_use--;
}

// With a single screen there is nothing to switch, so it reports success at once and leaves the
// callback uncalled.
int pm_show_screen(void*, void*, bool, switch_callback, void*) { return 0; }

cfattach pm_ca = {
    .name = "pm",
    .private_size = sizeof(pm_softc),
    .match = pm_match,
    .attach = pm_attach,
};
