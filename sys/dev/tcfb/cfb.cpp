// cfb: the 8-bit colour option with a Bt459, 1024 × 864.
#include "arch/pmax/console.h"
#include "dev/tc/tc.h"
#include "dev/tcfb/tcfb.h"
#include "kern/device/device.h"

namespace {

constexpr size_t RAMDAC = 0x200000, INTERRUPT = 0x300000;

void setup(vaddr_t slot, rasops_screen*) { bt459_setup(slot + RAMDAC); }
void enable_interrupt(vaddr_t slot) { *reinterpret_cast<volatile uint8_t*>(slot + INTERRUPT) = 0; }

void acknowledge(vaddr_t slot, bool done)
{
    if (!done)
        enable_interrupt(slot);
}

void apply(tcfb_softc* sc) { bt459_apply(sc, sc->slot + RAMDAC); }

} // namespace

TCFB_DECLARE(cfb);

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

TCFB_DRIVER(cfb, cfb_model, "PMAG-BA ");

static const tc_console_board cfb_console = {"PMAG-BA ", cfb_cnattach};
LINK_SET_ADD(cnboards, cfb_console);
