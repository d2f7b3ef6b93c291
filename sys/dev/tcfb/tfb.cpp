// tfb: the 24-bit colour option used 8 bits deep, 1280 × 1024, with its colour chip and a pair of cursor
// chips.
#include "arch/pmax/console.h"
#include "dev/tc/tc.h"
#include "dev/tcfb/tcfb.h"
#include "kern/device/device.h"

namespace {

// Gives the family code what is peculiar to this board: its chip programming, its interrupt bit
// and the tfb_model table that ties them together. Both kinds of attachment reach `setup` through
// that table, and device attachment then turns on the interrupt. After that tcfb_intr calls
// `acknowledge`, `apply` and `acknowledge` again, and `apply` moves the changes noted in the
// display record into the cursor chips and the colour chip. The console's screen record and slot
// address are static, shared by console attachment and the device attachment that follows it.
constexpr size_t COLOUR_CHIP = 0x40000, CURSOR_CHIPS = 0x40010, INTERRUPT = 0x40030;
constexpr size_t ADDRESS_LOW = 0x0, ADDRESS_HIGH = 0x4, REGISTER = 0x8, CMAP = 0xc;
constexpr uint8_t INTERRUPT_ENABLE = 0x40;
constexpr uint16_t COMMAND = 0x0201, CURSOR_COLOURS = 0x0100, SECOND_MAP = 0x0100;

void put(vaddr_t address, uint8_t value) { *reinterpret_cast<volatile uint32_t*>(address) = value; }

void select(vaddr_t chip, uint16_t address)
{
    put(chip + ADDRESS_LOW, address & 0xff);
    put(chip + ADDRESS_HIGH, address >> 8);
}

void setup(vaddr_t slot, rasops_screen*)
{
    const vaddr_t chip = slot + COLOUR_CHIP;
    static constexpr uint8_t command[] = {0x40, 0x46, 0xc0, 0, 0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0, 0};
    select(chip, COMMAND);
    for (uint8_t v : command)
        put(chip + REGISTER, v);
    select(chip, 0);
    for (uint8_t v : rasops_cmap)
        put(chip + CMAP, v);
    // The same number as CURSOR_COLOURS, but reached through the CMAP port instead of REGISTER.
    // This map gets a grey ramp, entry 5 being 5, 5, 5, and `apply` leaves it alone.
    select(chip, SECOND_MAP);
    for (unsigned i = 0; i < 256; i++)
        for (int c = 0; c < 3; c++)
            put(chip + CMAP, uint8_t(i));
    bt431_setup(slot + CURSOR_CHIPS);
}

volatile uint8_t& interrupt_register(vaddr_t slot)
{
    return *reinterpret_cast<volatile uint8_t*>(slot + INTERRUPT);
}

void acknowledge(vaddr_t slot, bool done)
{
    volatile uint8_t& r = interrupt_register(slot);
    // Only the enable bit changes; the others are written back as read. tcfb_intr clears it before
    // the chips are written and sets it afterwards.
    r = done ? uint8_t(r | INTERRUPT_ENABLE) : uint8_t(r & ~INTERRUPT_ENABLE);
}

void enable_interrupt(vaddr_t slot)
{
    // Takes the bit down before raising it, so the board gets a fresh enable even if the bit was
    // already set.
    acknowledge(slot, false);
    acknowledge(slot, true);
}

void apply(tcfb_softc* sc)
{
    // `changes` is only read in this function, as family_apply clears it after the return. The
    // last argument puts the image on the high lane.
    bt431_apply_cursor(sc, sc->slot + CURSOR_CHIPS, true);
    const vaddr_t chip = sc->slot + COLOUR_CHIP;
    if (sc->display.changes & TCFB_CHANGE_CURSOR_COLORS) {
        const tcfb_cursor& c = sc->display.cursor;
        select(chip, CURSOR_COLOURS);
        // Four colours follow one select: the second place gets entry 0 and the other three get
        // entry 1.
        for (int entry : {1, 0, 1, 1}) {
            put(chip + REGISTER, c.red[entry]);
            put(chip + REGISTER, c.green[entry]);
            put(chip + REGISTER, c.blue[entry]);
        }
    }
    if (sc->display.changes & TCFB_CHANGE_CMAP) {
        select(chip, 0);
        // The change bit keeps no range, so all 256 entries are written even if a request altered
        // one.
        for (unsigned i = 0; i < 256; i++) {
            put(chip + CMAP, sc->display.red[i]);
            put(chip + CMAP, sc->display.green[i]);
            put(chip + CMAP, sc->display.blue[i]);
        }
    }
}

} // namespace

// The board's display operations and interrupt are the family's.
constexpr auto& tfbintr = tcfb_intr;
constexpr auto& tfbioctl = tcfb_ioctl;
constexpr auto& tfbmmap = tcfb_mmap;
constexpr auto& tfb_alloc_screen = tcfb_alloc_screen;
constexpr auto& tfb_free_screen = tcfb_free_screen;
constexpr auto& tfb_show_screen = tcfb_show_screen;
int tfb_cnattach(vaddr_t slot);

// Static because tcfb_cnattach allocates nothing, and zeroed because common_init relies on a null
// font at the start.
constinit rasops_screen tfb_console_ri = {};
// Stays 0 until console attachment stores its slot, which tcfb_attach compares with the address of
// each board it is given.
constinit vaddr_t tfb_consaddr = 0;
constinit screen_type tfb_stdscreen = {.name = "std"};
static const screen_type* const tfb_screen_types[] = {&tfb_stdscreen};
const screen_list tfb_screenlist = {.count = 1, .types = tfb_screen_types};
const display_accessops tfb_accessops = {
    .ioctl = tfbioctl,
    .mmap = tfbmmap,
    .alloc_screen = tfb_alloc_screen,
    .free_screen = tfb_free_screen,
    .show_screen = tfb_show_screen,
};

// The cleared size is the whole picture, 1280 × 1024 = 0x140000 bytes. The mapping starts where
// the picture does, so offset 0 is the first pixel. `at_once` is left false, so changes wait for
// the interrupt. The attach format prints only the width and height of the three values it is
// given.
static const tcfb_model tfb_model = {
    .name = "tfb",
    .type = DISPLAY_TYPE_TFB,
    .width = 1280,
    .height = 1024,
    .depth = 8,
    .stride = 1280,
    .frame_offset = 0x200000,
    .clear_bytes = 0x140000,
    .flags = RI_CENTER,
    .bit_order = FONT_ORDER_FORWARD,
    .cursor_offset_x = 360,
    .cursor_offset_y = 36,
    .mmap_offset = 0x200000,
    .mmap_size = 0x200000,
    .cmap_size = 256,
    .attach_format = ": %dx%d, 8,24bpp\n",
    .setup = setup,
    .enable_interrupt = enable_interrupt,
    .acknowledge = acknowledge,
    .apply = apply,
    .intr = tfbintr,
    .after_set_up = nullptr,
    .video = nullptr,
    .text_mode = nullptr,
    .console_screen = &tfb_console_ri,
    .console_address = &tfb_consaddr,
    .std_screen = &tfb_stdscreen,
    .screens = &tfb_screenlist,
    .ops = &tfb_accessops,
};

static int tfbmatch(device_t, cfdata*, void* aux)
{
    // The trailing blanks belong to the names, since tcfb_match compares the padding as well.
    static const char* const names[] = {"PMAG-RO ", "PMAG-JA "};
    return tcfb_match(aux, names);
}

static void tfbattach(device_t parent, device_t self, void* aux)
{
    tcfb_attach(parent, self, aux, &tfb_model);
}

int tfb_cnattach(vaddr_t slot) { return tcfb_cnattach(slot, &tfb_model); }

cfattach tfb_ca = {
    .name = "tfb",
    .private_size = sizeof(tcfb_softc),
    .match = tfbmatch,
    .attach = tfbattach,
};

// The other kind of board cannot be the console.
static const tc_console_board tfb_console = {"PMAG-JA ", tfb_cnattach};
// Enters the record in the `cnboards` link set, which is how tfb_cnattach is offered for this
// module; nothing here calls it directly.
LINK_SET_ADD(cnboards, tfb_console);
