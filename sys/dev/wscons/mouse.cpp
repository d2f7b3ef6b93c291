#include "dev/wscons/mouse.h"

#include "arch/mips/copy.h"
#include "arch/mips/intr.h"
#include "dev/wscons/input_device.h"
#include "kern/alloc/kmem.h"
#include "kern/device/device.h"
#include "kern/device/devsw.h"
#include "kern/device/pmf.h"
#include "kern/fd/file.h"
#include "kern/log/printf.h"
#include "kern/time/callout.h"
#include "kern/time/time.h"
#include "lib/bits.h"

extern cfdriver wsmouse_cd;

static constexpr int AXES = 4, BUTTONS = 32, NO_BUTTON = -1;
static constexpr int DEFAULT_SCROLL_DISTANCE = 12;
static constexpr int PARAM_KEYS = MOUSE_PARAM_VERTICAL_DISTANCE + 1;
static constexpr int LOCATOR_MUX = 0;

static constexpr struct {
    unsigned absolute;
    wsevent_type motion, position;
} axes[AXES] = {
    {MOUSE_ABSOLUTE_X, WSEV_MOUSE_DELTA_X, WSEV_MOUSE_POS_X},
    {MOUSE_ABSOLUTE_Y, WSEV_MOUSE_DELTA_Y, WSEV_MOUSE_POS_Y},
    {MOUSE_ABSOLUTE_Z, WSEV_MOUSE_DELTA_Z, WSEV_MOUSE_POS_Z},
    {MOUSE_ABSOLUTE_W, WSEV_MOUSE_DELTA_W, WSEV_MOUSE_POS_W},
};

namespace {

// Whatever a report touches is changed at IPL_VM.
struct wsmouse_state : input_device {
    const mouse_accessops* driver;
    void* cookie;
    uint32_t buttons;   // as the reader knows them
    int motion[AXES];   // that the reader has yet to learn of
    int position[AXES]; // as the reader knows it
    mouse_repeat_params repeat;
    int repeating_button;
    callout repeat_callout;
    uint32_t repeat_delay;
    int params[PARAM_KEYS];
};

struct event_batch {
    void add(wsevent_type type, int value) { events[count++] = {type, value}; }
    int inject(wsevent_queue* queue) const { return count ? wsevent_inject(queue, events, count) : 0; }

    size_t count = 0;
    wsevent events[AXES + BUTTONS];
};

} // namespace

static wsmouse_state* mouse_of(int unit) { return device_lookup_private<wsmouse_state>(&wsmouse_cd, unit); }

// Repeating

static void stop_repeating(wsmouse_state* sc)
{
    spl_guard blocked(IPL_VM);
    if (std::exchange(sc->repeating_button, NO_BUTTON) != NO_BUTTON)
        callout_stop(&sc->repeat_callout);
}

static void start_repeating(wsmouse_state* sc, int button)
{
    sc->repeating_button = button;
    sc->repeat_delay = sc->repeat.first_delay;
    callout_schedule(&sc->repeat_callout, mstohz(sc->repeat_delay));
}

static void wsmouse_repeat(void* arg)
{
    auto* sc = static_cast<wsmouse_state*>(arg);
    spl_guard blocked(IPL_VM);
    const int button = sc->repeating_button;
    if (button == NO_BUTTON)
        return;
    const wsevent click[] = {{WSEV_MOUSE_UP, button}, {WSEV_MOUSE_DOWN, button}};
    if (wsevent_inject(sc->queue, click, countof(click)) == 0) {
        sc->buttons |= bit(button);
        sc->repeat_delay -= min(sc->repeat.decrement, sc->repeat_delay);
        sc->repeat_delay = max(sc->repeat_delay, sc->repeat.minimum_delay);
    }
    callout_schedule(&sc->repeat_callout, mstohz(sc->repeat_delay));
}

static int set_repeat(wsmouse_state* sc, const mouse_repeat_params* repeat)
{
    if (repeat->first_delay != 0 && repeat->first_delay < uint64_t{repeat->decrement} + repeat->minimum_delay)
        return EINVAL;
    spl_guard blocked(IPL_VM);
    stop_repeating(sc);
    sc->repeat = *repeat;
    return 0;
}

// Reports

// Any change ends a repeat. If that button is still held, it is pressed anew.
static void add_button_changes(wsmouse_state* sc, uint32_t buttons, event_batch* batch)
{
    uint32_t changed = buttons ^ sc->buttons;
    if (changed && sc->repeating_button != NO_BUTTON) {
        changed |= bit(sc->repeating_button) & buttons;
        stop_repeating(sc);
    }
    for (; changed; changed &= changed - 1) {
        const int button = ffs(changed) - 1;
        batch->add(buttons & bit(button) ? WSEV_MOUSE_DOWN : WSEV_MOUSE_UP, button);
        if ((buttons & sc->repeat.buttons & bit(button)) && sc->repeat.first_delay != 0)
            start_repeating(sc, button);
    }
}

void wsmouse_input(device* dev, uint32_t buttons, int x, int y, int z, int w, unsigned flags)
{
    auto* sc = device_private<wsmouse_state>(dev);
    spl_guard blocked(IPL_VM);
    if (!sc->queue)
        return;

    const int values[AXES] = {x, y, z, w};
    event_batch batch;
    for (int i = 0; i < AXES; i++) {
        if (flags & axes[i].absolute) {
            if (values[i] != sc->position[i])
                batch.add(axes[i].position, values[i]);
        } else if ((sc->motion[i] += values[i]) != 0) {
            batch.add(axes[i].motion, sc->motion[i]);
        }
    }
    add_button_changes(sc, buttons, &batch);
    if (batch.inject(sc->queue) != 0)
        return; // the next report offers it all again

    sc->buttons = buttons;
    for (int i = 0; i < AXES; i++) {
        sc->motion[i] = 0;
        sc->position[i] = values[i];
    }
}

void wsmouse_precision_scroll(device* dev, int x, int y)
{
    auto* sc = device_private<wsmouse_state>(dev);
    spl_guard blocked(IPL_VM);
    if (!sc->queue)
        return;

    const int step = sc->params[MOUSE_PARAM_REVERSE_SCROLL] ? -WSEV_SCROLL_STEP : WSEV_SCROLL_STEP;
    event_batch batch;
    const auto scroll = [&](wsevent_type type, int motion, int distance) {
        if (const int amount = distance ? motion * step / distance : 0) // no distance: no scrolling
            batch.add(type, amount);
    };
    scroll(WSEV_HSCROLL, x, sc->params[MOUSE_PARAM_HORIZONTAL_DISTANCE]);
    scroll(WSEV_VSCROLL, y, sc->params[MOUSE_PARAM_VERTICAL_DISTANCE]);
    batch.inject(sc->queue);
}

// Requests

static int exchange_params(wsmouse_state* sc, const mouse_params_request* request, bool set)
{
    if (!request->params || request->count > MOUSE_MAX_PARAMS)
        return EINVAL;
    const kmem_array<mouse_param> params(request->count);
    if (!params)
        return 0;
    TRY(copyin(user_ptr(request->params), params.data(), params.size_bytes()));
    for (auto& [key, value] : params) {
        if (key < 0 || key >= PARAM_KEYS)
            continue;
        if (set)
            sc->params[key] = key == MOUSE_PARAM_REVERSE_SCROLL ? value != 0 : value;
        else
            value = sc->params[key];
    }
    return set ? 0 : copyout(params.data(), user_ptr(request->params), params.size_bytes());
}

static int wsmousedoioctl(device* dev, ioctl_word cmd, void* data, int flags, lwp* l)
{
    auto* sc = device_private<wsmouse_state>(dev);
    if (sc->dying)
        return EIO;
    const input_call call(sc);
    switch (cmd) {
    case MSIOC_GET_REPEAT:
        *static_cast<mouse_repeat_params*>(data) = sc->repeat;
        return 0;
    case MSIOC_SET_REPEAT:
        return flags & FWRITE ? set_repeat(sc, static_cast<mouse_repeat_params*>(data)) : EACCES;
    case MSIOC_SET_VERSION:
        return wsevent_setversion(sc->own_open_queue(), *static_cast<int*>(data));
    case MSIOC_GET_PARAMS:
        return exchange_params(sc, static_cast<mouse_params_request*>(data), false);
    case MSIOC_SET_PARAMS:
        return flags & FWRITE ? exchange_params(sc, static_cast<mouse_params_request*>(data), true) : EACCES;
    default:
        const int error = wsevent_ioctl(sc->own_open_queue(), cmd, data);
        return error != EPASSON ? error : sc->driver->ioctl(sc->cookie, cmd, data, flags, l);
    }
}

// Opening

static int wsmouse_mux_open(input_source* source, wsevent_queue* queue)
{
    auto* sc = static_cast<wsmouse_state*>(source);
    if (sc->queue)
        return EBUSY;
    const input_call call(sc);
    for (int& position : sc->position)
        position = INT32_MAX; // so that the first is reported
    sc->queue = queue;
    const int error = sc->driver->enable(sc->cookie);
    if (error && sc->queue == queue)
        sc->queue = nullptr;
    if (!error && !sc->queue) // closed while the driver slept
        sc->driver->disable(sc->cookie);
    return error;
}

static int wsmouse_mux_close(input_source* source)
{
    auto* sc = static_cast<wsmouse_state*>(source);
    {
        spl_guard blocked(IPL_VM);
        sc->queue = nullptr;
        stop_repeating(sc);
    }
    sc->driver->disable(sc->cookie);
    return 0;
}

static constexpr input_source_ops wsmouse_srcops = {
    .type = WSMUX_MOUSE,
    .mux_open = wsmouse_mux_open,
    .mux_close = wsmouse_mux_close,
    .ioctl = wsmousedoioctl,
};

int wsmouse_add_mux(int unit, wsmux_state* mux) { return wsmux_add_source(mux, mouse_of(unit)); }

static int wsmouseopen(dev_t dev, int flags, int, lwp* l)
{
    wsmouse_state* sc = mouse_of(minor(dev));
    if (!sc)
        return ENXIO;
    if (sc->dying)
        return EIO;
    const bool requests_only = (flags & (FREAD | FWRITE)) == FWRITE;
    return requests_only ? 0 : input_source_open(sc, l);
}

static int wsmouseioctl(dev_t dev, ioctl_word cmd, void* data, int flags, lwp* l)
{
    const wsmouse_state* sc = mouse_of(minor(dev));
    return sc ? wsmousedoioctl(sc->dev, cmd, data, flags, l) : ENXIO;
}

static int wsmouseclose(dev_t dev, int, int, lwp*) { return input_source_close(mouse_of(minor(dev))); }
static int wsmouseread(dev_t dev, uio* io, int flags)
{
    return input_device_read(mouse_of(minor(dev)), io, flags);
}
static int wsmousepoll(dev_t dev, int events, lwp* l)
{
    return input_device_poll(mouse_of(minor(dev)), events, l);
}
static int wsmousekqfilter(dev_t dev, struct knote* kn)
{
    return input_device_kqfilter(mouse_of(minor(dev)), kn);
}

extern const cdevsw wsmouse_cdevsw = {
    .open = wsmouseopen,
    .close = wsmouseclose,
    .read = wsmouseread,
    .ioctl = wsmouseioctl,
    .poll = wsmousepoll,
    .kqfilter = wsmousekqfilter,
};

// Attachment

int wsmousedevprint(void*, const char* parent_name)
{
    if (parent_name)
        aprint_normal("wsmouse at %s", parent_name);
    return PRINT_UNCONFIGURED;
}

static void wsmouse_attach(device_t, device_t self, void* aux)
{
    const auto* info = static_cast<const wsmouse_attach_info*>(aux);
    auto* sc = device_private<wsmouse_state>(self);
    sc->dev = self;
    sc->ops = &wsmouse_srcops;
    sc->driver = info->ops;
    sc->cookie = info->cookie;
    sc->repeating_button = NO_BUTTON;
    sc->params[MOUSE_PARAM_HORIZONTAL_DISTANCE] = DEFAULT_SCROLL_DISTANCE;
    sc->params[MOUSE_PARAM_VERTICAL_DISTANCE] = DEFAULT_SCROLL_DISTANCE;
    callout_init(&sc->repeat_callout, 0);
    callout_setfunc(&sc->repeat_callout, wsmouse_repeat, sc);

    if (const int mux = device_cfdata(self)->locators[LOCATOR_MUX]; mux >= 0) {
        if (const int error = wsmux_attach_sc(wsmux_getmux(mux), sc))
            aprint_error(" attach error=%d", error);
        else
            aprint_normal(" mux %d", mux);
    }
    aprint_normal("\n");
    if (!pmf_device_register(self, nullptr, nullptr))
        aprint_error_dev(self, "couldn't establish power handler\n");
}

static int wsmouse_detach(device_t self, int)
{
    auto* sc = device_private<wsmouse_state>(self);
    if (!input_device_retire(sc, &wsmouse_cdevsw, "wsmdet"))
        aprint_error("wsmouse_detach: %s didn't detach\n", device_xname(self));
    callout_halt(&sc->repeat_callout, nullptr);
    callout_destroy(&sc->repeat_callout);
    pmf_device_deregister(self);
    return 0;
}

constinit cfattach wsmouse_ca = {
    .name = "wsmouse",
    .private_size = sizeof(wsmouse_state),
    .match = [](device_t, cfdata*, void*) { return 1; },
    .attach = wsmouse_attach,
    .detach = wsmouse_detach,
    .activate = input_device_activate,
};
