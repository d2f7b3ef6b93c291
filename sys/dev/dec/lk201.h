// The host's side of the LK201 and LK401 keyboards, whatever serial line they hang on.
//
// The line's driver embeds an lk201_device as the head of its record, supplies a way to send a byte, and
// hands over each byte that it receives.
#pragma once

#include "dev/wscons/keyboard.h"

// A key's number on the wire, less this, is its code in the keymaps.
inline constexpr int LK201_FIRST_KEY = 86, LK201_LAST_KEY = 251;
inline constexpr int LK201_MAX_DOWN = 8;

extern const keymap_desc lkkbd_keydesctab[];
extern const keymap_source lkkbd_keymapdata;

enum class lk201_kind { none, lk201, lk401 };

struct lk201_kbd_state {
    void (*send)(void* line, uint8_t byte);
    void* line;
    volatile bool waiting; // for an answer: the next byte is not decoded
    volatile uint8_t answer;
    lk201_kind kind;
    int down[LK201_MAX_DOWN]; // key numbers, or -1
    int bell_volume;          // as last sent, or -1
    int leds;
    int keyclick; // in per cent
};

// Sets the keyboard up and asks what it is. It busy-waits, and hears an answer only if bytes get through to
// lk201_decode() meanwhile.
void lk201_init(lk201_kbd_state* state);

enum lk201_result { LK201_NO_EVENT, LK201_EVENT, LK201_MORE_EVENTS }; // the last: decode the same byte again

// With `several`, "all keys up" becomes a release of each key that is down.
lk201_result lk201_decode(lk201_kbd_state* state, bool several, int byte, wsevent_type* type, int* code);

void lk201_bell(lk201_kbd_state* state, const kbd_bell_params* bell);
void lk201_set_leds(lk201_kbd_state* state, int leds);
void lk201_set_keyclick(lk201_kbd_state* state, int volume);

struct lk201_device {
    lk201_kbd_state* state; // the console's is older than the device
    device* keyboard;       // the keyboard layer's, or null
};

void lk201_attach_keyboard(device* self, bool console);
void lk201_child_detached(device* self, device* child);
void lk201_input(lk201_device* sc, int byte);
