/*
 * Turns the serial bytes of an LK201 or LK401 into key events, and sends the keyboard its set-up,
 * light, click and bell commands. The line's driver passes received bytes to lk201_input(), which
 * hands the decoded events to the wscons keyboard if one is attached; a polling console calls
 * lk201_decode() itself. Both work on an lk201_kbd_state, which holds the keys that are down and
 * the settings last made. While lk201_init() is asking what the keyboard is, the decoder stores
 * the next byte as the answer instead of decoding it.
 */
#include "dev/dec/lk201.h"

#include "arch/mips/cpu.h"
#include "arch/mips/intr.h"
#include "kern/device/device.h"
#include "kern/log/printf.h"
#include "lib/default_ops.h"

// To the keyboard.
enum : uint8_t {
    LK_LEDS_OFF = 0x11,
    LK_LEDS_ON = 0x13,
    LK_KEYCLICK_ON = 0x1b,
    LK_BELL_ON = 0x23,
    LK_PARAMETER = 0x80, // marks the byte that follows each of those
    LK_MODE_UP_DOWN = 0x86,
    LK_RESUME = 0x8b,
    LK_KEYCLICK_OFF = 0x99,
    LK_RING_BELL = 0xa7,
    LK_ENABLE_LK401 = 0xe9,
};

// From it.
enum : uint8_t {
    LK_POWER_UP = 0x01,
    LK_KEY_DOWN_ERROR = 0x3d,
    LK_SELF_TEST_ERROR = 0x3e,
    LK_ALL_KEYS_UP = 0xb3,
    LK_REPEAT = 0xb4,
    LK_OUTPUT_ERROR = 0xb5,
    LK_INPUT_ERROR = 0xb6,
    LK_MODE_CHANGED = 0xba,
};

static constexpr int LK_DIVISIONS = 14, LK_DIVISION_SHIFT = 3;
static constexpr uint8_t LK_LED_WAIT = 0x1, LK_LED_LOCK = 0x4, LK_LED_ALL = 0xf;
static constexpr int LK_SOFTEST = 7, LK_USUAL_VOLUME = 3, LK_USUAL_PERCENT = 62;
static constexpr int NONE = -1;

// Commands

static void send(lk201_kbd_state* state, uint8_t command) { state->send(state->line, command); }

static void send(lk201_kbd_state* state, uint8_t command, uint8_t parameter)
{
    send(state, command);
    send(state, LK_PARAMETER | parameter);
}

// 0 is the loudest.
static int volume_level(int percent)
{
    constexpr int LEVELS = LK_SOFTEST + 1;
    // For example, 50 per cent gives 8 - 4 = 4, and 100 gives 0. Zero per cent would give 8 and is
    // held to 7. From 113 per cent up the difference is negative, wraps to a large unsigned number
    // and also ends at 7.
    return min(unsigned(LEVELS - int(unsigned(percent) * LEVELS) / 100), unsigned{LK_SOFTEST});
}

void lk201_bell(lk201_kbd_state* state, const kbd_bell_params* bell)
{
    const int volume = bell->which & KBD_BELL_VOLUME ? volume_level(bell->volume) : LK_USUAL_VOLUME;
    // The volume is sent only when it changes; the NONE stored by lk201_init() makes the next bell
    // send it.
    if (std::exchange(state->bell_volume, volume) != volume)
        send(state, LK_BELL_ON, volume);
    send(state, LK_RING_BELL);
}

void lk201_set_leds(lk201_kbd_state* state, int leds)
{
    const uint8_t lit = (leds & KBD_LED_SCROLL ? LK_LED_WAIT : 0) | (leds & KBD_LED_CAPS ? LK_LED_LOCK : 0);
    send(state, LK_LEDS_OFF, LK_LED_ALL & ~lit);
    send(state, LK_LEDS_ON, lit);
    state->leds = leds;
}

void lk201_set_keyclick(lk201_kbd_state* state, int volume)
{
    if (volume == 0)
        send(state, LK_KEYCLICK_OFF);
    else
        send(state, LK_KEYCLICK_ON, volume_level(volume));
    state->keyclick = volume;
}

// Initialisation

static void forget_keys(lk201_kbd_state* state)
{
    for (int& key : state->down)
        key = NONE;
}

static bool answered_in_time(const lk201_kbd_state* state)
{
    constexpr int MILLISECOND = 1000, PATIENCE = 100;
    // The flag is cleared by lk201_decode(), which has to run from the receive interrupt while
    // this waits, for about 100 ms at most.
    for (int waited = 0; waited < PATIENCE && state->waiting; waited++)
        delay(MILLISECOND);
    return !state->waiting;
}

static lk201_kind identify(lk201_kbd_state* state)
{
    // Each round swallows one byte, and the loop ends after 100 ms without any, so that a late
    // reply to the set-up commands is not taken for the reply to the question below.
    do // let the acknowledgements pass
        state->waiting = true;
    while (answered_in_time(state));

    state->waiting = true;
    send(state, LK_ENABLE_LK401);
    const bool answered = answered_in_time(state);
    // After a timeout the flag is still set, and would swallow the first key pressed.
    state->waiting = false;
    // An input error means that the keyboard did not know the command, which marks an LK201; any
    // other answer counts as an LK401.
    return !answered                         ? lk201_kind::none
           : state->answer == LK_INPUT_ERROR ? lk201_kind::lk201
                                             : lk201_kind::lk401;
}

void lk201_init(lk201_kbd_state* state)
{
    state->waiting = false;
    state->keyclick = LK_USUAL_PERCENT;
    state->bell_volume = NONE;
    state->leds = 0;
    forget_keys(state);

    send(state, LK_LEDS_ON, LK_LED_ALL);
    // Has each division report releases as well as presses, which toggle_key() relies on. The
    // commands run from 0x86 | 1 << 3 = 0x8e to 0x86 | 14 << 3 = 0xf6.
    for (int division = 1; division <= LK_DIVISIONS; division++)
        send(state, LK_MODE_UP_DOWN | division << LK_DIVISION_SHIFT);
    send(state, LK_KEYCLICK_ON, LK_USUAL_VOLUME);
    send(state, LK_RESUME);
    send(state, LK_LEDS_OFF, LK_LED_ALL);

    static constexpr const char* names[] = {"no keyboard", "LK-201 keyboard", "LK-401 keyboard"};
    state->kind = identify(state);
    printf("lkkbd0: %s\n", names[int(state->kind)]);
}

// Decoding

static int* find_slot(lk201_kbd_state* state, int key)
{
    for (int& slot : state->down)
        if (slot == key)
            return &slot;
    return nullptr;
}

static lk201_result release_next(lk201_kbd_state* state, wsevent_type* type, int* code)
{
    // Releases one key a call. With two keys down, the loop in lk201_input() gets
    // LK201_MORE_EVENTS twice, then LK201_NO_EVENT once the slots are empty.
    for (int& slot : state->down) {
        if (slot != NONE) {
            *type = WSEV_KEY_UP;
            *code = std::exchange(slot, NONE) - LK201_FIRST_KEY;
            return LK201_MORE_EVENTS;
        }
    }
    return LK201_NO_EVENT;
}

// A press and a release send the same byte.
static lk201_result toggle_key(lk201_kbd_state* state, int key, wsevent_type* type, int* code)
{
    // A key that is in a slot must be coming up; one that is not is going down and takes an empty
    // slot.
    if (int* held = find_slot(state, key)) {
        *held = NONE;
        *type = WSEV_KEY_UP;
    } else if (int* free = find_slot(state, NONE)) {
        *free = key;
        *type = WSEV_KEY_DOWN;
    } else {
        printf("lk201_decode: down(%d) no free slot\n", key);
        return LK201_NO_EVENT;
    }
    *code = key - LK201_FIRST_KEY;
    return LK201_EVENT;
}

lk201_result lk201_decode(lk201_kbd_state* state, bool several, int byte, wsevent_type* type, int* code)
{
    if (state->waiting) {
        // The answer is stored before the flag drops, since identify() may read it as soon as
        // answered_in_time() sees the change.
        state->answer = byte;
        state->waiting = false;
        return LK201_NO_EVENT;
    }
    switch (byte) {
    case LK_POWER_UP:
        printf("lk201_decode: powerup detected\n");
        lk201_init(state);
        break;
    case LK_KEY_DOWN_ERROR:
    case LK_SELF_TEST_ERROR:
    case LK_OUTPUT_ERROR:
    case LK_INPUT_ERROR:
        printf("lk201_decode: error %x\n", byte);
        break;
    case LK_REPEAT:
    case LK_MODE_CHANGED:
        break;
    case LK_ALL_KEYS_UP:
        // lk201_input() gets a release for each key held, while the polling console gets one event
        // and all the slots are cleared together.
        if (several)
            return release_next(state, type, code);
        forget_keys(state);
        *type = WSEV_ALL_KEYS_UP;
        *code = 0;
        return LK201_EVENT;
    default:
        // The range 86 to 251 also takes in codes such as LK_ALL_KEYS_UP, 0xb3 = 179, so these
        // need cases of their own or they would pass for keys.
        if (byte >= LK201_FIRST_KEY && byte <= LK201_LAST_KEY)
            return toggle_key(state, byte, type, code);
        printf("lk201_decode: %x\n", byte);
    }
    return LK201_NO_EVENT;
}

// The device

void lk201_input(lk201_device* sc, int byte)
{
    wsevent_type type;
    int code;
    for (lk201_result result = LK201_MORE_EVENTS; result == LK201_MORE_EVENTS;) {
        result = lk201_decode(sc->state, true, byte, &type, &code);
        // Bytes are decoded even with no keyboard attached, so that lk201_init() gets its answers
        // and the slots stay up to date.
        if (result != LK201_NO_EVENT && sc->keyboard)
            wskbd_input(sc->keyboard, type, code);
    }
}

static int lk201_ioctl(void* cookie, ioctl_word cmd, void* data, int, lwp*)
{
    auto* state = static_cast<lk201_kbd_state*>(cookie);
    int* const value = static_cast<int*>(data);
    spl_guard blocked(IPL_VM); // a key's LED command must not come between a command and its parameter
    switch (cmd) {
    case KBDIOC_GET_TYPE:
        *value = KBD_TYPE_LK201;
        return 0;
    case KBDIOC_GET_LEDS:
        *value = state->leds;
        return 0;
    case KBDIOC_GET_KEYCLICK:
        *value = state->keyclick;
        return 0;
    case KBDIOC_SET_LEDS:
        lk201_set_leds(state, *value);
        return 0;
    case KBDIOC_SET_KEYCLICK:
        lk201_set_keyclick(state, *value);
        return 0;
    case KBDIOC_COMPLEX_BELL:
        lk201_bell(state, static_cast<const kbd_bell_params*>(data));
        return 0;
    default:
        return EPASSON;
    }
}

static constexpr keyboard_accessops lk201_accessops = {
    .enable = nullop, // the keyboard is never switched off
    .set_leds = [](void* state, int leds) { lk201_set_leds(static_cast<lk201_kbd_state*>(state), leds); },
    .ioctl = lk201_ioctl,
};

void lk201_attach_keyboard(device* self, bool console)
{
    auto* sc = device_private<lk201_device>(self);
    // The cookie is the state, not the device, and comes back to lk201_ioctl() and the LED
    // function as such.
    wskbd_attach_info info = {console, &lkkbd_keymapdata, &lk201_accessops, sc->state};
    sc->keyboard = config_found(self, &info, wskbddevprint);
}

// lk201_input() tests this pointer, so clearing it stops events from going to a keyboard that has
// gone.
void lk201_child_detached(device* self, device*) { device_private<lk201_device>(self)->keyboard = nullptr; }
