// cfb: the 8-bit colour option with a Bt459, 1024 × 864.
#include "arch/pmax/console.h"
#include "dev/tc/tc.h"
#include "dev/tcfb/tcfb.h"
#include "kern/device/device.h"

namespace {

// Byte offsets from the slot's address.
constexpr size_t RAMDAC = 0x200000, INTERRUPT = 0x300000;

// Works from the slot's address alone, so it also suits the console path, where cfb_cnattach() is
// given no softc.
void setup(vaddr_t slot, rasops_screen*) { bt459_setup(slot + RAMDAC); }
void enable_interrupt(vaddr_t slot) { *reinterpret_cast<volatile uint8_t*>(slot + INTERRUPT) = 0; }

// Writes the interrupt register again unless done is set, in which case the board is left
// untouched.
void acknowledge(vaddr_t slot, bool done)
{
    if (!done)
        enable_interrupt(slot);
}

void apply(tcfb_softc* sc) { bt459_apply(sc, sc->slot + RAMDAC); }

} // namespace

// The board's display operations and interrupt are the family's.
constexpr auto& cfbintr = tcfb_intr;
constexpr auto& cfbioctl = tcfb_ioctl;
constexpr auto& cfbmmap = tcfb_mmap;
constexpr auto& cfb_alloc_screen = tcfb_alloc_screen;
constexpr auto& cfb_free_screen = tcfb_free_screen;
constexpr auto& cfb_show_screen = tcfb_show_screen;
int cfb_cnattach(vaddr_t slot);

// The console's screen and address are static because the console comes up before any softc
// exists; the model below points to both.
constinit rasops_screen cfb_console_ri = {};
constinit vaddr_t cfb_consaddr = 0;
constinit screen_type cfb_stdscreen = {.name = "std"};
static const screen_type* const cfb_screen_types[] = {&cfb_stdscreen};
const screen_list cfb_screenlist = {.count = 1, .types = cfb_screen_types};
const display_accessops cfb_accessops = {
    .ioctl = cfbioctl,
    .mmap = cfbmmap,
    .alloc_screen = cfb_alloc_screen,
    .free_screen = cfb_free_screen,
    .show_screen = cfb_show_screen,
};

// One line is 1024 bytes, so clear_bytes is 1024 × 864 = 0xd8000, exactly the visible picture. The
// range for mmap is rounded up to 1 MB and still ends below the RAMDAC at 0x200000. The hooks left
// null are the ones this board has no use for.
static const tcfb_model cfb_model = {
    .name = "cfb",
    .type = DISPLAY_TYPE_CFB,
    .width = 1024,
    .height = 864,
    .depth = 8,
    .stride = 1024,
    .frame_offset = 0,
    .clear_bytes = 0xd8000,
    .flags = RI_CENTER,
    .bit_order = FONT_ORDER_FORWARD,
    .cursor_offset_x = 220,
    .cursor_offset_y = 35,
    .mmap_offset = 0,
    .mmap_size = 0x100000,
    .cmap_size = 256,
    .attach_format = ": %dx%d, %dbpp\n",
    .setup = setup,
    .enable_interrupt = enable_interrupt,
    .acknowledge = acknowledge,
    .apply = apply,
    .intr = cfbintr,
    .after_set_up = nullptr,
    .video = nullptr,
    .text_mode = nullptr,
    .console_screen = &cfb_console_ri,
    .console_address = &cfb_consaddr,
    .std_screen = &cfb_stdscreen,
    .screens = &cfb_screenlist,
    .ops = &cfb_accessops,
};

static int cfbmatch(device_t, cfdata*, void* aux)
{
    // The blank pads the name to the eight characters that a module's ROM holds.
    static const char* const names[] = {"PMAG-BA "};
    return tcfb_match(aux, names);
}

static void cfbattach(device_t parent, device_t self, void* aux)
{
    tcfb_attach(parent, self, aux, &cfb_model);
}

// Uses the same model as cfbattach(), so the console and the attached device agree on geometry and
// share cfb_console_ri.
int cfb_cnattach(vaddr_t slot) { return tcfb_cnattach(slot, &cfb_model); }

cfattach cfb_ca = {
    .name = "cfb",
    .private_size = sizeof(tcfb_softc),
    .match = cfbmatch,
    .attach = cfbattach,
};

// Puts the board in the set that the console search walks. The search compares eight characters,
// so the trailing blank matters here too.
static const tc_console_board cfb_console = {"PMAG-BA ", cfb_cnattach};
LINK_SET_ADD(cnboards, cfb_console);
