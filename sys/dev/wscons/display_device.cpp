// The display's device nodes: a terminal for each screen, the status device and the control device.
#include "abi/errno.h"
#include "abi/poll.h"
#include "arch/mips/intr.h"
#include "dev/wscons/display_state.h"
#include "dev/wscons/emul.h"
#include "kern/device/device.h"
#include "kern/device/devsw.h"
#include "kern/fd/file.h"
#include "kern/proc/lwp.h"
#include "kern/security/kauth.h"
#include "kern/time/time.h"
#include "kern/tty/tty.h"

// A minor number is the display's unit times DISPLAY_MINORS plus an index, which names a screen or
// the status or control device.
static unsigned screen_minor(dev_t dev) { return minor(dev) % DISPLAY_MINORS; }
static wsdisplay_state* display_of(dev_t dev) { return display_unit(int(minor(dev) / DISPLAY_MINORS)); }

// Null for a display that is not there, an index past the last slot or an empty slot, so callers
// need just one test.
display_screen* display_screen_of(dev_t dev)
{
    wsdisplay_state* sc = display_of(dev);
    const unsigned index = screen_minor(dev);
    return sc && index < unsigned(DISPLAY_MAX_SCREENS) ? sc->screen[index] : nullptr;
}

// Output

static void wsdisplaystart(tty* tp)
{
    display_screen* screen;
    {
        // The state is tested and BUSY set in one blocked stretch. BUSY then keeps a second start
        // out while the output below runs unblocked.
        spl_guard blocked(IPL_VM);
        if (tp->is(tty::TIMEOUT | tty::BUSY | tty::OUTPUT_STOPPED))
            return;
        screen = display_screen_of(tp->dev);
        if (!screen)
            return;
        if (screen->hold) {
            // TIMEOUT makes later starts return at the first test, so a held screen stays quiet
            // until the flag is cleared.
            tp->state |= tty::TIMEOUT;
            return;
        }
        tp->state |= tty::BUSY;
    }

    // The queue is a ring: at most two runs.
    for (int run = 0; run < 2; run++) {
        const int count = ndqb(&tp->outq, 0);
        if (count <= 0)
            break;
        const screen_config* config = screen->config;
        // In graphics mode, or without an emulation, the bytes are dropped: they still leave the
        // queue, so writers do not wait for a screen that shows no text.
        if (!screen->graphics() && config->emulation)
            config->emulation->output(config->instance, tp->outq.first, unsigned(count), false);
        ndflush(&tp->outq, count);
    }

    spl_guard blocked(IPL_VM);
    tp->state &= ~tty::BUSY;
    // More output is left to a callout instead of a loop here, with TIMEOUT to keep other starts
    // away until then. The delay is hz / 128 ticks but at least 1: at 100 Hz it is 1, at 1000 Hz
    // it is 7.
    if (ttypull(tp)) {
        tp->state |= tty::TIMEOUT;
        callout_schedule(&tp->restart_callout, hz > 128 ? hz / 128 : 1);
    }
}

static void wsdisplaystop(tty* tp, int)
{
    spl_guard blocked(IPL_VM);
    if (tp->is(tty::BUSY) && !tp->is(tty::OUTPUT_STOPPED))
        tp->state |= tty::FLUSH;
}

// The screens' speeds and modes have no meaning: they are kept as given.
static int wsdisplayparam(tty* tp, termios* modes)
{
    tp->termios.ispeed = modes->ispeed;
    tp->termios.ospeed = modes->ospeed;
    tp->termios.cflag = modes->cflag;
    return 0;
}

// Entries

static int wsdisplayopen(dev_t dev, int, int, lwp* l)
{
    wsdisplay_state* sc = display_of(dev);
    if (!sc)
        return ENXIO;
    const unsigned index = screen_minor(dev);
    if (index == DISPLAY_STATUS_MINOR) {
        wsevent_init(&sc->status_queue, l->process);
        return 0;
    }
    if (index == DISPLAY_CONTROL_MINOR)
        return 0;
    if (index >= unsigned(DISPLAY_MAX_SCREENS) || !sc->screen[index])
        return ENXIO;

    display_screen* screen = sc->screen[index];
    tty* tp = screen->terminal;
    tp->oproc = wsdisplaystart;
    tp->param = wsdisplayparam;
    tp->dev = dev;
    // A refusal for any reason is reported as EBUSY, before the modes or the state change.
    if (kauth_authorize_device_tty(l->cred, KAUTH_DEVICE_TTY_OPEN, tp) != 0)
        return EBUSY;
    // Read once here, because the discipline's open comes between its two uses and may set OPEN.
    const bool first = !tp->is(tty::OPEN);
    if (first) {
        tty_default_modes(tp);
        ttsetwater(tp);
    }
    // A screen has no modem line to wait for, so carrier is taken as present.
    tp->state |= tty::CARRIER;
    TRY(tp->linesw->open(dev, tp));
    if (first && screen->config->emulation) {
        tp->winsize.rows = uint16_t(screen->config->type->rows);
        tp->winsize.columns = uint16_t(screen->config->type->columns);
    }
    // Reached only if the discipline's open succeeded.
    screen->flags |= display_screen::OPEN;
    return 0;
}

// Returns 0 on every path, even if the display or screen is gone. The hold is released first, then
// the terminal is closed, the sync cookie destroyed, and the emulation reset last.
static int wsdisplayclose(dev_t dev, int flags, int, lwp*)
{
    wsdisplay_state* sc = display_of(dev);
    if (!sc)
        return 0;
    const unsigned index = screen_minor(dev);
    if (index == DISPLAY_STATUS_MINOR) {
        wsevent_fini(&sc->status_queue);
        return 0;
    }
    display_screen* screen = display_screen_of(dev);
    if (!screen)
        return 0;

    // wsdisplaystart sends nothing from a held screen, so the hold has to go before the terminal's
    // close can drain its output.
    if (screen->hold) {
        spl_guard blocked(IPL_VM);
        wsdisplay_kbdholdscreen(sc->dev, false);
    }
    tty* tp = screen->terminal;
    (void)tp->linesw->close(tp, flags);
    (void)ttyclose(tp);
    if (screen->syncops)
        screen->syncops->destroy(screen->sync_cookie);
    if (const screen_config* config = screen->config; config->emulation) {
        // Back to text mode, or the next opener's output would be dropped by wsdisplaystart.
        screen->flags &= ~(display_screen::GRAPHICS | display_screen::DUMB);
        config->emulation->reset(config->instance, WSEMUL_RESET_FULL);
        if (wsdisplay_clearonclose)
            config->emulation->reset(config->instance, WSEMUL_RESET_CLEAR);
    }
    screen->flags &= ~display_screen::OPEN;
    return 0;
}

// Reads and writes of a screen go to its terminal's discipline; those of the two control minors do nothing,
// but reading the status device reads its events.
static int transfer(dev_t dev, uio* io, int flags, bool reading)
{
    wsdisplay_state* sc = display_of(dev);
    if (!sc)
        return ENXIO;
    const unsigned index = screen_minor(dev);
    if (index == DISPLAY_STATUS_MINOR && reading)
        return wsevent_read(&sc->status_queue, io, flags);
    // Nothing is taken from or put into the request, so a read of the control device looks like
    // end of file.
    if (index == DISPLAY_STATUS_MINOR || index == DISPLAY_CONTROL_MINOR)
        return 0;
    display_screen* screen = display_screen_of(dev);
    if (!screen)
        return ENXIO;
    tty* tp = screen->terminal;
    if (!tp)
        return ENODEV;
    return reading ? tp->linesw->read(tp, io, flags) : tp->linesw->write(tp, io, flags);
}

static int wsdisplayread(dev_t dev, uio* io, int flags) { return transfer(dev, io, flags, true); }
static int wsdisplaywrite(dev_t dev, uio* io, int flags) { return transfer(dev, io, flags, false); }

static int wsdisplaypoll(dev_t dev, int events, lwp* l)
{
    wsdisplay_state* sc = display_of(dev);
    if (!sc)
        return POLLHUP;
    const unsigned index = screen_minor(dev);
    if (index == DISPLAY_STATUS_MINOR)
        return wsevent_poll(&sc->status_queue, events, l);
    // The control device has no data, so no event is ever reported for it.
    if (index == DISPLAY_CONTROL_MINOR)
        return 0;
    display_screen* screen = display_screen_of(dev);
    if (!screen)
        return POLLHUP;
    if (!screen->terminal)
        return POLLERR;
    return screen->terminal->linesw->poll(screen->terminal, events, l);
}

static int wsdisplaykqfilter(dev_t dev, struct knote* kn)
{
    constexpr int NO_FILTER = EPERM;
    display_screen* screen = display_screen_of(dev);
    if (!screen || !screen->terminal)
        return NO_FILTER;
    return ttykqfilter(dev, kn);
}

static paddr_t wsdisplaymmap(dev_t dev, off_t offset, int protection)
{
    wsdisplay_state* sc = display_of(dev);
    display_screen* screen = display_screen_of(dev);
    // Only a screen in graphics mode can be mapped. A screen that was found implies a display, so
    // sc needs no test of its own.
    if (!screen || !screen->graphics() || !sc->ops->mmap)
        return paddr_t(-1);
    return sc->ops->mmap(sc->cookie, screen->config->cookie, offset, protection);
}

static tty* wsdisplaytty(dev_t dev)
{
    const unsigned index = screen_minor(dev);
    // The status and control devices have no terminal, and asking for one is a programming error.
    if (index == DISPLAY_STATUS_MINOR)
        panic("wsdisplaytty() on status device");
    if (index == DISPLAY_CONTROL_MINOR)
        panic("wsdisplaytty() on ctl device");
    display_screen* screen = display_screen_of(dev);
    return screen ? screen->terminal : nullptr;
}

extern const cdevsw wsdisplay_cdevsw = {
    .open = wsdisplayopen,
    .close = wsdisplayclose,
    .read = wsdisplayread,
    .write = wsdisplaywrite,
    .ioctl = wsdisplayioctl,
    .stop = wsdisplaystop,
    .tty = wsdisplaytty,
    .poll = wsdisplaypoll,
    .mmap = wsdisplaymmap,
    .kqfilter = wsdisplaykqfilter,
    .flags = DEVSW_TYPE_TTY,
};

// The direct-rendering entry: this system has no such drivers.
int drm_ioctl(dev_t, ioctl_word, void*, int, lwp*) { return ENOSYS; }
