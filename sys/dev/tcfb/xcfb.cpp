// xcfb: the Personal DECstation's colour frame buffer, 1024 × 768, whose colour and cursor chip is reached
// through the IOASIC. A member of the family whose requests write the chip at once: its interrupt only
// acknowledges the retrace.
#include "arch/mips/cpu.h"
#include "arch/pmax/console.h"
#include "dev/tc/ioasic.h"
#include "dev/tc/tc.h"
#include "dev/tcfb/tcfb.h"
#include "kern/device/device.h"

namespace {

constexpr vaddr_t XCFB_CONSOLE_SLOT = 0xa8000000;
constexpr size_t XCFB_FRAME_OFFSET = 0x2000000, XCFB_MMAP_SIZE = 0x100000; // from the slot
constexpr bus_size_t IMS_HIGH_BYTE = 0x140000, IMS_REGISTERS = 0x1e0000, IMS_SPACING = 16;
constexpr uint32_t CSR_VIDEO_ENABLE = 0x40, INTR_VIDEO = 0x08;

enum : unsigned {
    IMS_BOOT = 0x000,
    IMS_HALF_SYNC = 0x021,
    IMS_BACK_PORCH = 0x022,
    IMS_DISPLAY = 0x023,
    IMS_SHORT_DISPLAY = 0x024,
    IMS_BROAD_PULSE = 0x025,
    IMS_V_SYNC = 0x026,
    IMS_V_PRE_EQUALIZE = 0x027,
    IMS_V_POST_EQUALIZE = 0x028,
    IMS_V_BLANK = 0x029,
    IMS_V_DISPLAY = 0x02a,
    IMS_LINE_TIME = 0x02b,
    IMS_LINE_START = 0x02c,
    IMS_MEM_INIT = 0x02d,
    IMS_COLOR_MASK = 0x040,
    IMS_CONTROL_A = 0x060,
    IMS_CURSOR_COLOR_1 = 0x0a1,
    IMS_CURSOR_COLOR_2 = 0x0a2,
    IMS_CURSOR_COLOR_3 = 0x0a3,
    IMS_CURSOR_POSITION = 0x0c7,
    IMS_COLOR_MAP = 0x100,
    IMS_CURSOR_RAM = 0x200,
};
constexpr uint32_t CONTROL_A_RUNNING = 0x300001, CONTROL_A_SETUP = 0xb00000;
constexpr uint32_t CONTROL_A_CURSOR_OFF = 0x800000, CONTROL_A_BLANK = 0x400;
constexpr unsigned CURSOR_RAM_WORDS = 512, CURSOR_ROW_WORDS = 8;

// The chip's control register, which cannot be read back; there is one such board.
constinit uint32_t control_a = CONTROL_A_RUNNING;

// A 24-bit value goes out in two 16-bit stores: bits 16 to 23 in the upper half of the shared
// high-byte location, then the low 16 bits at the register itself. For 0xb00000 these are 0xb000
// and 0x0000. The pair must stay together, since every register uses the same high-byte location.
void ims_write(unsigned reg, uint32_t value)
{
    *reinterpret_cast<volatile uint16_t*>(ioasic_base + IMS_HIGH_BYTE) = uint16_t((value >> 16 & 0xff) << 8);
    *reinterpret_cast<volatile uint16_t*>(ioasic_base + IMS_REGISTERS + reg * IMS_SPACING) = uint16_t(value);
}

// Changes to this register go through here, apart from the setup value in the timing table, so
// that control_a matches the chip; video() and apply() build their next value from it.
void write_control_a(uint32_t value)
{
    control_a = value;
    ims_write(IMS_CONTROL_A, value);
}

uint32_t bgr(uint8_t red, uint8_t green, uint8_t blue)
{
    return uint32_t(blue) << 16 | uint32_t(green) << 8 | red;
}

// This chip's cursor RAM holds pixel p of a nibble at bits 2p, the mask bit high.
constexpr std::array<uint8_t, 256> make_shuffle()
{
    // The index has four mask bits in its high nibble and four image bits in its low one. For
    // 0x31, pixel 0 has both bits and gives 3, pixel 1 has the mask alone and gives 2 << 2, so the
    // entry is 0x0b.
    std::array<uint8_t, 256> t{};
    for (unsigned i = 0; i < 256; i++) {
        unsigned byte = 0;
        for (unsigned p = 0; p < 4; p++)
            byte |= ((i >> (4 + p) & 1) << 1 | (i >> p & 1)) << (2 * p);
        t[i] = uint8_t(byte);
    }
    return t;
}
constexpr auto shuffle = make_shuffle();

// step is the distance between two entries of one colour: 3 for the interleaved rasops_cmap, 1 for
// the separate arrays in the display state. The arrays must hold 256 entries at that step.
void load_colour_map(const uint8_t* red, const uint8_t* green, const uint8_t* blue, size_t step)
{
    for (unsigned i = 0; i < 256; i++)
        ims_write(IMS_COLOR_MAP + i, bgr(red[i * step], green[i * step], blue[i * step]));
}

void setup(vaddr_t, rasops_screen*)
{
    volatile auto& csr = *reinterpret_cast<volatile uint32_t*>(ioasic_base + IOASIC_CSR);
    csr = csr & ~CSR_VIDEO_ENABLE;
    delay(50);
    csr = csr | CSR_VIDEO_ENABLE;
    delay(50);

    // Entries are written in table order. CONTROL_A_SETUP lacks bit 0 of CONTROL_A_RUNNING, and
    // control_a is not touched until the whole table has been written.
    static constexpr struct {
        unsigned reg;
        uint32_t value;
    } timing[] = {
        {IMS_BOOT, 0x2c},         {IMS_CONTROL_A, CONTROL_A_SETUP},
        {IMS_HALF_SYNC, 16},      {IMS_BACK_PORCH, 33},
        {IMS_DISPLAY, 256},       {IMS_SHORT_DISPLAY, 93},
        {IMS_BROAD_PULSE, 159},   {IMS_LINE_TIME, 326},
        {IMS_V_SYNC, 12},         {IMS_V_PRE_EQUALIZE, 2},
        {IMS_V_POST_EQUALIZE, 2}, {IMS_V_BLANK, 42},
        {IMS_V_DISPLAY, 1536},    {IMS_LINE_START, 16},
        {IMS_MEM_INIT, 10},       {IMS_COLOR_MASK, 0xffffff},
    };
    for (const auto& [reg, value] : timing)
        ims_write(reg, value);
    write_control_a(CONTROL_A_RUNNING);
    load_colour_map(&rasops_cmap[0], &rasops_cmap[1], &rasops_cmap[2], 3);
    // Zero words have no mask bit set, so the cursor is transparent until a shape is loaded,
    // though CONTROL_A_RUNNING leaves the cursor-off bit clear.
    for (unsigned i = 0; i < CURSOR_RAM_WORDS; i++)
        ims_write(IMS_CURSOR_RAM + i, 0);
    ims_write(IMS_CURSOR_COLOR_1, 0);
    ims_write(IMS_CURSOR_COLOR_2, 0xffffff);
    ims_write(IMS_CURSOR_COLOR_3, 0xffffff);
}

void acknowledge(vaddr_t, bool done)
{
    // The stored word has a zero in the video bit and ones elsewhere, so it addresses that one
    // interrupt and leaves the others pending.
    if (!done)
        *reinterpret_cast<volatile uint32_t*>(ioasic_base + IOASIC_INTR) = ~INTR_VIDEO;
}

// Rows are stored 64 pixels wide, eight words of eight 2-bit pixels, so 512 words hold 64 rows and
// size.y must not exceed that. A 32 × 32 cursor fills 256 words, half of each row zero, and the
// loop at the end zeroes the other 256 so nothing of a taller earlier shape remains.
void load_cursor_shape(const tcfb_cursor& c)
{
    const size_t row_bytes = c.size.x <= 32 ? 4 : 8;
    unsigned written = 0;
    for (unsigned y = 0; y < c.size.y; y++) {
        for (size_t i = 0; i < CURSOR_ROW_WORDS; i++) {
            uint16_t word = 0;
            if (i < row_bytes) {
                // Masking the image first means the pixel value 1, image without mask, cannot
                // arise. With mask 0xff and image 0x0f, the high nibble gives 0xaa, the low one
                // 0xff, and the word is 0xaaff.
                const uint8_t mask = c.mask[y * row_bytes + i], visible = c.image[y * row_bytes + i] & mask;
                word = uint16_t(shuffle[(mask >> 4) << 4 | visible >> 4] << 8 |
                                shuffle[(mask & 0xf) << 4 | (visible & 0xf)]);
            }
            ims_write(IMS_CURSOR_RAM + written++, word);
        }
    }
    while (written < CURSOR_RAM_WORDS)
        ims_write(IMS_CURSOR_RAM + written++, 0);
}

void apply(tcfb_softc* sc)
{
    const tcfb_display& d = sc->display;
    const tcfb_cursor& c = d.cursor;
    if (d.changes & TCFB_CHANGE_CURSOR_ON)
        write_control_a(d.cursor_enabled ? control_a & ~CONTROL_A_CURSOR_OFF
                                         : control_a | CONTROL_A_CURSOR_OFF);
    if (d.changes & (TCFB_CHANGE_POSITION | TCFB_CHANGE_HOT_SPOT)) {
        // The hot spot is taken off to get the image's corner, which may be negative; the masks
        // keep 12 bits of two's complement for each axis. Position (100, 50) with hot spot (4, 2)
        // gives (96, 48) and the value 0x060030.
        const int x = c.position.x - c.hot_spot.x, y = c.position.y - c.hot_spot.y;
        ims_write(IMS_CURSOR_POSITION, (uint32_t(x) << 12 & 0xfff000) | (uint32_t(y) & 0xfff));
    }
    if (d.changes & TCFB_CHANGE_CURSOR_COLORS) {
        ims_write(IMS_CURSOR_COLOR_2, bgr(c.red[1], c.green[1], c.blue[1]));
        ims_write(IMS_CURSOR_COLOR_3, bgr(c.red[0], c.green[0], c.blue[0]));
    }
    if (d.changes & TCFB_CHANGE_SHAPE)
        load_cursor_shape(c);
    if (d.changes & TCFB_CHANGE_CMAP)
        load_colour_map(d.red, d.green, d.blue, 1);
}

void video(tcfb_softc*, bool on)
{
    // Starting from control_a keeps the cursor-off bit as apply() left it across blanking.
    write_control_a(on ? control_a & ~CONTROL_A_BLANK : control_a | CONTROL_A_BLANK);
}

} // namespace

// The board's display operations and interrupt are the family's.
constexpr auto& xcfbintr = tcfb_intr;
constexpr auto& xcfbioctl = tcfb_ioctl;
constexpr auto& xcfbmmap = tcfb_mmap;
constexpr auto& xcfb_alloc_screen = tcfb_alloc_screen;
constexpr auto& xcfb_free_screen = tcfb_free_screen;
constexpr auto& xcfb_show_screen = tcfb_show_screen;

// constinit rules out run-time constructors here, so the console can be attached before any would
// have run.
constinit rasops_screen xcfb_console_ri = {};
constinit vaddr_t xcfb_consaddr = 0;
constinit screen_type xcfb_stdscreen = {.name = "std"};
static const screen_type* const xcfb_screen_types[] = {&xcfb_stdscreen};
const screen_list xcfb_screenlist = {.count = 1, .types = xcfb_screen_types};
const display_accessops xcfb_accessops = {
    .ioctl = xcfbioctl,
    .mmap = xcfbmmap,
    .alloc_screen = xcfb_alloc_screen,
    .free_screen = xcfb_free_screen,
    .show_screen = xcfb_show_screen,
};

// The null hooks are steps this board has no function for. The frame needs 1024 × 768 = 0xc0000
// bytes, which fits in the 0x100000 offered to mmap from the same offset.
static const tcfb_model xcfb_model = {
    .name = "xcfb",
    .type = DISPLAY_TYPE_XCFB,
    .width = 1024,
    .height = 768,
    .depth = 8,
    .stride = 1024,
    .frame_offset = XCFB_FRAME_OFFSET,
    .clear_bytes = 0,
    .flags = RI_CENTER,
    .bit_order = FONT_ORDER_FORWARD,
    .cursor_offset_x = 0,
    .cursor_offset_y = 0,
    .mmap_offset = XCFB_FRAME_OFFSET,
    .mmap_size = XCFB_MMAP_SIZE,
    .cmap_size = 256,
    .attach_format = ": %dx%d, %dbpp\n",
    .setup = setup,
    .enable_interrupt = nullptr,
    .acknowledge = acknowledge,
    .apply = apply,
    .at_once = true,
    .intr = xcfbintr,
    .after_set_up = nullptr,
    .video = video,
    .text_mode = nullptr,
    .console_screen = &xcfb_console_ri,
    .console_address = &xcfb_consaddr,
    .std_screen = &xcfb_stdscreen,
    .screens = &xcfb_screenlist,
    .ops = &xcfb_accessops,
};

static int xcfbmatch(device_t, cfdata*, void* aux)
{
    // The trailing space pads the name to the eight characters of a TURBOchannel module name.
    static const char* const names[] = {"PMAG-DV "};
    return tcfb_match(aux, names);
}

static void xcfbattach(device_t parent, device_t self, void* aux)
{
    tcfb_attach(parent, self, aux, &xcfb_model);
}

int xcfb_cnattach() { return tcfb_cnattach(XCFB_CONSOLE_SLOT, &xcfb_model); }

cfattach xcfb_ca = {
    .name = "xcfb",
    .private_size = sizeof(tcfb_softc),
    .match = xcfbmatch,
    .attach = xcfbattach,
};
