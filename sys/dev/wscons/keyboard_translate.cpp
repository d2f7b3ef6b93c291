// From key codes to keysyms: modifiers, command keys, compose sequences and the LEDs that show them.
#include "dev/wscons/display.h"
#include "dev/wscons/keyboard_state.h"
#include "kern/debugger/ddb.h"
#include "kern/device/pmf.h"

enum : uint32_t {
    MOD_SHIFT_LEFT = 0x0001,
    MOD_SHIFT_RIGHT = 0x0002,
    MOD_SHIFT_LOCK = 0x0004,
    MOD_CAPS_LOCK = 0x0008,
    MOD_CONTROL_LEFT = 0x0010,
    MOD_CONTROL_RIGHT = 0x0020,
    MOD_META_LEFT = 0x0040,
    MOD_META_RIGHT = 0x0080,
    MOD_MODE_SWITCH = 0x0100,
    MOD_NUM_LOCK = 0x0200,
    MOD_COMPOSE = 0x0400,
    MOD_HOLD_SCREEN = 0x0800,
    MOD_COMMAND = 0x1000,
    MOD_COMMAND1 = 0x2000,
    MOD_COMMAND2 = 0x4000,

    MOD_SHIFT_KEYS = MOD_SHIFT_LEFT | MOD_SHIFT_RIGHT,
    MOD_ANY_SHIFT = MOD_SHIFT_KEYS | MOD_SHIFT_LOCK,
    MOD_ANY_CONTROL = MOD_CONTROL_LEFT | MOD_CONTROL_RIGHT,
    MOD_ANY_META = MOD_META_LEFT | MOD_META_RIGHT,
    MOD_COMMAND_PAIR = MOD_COMMAND1 | MOD_COMMAND2,
    MOD_LATCHED = MOD_SHIFT_LOCK | MOD_CAPS_LOCK | MOD_NUM_LOCK | MOD_COMPOSE | MOD_HOLD_SCREEN,
};

// Modifiers

static constexpr uint32_t modifier_of(keysym k)
{
    // clang-format off
    switch (k) {
    case KSYM_SHIFT_LEFT:    return MOD_SHIFT_LEFT;
    case KSYM_SHIFT_RIGHT:   return MOD_SHIFT_RIGHT;
    case KSYM_SHIFT_LOCK:    return MOD_SHIFT_LOCK;
    case KSYM_CAPS_LOCK:     return MOD_CAPS_LOCK;
    case KSYM_CONTROL_LEFT:  return MOD_CONTROL_LEFT;
    case KSYM_CONTROL_RIGHT: return MOD_CONTROL_RIGHT;
    case KSYM_ALT_LEFT:      return MOD_META_LEFT;
    case KSYM_ALT_RIGHT:     return MOD_META_RIGHT;
    case KSYM_MODE_SWITCH:   return MOD_MODE_SWITCH;
    case KSYM_NUM_LOCK:      return MOD_NUM_LOCK;
    default:                 return 0;
    }
    // clang-format on
}

static void update_modifier(wskbd_xlate_state* state, uint32_t modifier, bool press)
{
    if (modifier & MOD_LATCHED)
        state->modifiers ^= press ? modifier : 0;
    else
        state->modifiers = press ? state->modifiers | modifier : state->modifiers & ~modifier;
}

static void update_leds(const wskbd_xlate_state* state)
{
    const auto lit_by = [state](uint32_t modifiers, int led) {
        return state->modifiers & modifiers ? led : 0;
    };
    const int leds = lit_by(MOD_CAPS_LOCK | MOD_SHIFT_LOCK, KBD_LED_CAPS) |
                     lit_by(MOD_NUM_LOCK, KBD_LED_NUM) | lit_by(MOD_HOLD_SCREEN, KBD_LED_SCROLL) |
                     lit_by(MOD_COMPOSE, KBD_LED_COMPOSE);
    if (wskbd_state* sc = state->keyboard; sc && std::exchange(sc->leds, leds) != leds)
        sc->driver->set_leds(sc->cookie, leds);
}

static void hold_screen(wskbd_state* sc, bool press)
{
    update_modifier(sc->xlate, MOD_HOLD_SCREEN, press);
    if (sc->display)
        wsdisplay_kbdholdscreen(sc->display, sc->xlate->modifiers & MOD_HOLD_SCREEN);
}

// Commands

// Backlight, brightness and contrast each have three keysyms, in this order.
enum param_step { STEP_UP, STEP_DOWN, STEP_ROTATE, STEPS };

static void step_display_param(device* display, keysym command)
{
    const int index = command - KSYM_CMD_BACKLIGHT_ON, step = index % STEPS;
    display_param param = {};
    param.param = DISPLAY_PARAM_BACKLIGHT + index / STEPS;
    if (wsdisplay_param(display, DISPIOC_GET_PARAM, &param) != 0)
        return;
    param.current += step == STEP_DOWN ? -1 : 1;
    if (param.current > param.max)
        param.current = step == STEP_ROTATE ? param.min : param.max;
    else if (param.current < param.min)
        param.current = step == STEP_ROTATE ? param.max : param.min;
    (void)wsdisplay_param(display, DISPIOC_SET_PARAM, &param);
}

static bool command_display(device* display, keysym command)
{
    if (command >= KSYM_CMD_SCREEN0 && command <= KSYM_CMD_SCREEN9)
        wsdisplay_switch(display, command - KSYM_CMD_SCREEN0, false);
    else if (command == KSYM_CMD_RESET_EMULATION)
        wsdisplay_reset(display, WSDISPLAY_RESET_EMULATION);
    else if (command == KSYM_CMD_RESET_CLOSE)
        wsdisplay_reset(display, WSDISPLAY_RESET_CLOSE);
    else if (command >= KSYM_CMD_BACKLIGHT_ON && command <= KSYM_CMD_CONTRAST_ROTATE)
        step_display_param(display, command);
    else
        return false;
    return true;
}

// The compose key may be half of the chord that runs a command: the keys typed next begin no sequence.
static void forget_compose(wskbd_xlate_state* state)
{
    state->compose_length = 0;
    state->modifiers &= ~MOD_COMPOSE;
}

// Returns whether the key is used up. `press` is false afterwards if the debugger has seen the release.
static bool run_command(wskbd_state* sc, const keymap_entry& key, bool* press)
{
    keysym command = key.command;
    if (*press && command >= KSYM_CMD_VOLUME_UP && command <= KSYM_CMD_VOLUME_TOGGLE)
        pmf_event_inject(nullptr, pmf_event(PMF_EVENT_VOLUME_UP + (command - KSYM_CMD_VOLUME_UP)));
    if (command >= KSYM_CMD && command <= KSYM_CMD2)
        update_modifier(sc->xlate, MOD_COMMAND << (command - KSYM_CMD), *press);
    if (command == KSYM_CMD)
        command = key.first.unshifted;

    const uint32_t held = sc->xlate->modifiers;
    if (!*press || !((held & MOD_COMMAND) || (held & MOD_COMMAND_PAIR) == MOD_COMMAND_PAIR))
        return false;
    if (command != KSYM_CMD_DEBUGGER) {
        const bool ran = sc->display && command_display(sc->display, command);
        if (ran)
            forget_compose(sc->xlate);
        return ran;
    }
    forget_compose(sc->xlate); // before the debugger reads the keyboard
    if (sc->console && db_fromconsole)
        cpu_Debugger();
    *press = false;
    return true;
}

// Symbols

static keysym choose_keysym(uint32_t modifiers, const keymap_entry& key)
{
    const keysym_pair& pair = modifiers & MOD_MODE_SWITCH ? key.second : key.first;
    const bool shift = modifiers & MOD_ANY_SHIFT;
    if ((modifiers & MOD_NUM_LOCK) && ksym_group(pair.shifted) == KSYM_GROUP_KEYPAD)
        return shift ? pair.unshifted : pair.shifted;
    if (!(modifiers & MOD_CAPS_LOCK))
        return shift ? pair.shifted : pair.unshifted;
    const keysym k = modifiers & MOD_SHIFT_KEYS ? pair.shifted : pair.unshifted;
    return ksym_group(k) == KSYM_GROUP_PLAIN ? ksym_upcase(k) : k;
}

// Returns whether the keysym yields a symbol now, which may be another.
static bool compose(wskbd_xlate_state* state, keysym* k)
{
    constexpr int SEQUENCE = countof(wskbd_xlate_state{}.compose_buffer);
    const keysym_group group = ksym_group(*k);
    if (*k == KSYM_COMPOSE || (group == KSYM_GROUP_DEAD && state->compose_length == 0)) {
        state->compose_length = SEQUENCE;
        state->modifiers |= MOD_COMPOSE;
    }
    if (group != KSYM_GROUP_PLAIN && group != KSYM_GROUP_KEYPAD && group != KSYM_GROUP_FUNCTION &&
        group != KSYM_GROUP_DEAD)
        return false;
    if (state->compose_length == 0)
        return true;

    state->compose_buffer[SEQUENCE - state->compose_length] = *k;
    if (--state->compose_length != 0)
        return false;
    *k = wskbd_compose_value(state->compose_buffer);
    state->modifiers &= ~MOD_COMPOSE;
    return true;
}

static keysym with_control(keysym k)
{
    constexpr keysym CONTROL_BITS = 0x1f;
    if ((k >= '@' && k <= 'z') || k == ' ')
        return k & CONTROL_BITS;
    if (k >= '3' && k <= '7')
        return KSYM_ESCAPE + (k - '3');
    return k == '2' ? 0 : k == '8' ? keysym{KSYM_DELETE} : k == '/' ? CONTROL_BITS : k;
}

static int produce(wskbd_xlate_state* state, keysym k)
{
    constexpr keysym META_BIT = 0x80;
    const uint32_t modifiers = ksym_group(k) == KSYM_GROUP_PLAIN ? state->modifiers : 0;
    int count = 0;
    if (modifiers & MOD_ANY_CONTROL)
        k = with_control(k);
    if ((modifiers & MOD_ANY_META) && state->meta_sends_escape)
        state->symbols[count++] = KSYM_ESCAPE;
    else if (modifiers & MOD_ANY_META)
        k |= META_BIT;
    state->symbols[count++] = k;
    return count;
}

static bool find_key(const wskbd_xlate_state* state, wsevent_type type, int code, keymap_entry* key)
{
    wskbd_state* sc = state->keyboard;
    if (!sc) {
        wskbd_get_mapentry(state->keymap, code, key);
        return true;
    }
    if ((sc->hotkey && sc->hotkey(sc, sc->hotkey_cookie, type, code)) || code < 0 || code >= sc->map_length)
        return false;
    *key = sc->map[code];
    return true;
}

int wskbd_translate(wskbd_xlate_state* state, wsevent_type type, int code)
{
    if (type == WSEV_ALL_KEYS_UP) {
        state->modifiers &= MOD_LATCHED;
        update_leds(state);
        return 0;
    }
    keymap_entry key;
    if (!find_key(state, type, code, &key))
        return 0;

    wskbd_state* sc = state->keyboard;
    bool press = type == WSEV_KEY_DOWN;
    const bool consumed = sc && run_command(sc, key, &press);
    update_modifier(state, modifier_of(key.first.unshifted), press);
    if (sc && key.first.unshifted == KSYM_HOLD_SCREEN)
        hold_screen(sc, press);

    keysym k = choose_keysym(state->modifiers, key);
    const bool yields = press && !consumed && compose(state, &k);
    update_leds(state);
    return yields ? produce(state, k) : 0;
}
