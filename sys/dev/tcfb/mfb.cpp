// mfb: the monochrome option, 1280 × 1024 with a byte for each pixel of which the board shows one bit,
// a 16-entry colour chip and a pair of cursor chips.
#include "arch/pmax/console.h"
#include "dev/tc/tc.h"
#include "dev/tcfb/tcfb.h"
#include "kern/device/device.h"

namespace {

constexpr size_t COLOUR_CHIP = 0x100000, CURSOR_CHIPS = 0x180000, INTERRUPT = 0x80000;
constexpr size_t COLOUR_ADDRESS = 0x0, COLOUR_DATA = 0x4, COLOUR_REGISTER = 0x8, OVERLAY_COLOUR = 0xc;
constexpr uint8_t CURSOR_COLOUR_ENTRY = 8;

// Stores a full word with the value in its low byte: 0xff goes out as 0x000000ff. The interrupt
// register, by contrast, is accessed as a byte.
void put(vaddr_t address, uint8_t value) { *reinterpret_cast<volatile uint32_t*>(address) = value; }

// Loads the colour chip, then starts the cursor chips. The entry address is written once; the chip
// moves on by itself after three data writes, so the loop's 48 writes fill entries 0 to 15.
void setup(vaddr_t slot, rasops_screen*)
{
    const vaddr_t chip = slot + COLOUR_CHIP;
    put(chip + COLOUR_ADDRESS, 0);
    put(chip + COLOUR_REGISTER, 0);
    for (unsigned entry = 0; entry < 16; entry++) {
        put(chip + COLOUR_DATA, 0);
        // Only the second of the three components is ever non-zero, and only for entry 1: pixel
        // value 1 is lit and the others are dark.
        put(chip + COLOUR_DATA, entry == 1 ? 0xff : 0);
        put(chip + COLOUR_DATA, 0);
    }
    put(chip + OVERLAY_COLOUR, 0);
    put(chip + OVERLAY_COLOUR, 0xff);
    put(chip + OVERLAY_COLOUR, 0);
    bt431_setup(slot + CURSOR_CHIPS);
}

// Called for the effect of the read; volatile keeps the load although the caller drops the value.
uint8_t read_interrupt(vaddr_t slot) { return *reinterpret_cast<volatile uint8_t*>(slot + INTERRUPT); }

void enable_interrupt(vaddr_t slot)
{
    *reinterpret_cast<volatile uint8_t*>(slot + INTERRUPT) = 0;
    *reinterpret_cast<volatile uint8_t*>(slot + INTERRUPT) = 1;
}

// Here the acknowledgement is a read of the register, where the cfb board needs a write. With done
// set, the board is not touched.
void acknowledge(vaddr_t slot, bool done)
{
    if (!done)
        (void)read_interrupt(slot);
}

// Passes pending display changes to the chips: the cursor chips first, then the cursor's colours
// if they were changed.
void apply(tcfb_softc* sc)
{
    bt431_apply_cursor(sc, sc->slot + CURSOR_CHIPS, false);
    if (sc->display.changes & TCFB_CHANGE_CURSOR_COLORS) {
        const vaddr_t chip = sc->slot + COLOUR_CHIP;
        // One component is enough on a monochrome board: the red of the request drives the chip's
        // second component, and green and blue are ignored. A red of 0x80 goes out as 0, 0x80, 0.
        const uint8_t on = sc->display.cursor.red[1], off = sc->display.cursor.red[0];
        put(chip + COLOUR_ADDRESS, CURSOR_COLOUR_ENTRY);
        put(chip + COLOUR_REGISTER, 0);
        // Six writes fill two entries in a row, 8 and 9, both with the cursor's foreground. The
        // background goes to the overlay colour below.
        for (uint8_t v : {uint8_t(0), on, uint8_t(0), uint8_t(0), on, uint8_t(0)})
            put(chip + COLOUR_DATA, v);
        for (uint8_t v : {uint8_t(0), off, uint8_t(0)})
            put(chip + OVERLAY_COLOUR, v);
    }
}

} // namespace

// The board's display operations and interrupt are the family's.
constexpr auto& mfbintr = tcfb_intr;
constexpr auto& mfbioctl = tcfb_ioctl;
constexpr auto& mfbmmap = tcfb_mmap;
constexpr auto& mfb_alloc_screen = tcfb_alloc_screen;
constexpr auto& mfb_free_screen = tcfb_free_screen;
constexpr auto& mfb_show_screen = tcfb_show_screen;
int mfb_cnattach(vaddr_t slot);

// Static, since the console is set up before the device has a softc.
constinit rasops_screen mfb_console_ri = {};
constinit vaddr_t mfb_consaddr = 0;
constinit screen_type mfb_stdscreen = {.name = "std"};
static const screen_type* const mfb_screen_types[] = {&mfb_stdscreen};
const screen_list mfb_screenlist = {.count = 1, .types = mfb_screen_types};
const display_accessops mfb_accessops = {
    .ioctl = mfbioctl,
    .mmap = mfbmmap,
    .alloc_screen = mfb_alloc_screen,
    .free_screen = mfb_free_screen,
    .show_screen = mfb_show_screen,
};

// A line takes 2048 bytes, of which 1280 are seen, so clear_bytes is 2048 × 1024 = 0x200000. The
// mappable range starts at the frame, above the chips and the interrupt register, which lie below
// 0x200000. Depth is 8 because the text code draws a byte for each pixel; the attach message
// states 1bpp as fixed text instead.
static const tcfb_model mfb_model = {
    .name = "mfb",
    .type = DISPLAY_TYPE_MFB,
    .width = 1280,
    .height = 1024,
    .depth = 8,
    .stride = 2048,
    .frame_offset = 0x200000,
    .clear_bytes = 0x200000,
    .flags = RI_CENTER | RI_FORCEMONO,
    .bit_order = FONT_ORDER_FORWARD,
    .cursor_offset_x = 360,
    .cursor_offset_y = 36,
    .mmap_offset = 0x200000,
    .mmap_size = 0x200000,
    .cmap_size = 0,
    .attach_format = ": %dx%d, 1bpp\n",
    .setup = setup,
    .enable_interrupt = enable_interrupt,
    .acknowledge = acknowledge,
    .apply = apply,
    .intr = mfbintr,
    .after_set_up = nullptr,
    .video = nullptr,
    .text_mode = nullptr,
    .console_screen = &mfb_console_ri,
    .console_address = &mfb_consaddr,
    .std_screen = &mfb_stdscreen,
    .screens = &mfb_screenlist,
    .ops = &mfb_accessops,
};

static int mfbmatch(device_t, cfdata*, void* aux)
{
    // Padded with a blank to the ROM's eight characters.
    static const char* const names[] = {"PMAG-AA "};
    return tcfb_match(aux, names);
}

static void mfbattach(device_t parent, device_t self, void* aux)
{
    tcfb_attach(parent, self, aux, &mfb_model);
}

// Shares mfb_model with mfbattach(), so both paths describe the same screen.
int mfb_cnattach(vaddr_t slot) { return tcfb_cnattach(slot, &mfb_model); }

cfattach mfb_ca = {
    .name = "mfb",
    .private_size = sizeof(tcfb_softc),
    .match = mfbmatch,
    .attach = mfbattach,
};

// Found by the console search when the firmware's slot holds a module of this name.
static const tc_console_board mfb_console = {"PMAG-AA ", mfb_cnattach};
LINK_SET_ADD(cnboards, mfb_console);
