// The dumb and stipple frame-buffer options of the TURBOchannel: cfb, mfb, tfb and sfb, one family.
//
// Each board has one screen over its memory, drawn by the raster code. Requests change the private record at
// IPL_VM and only note what changed; the board's interrupt, at each vertical retrace, alone writes the chips
// (but for sfb's video register, which its request writes itself).
#pragma once

#include "abi/wsdisplay.h"
#include "arch/mips/intr.h"
#include "dev/rasops/rasops.h"
#include "dev/wscons/display.h"

struct device;

inline constexpr unsigned TCFB_CURSOR_MAX = 64;
inline constexpr size_t TCFB_CURSOR_BYTES = 512;

// What the next interrupt writes into the hardware.
inline constexpr unsigned TCFB_CHANGE_CURSOR_ON = 0x01;
inline constexpr unsigned TCFB_CHANGE_POSITION = 0x02;
inline constexpr unsigned TCFB_CHANGE_HOT_SPOT = 0x04;
inline constexpr unsigned TCFB_CHANGE_CURSOR_COLORS = 0x08;
inline constexpr unsigned TCFB_CHANGE_SHAPE = 0x10;
inline constexpr unsigned TCFB_CHANGE_CMAP = 0x20;

struct tcfb_cursor {
    display_point position, hot_spot;
    display_size size;
    int offset_x, offset_y; // added to the position when the chip is programmed
    uint8_t red[2], green[2], blue[2];
    uint8_t image[TCFB_CURSOR_BYTES], mask[TCFB_CURSOR_BYTES]; // rows of 4 bytes up to 32 pixels, else 8
};

struct tcfb_softc;

// What tells one board of the family from another.
struct tcfb_model {
    const char* name; // of the driver, for messages
    display_board_type type;
    unsigned width, height, depth, stride; // a width of 0: the board knows its own size
    size_t frame_offset;                   // of the picture memory in the slot
    size_t clear_bytes;                    // 0: width × height
    int flags;                             // for the raster code; the console adds RI_NO_AUTO
    font_order bit_order;                  // of the font it wants
    int cursor_offset_x, cursor_offset_y;
    size_t mmap_offset, mmap_size;
    unsigned cmap_size;        // 0 for a board without colour-map requests
    const char* attach_format; // given width, height and depth

    // Programs the chips, and for a board that knows its size fills in the screen's width and height.
    void (*setup)(vaddr_t slot, rasops_screen* screen);
    void (*enable_interrupt)(vaddr_t slot);
    // At the start of the interrupt and, for the boards that want it, after the changes are written.
    void (*acknowledge)(vaddr_t slot, bool done);
    void (*apply)(tcfb_softc* sc); // the changes, from the interrupt
    intr_handler intr;
    void (*after_set_up)(rasops_screen* screen); // replaces drawing operations; may be null
    void (*video)(tcfb_softc* sc, bool on);      // null: only the state is kept
    void (*text_mode)(tcfb_softc* sc);           // after mode 0; may be null

    rasops_screen* console_screen;
    vaddr_t* console_address;
    screen_type* std_screen;
    const screen_list* screens;
    const display_accessops* ops;
};

struct tcfb_softc {
    device* dev;
    const tcfb_model* model;
    vaddr_t slot;
    rasops_screen* screen;
    uint8_t red[256], green[256], blue[256];
    tcfb_cursor cursor;
    bool blanked, cursor_enabled;
    unsigned changes;
    int screens_in_use;
};

// The parts of a driver that differ only by its model.
bool tcfb_match(const char* module_name, const char* const* names, size_t count);
void tcfb_attach(device* parent, device* self, void* aux, const tcfb_model* model);
int tcfb_cnattach(vaddr_t slot, const tcfb_model* model);
int tcfb_ioctl(tcfb_softc* sc, ioctl_word cmd, void* data, lwp* l);
paddr_t tcfb_mmap(tcfb_softc* sc, off_t offset);
int tcfb_alloc_screen(tcfb_softc* sc, void** cookie, unsigned* column, unsigned* row, cell_attr* attr);
void tcfb_free_screen(tcfb_softc* sc, void* cookie);
int tcfb_intr(tcfb_softc* sc);

// The entry points of a member of the family, by their names: cfbmatch, cfbattach, cfb_cnattach, cfbintr,
// cfbioctl, cfbmmap, cfb_alloc_screen, cfb_free_screen, cfb_show_screen, and the attachment cfb_ca.
#define TCFB_DRIVER(X, model, ...)                                                                           \
    int X##intr(void* arg) { return tcfb_intr(static_cast<tcfb_softc*>(arg)); }                              \
    static int X##match(device_t, cfdata*, void* aux)                                                        \
    {                                                                                                        \
        static const char* const names[] = {__VA_ARGS__};                                                    \
        return tcfb_match(static_cast<tc_child_args*>(aux)->name, names, sizeof(names) / sizeof(names[0]));  \
    }                                                                                                        \
    static void X##attach(device_t parent, device_t self, void* aux)                                         \
    {                                                                                                        \
        tcfb_attach(parent, self, aux, &model);                                                              \
    }                                                                                                        \
    int X##_cnattach(vaddr_t slot) { return tcfb_cnattach(slot, &model); }                                   \
    int X##ioctl(void* cookie, void*, ioctl_word cmd, void* data, int, lwp* l)                               \
    {                                                                                                        \
        return tcfb_ioctl(static_cast<tcfb_softc*>(cookie), cmd, data, l);                                   \
    }                                                                                                        \
    paddr_t X##mmap(void* cookie, void*, off_t offset, int)                                                  \
    {                                                                                                        \
        return tcfb_mmap(static_cast<tcfb_softc*>(cookie), offset);                                          \
    }                                                                                                        \
    int X##_alloc_screen(void* cookie, const screen_type*, void** screen, unsigned* column, unsigned* row,   \
                         cell_attr* attr)                                                                    \
    {                                                                                                        \
        return tcfb_alloc_screen(static_cast<tcfb_softc*>(cookie), screen, column, row, attr);               \
    }                                                                                                        \
    void X##_free_screen(void* cookie, void* screen)                                                         \
    {                                                                                                        \
        tcfb_free_screen(static_cast<tcfb_softc*>(cookie), screen);                                          \
    }                                                                                                        \
    int X##_show_screen(void*, void*, bool, switch_callback, void*) { return 0; }                            \
    cfattach X##_ca = {                                                                                      \
        .name = #X,                                                                                          \
        .private_size = sizeof(tcfb_softc),                                                                  \
        .match = X##match,                                                                                   \
        .attach = X##attach,                                                                                 \
    }

// Declares what a model refers to before the model is defined.
#define TCFB_DECLARE(X)                                                                                      \
    int X##intr(void* arg);                                                                                  \
    int X##ioctl(void* cookie, void* screen, ioctl_word cmd, void* data, int flags, lwp* l);                 \
    paddr_t X##mmap(void* cookie, void* screen, off_t offset, int protection);                               \
    int X##_alloc_screen(void* cookie, const screen_type* type, void** screen, unsigned* column,             \
                         unsigned* row, cell_attr* attr);                                                    \
    void X##_free_screen(void* cookie, void* screen);                                                        \
    int X##_show_screen(void* cookie, void* screen, bool may_wait, switch_callback done, void* arg);         \
    int X##_cnattach(vaddr_t slot);                                                                          \
    constinit rasops_screen X##_console_ri = {};                                                             \
    constinit vaddr_t X##_consaddr = 0;                                                                      \
    constinit screen_type X##_stdscreen = {.name = "std"};                                                   \
    static const screen_type* const X##_screen_types[] = {&X##_stdscreen};                                   \
    const screen_list X##_screenlist = {.count = 1, .types = X##_screen_types};                              \
    const display_accessops X##_accessops = {                                                                \
        .ioctl = X##ioctl,                                                                                   \
        .mmap = X##mmap,                                                                                     \
        .alloc_screen = X##_alloc_screen,                                                                    \
        .free_screen = X##_free_screen,                                                                      \
        .show_screen = X##_show_screen,                                                                      \
    }

// Chips that two boards share.
void bt459_setup(vaddr_t chip);
void bt459_apply(tcfb_softc* sc, vaddr_t chip);
void bt431_setup(vaddr_t chip);
void bt431_apply_cursor(tcfb_softc* sc, vaddr_t chip, bool image_high);

// Cursor RAM bytes of the Bt459 for four pixels, by 4 mask bits × 16 + 4 (mask AND image) bits.
extern const uint8_t bt459_shuffle[256];
// Each byte with its bits in the other order, for the cursor chip pair.
extern const uint8_t bt431_flip[256];
