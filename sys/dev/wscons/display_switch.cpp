// Switching a display from one screen to another, and the owners of screens that take part in it.
//
// A switch is a chain of three steps: the old screen's owner lets go, the driver shows the new screen, and
// its owner takes it. Each step may finish at once or later, through a callback; the pending flag keeps a
// second switch out meanwhile. On the console in polled mode no callbacks are offered and owners are
// skipped, so the switch completes at once.
#include "abi/errno.h"
#include "arch/mips/intr.h"
#include "dev/wscons/display_state.h"
#include "kern/device/device.h"
#include "kern/log/printf.h"
#include "kern/sync/sleepq.h"

static int wsdisplay_switch1(device* dev, int error, bool may_wait);
static int wsdisplay_switch2(device* dev, int error, bool may_wait);
static int wsdisplay_switch3(device* dev, int error, bool may_wait);

static void wsdisplay_switch1_cb(void* arg, int error, bool may_wait)
{
    (void)wsdisplay_switch1(static_cast<device*>(arg), error, may_wait);
}

static void wsdisplay_switch2_cb(void* arg, int error, bool may_wait)
{
    (void)wsdisplay_switch2(static_cast<device*>(arg), error, may_wait);
}

static void wsdisplay_switch3_cb(void* arg, int error, bool may_wait)
{
    (void)wsdisplay_switch3(static_cast<device*>(arg), error, may_wait);
}

static bool polling_console(const wsdisplay_state* sc) { return sc->console && wsdisplay_cons_pollmode; }

// The screen a switch may go to. One being deleted counts as gone: a step's callback may come from an
// interrupt or a callout while the deletion hangs up and revokes the screen, and a focus given to it then
// would be cleared with its slot, leaving no screen shown.
static display_screen* switchable(const wsdisplay_state* sc, int index)
{
    display_screen* screen = sc->screen[index];
    return screen && !(screen->flags & display_screen::GOING) ? screen : nullptr;
}

// The wanted screen was checked when the switch began.
#define CHECK_WANTED(sc, step)                                                                               \
    if (unsigned((sc)->wanted_screen) >= DISPLAY_MAX_SCREENS)                                                \
    panic(step ": invalid screen %d", (sc)->wanted_screen)

// After the driver or the new owner failed: back to the old screen once, else no screen at all.
static int recover(device* dev, wsdisplay_state* sc, int error, bool last_step)
{
    if (sc->old_screen == SCREEN_NONE) {
        if (last_step)
            aprint_error_dev(dev, "wsdisplay_switch3: giving up\n");
        else
            aprint_error_dev(dev, "wsdisplay_switch2: giving up\n");
        spl_guard blocked(IPL_VM);
        sc->flags &= ~wsdisplay_state::SWITCH_PENDING;
        sc->focus = nullptr;
        sc->focus_index = SCREEN_NONE;
        wakeup(sc); // those waiting for no screen
        return error;
    }
    sc->wanted_screen = std::exchange(sc->old_screen, SCREEN_NONE);
    return wsdisplay_switch1(dev, 0, false);
}

static int wsdisplay_switch1(device* dev, int error, bool may_wait)
{
    auto* sc = device_private<wsdisplay_state>(dev);
    if (!(sc->flags & wsdisplay_state::SWITCH_PENDING)) {
        aprint_error_dev(dev, "wsdisplay_switch1: not switching\n");
        return EINVAL;
    }
    if (sc->wanted_screen == SCREEN_NONE) {
        spl_guard blocked(IPL_VM);
        sc->flags &= ~wsdisplay_state::SWITCH_PENDING;
        if (error == 0) {
            sc->flags &= ~wsdisplay_state::OWNER_ATTACHED;
            sc->focus = nullptr;
            sc->focus_index = SCREEN_NONE;
        }
        wakeup(sc);
        return error;
    }
    CHECK_WANTED(sc, "wsdisplay_switch1");
    display_screen* screen = switchable(sc, sc->wanted_screen);
    if (!screen) {
        aprint_error_dev(dev, "wsdisplay_switch1: screen %d disappeared\n", sc->wanted_screen);
        sc->flags &= ~wsdisplay_state::SWITCH_PENDING;
        return ENXIO;
    }
    if (error != 0) {
        sc->flags &= ~wsdisplay_state::SWITCH_PENDING;
        return error;
    }
    sc->flags &= ~wsdisplay_state::OWNER_ATTACHED;
    const switch_callback done = polling_console(sc) ? nullptr : wsdisplay_switch2_cb;
    error = sc->ops->show_screen(sc->cookie, screen->config->cookie, may_wait, done, dev);
    if (error == EAGAIN && done)
        return 0;
    return wsdisplay_switch2(dev, error, may_wait);
}

static int wsdisplay_switch2(device* dev, int error, bool may_wait)
{
    auto* sc = device_private<wsdisplay_state>(dev);
    if (!(sc->flags & wsdisplay_state::SWITCH_PENDING)) {
        aprint_error_dev(dev, "wsdisplay_switch2: not switching\n");
        return EINVAL;
    }
    CHECK_WANTED(sc, "wsdisplay_switch2");
    display_screen* screen = switchable(sc, sc->wanted_screen);
    if (!screen) {
        aprint_error_dev(dev, "wsdisplay_switch2: screen %d disappeared\n", sc->wanted_screen);
        error = ENXIO;
    }
    if (error != 0)
        return recover(dev, sc, error, false);

    {
        spl_guard blocked(IPL_VM);
        sc->focus_index = sc->wanted_screen;
        sc->focus = screen;
    }
    if (!screen->syncops || polling_console(sc))
        return wsdisplay_switch3(dev, 0, may_wait);
    error = screen->syncops->attach(screen->sync_cookie, may_wait, wsdisplay_switch3_cb, dev);
    if (error == EAGAIN)
        return 0;
    return wsdisplay_switch3(dev, error, may_wait);
}

static int wsdisplay_switch3(device* dev, int error, bool)
{
    auto* sc = device_private<wsdisplay_state>(dev);
    if (!(sc->flags & wsdisplay_state::SWITCH_PENDING)) {
        aprint_error_dev(dev, "wsdisplay_switch3: not switching\n");
        return EINVAL;
    }
    CHECK_WANTED(sc, "wsdisplay_switch3");
    display_screen* screen = switchable(sc, sc->wanted_screen);
    if (!screen) {
        aprint_error_dev(dev, "wsdisplay_switch3: screen %d disappeared\n", sc->wanted_screen);
        error = ENXIO;
    }
    if (error != 0)
        return recover(dev, sc, error, true);

    if (screen->syncops)
        sc->flags |= wsdisplay_state::OWNER_ATTACHED;
    sc->flags &= ~wsdisplay_state::SWITCH_PENDING;
    if (screen->flags & display_screen::WAITING_ACTIVE)
        wakeup(screen);
    return 0;
}

int wsdisplay_switch(device* dev, int index, bool may_wait)
{
    auto* sc = device_private<wsdisplay_state>(dev);
    if (index != SCREEN_NONE) {
        if (unsigned(index) >= DISPLAY_MAX_SCREENS)
            return EINVAL;
        if (!switchable(sc, index))
            return ENXIO;
    }
    if (sc->status_queue.ring)
        (void)wsdisplay_stat_inject(dev, WSEV_SCREEN_SWITCH, index);

    {
        spl_guard blocked(IPL_VM);
        if ((sc->focus && index == sc->focus_index) || (!sc->focus && index == SCREEN_NONE))
            return 0;
        if (sc->flags & wsdisplay_state::SWITCH_PENDING)
            return EBUSY;
        sc->flags |= wsdisplay_state::SWITCH_PENDING;
        sc->wanted_screen = index;
    }

    if (!sc->focus) {
        sc->old_screen = SCREEN_NONE;
        return wsdisplay_switch1(dev, 0, may_wait);
    }
    sc->old_screen = sc->focus_index;
    display_screen* old = sc->focus;
    if (old->syncops) {
        if (!(sc->flags & wsdisplay_state::OWNER_ATTACHED) || polling_console(sc))
            return wsdisplay_switch1(dev, 0, may_wait);
        const int error = old->syncops->detach(old->sync_cookie, may_wait, wsdisplay_switch1_cb, dev);
        if (error == EAGAIN)
            return 0;
        return wsdisplay_switch1(dev, error, may_wait);
    }
    // A mapped screen without an owner to tell cannot be left.
    return wsdisplay_switch1(dev, old->graphics() ? EBUSY : 0, may_wait);
}

int wsscreen_switchwait(wsdisplay_state* sc, int index)
{
    constexpr int SLEEP_FLAGS = SLEEP_CATCH;
    if (index == SCREEN_NONE) {
        spl_guard blocked(IPL_VM);
        int error = 0;
        while (sc->focus && error == 0)
            error = tsleep(sc, SLEEP_FLAGS, "wswait", 0);
        return error;
    }
    if (unsigned(index) >= DISPLAY_MAX_SCREENS)
        return ENXIO;
    display_screen* screen = sc->screen[index];
    if (!screen)
        return ENXIO;

    spl_guard blocked(IPL_VM);
    if (sc->focus == screen)
        return 0;
    screen->flags |= display_screen::WAITING_ACTIVE;
    // A screen added in the slot meanwhile may have the deleted one's record: the slot's deletions tell.
    const unsigned deletions = sc->deletions[index];
    const int error = tsleep(screen, SLEEP_FLAGS, "wswait", 0);
    if (sc->deletions[index] != deletions || sc->screen[index] != screen)
        return ENXIO;
    screen->flags &= ~display_screen::WAITING_ACTIVE;
    return error;
}

// Owners

int wsscreen_attach_sync(display_screen* screen, const screen_syncops* ops, void* cookie)
{
    if (screen->syncops && screen->syncops->check(screen->sync_cookie))
        return EBUSY;
    screen->syncops = ops;
    screen->sync_cookie = cookie;
    if (screen->display->focus == screen)
        screen->display->flags |= wsdisplay_state::OWNER_ATTACHED;
    return 0;
}

int wsscreen_detach_sync(display_screen* screen)
{
    if (!screen->syncops)
        return EINVAL;
    screen->syncops = nullptr;
    screen->sync_cookie = nullptr;
    if (screen->display->focus == screen)
        screen->display->flags &= ~wsdisplay_state::OWNER_ATTACHED;
    return 0;
}

int wsscreen_lookup_sync(display_screen* screen, const screen_syncops* ops, void** cookie)
{
    if (!screen->syncops || screen->syncops != ops)
        return EINVAL;
    *cookie = screen->sync_cookie;
    return 0;
}

int wsdisplay_maxscreenidx(wsdisplay_state*) { return DISPLAY_MAX_SCREENS - 1; }

int wsdisplay_screenstate(wsdisplay_state* sc, int index)
{
    if (unsigned(index) >= DISPLAY_MAX_SCREENS)
        return EINVAL;
    if (!sc->screen[index])
        return ENXIO;
    return sc->screen[index]->flags & display_screen::OPEN ? EBUSY : 0;
}

int wsdisplay_getactivescreen(wsdisplay_state* sc) { return sc->focus ? sc->focus_index : SCREEN_NONE; }

// Suspend and resume

static void wsdisplay_swdone_cb(void* arg, int error, bool)
{
    auto* sc = static_cast<wsdisplay_state*>(arg);
    mutex_guard held(sc->flags_lock);
    sc->flags &= ~wsdisplay_state::SWITCH_PENDING;
    if (error != 0)
        sc->flags |= wsdisplay_state::SYNC_FAILED;
    cv_signal(&sc->switch_cv);
}

static int wsdisplay_dosync(wsdisplay_state* sc, bool attach)
{
    display_screen* screen = sc->focus;
    if (!screen || !screen->syncops)
        return 0;
    sc->flags |= wsdisplay_state::SWITCH_PENDING;
    sc->flags &= ~wsdisplay_state::SYNC_FAILED;
    const auto step = attach ? screen->syncops->attach : screen->syncops->detach;
    const int error = step(screen->sync_cookie, true, wsdisplay_swdone_cb, sc);
    if (error == EAGAIN) {
        // Only the answer ends the wait, so a signal must not end each sleep at once.
        mutex_guard held(sc->flags_lock);
        while (sc->flags & wsdisplay_state::SWITCH_PENDING)
            cv_wait(&sc->switch_cv, &sc->flags_lock);
        if (sc->flags & wsdisplay_state::SYNC_FAILED)
            return EIO;
    } else {
        sc->flags &= ~wsdisplay_state::SWITCH_PENDING;
        if (error != 0)
            return error;
    }
    if (attach)
        sc->flags |= wsdisplay_state::OWNER_ATTACHED;
    else
        sc->flags &= ~wsdisplay_state::OWNER_ATTACHED;
    return 0;
}

bool wsdisplay_suspend(device* self, const pmf_qual*)
{
    auto* sc = device_private<wsdisplay_state>(self);
    if (sc->flags & wsdisplay_state::OWNER_ATTACHED) {
        printf("%s: emergency X server detach\n", device_xname(self));
        (void)wsdisplay_dosync(sc, false);
    }
    return !(sc->flags & wsdisplay_state::OWNER_ATTACHED);
}

int wsdisplay_handlex(bool resume)
{
    for (int unit = 0; unit < wsdisplay_cd.slot_count; unit++)
        if (wsdisplay_state* sc = display_unit(unit))
            TRY(wsdisplay_dosync(sc, resume));
    return 0;
}
