// xcfb: the Personal DECstation's colour frame buffer, 1024 × 768, whose colour and cursor chip is reached
// through the IOASIC. Requests write the chip at once; there is no record of changes.
#include "abi/errno.h"
#include "arch/mips/copy.h"
#include "arch/mips/cpu.h"
#include "arch/mips/intr.h"
#include "arch/mips/param.h"
#include "arch/pmax/console.h"
#include "dev/tc/ioasic.h"
#include "dev/tc/tc.h"
#include "dev/tcfb/tcfb.h"
#include "dev/wsfont/wsfont.h"
#include "kern/alloc/kmem.h"
#include "kern/device/device.h"
#include "kern/log/printf.h"
#include "lib/string.h"

namespace {

constexpr vaddr_t XCFB_FRAME_BUFFER = 0xaa000000, XCFB_CONSOLE_SLOT = 0xa8000000;
constexpr paddr_t XCFB_FRAME_BUFFER_PHYSICAL = 0x0a000000;
constexpr size_t XCFB_MMAP_SIZE = 0x100000, XCFB_CLEAR = 0xc0000;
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

struct xcfb_softc {
    device* dev;
    vaddr_t slot;
    rasops_screen* screen;
    uint8_t red[256], green[256], blue[256];
    tcfb_cursor cursor;
    bool blanked;
    int screens_in_use;
    uint32_t control_a; // the chip's register, which cannot be read back
};

void ims_write(unsigned reg, uint32_t value)
{
    *reinterpret_cast<volatile uint16_t*>(ioasic_base + IMS_HIGH_BYTE) = uint16_t((value >> 16 & 0xff) << 8);
    *reinterpret_cast<volatile uint16_t*>(ioasic_base + IMS_REGISTERS + reg * IMS_SPACING) = uint16_t(value);
}

uint32_t bgr(uint8_t red, uint8_t green, uint8_t blue)
{
    return uint32_t(blue) << 16 | uint32_t(green) << 8 | red;
}

// This chip's cursor RAM holds pixel p of a nibble at bits 2p, the mask bit high.
constexpr std::array<uint8_t, 256> make_shuffle()
{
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

} // namespace

int xcfbintr(void* arg);
int xcfbioctl(void* cookie, void* screen, ioctl_word cmd, void* data, int flags, lwp* l);
paddr_t xcfbmmap(void* cookie, void* screen, off_t offset, int protection);
int xcfb_alloc_screen(void* cookie, const screen_type* type, void** screen, unsigned* column, unsigned* row,
                      cell_attr* attr);
void xcfb_free_screen(void* cookie, void* screen);
int xcfb_show_screen(void* cookie, void* screen, bool may_wait, switch_callback done, void* arg);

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

void ims332_loadcmap(const uint8_t* red, const uint8_t* green, const uint8_t* blue)
{
    for (unsigned i = 0; i < 256; i++)
        ims_write(IMS_COLOR_MAP + i, bgr(red[i], green[i], blue[i]));
}

static void load_system_colours()
{
    for (unsigned i = 0; i < 256; i++)
        ims_write(IMS_COLOR_MAP + i, bgr(rasops_cmap[3 * i], rasops_cmap[3 * i + 1], rasops_cmap[3 * i + 2]));
}

static void xcfb_common_init(rasops_screen* ri, bool console)
{
    volatile auto& csr = *reinterpret_cast<volatile uint32_t*>(ioasic_base + IOASIC_CSR);
    csr = csr & ~CSR_VIDEO_ENABLE;
    delay(50);
    csr = csr | CSR_VIDEO_ENABLE;
    delay(50);

    static constexpr struct {
        unsigned reg;
        uint32_t value;
    } timing[] = {
        {IMS_BOOT, 0x2c},
        {IMS_CONTROL_A, CONTROL_A_SETUP},
        {IMS_HALF_SYNC, 16},
        {IMS_BACK_PORCH, 33},
        {IMS_DISPLAY, 256},
        {IMS_SHORT_DISPLAY, 93},
        {IMS_BROAD_PULSE, 159},
        {IMS_LINE_TIME, 326},
        {IMS_V_SYNC, 12},
        {IMS_V_PRE_EQUALIZE, 2},
        {IMS_V_POST_EQUALIZE, 2},
        {IMS_V_BLANK, 42},
        {IMS_V_DISPLAY, 1536},
        {IMS_LINE_START, 16},
        {IMS_MEM_INIT, 10},
        {IMS_COLOR_MASK, 0xffffff},
        {IMS_CONTROL_A, CONTROL_A_RUNNING},
    };
    for (const auto& [reg, value] : timing)
        ims_write(reg, value);
    load_system_colours();
    for (unsigned i = 0; i < CURSOR_RAM_WORDS; i++)
        ims_write(IMS_CURSOR_RAM + i, 0);
    ims_write(IMS_CURSOR_COLOR_1, 0);
    ims_write(IMS_CURSOR_COLOR_2, 0xffffff);
    ims_write(IMS_CURSOR_COLOR_3, 0xffffff);

    ri->flags = RI_CENTER | (console ? RI_NO_AUTO : 0);
    ri->depth = 8;
    ri->width = 1024;
    ri->height = 768;
    ri->stride = 1024;
    ri->bits = reinterpret_cast<uint8_t*>(XCFB_FRAME_BUFFER);
    memset(ri->bits, 0, XCFB_CLEAR);

    wsfont_init();
    int cookie = wsfont_find(nullptr, 12, 0, 0, FONT_ORDER_FORWARD, FONT_ORDER_FORWARD, WSFONT_FIND_BITMAP);
    if (cookie <= 0)
        cookie = wsfont_find(nullptr, 0, 0, 0, FONT_ORDER_FORWARD, FONT_ORDER_FORWARD, WSFONT_FIND_BITMAP);
    if (cookie <= 0) {
        printf("xcfb: font table is empty\n");
        return;
    }
    if (wsfont_lock(cookie, &ri->font) != 0) {
        printf("xcfb: couldn't lock font\n");
        return;
    }
    ri->font_cookie = cookie;
    rasops_init(ri, 34, 80);
    xcfb_stdscreen.columns = unsigned(ri->columns);
    xcfb_stdscreen.rows = unsigned(ri->rows);
    xcfb_stdscreen.ops = &ri->ops;
    xcfb_stdscreen.capabilities = ri->capabilities;
}

int xcfb_cnattach()
{
    rasops_screen* ri = &xcfb_console_ri;
    ri->hw = reinterpret_cast<void*>(ioasic_base);
    xcfb_common_init(ri, true);
    cell_attr attr = 0;
    if (ri->ops.allocattr)
        (void)ri->ops.allocattr(ri, 0, 0, 0, &attr);
    wsdisplay_cnattach(&xcfb_stdscreen, ri, 0, 0, attr);
    xcfb_consaddr = XCFB_CONSOLE_SLOT;
    return 0;
}

static int xcfbmatch(device_t, cfdata*, void* aux)
{
    return strncmp(static_cast<tc_child_args*>(aux)->name, "PMAG-DV ", TC_ROM_LLEN) == 0;
}

static void reset_colour_map(xcfb_softc* sc)
{
    for (unsigned i = 0; i < 256; i++) {
        sc->red[i] = rasops_cmap[3 * i];
        sc->green[i] = rasops_cmap[3 * i + 1];
        sc->blue[i] = rasops_cmap[3 * i + 2];
    }
}

static void xcfbattach(device_t parent, device_t self, void* aux)
{
    const auto* args = static_cast<const tc_child_args*>(aux);
    auto* sc = device_private<xcfb_softc>(self);
    sc->dev = self;
    sc->slot = args->address;
    const bool console = sc->slot == xcfb_consaddr;
    if (console) {
        sc->screen = &xcfb_console_ri;
        sc->screen->flags &= ~RI_NO_AUTO;
        sc->screens_in_use = 1;
    } else {
        sc->screen = static_cast<rasops_screen*>(kmem_zalloc(sizeof(rasops_screen), KM_SLEEP));
        sc->screen->hw = reinterpret_cast<void*>(ioasic_base);
        xcfb_common_init(sc->screen, false);
    }
    aprint_normal(": %dx%d, %dbpp\n", sc->screen->width, sc->screen->height, sc->screen->depth);
    reset_colour_map(sc);
    sc->blanked = false;
    sc->control_a = CONTROL_A_RUNNING;
    tc_intr_establish(parent, args->cookie, IPL_VM, xcfbintr, sc);

    wsemuldisplay_attach_args display = {
        .console = console,
        .screens = &xcfb_screenlist,
        .ops = &xcfb_accessops,
        .cookie = sc,
    };
    config_found(self, &display, wsemuldisplaydevprint, {.iattr = "wsemuldisplaydev"});
}

int xcfbintr(void*)
{
    *reinterpret_cast<volatile uint32_t*>(ioasic_base + IOASIC_INTR) = ~INTR_VIDEO;
    return 1;
}

static void set_position(xcfb_softc* sc, display_point p)
{
    sc->cursor.position.x = clamp(p.x, 0, sc->screen->width);
    sc->cursor.position.y = clamp(p.y, 0, sc->screen->height);
    const spl_guard vm(IPL_VM);
    ims_write(IMS_CURSOR_POSITION,
              (uint32_t(sc->cursor.position.x) << 12 & 0xfff000) | (uint32_t(sc->cursor.position.y) & 0xfff));
}

static void write_control_a(xcfb_softc* sc, uint32_t value)
{
    sc->control_a = value;
    ims_write(IMS_CONTROL_A, value);
}

static void load_cursor_shape(const tcfb_cursor& c)
{
    const size_t row_bytes = c.size.x <= 32 ? 4 : 8;
    unsigned written = 0;
    for (unsigned y = 0; y < c.size.y; y++) {
        for (size_t i = 0; i < CURSOR_ROW_WORDS; i++) {
            uint16_t word = 0;
            if (i < row_bytes) {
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

[[nodiscard]] static int set_cursor(xcfb_softc* sc, const display_cursor& request)
{
    tcfb_cursor& c = sc->cursor;
    const unsigned which = request.which;
    tcfb_cursor_in in;
    TRY(tcfb_cursor_copyin(request, false, &in));
    if (which & CURSOR_SET_COLORS) {
        memcpy(&c.red[request.colors.first], in.red, request.colors.count);
        memcpy(&c.green[request.colors.first], in.green, request.colors.count);
        memcpy(&c.blue[request.colors.first], in.blue, request.colors.count);
        ims_write(IMS_CURSOR_COLOR_2, bgr(c.red[1], c.green[1], c.blue[1]));
        ims_write(IMS_CURSOR_COLOR_3, bgr(c.red[0], c.green[0], c.blue[0]));
    }
    if (in.shape) {
        c.size = request.size;
        tcfb_cursor_shape(in, c.image, c.mask);
        tcfb_cursor_release(&in);
        load_cursor_shape(c);
    }
    if (which & CURSOR_SET_ENABLE) {
        c.hot_spot = request.hot_spot;
        write_control_a(sc, request.enable ? sc->control_a & ~CONTROL_A_CURSOR_OFF
                                           : sc->control_a | CONTROL_A_CURSOR_OFF);
    }
    if (which & CURSOR_SET_POSITION)
        set_position(sc, request.position);
    return 0;
}

int xcfbioctl(void* cookie, void*, ioctl_word cmd, void* data, int, lwp*)
{
    auto* sc = static_cast<xcfb_softc*>(cookie);
    rasops_screen* ri = sc->screen;
    switch (cmd) {
    case DISPIOC_GET_TYPE:
        *static_cast<display_board_type*>(data) = DISPLAY_TYPE_XCFB;
        return 0;
    case DISPIOC_GET_INFO:
        *static_cast<display_info*>(data) = {.height = uint32_t(ri->height),
                                             .width = uint32_t(ri->width),
                                             .depth = uint32_t(ri->depth),
                                             .cmap_size = 256};
        return 0;
    case DISPIOC_GET_CMAP:
        return tcfb_get_cmap(*static_cast<display_cmap*>(data), 256, sc->red, sc->green, sc->blue);
    case DISPIOC_PUT_CMAP:
        TRY(tcfb_put_cmap(*static_cast<display_cmap*>(data), 256, sc->red, sc->green, sc->blue));
        ims332_loadcmap(sc->red, sc->green, sc->blue);
        return 0;
    case DISPIOC_GET_VIDEO:
        *static_cast<int*>(data) = !sc->blanked;
        return 0;
    case DISPIOC_SET_VIDEO: {
        const bool on = *static_cast<int*>(data) != 0;
        sc->blanked = !on;
        write_control_a(sc, on ? sc->control_a & ~CONTROL_A_BLANK : sc->control_a | CONTROL_A_BLANK);
        return 0;
    }
    case DISPIOC_GET_CURSOR_POSITION:
        *static_cast<display_point*>(data) = sc->cursor.position;
        return 0;
    case DISPIOC_SET_CURSOR_POSITION:
        set_position(sc, *static_cast<display_point*>(data));
        return 0;
    case DISPIOC_GET_CURSOR_MAX:
        *static_cast<display_size*>(data) = {TCFB_CURSOR_MAX, TCFB_CURSOR_MAX};
        return 0;
    case DISPIOC_SET_CURSOR:
        return set_cursor(sc, *static_cast<display_cursor*>(data));
    case DISPIOC_SET_MODE:
        if (*static_cast<screen_mode*>(data) == SCREEN_MODE_TEXT) {
            write_control_a(sc, sc->control_a | CONTROL_A_CURSOR_OFF);
            reset_colour_map(sc);
            ims332_loadcmap(sc->red, sc->green, sc->blue);
            sc->blanked = false;
            write_control_a(sc, sc->control_a & ~CONTROL_A_BLANK);
        }
        return 0;
    case DISPIOC_GET_FBINFO:
        return wsdisplayio_get_fbinfo(ri, static_cast<display_fbinfo*>(data));
    default:
        return EPASSON;
    }
}

paddr_t xcfbmmap(void*, void*, off_t offset, int)
{
    if (offset < 0 || uint64_t(offset) >= XCFB_MMAP_SIZE)
        return paddr_t(-1);
    return atop(XCFB_FRAME_BUFFER_PHYSICAL + paddr_t(offset));
}

int xcfb_alloc_screen(void* cookie, const screen_type*, void** screen, unsigned* column, unsigned* row,
                      cell_attr* attr)
{
    auto* sc = static_cast<xcfb_softc*>(cookie);
    return tcfb_alloc_single(sc->screen, &sc->screens_in_use, screen, column, row, attr);
}

void xcfb_free_screen(void* cookie, void* screen)
{
    tcfb_free_single("xcfb", &xcfb_console_ri, screen, &static_cast<xcfb_softc*>(cookie)->screens_in_use);
}

int xcfb_show_screen(void*, void*, bool, switch_callback, void*) { return 0; }

cfattach xcfb_ca = {
    .name = "xcfb",
    .private_size = sizeof(xcfb_softc),
    .match = xcfbmatch,
    .attach = xcfbattach,
};
