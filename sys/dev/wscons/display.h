// The workstation display: up to eight virtual screens, each a terminal, on one frame buffer.
//
// A driver describes its screens (see screen.h) and offers a display:
//
//     config_found(self, &args, wsemuldisplaydevprint);
//
// Keyboards reach the screen that has the focus through the hooks at the end, which may be called from an
// interrupt. What those hooks touch is changed at IPL_VM.
#pragma once

#include "abi/wsdisplay.h"
#include "dev/wscons/screen.h"

struct device;
struct input_source;
struct lwp;
struct rasops_screen;

// Reports the end of a step of a screen switch that answered EAGAIN.
using switch_callback = void (*)(void* arg, int error, bool may_wait);

// `cookie` is the driver's for the device, `screen` what its alloc_screen() returned.
struct display_accessops {
    int (*ioctl)(void* cookie, void* screen, ioctl_word cmd, void* data, int flags, lwp* l); // or EPASSON
    paddr_t (*mmap)(void* cookie, void* screen, off_t offset, int protection) = nullptr;
    int (*alloc_screen)(void* cookie, const screen_type* type, void** screen, unsigned* column, unsigned* row,
                        cell_attr* attr);
    void (*free_screen)(void* cookie, void* screen);
    // May answer EAGAIN and finish later if there is a callback.
    int (*show_screen)(void* cookie, void* screen, bool may_wait, switch_callback done, void* arg);
    // Without a screen, loads the font; without data, selects the one of that name for the screen.
    int (*load_font)(void* cookie, void* screen, const display_font* font) = nullptr;
    void (*pollc)(void* cookie, int on) = nullptr;
    void (*scroll)(void* cookie, void* screen, int lines) = nullptr;
};

// For the attribute "wsemuldisplaydev".
struct wsemuldisplay_attach_args {
    bool console;
    const screen_list* screens;
    const display_accessops* ops;
    void* cookie;
};

// For a display that shows no text.
struct wsdisplay_attach_args {
    const display_accessops* ops;
    void* cookie;
};

int wsemuldisplaydevprint(void* aux, const char* parent_name);
int wsdisplaydevprint(void* aux, const char* parent_name);

// Make a screen the console, before there is an allocator. A pre-attached one expects to be replaced.
void wsdisplay_cnattach(const screen_type* type, void* screen, unsigned column, unsigned row, cell_attr attr);
void wsdisplay_preattach(const screen_type* type, void* screen, unsigned column, unsigned row,
                         cell_attr attr);
void wsdisplay_cndetach();
void wsdisplay_predetach();

// For a driver's ioctl: describes the raster's frame buffer.
[[nodiscard]] int wsdisplayio_get_fbinfo(const rasops_screen* raster, display_fbinfo* info);

// For a driver's ioctl: hands out the device's "EDID" property. EAGAIN if the buffer is too small.
[[nodiscard]] int wsdisplayio_get_edid(device* dev, display_edid_request* request);

// Asks the owner of each display's screen to let go ahead of a system suspend, or to take over after it.
[[nodiscard]] int wsdisplay_handlex(bool resume);

bool wsdisplay_isconsole(device* display);
// The first type for a null name; null if none has the name.
const screen_type* wsdisplay_screentype_pick(const screen_list* list, const char* name);

// For emulations: `screen` is the callback argument they were attached with.
void wsdisplay_emulbell(void* screen);
void wsdisplay_emulinput(void* screen, const uint8_t* bytes, unsigned count);

// Queues an event on the status device; 1 if it is not open or is full.
int wsdisplay_stat_inject(device* display, unsigned type, int value);

// For the keyboard layer

enum wsdisplay_reset_kind : int {
    WSDISPLAY_RESET_EMULATION,
    WSDISPLAY_RESET_CLOSE, // hangs the screen up and revokes it
};

void wsdisplay_kbdinput(device* display, uint16_t keysym);
void wsdisplay_kbdholdscreen(device* display, bool hold);
void wsdisplay_reset(device* display, wsdisplay_reset_kind kind);
[[nodiscard]] int wsdisplay_param(device* display, ioctl_word cmd, display_param* param);

// To a screen, or to DISPLAY_NO_SCREEN. 0 also if the switch goes on in the background.
int wsdisplay_switch(device* display, int index, bool may_wait);

void wsdisplay_set_console_kbd(input_source* keyboard);
void wsdisplay_set_cons_kbd(int (*getc)(dev_t), void (*pollc)(dev_t, int on),
                            void (*bell)(dev_t, unsigned pitch, unsigned period, unsigned volume));
void wsdisplay_unset_cons_kbd();
