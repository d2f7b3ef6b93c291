// The keyboard device: where its keys go, how they repeat, the polled console, and its life.
#include "abi/syslog.h"
#include "arch/mips/intr.h"
#include "dev/wscons/display.h"
#include "dev/wscons/keyboard_state.h"
#include "kern/alloc/kmem.h"
#include "kern/device/device.h"
#include "kern/device/devsw.h"
#include "kern/device/pmf.h"
#include "kern/fd/file.h"
#include "kern/log/printf.h"
#include "kern/time/time.h"

extern cfdriver wskbd_cd;

enum { LOCATOR_CONSOLE, LOCATOR_MUX };

static wskbd_xlate_state wskbd_console_data; // its `keyboard` is the console's device, once there is one

static wskbd_state* keyboard_of(int unit) { return device_lookup_private<wskbd_state>(&wskbd_cd, unit); }

// Keys

static void stop_repeating(wskbd_state* sc)
{
    spl_guard blocked(IPL_VM);
    if (std::exchange(sc->repeating, 0))
        callout_stop(&sc->repeat_callout);
}

static void send_symbols(wskbd_state* sc, int count)
{
    for (int i = 0; i < count && sc->display; i++)
        wsdisplay_kbdinput(sc->display, sc->xlate->symbols[i]);
}

static void wskbd_repeat(void* arg)
{
    auto* sc = static_cast<wskbd_state*>(arg);
    spl_guard blocked(IPL_VM);
    if (!sc->repeating)
        return;
    if (!sc->queue)
        send_symbols(sc, sc->repeating);
    callout_schedule(&sc->repeat_callout, mstohz(sc->repeat.next_delay));
}

static void deliver_translated(wskbd_state* sc, wsevent_type type, int code)
{
    const int count = wskbd_translate(sc->xlate, type, code);
    send_symbols(sc, count);
    if (count > 0 && sc->repeat.first_delay != 0) {
        sc->repeating = count;
        callout_schedule(&sc->repeat_callout, mstohz(sc->repeat.first_delay));
    }
}

static void deliver_raw(wskbd_state* sc, wsevent_type type, int code)
{
    if (sc->evtrans_length > 0)
        code = code >= 0 && code < sc->evtrans_length ? sc->evtrans[code] : 0;
    const wsevent event = {type, code};
    if (wsevent_inject(sc->queue, &event, 1) != 0)
        log(LOG_WARNING, "%s: event queue overflow\n", device_xname(sc->dev));
}

void wskbd_input(device* dev, wsevent_type type, int value)
{
    auto* sc = device_private<wskbd_state>(dev);
    spl_guard blocked(IPL_VM);
    if (sc->dying)
        return;
    stop_repeating(sc);
    device_active(dev, DEVACTIVE_HARDWARE);
    if (sc->queue)
        deliver_raw(sc, type, value);
    else
        deliver_translated(sc, type, value);
}

device* wskbd_hotkey_register(device* dev, void* cookie, wskbd_hotkey_fn function)
{
    auto* sc = device_private<wskbd_state>(dev);
    spl_guard blocked(IPL_VM);
    sc->hotkey = function;
    sc->hotkey_cookie = cookie;
    return sc->dev;
}

void wskbd_hotkey_deregister(device* dev) { wskbd_hotkey_register(dev, nullptr, nullptr); }

void wskbd_set_evtrans(device* dev, const keysym* table, int length)
{
    auto* sc = device_private<wskbd_state>(dev);
    spl_guard blocked(IPL_VM);
    sc->evtrans = table;
    sc->evtrans_length = length;
}

// The polled console

static void use_keymap(wskbd_xlate_state* state, const keymap_source* keymap)
{
    state->keymap = keymap;
    state->meta_sends_escape = keymap->layout & LAYOUT_METAESC;
}

void wskbd_cnattach(const wskbd_consops* ops, void* cookie, const keymap_source* keymap)
{
    use_keymap(&wskbd_console_data, keymap);
    wskbd_console_data.console_ops = ops;
    wskbd_console_data.console_cookie = cookie;
    wsdisplay_set_cons_kbd(wskbd_cngetc, wskbd_cnpollc, wskbd_cnbell);
}

void wskbd_cndetach()
{
    wskbd_console_data.keymap = nullptr;
    wskbd_console_data.console_ops = nullptr;
    wskbd_console_data.console_cookie = nullptr;
    wsdisplay_unset_cons_kbd();
}

static bool console_translates()
{
    const wskbd_xlate_state& state = wskbd_console_data;
    return state.console_ops && !(state.keyboard && state.keyboard->queue);
}

int wskbd_cngetc(dev_t)
{
    static int count, position; // in the symbols of the last key
    wskbd_xlate_state& state = wskbd_console_data;
    if (!console_translates())
        return -1;
    for (;;) {
        while (position < count)
            if (const keysym k = state.symbols[position++]; ksym_group(k) == KSYM_GROUP_PLAIN)
                return k;

        wsevent_type type;
        int value;
        state.console_ops->getc(state.console_cookie, &type, &value);
        if (type == WSEV_NONE)
            return -1;
        if (type == WSEV_ASCII) {
            state.modifiers = 0;
            return value;
        }
        count = wskbd_translate(&state, type, value);
        position = 0;
    }
}

void wskbd_cnpollc(dev_t, int on)
{
    if (!console_translates())
        return;
    // The release of a key that is repeating now would be polled away unseen.
    if (on && wskbd_console_data.keyboard)
        wskbd_console_data.keyboard->repeating = 0;
    wskbd_console_data.console_ops->pollc(wskbd_console_data.console_cookie, on);
}

void wskbd_cnbell(dev_t, unsigned pitch, unsigned period, unsigned volume)
{
    if (const wskbd_consops* ops = wskbd_console_data.console_ops; ops && ops->bell)
        ops->bell(wskbd_console_data.console_cookie, pitch, period, volume);
}

// Users: a program's queue, a display, or both

// A display keeps the driver enabled.
static int wskbd_enable(wskbd_state* sc, bool on)
{
    if (sc->display)
        return 0;
    stop_repeating(sc);
    return sc->driver->enable(sc->cookie, on);
}

static int wskbd_mux_open(input_source* source, wsevent_queue* queue)
{
    auto* sc = static_cast<wskbd_state*>(source);
    if (sc->dying)
        return EIO;
    if (sc->queue)
        return EBUSY;
    sc->queue = queue;
    const int error = wskbd_enable(sc, true);
    if (error)
        sc->queue = nullptr;
    return error;
}

static int wskbd_mux_close(input_source* source)
{
    source->queue = nullptr;
    (void)wskbd_enable(static_cast<wskbd_state*>(source), false);
    return 0;
}

static int wskbd_set_display(device* dev, input_source* from)
{
    auto* sc = device_private<wskbd_state>(dev);
    device* const wanted = from ? from->display : nullptr;
    if (sc->console || (wanted && sc->display))
        return EBUSY;
    if (!wanted && !sc->display)
        return ENXIO;

    device* const old = std::exchange(sc->display, nullptr);
    const int error = wskbd_enable(sc, wanted != nullptr);
    sc->display = error ? old : wanted;
    TRY(error);
    if (wanted)
        aprint_verbose_dev(dev, "connecting to %s\n", device_xname(wanted));
    else
        aprint_verbose_dev(dev, "disconnecting from %s\n", device_xname(old));
    return 0;
}

static constexpr input_source_ops wskbd_srcops = {
    .type = WSMUX_KBD,
    .mux_open = wskbd_mux_open,
    .mux_close = wskbd_mux_close,
    .ioctl = wskbd_do_ioctl,
    .display_ioctl = wskbd_displayioctl,
    .set_display = wskbd_set_display,
};

int wskbd_pickfree()
{
    for (int unit = 0; unit < wskbd_cd.slot_count; unit++)
        if (const wskbd_state* sc = keyboard_of(unit); sc && !sc->display)
            return unit;
    return -1;
}

input_source* wskbd_set_console_display(device* display, wsmux_state* mux)
{
    wskbd_state* sc = wskbd_console_data.keyboard;
    if (sc) {
        sc->display = display;
        (void)wsmux_attach_sc(mux, sc);
    }
    return sc;
}

int wskbd_add_mux(int unit, wsmux_state* mux) { return wsmux_add_source(mux, keyboard_of(unit)); }

// The device node

static int wskbdopen(dev_t dev, int flags, int, lwp* l)
{
    wskbd_state* sc = keyboard_of(minor(dev));
    if (!sc)
        return ENXIO;
    if (sc->dying)
        return EIO;
    if ((flags & (FREAD | FWRITE)) == FWRITE)
        return 0; // for requests only
    if (sc->parent)
        wsmux_detach_sc(sc);
    return input_source_open(sc, l);
}

static int wskbdioctl(dev_t dev, ioctl_word cmd, void* data, int flags, lwp* l)
{
    const wskbd_state* sc = keyboard_of(minor(dev));
    return sc ? wskbd_do_ioctl(sc->dev, cmd, data, flags, l) : ENXIO;
}

static int wskbdclose(dev_t dev, int, int, lwp*) { return input_source_close(keyboard_of(minor(dev))); }

static int wskbdread(dev_t dev, uio* io, int flags)
{
    return input_device_read(keyboard_of(minor(dev)), io, flags);
}

static int wskbdpoll(dev_t dev, int events, lwp* l)
{
    return input_device_poll(keyboard_of(minor(dev)), events, l);
}

static int wskbdkqfilter(dev_t dev, struct knote* kn)
{
    return input_device_kqfilter(keyboard_of(minor(dev)), kn);
}

extern const cdevsw wskbd_cdevsw = {
    .open = wskbdopen,
    .close = wskbdclose,
    .read = wskbdread,
    .ioctl = wskbdioctl,
    .poll = wskbdpoll,
    .kqfilter = wskbdkqfilter,
};

// Attachment

int wskbddevprint(void*, const char* parent_name)
{
    if (parent_name)
        aprint_normal("wskbd at %s", parent_name);
    return PRINT_UNCONFIGURED;
}

static int wskbd_match(device_t, cfdata* entry, void* aux)
{
    constexpr int AS_CONSOLE = 10;
    const int console = entry->locators[LOCATOR_CONSOLE];
    if (console == LOCATOR_ANY)
        return 1;
    return console && static_cast<const wskbd_attach_info*>(aux)->console ? AS_CONSOLE : 0;
}

static bool wskbd_suspend(device_t self, const pmf_qual*)
{
    stop_repeating(device_private<wskbd_state>(self));
    return true;
}

static void set_up(wskbd_state* sc, const wskbd_attach_info* info)
{
    sc->ops = &wskbd_srcops;
    sc->console = info->console;
    sc->driver = info->ops;
    sc->cookie = info->cookie;
    sc->leds = KBD_LEDS_UNKNOWN;
    sc->bell = wskbd_default_bell_data;
    sc->repeat = wskbd_default_keyrepeat_data;
    callout_init(&sc->repeat_callout, 0);
    callout_setfunc(&sc->repeat_callout, wskbd_repeat, sc);

    sc->xlate = sc->console ? &wskbd_console_data : kmem_new<wskbd_xlate_state>();
    if (!sc->console)
        use_keymap(sc->xlate, info->keymap);
    if (wskbd_load_keymap(sc->xlate->keymap, &sc->map, &sc->map_length) != 0)
        panic("cannot load keymap");
    sc->layout = sc->xlate->keymap->layout;
    sc->xlate->keyboard = sc;
}

static void wskbd_attach(device_t, device_t self, void* aux)
{
    auto* sc = device_private<wskbd_state>(self);
    sc->dev = self;
    set_up(sc, static_cast<const wskbd_attach_info*>(aux));

    const int mux = sc->console ? LOCATOR_ANY : device_cfdata(self)->locators[LOCATOR_MUX];
    if (mux >= 0)
        aprint_normal(" mux %d", mux);
    if (sc->console) {
        aprint_normal(": console keyboard");
        wsdisplay_set_console_kbd(sc);
        if (sc->display)
            aprint_normal(", using %s", device_xname(sc->display));
    }
    aprint_normal("\n");
    if (const int error = mux >= 0 ? wsmux_attach_sc(wsmux_getmux(mux), sc) : 0)
        aprint_error_dev(self, "attach error=%d\n", error);

    if (!pmf_device_register(self, wskbd_suspend, nullptr))
        aprint_error_dev(self, "couldn't establish power handler\n");
    else if (!pmf_class_input_register(self))
        aprint_error_dev(self, "couldn't register as input device\n");
}

static int wskbd_detach(device_t self, int)
{
    auto* sc = device_private<wskbd_state>(self);
    if (!input_device_retire(sc, &wskbd_cdevsw, "wskdet"))
        aprint_error("wskbd_detach: %s didn't detach\n", device_xname(self));
    stop_repeating(sc);
    callout_halt(&sc->repeat_callout, nullptr);
    callout_destroy(&sc->repeat_callout);
    pmf_device_deregister(self);

    sc->xlate->keyboard = nullptr;
    if (!sc->console)
        kmem_delete(sc->xlate);
    kmem_delete_array(sc->map, sc->map_length);
    return 0;
}

constinit cfattach wskbd_ca = {
    .name = "wskbd",
    .private_size = sizeof(wskbd_state),
    .match = wskbd_match,
    .attach = wskbd_attach,
    .detach = wskbd_detach,
    .activate = input_device_activate,
};
