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
struct tcfb_display;

// What the display requests of one board do beyond the common body. Every hook but `request` runs with the
// request's checks passed and its data copied in.
struct tcfb_display_ops {
    // Writes the noted changes into the chips and clears them, at IPL_VM. A request calls it for a board
    // whose record says `at_once`; for the others the board's interrupt writes them at the next vertical
    // retrace.
    void (*apply)(tcfb_display* d);
    void (*video)(tcfb_display* d, bool on);  // null: only the state is kept
    void (*default_colours)(tcfb_display* d); // null: the system's colours
    // After each change of mode; for text, once the colour map and the cursor are back. May be null.
    void (*mode)(tcfb_display* d, screen_mode mode, int flags, lwp* l);
    // The requests outside the common body; null answers EPASSON.
    int (*request)(tcfb_display* d, ioctl_word cmd, void* data, int flags, lwp* l);
};

// What the display requests read and change, one in each board's private record. A request checks all it is
// given, copies it all in, and only then changes this record, at IPL_VM, since the boards' interrupts read
// it; so a request that fails changes nothing.
struct tcfb_display {
    const tcfb_display_ops* ops;
    void* board; // the driver's own record
    display_board_type type;
    display_info info;     // its width and height bound the cursor; a cmap_size of 0: no colour-map requests
    unsigned cursor_max;   // pixels each way, at most TCFB_CURSOR_MAX
    bool mono_cursor;      // its colours have only a red part
    bool at_once;          // the board has no interrupt that takes the changes
    rasops_screen* screen; // what DISPIOC_GET_FBINFO describes; may be null
    uint8_t red[256], green[256], blue[256];
    tcfb_cursor cursor;
    bool blanked, cursor_enabled;
    unsigned changes; // TCFB_CHANGE_*, not yet in the chips
};

// Sets the board's own colours; the rest of the record is the caller's.
void tcfb_display_reset_colours(tcfb_display* d);
// The display requests of every board.
int tcfb_display_request(tcfb_display* d, ioctl_word cmd, void* data, int flags, lwp* l);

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
    void (*enable_interrupt)(vaddr_t slot); // may be null
    // At the start of the interrupt and, for the boards that want it, after the changes are written.
    void (*acknowledge)(vaddr_t slot, bool done);
    void (*apply)(tcfb_softc* sc); // the changes, from the interrupt or, with `at_once`, from the request
    bool at_once;                  // the board takes no changes at its interrupt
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
    tcfb_display display;
    int screens_in_use;
};

// The parts of a driver that differ only by its model.
// Whether the slot's module, `aux` being its tc_child_args, is one of `names`.
bool tcfb_match(const void* aux, const char* const* names, size_t count);
template <size_t N>
bool tcfb_match(const void* aux, const char* const (&names)[N])
{
    return tcfb_match(aux, names, N);
}
// Attach and console attach run the common set-up with the board's model.
void tcfb_attach(device* parent, device* self, void* aux, const tcfb_model* model);
int tcfb_cnattach(vaddr_t slot, const tcfb_model* model);
// The display operations and interrupt of every board of the family; the cookie is its tcfb_softc.
int tcfb_ioctl(void* cookie, void* screen, ioctl_word cmd, void* data, int flags, lwp* l);
paddr_t tcfb_mmap(void* cookie, void* screen, off_t offset, int protection);
int tcfb_alloc_screen(void* cookie, const screen_type* type, void** screen, unsigned* column, unsigned* row,
                      cell_attr* attr);
void tcfb_free_screen(void* cookie, void* screen);
int tcfb_show_screen(void* cookie, void* screen, bool may_wait, switch_callback done, void* arg);
int tcfb_intr(void* arg);

// What the boards with a single screen and their own softc share too.
// Hands out `ri` as the only screen, counted in `in_use`.
int tcfb_alloc_single(rasops_screen* ri, int* in_use, void** cookie, unsigned* column, unsigned* row,
                      cell_attr* attr);
// Gives back a screen of tcfb_alloc_single; the console's is never given back.
void tcfb_free_single(const char* driver, const void* console, void* screen, int* in_use);
// Chips that two boards share.
void bt459_setup(vaddr_t chip);
void bt459_apply(tcfb_softc* sc, vaddr_t chip);
void bt431_setup(vaddr_t chip);
void bt431_apply_cursor(tcfb_softc* sc, vaddr_t chip, bool image_high);

// Cursor RAM bytes of the Bt459 for four pixels, by 4 mask bits × 16 + 4 (mask AND image) bits.
extern const uint8_t bt459_shuffle[256];
