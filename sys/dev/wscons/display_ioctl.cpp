// The display's requests: on a screen, on the status device and on the control device. Each layer answers
// EPASSON for what is not its own, and the next one is asked.
#include "abi/device.h"
#include "abi/errno.h"
#include "abi/wsmux.h"
#include "arch/mips/copy.h"
#include "dev/wscons/display_state.h"
#include "dev/wscons/emul.h"
#include "dev/wscons/keyboard.h"
#include "dev/wscons/mux.h"
#include "dev/wsfont/wsfont.h"
#include "kern/alloc/kmem.h"
#include "kern/device/device.h"
#include "kern/sched/sched.h"
#include "kern/tty/tty.h"
#include "lib/string.h"

namespace {

// Sizes include the terminating zero: copyinstr fails for a name that does not fit, so a font name
// here has at most 31 characters.
constexpr size_t FONT_REQUEST_NAME_SIZE = 32;
constexpr size_t SCREEN_REQUEST_NAME_SIZE = 16;
constexpr size_t FONT_LOAD_NAME_SIZE = 16;

// The input multiplexer's own requests, for the keyboards and screens that it gathers.
int forward_to_mux(wsdisplay_state* sc, ioctl_word cmd, void* data, int flags, lwp* l)
{
    if (!sc->mux)
        return ENXIO;
    return wsmux_do_ioctl(sc->mux->dev, cmd, data, flags, l);
}

// Changes the screen's flags and then tells the driver. Mapped mode is GRAPHICS alone and dumb
// mode is GRAPHICS with DUMB, so DUMB only tells the two apart, and wsdisplaystart draws no text
// in either. Without an emulation there are no flags to change, and text mode is refused.
int set_mode(wsdisplay_state* sc, display_screen* screen, ioctl_word cmd, void* data, int flags, lwp* l)
{
    const auto mode = *static_cast<const uint32_t*>(data);
    if (mode > SCREEN_MODE_DUMB)
        return EINVAL;
    if (screen->config->emulation) {
        screen->flags &= ~(display_screen::GRAPHICS | display_screen::DUMB);
        if (mode == SCREEN_MODE_MAPPED)
            screen->flags |= display_screen::GRAPHICS;
        else if (mode == SCREEN_MODE_DUMB)
            screen->flags |= display_screen::GRAPHICS | display_screen::DUMB;
    } else if (mode == SCREEN_MODE_TEXT) {
        return EINVAL;
    }
    (void)sc->ops->ioctl(sc->cookie, screen->config->cookie, cmd, data, flags, l);
    // The driver's answer is dropped: the mode has been set by now, and a driver that answers
    // EPASSON is no failure.
    return 0;
}

// The request holds a user pointer to the font's name; a null one leaves font.name null for the
// driver to interpret.
int use_font(wsdisplay_state* sc, display_screen* screen, void* data)
{
    if (!sc->ops->load_font)
        return EINVAL;
    char name[FONT_REQUEST_NAME_SIZE];
    display_font font{};
    if (const auto from = user_ptr<const char>(*static_cast<const char* const*>(data))) {
        TRY(copyinstr(from, name, sizeof(name), nullptr));
        font.name = name;
    }
    // A failure here leaves the emulation and the window size as they were.
    TRY(sc->ops->load_font(sc->cookie, screen->config->cookie, &font));

    const screen_config* config = screen->config;
    if (!config->emulation)
        return 0;
    config->emulation->reset(config->instance, WSEMUL_RESET_FONT_CHANGED);
    if (config->emulation->resize) {
        config->emulation->resize(config->instance, config->type);
        tty* tp = screen->terminal;
        // The new size is stored before SIGWINCH is sent, so a process that asks for it on the
        // signal gets the new one.
        tp->winsize.rows = uint16_t(config->type->rows);
        tp->winsize.columns = uint16_t(config->type->columns);
        kpreempt_disable();
        ttysig(tp, TTYSIG_GROUP, SIGWINCH);
        kpreempt_enable();
    }
    return 0;
}

// Copies in a font record's name and glyphs for the driver.
int load_font(wsdisplay_state* sc, void* data)
{
    if (!sc->ops->load_font)
        return EINVAL;
    // Works on a copy: the name is replaced below, and the caller's record must keep its own
    // pointer.
    display_font font = *static_cast<const display_font*>(data);
    char name[FONT_LOAD_NAME_SIZE];
    if (font.name)
        TRY(copyinstr(user_ptr<const char>(font.name), name, sizeof(name), nullptr));
    else
        strlcpy(name, "loaded", sizeof(name));
    // The name lives in this function's frame, so the pointer is good only until the driver's
    // load_font returns.
    font.name = name;

    kmem_buffer glyphs;
    TRY(wsfont_copyin_glyphs(&font, glyphs));
    return sc->ops->load_font(sc->cookie, nullptr, &font);
}

int add_screen(wsdisplay_state* sc, const display_add_screen* request)
{
    char type[SCREEN_REQUEST_NAME_SIZE], emulation[SCREEN_REQUEST_NAME_SIZE];
    const char* type_name = nullptr;
    const char* emulation_name = nullptr;
    if (request->type) {
        TRY(copyinstr(user_ptr<const char>(request->type), type, sizeof(type), nullptr));
        type_name = type;
    }
    if (request->emulation) {
        TRY(copyinstr(user_ptr<const char>(request->emulation), emulation, sizeof(emulation), nullptr));
        emulation_name = emulation;
    }
    // The cast turns a negative index into a huge one, so this one test covers both ends of the
    // range.
    if (unsigned(request->index) >= DISPLAY_MAX_SCREENS)
        return EINVAL;
    if (sc->screen[request->index])
        return EBUSY;
    TRY(wsdisplay_addscreen(sc, request->index, type_name, emulation_name));
    wsdisplay_addscreen_print(sc, request->index, 1);
    return 0;
}

// Carries out the request through the multiplexer's own add and remove, with a member of type
// WSMUX_KBD. Only adding resolves DISPLAY_ANY_KEYBOARD; removing passes the index on as it is.
int old_keyboard_request(wsdisplay_state* sc, display_keyboard* request, int flags, lwp* l)
{
    if (!sc->mux)
        return ENXIO;
    wsmux_member member = {.type = WSMUX_KBD, .unit = request->index};
    switch (request->operation) {
    case DISPLAY_KEYBOARD_ADD:
        if (request->index == DISPLAY_ANY_KEYBOARD) {
            const int unit = wskbd_pickfree();
            if (unit < 0)
                return ENXIO;
            // The unit chosen is also written into the request, which tells the caller which
            // keyboard it got.
            request->index = member.unit = unit;
        }
        return wsmux_do_ioctl(sc->mux->dev, MUXIOC_ADD_DEVICE, &member, flags, l);
    case DISPLAY_KEYBOARD_REMOVE:
        return wsmux_do_ioctl(sc->mux->dev, MUXIOC_REMOVE_DEVICE, &member, flags, l);
    default:
        return EINVAL;
    }
}

int wsdisplay_cfg_ioctl(wsdisplay_state* sc, ioctl_word cmd, void* data, int flags, lwp* l)
{
    switch (cmd) {
    case DISPIOC_ADD_SCREEN:
        return add_screen(sc, static_cast<const display_add_screen*>(data));
    case DISPIOC_DELETE_SCREEN: {
        const auto* request = static_cast<const display_delete_screen*>(data);
        return wsdisplay_delscreen(sc, request->index, request->flags);
    }
    case FONTIOC_LOAD:
        return load_font(sc, data);
    case DISPIOC_SET_KEYBOARD:
        return old_keyboard_request(sc, static_cast<display_keyboard*>(data), flags, l);
    case MUXIOC_ADD_DEVICE: {
        auto* member = static_cast<wsmux_member*>(data);
        // Resolved before forwarding, and in the member itself, so the multiplexer and the caller
        // both see the real unit.
        if (member->type == WSMUX_KBD && member->unit == DISPLAY_ANY_KEYBOARD) {
            const int unit = wskbd_pickfree();
            if (unit < 0)
                return ENXIO;
            member->unit = unit;
        }
        return forward_to_mux(sc, cmd, data, flags, l);
    }
    case MUXIOC_REMOVE_DEVICE:
    case MUXIOC_LIST_DEVICES:
    case MUXIOC_INJECT_EVENT:
        return forward_to_mux(sc, cmd, data, flags, l);
    default:
        return EPASSON;
    }
}

int wsdisplay_stat_ioctl(wsdisplay_state* sc, ioctl_word cmd, void* data)
{
    if (cmd != DISPIOC_GET_ACTIVE_SCREEN)
        return EPASSON;
    *static_cast<int*>(data) = wsdisplay_getactivescreen(sc);
    return 0;
}

} // namespace

// Asks the multiplexer first, handles the requests on modes, fonts and event versions itself, and
// leaves the rest to the driver, whose answer, EPASSON included, is returned as it is. A display
// without a multiplexer gets ENXIO for every request here.
int wsdisplay_internal_ioctl(wsdisplay_state* sc, display_screen* screen, ioctl_word cmd, void* data,
                             int flags, lwp* l)
{
    if (!sc->mux)
        return ENXIO;
    if (const int error = wsmux_do_displayioctl(sc->mux->dev, cmd, data, flags, l); error != EPASSON)
        return error;

    switch (cmd) {
    case DISPIOC_GET_MODE: {
        screen_mode mode = SCREEN_MODE_TEXT;
        if (screen->graphics())
            mode = screen->flags & display_screen::DUMB ? SCREEN_MODE_DUMB : SCREEN_MODE_MAPPED;
        *static_cast<screen_mode*>(data) = mode;
        return 0;
    }
    case DISPIOC_SET_MODE:
        return set_mode(sc, screen, cmd, data, flags, l);
    case DISPIOC_USE_FONT:
        return use_font(sc, screen, data);
    case DISPIOC_SET_EVENT_VERSION: {
        const int version = *static_cast<const int*>(data);
        if (version != WSEVENT_VERSION_50 && version != WSEVENT_VERSION)
            return EINVAL;
        // The version belongs to the display's one status queue, so a change through one screen
        // holds for all of them.
        return wsevent_setversion(&sc->status_queue, version);
    }
    case DISPIOC_RESERVED_87:
    case DISPIOC_RESERVED_88:
    case DISPIOC_RESERVED_89:
    case DISPIOC_RESERVED_90:
        return ENODEV;
    default:
        return sc->ops->ioctl(sc->cookie, screen->config->cookie, cmd, data, flags, l);
    }
}

// On a screen the order is line discipline, terminal, wsdisplay_usl_ioctl2, then
// wsdisplay_internal_ioctl with the driver last. The first answer other than EPASSON ends the
// walk, and 0 is such an answer.
int wsdisplayioctl(dev_t dev, ioctl_word cmd, void* data, int flags, lwp* l)
{
    wsdisplay_state* sc = display_unit(int(minor(dev) / DISPLAY_MINORS));
    if (!sc)
        return ENXIO;
    // Asked before the minor is looked at, so these requests work on a screen, the status device
    // and the control device alike.
    if (const int error = wsdisplay_usl_ioctl1(sc->dev, cmd, data, flags, l); error != EPASSON)
        return error;

    const unsigned index = minor(dev) % DISPLAY_MINORS;
    if (index == DISPLAY_STATUS_MINOR)
        return wsdisplay_stat_ioctl(sc, cmd, data);
    if (index == DISPLAY_CONTROL_MINOR)
        return wsdisplay_cfg_ioctl(sc, cmd, data, flags, l);

    display_screen* screen = display_screen_of(dev);
    if (!screen)
        return ENXIO;
    // A screen without a terminal skips both terminal layers and goes on to the rest.
    if (tty* tp = screen->terminal) {
        if (const int error = tp->linesw->ioctl(tp, cmd, data, flags, l); error != EPASSON)
            return error;
        if (const int error = ttioctl(tp, cmd, data, flags, l); error != EPASSON)
            return error;
    }
    if (const int error = wsdisplay_usl_ioctl2(sc, screen, cmd, data, flags, l); error != EPASSON)
        return error;
    return wsdisplay_internal_ioctl(sc, screen, cmd, data, flags, l);
}
