// What the files of the keyboard layer share. Whatever a key touches is changed at IPL_VM.
#pragma once

#include "dev/wscons/input_device.h"
#include "dev/wscons/keyboard.h"
#include "kern/time/callout.h"

// The console keyboard has one of these before it has a device.
struct wskbd_xlate_state {
    const keymap_source* keymap;
    const wskbd_consops* console_ops;
    void* console_cookie;
    uint32_t modifiers;
    int compose_length; // keysyms still to come
    keysym compose_buffer[2];
    bool meta_sends_escape;
    keysym symbols[2];     // what the last key produced
    wskbd_state* keyboard; // or null
};

inline constexpr int KBD_LEDS_UNKNOWN = -1;

// Keys are translated unless there is a queue in use.
struct wskbd_state : input_device {
    wskbd_xlate_state* xlate;
    const keyboard_accessops* driver;
    void* cookie;
    int leds;
    bool console;
    kbd_bell_params bell;
    kbd_repeat_params repeat;
    int repeating; // how many symbols
    callout repeat_callout;
    int map_length;
    keymap_entry* map;
    uint32_t layout;
    wskbd_hotkey_fn hotkey;
    void* hotkey_cookie;
    int evtrans_length;
    const keysym* evtrans;
};

extern kbd_bell_params wskbd_default_bell_data;
extern kbd_repeat_params wskbd_default_keyrepeat_data;

// Returns how many symbols the key has produced.
int wskbd_translate(wskbd_xlate_state* state, wsevent_type type, int code);

[[nodiscard]] int wskbd_do_ioctl(device* dev, ioctl_word cmd, void* data, int flags, lwp* l);
[[nodiscard]] int wskbd_displayioctl(device* dev, ioctl_word cmd, void* data, int flags, lwp* l);
