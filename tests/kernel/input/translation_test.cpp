// What no keyboard or pointer of these machines can show: other layouts, prompt answers and touch panels.
#include <initializer_list>

#include "dev/dec/lk201.h"
#include "dev/wscons/keyboard_state.h"
#include "dev/wscons/touch.h"
#include "kernel_test.h"

enum key { SHIFT, CAPS, SHIFT_LOCK, CONTROL, ALT, MODE, NUM, COMPOSE, ACUTE, E, S, B, THREE, E_ACUTE, KP7 };

// clang-format off
static constexpr keysym runs[] = {
    ksym_keycode(SHIFT), KSYM_SHIFT_RIGHT,      ksym_keycode(CAPS), KSYM_CAPS_LOCK,
    ksym_keycode(SHIFT_LOCK), KSYM_SHIFT_LOCK,  ksym_keycode(CONTROL), KSYM_CONTROL_RIGHT,
    ksym_keycode(ALT), KSYM_ALT_RIGHT,          ksym_keycode(MODE), KSYM_MODE_SWITCH,
    ksym_keycode(NUM), KSYM_NUM_LOCK,           ksym_keycode(COMPOSE), KSYM_COMPOSE,
    ksym_keycode(ACUTE), KSYM_DEAD_ACUTE,       ksym_keycode(E), 'e', 'E', u'æ',
    ksym_keycode(S), 's',                       ksym_keycode(B), 'b',
    ksym_keycode(THREE), '3', '#',              ksym_keycode(E_ACUTE), u'é', u'÷',
    ksym_keycode(KP7), KSYM_KP_HOME, ksym_keypad('7'),
};
// clang-format on
static constexpr keymap_desc layouts[] = {{LAYOUT_US, 0, countof(runs), runs}, {}};
static constexpr keymap_source source = {layouts, LAYOUT_US};

// Each row presses its keys in order and releases none: the keys before the last must yield no
// symbol, the last exactly one.
KERNEL_TEST(modifiers_and_accents)
{
    // Caps lock raises a letter where shift takes the key's second symbol, so E_ACUTE gives É
    // under CAPS but ÷ with SHIFT added, and THREE stays 3. MODE reaches the third symbol; E lists
    // no fourth, so shift makes Æ out of æ. Control and alt turn b into 0x62 & 0x1f = 0x02, then |
    // 0x80 = 0x82. A compose pair without a result still yields one symbol, KSYM_VOID.
    static constexpr struct {
        int pressed[4], count;
        keysym result;
    } rows[] = {
        {{CAPS, E_ACUTE}, 2, u'É'},
        {{CAPS, SHIFT, E_ACUTE}, 3, u'÷'},
        {{CAPS, THREE}, 2, '3'},
        {{SHIFT_LOCK, THREE}, 2, '#'},
        {{SHIFT_LOCK, SHIFT_LOCK, THREE}, 3, '3'},
        {{MODE, SHIFT, E}, 3, u'Æ'},
        {{MODE, S}, 2, 's'},
        {{CONTROL, THREE}, 2, KSYM_ESCAPE},
        {{CONTROL, ALT, B}, 3, 0x82},
        {{CONTROL, ALT, KP7}, 3, KSYM_KP_HOME},
        {{NUM, KP7}, 2, ksym_keypad('7')},
        {{NUM, SHIFT, KP7}, 3, KSYM_KP_HOME},
        {{ACUTE, E}, 2, u'é'},
        {{ACUTE, SHIFT, S}, 3, u'Ś'},
        {{COMPOSE, ACUTE, E}, 3, u'é'},
        {{COMPOSE, E, B}, 3, KSYM_VOID},
    };
    for (const auto& row : rows) {
        // A fresh state for each row, since held keys, locks and a pending accent would carry
        // over.
        wskbd_xlate_state state = {};
        state.keymap = &source;
        for (int i = 0; i < row.count; i++)
            CHECK_EQ(wskbd_translate(&state, WSEV_KEY_DOWN, row.pressed[i]), i == row.count - 1);
        CHECK_EQ(state.symbols[0], row.result);
    }
}

// The keyboard that these machines have, with the layout that it brings.
KERNEL_TEST(the_lk201_layout)
{
    // These are the keyboard's own codes and hide the key enumerators of the same names; RIGHT to
    // UP follow as 82 to 84, CONTROL to COMPOSE as 89 to 91.
    enum : int { LEFT = 81, RIGHT, DOWN, UP, SHIFT = 88, CONTROL, CAPS, COMPOSE, ONE = 106, A = 108 };
    static constexpr struct {
        int pressed[4], count;
        keysym result;
    } rows[] = {
        {{A}, 1, 'a'},
        {{SHIFT, A}, 2, 'A'},
        {{CAPS, A}, 2, 'A'},
        {{SHIFT, ONE}, 2, '!'},
        {{CAPS, ONE}, 2, '1'},
        {{CONTROL, A}, 2, 0x01},
        {{LEFT}, 1, KSYM_LEFT},
        {{RIGHT}, 1, KSYM_RIGHT},
        {{DOWN}, 1, KSYM_DOWN},
        {{SHIFT, UP}, 2, KSYM_UP},
        {{COMPOSE, A, A}, 3, '@'},
    };
    for (const auto& row : rows) {
        wskbd_xlate_state state = {};
        state.keymap = &lkkbd_keymapdata;
        for (int i = 0; i < row.count; i++) {
            CHECK_EQ(wskbd_translate(&state, WSEV_KEY_DOWN, row.pressed[i]), i == row.count - 1);
            if (row.pressed[i] != CAPS && row.pressed[i] != COMPOSE)
                continue;
            wskbd_translate(&state, WSEV_KEY_UP, row.pressed[i]); // a lock or a prefix holds without the key
        }
        CHECK_EQ(state.symbols[0], row.result);
    }
}

KERNEL_TEST(all_keys_up_keeps_the_locks)
{
    wskbd_xlate_state state = {};
    state.keymap = &source;
    state.meta_sends_escape = true;
    for (const key k : {CAPS, CONTROL, MODE})
        wskbd_translate(&state, WSEV_KEY_DOWN, k);
    // Control and mode are held keys and are forgotten; CAPS is a lock and stays. Had mode lasted,
    // E would give Æ below instead of a plain E.
    wskbd_translate(&state, WSEV_ALL_KEYS_UP, 0);
    wskbd_translate(&state, WSEV_KEY_DOWN, ALT);
    CHECK_EQ(wskbd_translate(&state, WSEV_KEY_DOWN, E), 2);
    CHECK(state.symbols[0] == KSYM_ESCAPE && state.symbols[1] == 'E');
}

// At boot no interrupt brings the answer in; this keyboard gives it at once.
KERNEL_TEST(keyboards_are_told_apart)
{
    static constexpr uint8_t ENABLE_LK401 = 0xe9, INPUT_ERROR = 0xb6, MODE_CHANGED = 0xba, SILENCE = 0;
    // Static because the send lambda captures nothing and could not name a local state.
    static lk201_kbd_state state;
    state.send = [](void* answer, uint8_t byte) {
        wsevent_type type;
        int code;
        if (byte == ENABLE_LK401 && *static_cast<uint8_t*>(answer) != SILENCE)
            lk201_decode(&state, true, *static_cast<uint8_t*>(answer), &type, &code);
    };
    const auto kind = [](uint8_t answer) {
        // The send lambda gets this pointer as its first argument. It points at a parameter, so it
        // is cleared before the call ends.
        state.line = &answer;
        lk201_init(&state);
        state.line = nullptr;
        return state.kind;
    };
    // One state serves all three calls, so the last also shows that a kind found earlier does not
    // survive lk201_init.
    CHECK_EQ(kind(INPUT_ERROR), lk201_kind::lk201);
    CHECK_EQ(kind(MODE_CHANGED), lk201_kind::lk401);
    CHECK_EQ(kind(SILENCE), lk201_kind::none);
}

KERNEL_TEST(touch_calibration)
{
    tpcalib_state state = {};
    // The samples are raw x, raw y, screen x, screen y: 1000 raw steps span 500 across and 250
    // down.
    touch_calibration wanted = {
        0, 0, 499, 249, 4, {{0, 0, 0, 0}, {1000, 0, 500, 0}, {0, 1000, 0, 250}, {1000, 1000, 500, 250}}};
    const auto set = [&] { return tpcalib_ioctl(&state, MSIOC_SET_CALIBRATION, &wanted, 0, nullptr); };
    const auto maps = [&](int raw_x, int raw_y, int to_x, int to_y) {
        int x, y;
        tpcalib_trans(&state, raw_x, raw_y, &x, &y);
        return x == to_x && y == to_y;
    };
    tpcalib_init(&state);
    CHECK(maps(400, 4000, 400, 4000));
    CHECK_EQ(set(), 0);
    // 400 / 2 = 200 and 400 / 4 = 100. Results off the screen are clamped: -25 to 0, 1000 to 249.
    CHECK(maps(400, 400, 200, 100) && maps(-50, 4000, 0, 249));

    wanted.sample_count = TOUCH_MAX_SAMPLES + 1;
    CHECK_EQ(set(), EINVAL);
    wanted.sample_count = 3;
    CHECK_EQ(set(), 0);
    CHECK(state.x.a == 513 && state.x.b == 1 && state.x.c == -1);
    // All three raw points now lie on the line of raw y 0, which leaves the vertical direction
    // undetermined. This refusal also drops the fit in force, so reports come through raw.
    wanted.samples[2] = {2000, 0, 1000, 0};
    CHECK_EQ(set(), EINVAL);
    CHECK(maps(400, 4000, 400, 4000));

    // A panel of 15-bit coordinates before a screen of 1280 x 1024, whose sums outgrow 64 bits on the way.
    wanted = {0,    0, 1279,
              1023, 4, {{0, 0, 0, 0}, {32767, 0, 1279, 0}, {0, 32767, 0, 1023}, {32767, 32767, 1279, 1023}}};
    CHECK_EQ(set(), 0);
    CHECK(state.x.a == 39 && state.x.b == 0 && state.x.c == 16);
    CHECK(state.y.a == 0 && state.y.b == 31 && state.y.c == 16);
    // Read as 1024ths, the factors give 39 * 16383 / 1024 = 623, plus 16 is 639, and 31 * 16383 /
    // 1024 = 495, plus 16 is 511.
    CHECK(maps(16383, 16383, 639, 511));
    // Coordinates that no panel or screen has are refused and change nothing.
    wanted.samples[3].raw_x = 1 << 25;
    CHECK_EQ(set(), EINVAL);
    CHECK(maps(16383, 16383, 639, 511));
    // A fit whose factors a report could not be multiplied by leaves the reports raw.
    wanted = {0,       0, 1 << 23,
              1 << 23, 4, {{0, 0, 0, 0}, {1, 0, 1 << 22, 0}, {0, 1, 0, 1 << 22}, {1, 1, 1 << 22, 1 << 22}}};
    CHECK_EQ(set(), EINVAL);
    CHECK(maps(400, 4000, 400, 4000));
}
