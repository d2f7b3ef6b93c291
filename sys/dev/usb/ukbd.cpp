// USB keyboards: each input report becomes the set of keys held, and the keys
// that changed since the last report go to the keyboard layer.
#include "abi/errno.h"
#include "abi/wskbd.h"
#include "arch/mips/intr.h"
#include "dev/usb/hid.h"
#include "dev/usb/hidkbdmap.h"
#include "dev/usb/uhidev.h"
#include "dev/usb/ukbdvar.h"
#include "dev/usb/usb_quirks.h"
#include "dev/wscons/keyboard.h"
#include "kern/device/device.h"
#include "kern/device/pmf.h"
#include "kern/log/printf.h"
#include "kern/time/callout.h"
#include "kern/time/time.h"
#include "lib/string.h"

namespace {

// Turns HID input reports into key-down and key-up events for wscons, and drives the keyboard's
// LEDs. While attaching, ukbd_parse_desc records where the modifier bits, the key code array and
// the LED bits sit. ukbd_intr uses those places to build a keyset from a report and remaps it
// through the translation tables. ukbd_decode compares that set with odata, the last one decoded,
// and passes on the differences: directly, by way of a ring emptied by a callout, or into
// pollchars while the console polls. LED changes go the other way, from ukbd_set_leds through a
// USB task to an output report.
constexpr int MAXKEYS = 256;
constexpr int MAXKEYCODE = 32;
constexpr int NKEYCODE = 256;
constexpr int RING = 32;
constexpr int KBD_TYPE_USB = 5;
// Lies just above the 8-bit key code, so one uint16_t carries both: 0x004 is key 4 going down and
// 0x104 is key 4 going up.
constexpr uint16_t RELEASE = 0x100;
constexpr uint8_t KEY_ERROR_ROLLOVER = 1;
constexpr uint8_t KEY_LEFT_ALT = 0xe2, KEY_RIGHT_ALT = 0xe6;
constexpr uint32_t APPLE_FN_USAGE = 0x00ff0003;
constexpr uint32_t UQ_SPUR_BUT_UP_FLAG = UQ_SPUR_BUT_UP;
constexpr uint32_t UQ_APPLE_ISO_FLAG = UQ_APPLE_ISO;
constexpr int UHID_OUTPUT_REPORT = 2;

enum : uint32_t {
    UKBD_ENABLED = 0x001,
    UKBD_POLLING = 0x002,
    UKBD_DEBOUNCE = 0x004,
    UKBD_APPLE_ISO = 0x008,
    UKBD_APPLE_FN = 0x010,
    UKBD_FN_DOWN = 0x100,
    UKBD_FN_ALTGR = 0x200,
    UKBD_NO_CONSOLE = 0x400,
};

// One bit for each of the 256 possible key codes. Code 0xe2 (226) is bit 2 of byte 28. The index
// is not checked, so callers must keep the code within 0 to 255.
struct keyset {
    uint8_t bits[NKEYCODE / 8];
    bool test(int code) const { return bits[code >> 3] & (1u << (code & 7)); }
    void set(int code) { bits[code >> 3] |= static_cast<uint8_t>(1u << (code & 7)); }
    void clear(int code) { bits[code >> 3] &= static_cast<uint8_t>(~(1u << (code & 7))); }
};

// Per-keyboard state. The first nvar entries of var and varcode belong together: var[i] says where
// the bit is in the report and varcode[i] which key it stands for. pollchars can hold one event
// for each key code, which is the most a single decode produces.
struct ukbd_state {
    device* dev;
    uhidev_report* hdev;
    usbd_device* udev;
    usbd_interface* iface;
    int reportid;
    keyset odata;
    keyset ndata;
    hid_field_loc var[MAXKEYS];
    uint8_t varcode[MAXKEYS];
    int nvar;
    hid_field_loc keycodeloc;
    int nkeycode;
    uint32_t flags;
    int console_keyboard;
    callout delay;
    keyset ring[RING];
    // Both index the slot last used, not the next one: the writer advances ring_in and then
    // stores, the reader advances ring_out and then loads. Equal values mean that nothing is
    // pending.
    int ring_in, ring_out;
    hid_field_loc apple_fn;
    hid_field_loc numloc, capsloc, scroloc, compose;
    int leds;
    usb_task leds_task;
    callout leds_off;
    bool leds_set;
    device* wskbddev;
    int spl;
    int npollchar;
    uint16_t pollchars[MAXKEYS];
    bool dying;
    bool attached;
    // The last report, for the extraction of its fields.
    const uint8_t* report;
    unsigned report_len;
};

// The next keyboard to attach becomes the console's.
int ukbd_is_console;
// Counts the cnpollc(on) calls not yet undone. Zero tells ukbd_cngetc that the caller did not
// switch polling on, so it has to do that itself.
int pollenter;
bool warned;

struct translation {
    uint16_t from, to;
};
// Marks a translation target as a power management event instead of a key code; the low byte is
// then the event number. PMF | 9 is 0x8009 and injects event 9.
constexpr uint16_t PMF = 0x8000;

// An entry whose from is 0 ends a table, so key code 0 can never be translated.
constexpr translation trtab_generic[] = {
    {0x7f, PMF | 9},
    {0x80, PMF | 7},
    {0x81, PMF | 8},
    {0, 0},
};

constexpr translation trtab_apple_iso[] = {
    {0x35, 0x64},
    {0x64, 0x35},
    {0x31, 0x32},
    {0, 0},
};

constexpr translation trtab_apple_fn[] = {
    {0x0c, 0x5d},    {0x0d, 0x59},       {0x0e, 0x5a},       {0x0f, 0x5b},       {0x10, 0x62},
    {0x12, 0x5e},    {0x13, 0x55},       {0x18, 0x5c},       {0x0c, 0x5d},       {0x2a, 0x4c},
    {0x28, 0x49},    {0x24, 0x5f},       {0x25, 0x60},       {0x26, 0x61},       {0x27, 0x54},
    {0x2d, 0x67},    {0x33, 0x56},       {0x37, 0x63},       {0x38, 0x57},       {0x3a, PMF | 6},
    {0x3b, PMF | 5}, {0x3c, PMF | 9},    {0x3d, PMF | 8},    {0x3e, PMF | 7},    {0x3f, 0xd6},
    {0x40, 0xd7},    {0x41, PMF | 0x15}, {0x42, PMF | 0x14}, {0x43, PMF | 0x13}, {0x44, 0xdb},
    {0x45, 0xdc},    {0x4f, 0x4d},       {0x50, 0x4a},       {0x51, 0x4e},       {0x52, 0x4b},
    {0, 0},
};

constexpr usb_devno ukbd_devs[] = {{0x1050, 0x0404}, {0x1050, 0x0405}, {0x1050, 0x0407}};

constexpr keymap_source ukbd_keymapdata = {hidkbd_keydesctab, LAYOUT_US};

// Replaces the held keys that the table lists. Tests go against a copy, so that a key just
// produced is not translated again: with only 0x35 held, the ISO table sets 0x64 and clears 0x35,
// and when the loop gets to 0x64 the copy says it was not held. Codes below 4 are passed over,
// which leaves the rollover marker in place for ukbd_decode.
void ukbd_translate_keycodes(ukbd_state* sc, keyset* ud, const translation* table)
{
    const keyset copy = *ud;
    for (int code = 4; code < NKEYCODE; code++) {
        if (!copy.test(code))
            continue;
        for (const translation* t = table; t->from; t++) {
            if (t->from != code)
                continue;
            // A key that maps to an event is cleared from the set without a substitute, so
            // ukbd_decode does not see it as a key press.
            if (t->to & PMF)
                pmf_event_inject(sc->dev, static_cast<pmf_event>(t->to & 0xff));
            else
                ud->set(t->to);
            ud->clear(code);
            // The first entry for a code wins; a later one with the same from is not reached.
            break;
        }
    }
}

void ukbd_decode(ukbd_state* sc, keyset* ud)
{
    // With too many keys down the report does not tell which are held. Returning before odata is
    // touched keeps the earlier keys down, where a comparison would release them all.
    if (ud->test(KEY_ERROR_ROLLOVER))
        return;
    if (sc->flags & UKBD_APPLE_ISO)
        ukbd_translate_keycodes(sc, ud, trtab_apple_iso);

    // A code yields at most one event, so 256 entries are enough here and in pollchars, which has
    // the same size.
    uint16_t events[NKEYCODE];
    int nevents = 0;
    for (int code = 0; code < NKEYCODE; code++) {
        const bool now = ud->test(code);
        if (now == sc->odata.test(code))
            continue;
        uint16_t event = static_cast<uint16_t>(code);
        // On keyboards with an Fn key, Fn with Left Alt acts as Right Alt. UKBD_FN_ALTGR remembers
        // that the press was sent as 0xe6, so the release is sent as 0xe6 too, even if Fn was let
        // go first. Without it the keyboard layer would get a release of 0xe2 and keep Right Alt
        // down.
        if ((sc->flags & UKBD_APPLE_FN) && code == KEY_LEFT_ALT) {
            if (now && (sc->flags & UKBD_FN_DOWN)) {
                event = KEY_RIGHT_ALT;
                sc->flags |= UKBD_FN_ALTGR;
            } else if (!now && (sc->flags & UKBD_FN_ALTGR)) {
                sc->flags &= ~UKBD_FN_ALTGR;
                event = KEY_RIGHT_ALT;
            } else if (!now) {
                sc->flags &= ~UKBD_FN_ALTGR;
            }
        }
        events[nevents++] = static_cast<uint16_t>(event | (now ? 0 : RELEASE));
    }
    // The set is stored after the ISO translation, so that the next report, translated in the same
    // way, is compared like with like.
    sc->odata = *ud;
    if (nevents == 0)
        return;
    // While polling, the events wait in pollchars for ukbd_cngetc and do not go to wskbd_input.
    // They overwrite what was there; ukbd_cngetc polls only once the earlier events are used up.
    if (sc->flags & UKBD_POLLING) {
        memcpy(sc->pollchars, events, static_cast<size_t>(nevents) * sizeof events[0]);
        sc->npollchar = nevents;
        return;
    }
    const int s = splvm();
    for (int i = 0; i < nevents; i++)
        wskbd_input(sc->wskbddev, events[i] & RELEASE ? WSEV_KEY_UP : WSEV_KEY_DOWN, events[i] & 0xff);
    splx(s);
}

// Decodes the pending states oldest first. Each is compared with the one before it, so a key
// pressed in one state and released in the next still gives both events.
void ukbd_delayed_decode(void* arg)
{
    auto* sc = static_cast<ukbd_state*>(arg);
    while (sc->ring_out != sc->ring_in) {
        sc->ring_out = (sc->ring_out + 1) % RING;
        ukbd_decode(sc, &sc->ring[sc->ring_out]);
    }
}

// Called with an input report once ukbd_enable has opened the device. Builds the set of held keys
// from nothing each time, since a report lists what is down now and not what changed.
void ukbd_intr(void* cookie, void* data, unsigned length)
{
    auto* sc = static_cast<ukbd_state*>(cookie);
    const auto* report = static_cast<const uint8_t*>(data);
    keyset* ud = &sc->ndata;
    *ud = {};
    for (int i = 0; i < sc->nvar; i++)
        if (hid_get_udata(report, length, &sc->var[i]))
            ud->set(sc->varcode[i]);
    for (int i = 0; i < sc->nkeycode; i++) {
        // Positions are in bits: with the array at bit 16, entry 2 is read from bit 32, the fifth
        // byte. A code of 0 is an empty slot and is skipped. Eight bits cannot exceed 255, so the
        // code fits the keyset.
        const hid_field_loc byte = {8, 1, sc->keycodeloc.pos + 8u * static_cast<uint32_t>(i)};
        if (const uint32_t code = hid_get_udata(report, length, &byte))
            ud->set(static_cast<int>(code));
    }
    if (sc->flags & UKBD_APPLE_FN) {
        if (hid_get_udata(report, length, &sc->apple_fn)) {
            sc->flags |= UKBD_FN_DOWN;
            ukbd_translate_keycodes(sc, ud, trtab_apple_fn);
        } else {
            sc->flags &= ~UKBD_FN_DOWN;
        }
    }
    ukbd_translate_keycodes(sc, ud, trtab_generic);

    // Polling bypasses both callout paths: ukbd_cngetc looks for the events as soon as usbd_dopoll
    // returns, so they must be decoded within this call.
    if ((sc->flags & UKBD_DEBOUNCE) && !(sc->flags & UKBD_POLLING)) {
        // A state must hold for a while before it counts: the quirk's keyboards
        // report a release that did not happen.
        if (sc->ring_in == sc->ring_out)
            sc->ring_in = (sc->ring_in + 1) % RING;
        // While a state is pending, ring_in stays where it is and the newer state overwrites it,
        // and the callout starts its 1/50 s again. A release followed by a press within that time
        // is thus decoded as no change at all.
        sc->ring[sc->ring_in] = *ud;
        callout_reset(&sc->delay, hz / 50, ukbd_delayed_decode, sc);
    } else if (sc->console_keyboard && !(sc->flags & UKBD_POLLING)) {
        // For the console keyboard the decoding is left to the callout, so keys are delivered
        // outside this handler. Here every state gets its own slot, as none may be merged with the
        // next.
        sc->ring_in = (sc->ring_in + 1) % RING;
        sc->ring[sc->ring_in] = *ud;
        callout_reset(&sc->delay, 0, ukbd_delayed_decode, sc);
    } else {
        ukbd_decode(sc, ud);
    }
}

// Builds the one-byte output report from sc->leds at the time the task runs, so several quick
// changes end in the latest state. An LED counts only if its field is a single bit within the
// first byte; at position 1 it adds 0x02.
void ukbd_set_leds_task(void* arg)
{
    auto* sc = static_cast<ukbd_state*>(arg);
    const int leds = sc->leds;
    uint8_t res = 0;
    const struct {
        int led;
        const hid_field_loc* loc;
    } fields[] = {{KBD_LED_COMPOSE, &sc->compose},
                  {KBD_LED_SCROLL, &sc->scroloc},
                  {KBD_LED_NUM, &sc->numloc},
                  {KBD_LED_CAPS, &sc->capsloc}};
    for (const auto& f : fields)
        if ((leds & f.led) && f.loc->size == 1 && f.loc->pos < 8)
            res |= static_cast<uint8_t>(1u << f.loc->pos);
    uhidev_set_report(sc->hdev, UHID_OUTPUT_REPORT, &res, 1);
}

void ukbd_set_leds(void* cookie, int leds)
{
    auto* sc = static_cast<ukbd_state*>(cookie);
    if (sc->dying)
        return;
    // Set even if the LEDs stay the same: it tells ukbd_delayed_leds_off that somebody has chosen
    // a state, which must not be switched off.
    sc->leds_set = true;
    if (sc->leds == leds)
        return;
    sc->leds = leds;
    usb_add_task(sc->udev, &sc->leds_task, USB_TASKQ_DRIVER);
}

void ukbd_delayed_leds_off(void* arg)
{
    auto* sc = static_cast<ukbd_state*>(arg);
    if (sc->leds_set || sc->dying)
        return;
    sc->leds_set = true;
    if (sc->leds != 0) {
        sc->leds = 0;
        usb_add_task(sc->udev, &sc->leds_task, USB_TASKQ_DRIVER);
    }
}

int ukbd_enable(void* cookie, bool on)
{
    auto* sc = static_cast<ukbd_state*>(cookie);
    if (on) {
        if (sc->dying)
            return EIO;
        if (sc->flags & UKBD_ENABLED)
            return EBUSY;
        // The flag goes up before the open, so that a second enable gets EBUSY and does not open
        // the device twice. A failed open takes it back, which allows another try.
        sc->flags |= UKBD_ENABLED;
        if (int error = uhidev_open(sc->hdev, ukbd_intr, sc)) {
            sc->flags &= ~UKBD_ENABLED;
            return error;
        }
        return 0;
    }
    if (sc->flags & UKBD_ENABLED) {
        sc->flags &= ~UKBD_ENABLED;
        uhidev_close(sc->hdev);
    }
    return 0;
}

int ukbd_ioctl(void* cookie, ioctl_word cmd, void* data, int, lwp*)
{
    auto* sc = static_cast<ukbd_state*>(cookie);
    if (cmd == KBDIOC_GET_TYPE) {
        *static_cast<int*>(data) = KBD_TYPE_USB;
        return 0;
    }
    if (cmd == KBDIOC_SET_LEDS) {
        ukbd_set_leds(sc, *static_cast<int*>(data));
        return 0;
    }
    if (cmd == KBDIOC_GET_LEDS) {
        *static_cast<int*>(data) = sc->leds;
        return 0;
    }
    return EPASSON;
}

// Calls must come in pairs: switching on raises the interrupt level and saves the old one in
// sc->spl, and switching off restores it from there.
void ukbd_cnpollc(void* cookie, int on)
{
    auto* sc = static_cast<ukbd_state*>(cookie);
    if (on) {
        sc->spl = splsoftserial();
        pollenter++;
    } else {
        splx(sc->spl);
        pollenter--;
    }
    usbd_set_polling(sc->udev, on != 0);
}

// Returns one event per call, or WSEV_NONE if a poll brought nothing. If one report presses keys 4
// and 5, this call returns 4 and the next returns 5 from pollchars without polling again.
void ukbd_cngetc(void* cookie, wsevent_type* type, int* value)
{
    auto* sc = static_cast<ukbd_state*>(cookie);
    const bool opened = pollenter == 0;
    if (opened) {
        if (!warned) {
            warned = true;
            printf("\nThis port is broken, it does not call cnpollc() before calling cngetc().\n"
                   "This should be fixed, but it will work anyway (for now).\n");
        }
        ukbd_cnpollc(sc, 1);
    }
    sc->flags |= UKBD_POLLING;
    if (sc->npollchar <= 0)
        usbd_dopoll(sc->iface);
    sc->flags &= ~UKBD_POLLING;
    if (sc->npollchar > 0) {
        const uint16_t c = sc->pollchars[0];
        sc->npollchar--;
        memmove(sc->pollchars, sc->pollchars + 1, static_cast<size_t>(sc->npollchar) * sizeof c);
        *type = c & RELEASE ? WSEV_KEY_UP : WSEV_KEY_DOWN;
        *value = c & 0xff;
    } else {
        *type = WSEV_NONE;
        *value = 0;
    }
    if (opened)
        ukbd_cnpollc(sc, 0);
}

constexpr keyboard_accessops ukbd_accessops = {
    .enable = ukbd_enable,
    .set_leds = ukbd_set_leds,
    .ioctl = ukbd_ioctl,
};

constexpr wskbd_consops ukbd_consops = {.getc = ukbd_cngetc, .pollc = ukbd_cnpollc};

int ukbd_match(device_t, cfdata*, void* aux)
{
    auto* uha = static_cast<uhidev_child_args*>(aux);
    void* desc;
    int size;
    uhidev_get_report_desc(uha->parent, &desc, &size);
    if (!hid_is_collection(desc, size, static_cast<uint32_t>(uha->reportid),
                           HID_USAGE2(HUP_GENERIC_DESKTOP, HUG_KEYBOARD)))
        return UMATCH_NONE;
    return UMATCH_IFACECLASS;
}

const char* ukbd_parse_desc(ukbd_state* sc)
{
    void* desc;
    int size;
    uhidev_get_report_desc(sc->hdev, &desc, &size);
    hid_parse_state* s = hid_start_parse(desc, size, hid_input);
    hid_parse_item h;
    const char* failure = nullptr;
    sc->nvar = 0;
    sc->nkeycode = 0;
    while (!failure && hid_get_item(s, &h)) {
        if (h.kind != hid_input)
            continue;
        // Tested before the filter below, which would drop Fn because its usage is not on the
        // keyboard page.
        if ((h.flags & HIO_VARIABLE) && static_cast<uint32_t>(h.usage) == APPLE_FN_USAGE) {
            sc->flags |= UKBD_APPLE_FN;
            sc->apple_fn = h.loc;
            continue;
        }
        if ((h.flags & HIO_CONST) || HID_GET_USAGE_PAGE(static_cast<uint32_t>(h.usage)) != HUP_KEYBOARD ||
            h.report_ID != sc->reportid)
            continue;
        // Variable items are one bit per key, such as the modifiers. The other kind is an array
        // whose bytes name the keys held; ukbd_intr reads whole bytes from it, hence the demands
        // on size and alignment, and it has room for one such array.
        if (h.flags & HIO_VARIABLE) {
            if (h.loc.size != 1)
                failure = "bad modifier size";
            else if (sc->nvar >= MAXKEYS)
                failure = "too many Variable keys";
            else {
                sc->var[sc->nvar] = {1, h.loc.count, h.loc.pos};
                sc->varcode[sc->nvar] = static_cast<uint8_t>(HID_GET_USAGE(static_cast<uint32_t>(h.usage)));
                sc->nvar++;
            }
        } else {
            if (h.loc.size != 8)
                failure = "key code size != 8";
            else if (h.loc.pos % 8 != 0)
                failure = "key codes not on byte boundary";
            else if (sc->nkeycode)
                failure = "multiple key code arrays";
            else {
                sc->keycodeloc = h.loc;
                if (sc->keycodeloc.count > MAXKEYCODE)
                    sc->keycodeloc.count = MAXKEYCODE;
                sc->nkeycode = static_cast<int>(sc->keycodeloc.count);
            }
        }
    }
    // Reached on failure as well, since a failure ends the loop instead of returning from it, so
    // the parser's state is released either way.
    hid_end_parse(s);
    if (failure)
        return failure;
    const uint32_t id = static_cast<uint32_t>(sc->reportid);
    hid_locate(desc, size, HID_USAGE2(HUP_LEDS, 0x01), id, hid_output, &sc->numloc, nullptr);
    hid_locate(desc, size, HID_USAGE2(HUP_LEDS, 0x02), id, hid_output, &sc->capsloc, nullptr);
    hid_locate(desc, size, HID_USAGE2(HUP_LEDS, 0x03), id, hid_output, &sc->scroloc, nullptr);
    hid_locate(desc, size, HID_USAGE2(HUP_LEDS, 0x04), id, hid_output, &sc->compose, nullptr);
    return nullptr;
}

void ukbd_attach(device_t, device_t self, void* aux)
{
    auto* sc = device_private<ukbd_state>(self);
    auto* uha = static_cast<uhidev_child_args*>(aux);
    sc->dev = self;
    sc->hdev = uha->parent;
    sc->udev = uha->uiaa->uiaa_device;
    sc->iface = uha->uiaa->uiaa_iface;
    sc->reportid = uha->reportid;
    sc->flags = 0;
    aprint_naive("\n");
    if (!pmf_device_register(self, nullptr, nullptr)) {
        aprint_normal("\n");
        aprint_error_dev(self, "couldn't establish power handler\n");
    }
    if (const char* failure = ukbd_parse_desc(sc)) {
        aprint_normal("\n");
        aprint_error_dev(self, "attach failed, %s\n", failure);
        return;
    }
    const uint32_t quirks = usbd_get_quirks(sc->udev)->uq_flags;
    if (quirks & UQ_SPUR_BUT_UP_FLAG)
        sc->flags |= UKBD_DEBOUNCE;
    if (quirks & UQ_APPLE_ISO_FLAG)
        sc->flags |= UKBD_APPLE_ISO;
    if (usb_lookup(ukbd_devs, static_cast<uint16_t>(uha->uiaa->uiaa_vendor),
                   static_cast<uint16_t>(uha->uiaa->uiaa_product)))
        sc->flags |= UKBD_NO_CONSOLE;
    aprint_normal("\n");

    // The console claim is used up by the first keyboard that may take it. A device in ukbd_devs
    // leaves it standing for the next one.
    if (!(sc->flags & UKBD_NO_CONSOLE)) {
        sc->console_keyboard = ukbd_is_console;
        ukbd_is_console = 0;
    }
    if (sc->console_keyboard) {
        wskbd_cnattach(&ukbd_consops, sc, &ukbd_keymapdata);
        if (!sc->dying && !(sc->flags & UKBD_ENABLED))
            ukbd_enable(sc, true);
    }

    callout_init(&sc->delay, 0);
    usb_init_task(&sc->leds_task, ukbd_set_leds_task, sc, 0);
    callout_init(&sc->leds_off, 0);
    sc->ring_in = sc->ring_out = 0;

    if (!sc->dying) {
        // Lights all LEDs for 400 ms as a sign of life. ukbd_set_leds sets leds_set, so it has to
        // be cleared afterwards, or ukbd_delayed_leds_off would take this for a user's choice and
        // leave them on.
        ukbd_set_leds(sc, KBD_LED_CAPS | KBD_LED_NUM | KBD_LED_SCROLL | KBD_LED_COMPOSE);
        sc->leds_set = false;
        callout_reset(&sc->leds_off, mstohz(400), ukbd_delayed_leds_off, sc);
    }

    wskbd_attach_info info = {sc->console_keyboard != 0, &ukbd_keymapdata, &ukbd_accessops, sc};
    sc->wskbddev = config_found(self, &info, wskbddevprint);
    sc->attached = true;
}

int ukbd_detach(device_t self, int flags)
{
    auto* sc = device_private<ukbd_state>(self);
    pmf_device_deregister(self);
    // An attach that failed in ukbd_parse_desc returned before the callouts and the task were set
    // up, so there is nothing of them to stop.
    if (!sc->attached)
        return 0;
    if (sc->console_keyboard) {
        printf("%s: was console keyboard\n", device_xname(self));
        wskbd_cndetach();
        // Puts the claim back, so that the next keyboard to attach takes over the console.
        ukbd_is_console = 1;
    }
    int error = 0;
    if (sc->wskbddev)
        error = config_detach(sc->wskbddev, flags);
    callout_halt(&sc->delay, nullptr);
    // Comes before the wait for the task, because this callout can queue leds_task.
    callout_halt(&sc->leds_off, nullptr);
    usb_rem_task_wait(sc->udev, &sc->leds_task, USB_TASKQ_DRIVER, nullptr);
    if (sc->flags & UKBD_ENABLED) {
        sc->flags &= ~UKBD_ENABLED;
        uhidev_close(sc->hdev);
    }
    callout_destroy(&sc->delay);
    callout_destroy(&sc->leds_off);
    return error;
}

int ukbd_activate(device_t self, int action)
{
    if (action != CFACT_DEACTIVATE)
        return EOPNOTSUPP;
    device_private<ukbd_state>(self)->dying = true;
    return 0;
}

void ukbd_childdet(device_t self, device_t child)
{
    auto* sc = device_private<ukbd_state>(self);
    // Forgets a child that went away by itself, so that ukbd_detach does not detach it a second
    // time.
    if (sc->wskbddev == child)
        sc->wskbddev = nullptr;
}

} // namespace

// Offered to the console's set-up: the next keyboard to attach becomes the console keyboard.
int ukbd_cnattach()
{
    ukbd_is_console = 1;
    return 0;
}

cfattach ukbd_ca = {
    .name = "ukbd",
    .private_size = sizeof(ukbd_state),
    .match = ukbd_match,
    .attach = ukbd_attach,
    .detach = ukbd_detach,
    .activate = ukbd_activate,
    .child_detached = ukbd_childdet,
};
