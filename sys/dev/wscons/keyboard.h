// The keyboard layer, as drivers and displays see it.
//
// A driver offers a keyboard with config_found(self, &args, wskbddevprint), and reports presses and releases
// to the device that this returns. They become keysyms for the keyboard's display or, while a program has the
// keyboard open, events for that program.
#pragma once

#include "dev/wscons/keymap.h"
#include "dev/wscons/mux.h"

struct wskbd_state;

struct keyboard_accessops {
    int (*enable)(void* cookie, bool on);
    void (*set_leds)(void* cookie, int leds);
    int (*ioctl)(void* cookie, ioctl_word cmd, void* data, int flags, lwp* l); // or EPASSON
};

struct wskbd_consops {
    void (*getc)(void* cookie, wsevent_type* type, int* value); // polls for one event, or gives WSEV_NONE
    void (*pollc)(void* cookie, int on);
    void (*bell)(void* cookie, unsigned pitch, unsigned period, unsigned volume) = nullptr;
};

struct wskbd_attach_info {
    bool console;
    const keymap_source* keymap;
    const keyboard_accessops* ops;
    void* cookie;
};

int wskbddevprint(void* aux, const char* parent_name);

// Makes a keyboard the console's, before there is an allocator.
void wskbd_cnattach(const wskbd_consops* ops, void* cookie, const keymap_source* keymap);
void wskbd_cndetach();

// From an interrupt or a soft interrupt.
void wskbd_input(device* dev, wsevent_type type, int value);

// Sees each key before its translation, and returns whether it has consumed it.
using wskbd_hotkey_fn = bool (*)(wskbd_state* keyboard, void* cookie, wsevent_type type, int value);
device* wskbd_hotkey_register(device* dev, void* cookie, wskbd_hotkey_fn function);
void wskbd_hotkey_deregister(device* dev);

// The codes that programs are to read in place of the driver's. The table is not copied.
void wskbd_set_evtrans(device* dev, const keysym* table, int length);

// For the display

int wskbd_pickfree(); // the first unit that has no display, or -1

// Returns the console keyboard, or null if it has not attached yet.
input_source* wskbd_set_console_display(device* display, wsmux_state* mux);

int wskbd_cngetc(dev_t dev); // or -1
void wskbd_cnpollc(dev_t dev, int on);
void wskbd_cnbell(dev_t dev, unsigned pitch, unsigned period, unsigned volume);
