// The keyboard and the mouse on the desktop bus.
#include <span>

#include "arch/mips/cpu.h"
#include "arch/pmax/console.h"
#include "dev/dec/dt.h"
#include "dev/dec/lk201.h"
#include "dev/dec/vsxxx.h"
#include "dev/wscons/mouse.h"
#include "kern/device/device.h"
#include "kern/log/printf.h"
#include "lib/endian.h"
#include "lib/string.h"

namespace {

struct dt_device {
    device* child; // the keyboard or mouse layer's, or null
    bool enabled;
};

} // namespace

template <uint8_t Address>
static int match_address(device_t, cfdata*, void* aux)
{
    return static_cast<const dt_child_args*>(aux)->address == Address;
}

static void forget_child(device_t self, device_t) { device_private<dt_device>(self)->child = nullptr; }

// The keyboard. Each message lists the keys that are down.

static constexpr unsigned DTKBD_MAX_KEYS = 10;
static constexpr uint8_t DTKBD_NO_KEYS = 0, DTKBD_LAST_ERROR = 7; // in place of the first key

using key_events = wsevent[2 * DTKBD_MAX_KEYS];

static uint8_t dtkbd_map[DTKBD_MAX_KEYS]; // the last list
static unsigned dtkbd_maplen;
static bool dtkbd_isconsole;

// Adds an event for each of the keys that the other list lacks.
static wsevent* add_missing(wsevent* event, wsevent_type type, std::span<const uint8_t> keys,
                            std::span<const uint8_t> other)
{
    for (const uint8_t key : keys)
        if (!memchr(other.data(), key, other.size()))
            *event++ = {type, key - LK201_FIRST_KEY};
    return event;
}

static size_t dtkbd_process_msg(const dtop_message* message, key_events& events)
{
    const uint8_t first = message->body[0];
    const bool error =
        (first != DTKBD_NO_KEYS && first <= DTKBD_LAST_ERROR) || message->length() > DTKBD_MAX_KEYS;
    if (error)
        printf("dtkbd0: error: %x %x %x\n", message->length(), first, message->body[1]);
    if (error || first == DTKBD_NO_KEYS) {
        dtkbd_maplen = 0;
        events[0] = {WSEV_ALL_KEYS_UP, 0};
        return 1;
    }

    const std::span<const uint8_t> now(message->body, message->length()), before(dtkbd_map, dtkbd_maplen);
    wsevent* end = add_missing(events, WSEV_KEY_DOWN, now, before);
    end = add_missing(end, WSEV_KEY_UP, before, now);
    dtkbd_maplen = now.size();
    memcpy(dtkbd_map, now.data(), now.size());
    return end - events;
}

static void dtkbd_handler(void* arg, const dtop_message* message)
{
    const auto* sc = static_cast<const dt_device*>(arg);
    if (!sc->enabled || !sc->child)
        return;
    key_events events;
    for (const wsevent& event : std::span(events, dtkbd_process_msg(message, events)))
        wskbd_input(sc->child, event.type, event.value);
}

static void dtkbd_cngetc(void*, wsevent_type* type, int* code)
{
    constexpr int PAUSE_MICROSECONDS = 1000;
    static key_events events;
    static size_t count, position;
    while (position == count) {
        dtop_message message = {};
        if (dt_msg_get(&message, false) == DT_COMPLETE && message.source == dt_kbd_addr &&
            !(message.control & DT_CONTROL_MESSAGE)) {
            count = dtkbd_process_msg(&message, events);
            position = 0;
        } else {
            delay(PAUSE_MICROSECONDS);
        }
    }
    *type = events[position].type;
    *code = events[position++].value;
}

static void dtkbd_cnpollc(void*, int) {} // the bus is polled whenever a key is wanted

static constexpr wskbd_consops dtkbd_consops = {.getc = dtkbd_cngetc, .pollc = dtkbd_cnpollc};

void dtkbd_cnattach()
{
    dtkbd_isconsole = true;
    dt_cninit();
    wskbd_cnattach(&dtkbd_consops, nullptr, &lkkbd_keymapdata);
}

static int dtkbd_enable(void* cookie, bool on)
{
    static_cast<dt_device*>(cookie)->enabled = on;
    return 0;
}

static int dtkbd_ioctl(void*, ioctl_word cmd, void* data, int, lwp*)
{
    if (cmd != KBDIOC_GET_TYPE)
        return EPASSON;
    *static_cast<int*>(data) = KBD_TYPE_LK201;
    return 0;
}

static void dtkbd_set_leds(void*, int) {} // this keyboard has no lights

static constexpr keyboard_accessops dtkbd_accessops = {
    .enable = dtkbd_enable,
    .set_leds = dtkbd_set_leds,
    .ioctl = dtkbd_ioctl,
};

static void dtkbd_attach(device_t, device_t self, void*)
{
    auto* sc = device_private<dt_device>(self);
    aprint_normal("\n");
    dt_establish_handler(&dt_kbd_dv, sc, dtkbd_handler);
    sc->enabled = true;
    wskbd_attach_info info = {dtkbd_isconsole, &lkkbd_keymapdata, &dtkbd_accessops, sc};
    sc->child = config_found(self, &info, wskbddevprint);
}

constinit cfattach dtkbd_ca = {
    .name = "dtkbd",
    .private_size = sizeof(dt_device),
    .match = match_address<DT_ADDRESS_KEYBOARD>,
    .attach = dtkbd_attach,
    .child_detached = forget_child,
};

// The mouse

struct dtms_report {
    be16 buttons, x, y;
};

static constexpr uint16_t DTMS_LEFT = 0x1, DTMS_RIGHT = 0x2, DTMS_MIDDLE = 0x4;
static constexpr int DTMS_MOTION_RANGE = 32;

static void dtms_handler(void* arg, const dtop_message* message)
{
    const auto* sc = static_cast<const dt_device*>(arg);
    if (!sc->enabled || message->length() < sizeof(dtms_report))
        return;
    const auto* report = reinterpret_cast<const dtms_report*>(message->body);
    const uint16_t down = report->buttons;
    const uint32_t buttons = (down & DTMS_LEFT ? MOUSE_LEFT : 0) | (down & DTMS_MIDDLE ? MOUSE_MIDDLE : 0) |
                             (down & DTMS_RIGHT ? MOUSE_RIGHT : 0);
    wsmouse_input(sc->child, buttons, int16_t(report->x) % DTMS_MOTION_RANGE,
                  int16_t(report->y) % DTMS_MOTION_RANGE, 0, 0, 0);
}

static int dtms_enable(void* sc)
{
    return std::exchange(static_cast<dt_device*>(sc)->enabled, true) ? EBUSY : 0;
}
static void dtms_disable(void* sc) { static_cast<dt_device*>(sc)->enabled = false; }

static constexpr mouse_accessops dtms_accessops = {
    .enable = dtms_enable,
    .ioctl = vsxxx_ioctl, // the same answers as the serial mouse's
    .disable = dtms_disable,
};

static void dtms_attach(device_t, device_t self, void*)
{
    auto* sc = device_private<dt_device>(self);
    aprint_normal("\n");
    dt_establish_handler(&dt_ms_dv, sc, dtms_handler);
    wsmouse_attach_info info = {&dtms_accessops, sc};
    sc->child = config_found(self, &info, wsmousedevprint);
}

constinit cfattach dtms_ca = {
    .name = "dtms",
    .private_size = sizeof(dt_device),
    .match = match_address<DT_ADDRESS_MOUSE>,
    .attach = dtms_attach,
    .child_detached = forget_child,
};
