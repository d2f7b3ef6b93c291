// The display: its attachment, the console screen, making and removing screens, and the hooks that
// keyboards and emulations call.
#include "abi/errno.h"
#include "abi/syslog.h"
#include "arch/mips/copy.h"
#include "arch/mips/intr.h"
#include "dev/wscons/display_state.h"
#include "dev/wscons/emul.h"
#include "dev/wscons/keyboard.h"
#include "dev/wscons/mux.h"
#include "kern/alloc/kmem.h"
#include "kern/device/device.h"
#include "kern/device/devsw.h"
#include "kern/device/pmf.h"
#include "kern/fd/file.h"
#include "kern/log/printf.h"
#include "kern/proc/lwp.h"
#include "kern/sched/priority.h"
#include "kern/sched/workqueue.h"
#include "kern/time/callout.h"
#include "kern/tty/cons.h"
#include "kern/tty/tty.h"
#include "kern/vfs/vnode.h"
#include "lib/string.h"
#include "libprop/proplib.h"

// Joins display drivers, screens, terminals and keyboards. Console output can start early, through
// wsdisplay_cnattach or wsdisplay_preattach; when the console's display attaches,
// wsdisplay_common_attach wraps that same static configuration in screen 0, then adds the default
// screens. Keys go from wsdisplay_kbdinput to the terminal of the focused screen, while an
// emulation's answers go to its own screen's terminal through wsdisplay_emulinput. Removing a
// screen marks it, revokes its device node, and only then empties its slot and frees it.
enum { LOCATOR_CONSOLE, LOCATOR_KBDMUX };

// The code here tests only for CONSOLE_NONE: in that state console output is dropped, and a
// display that attaches as the console panics.
enum console_state { CONSOLE_NONE, CONSOLE_PREATTACHED, CONSOLE_ATTACHED };

// The console's screen, before and after its display attaches.
static constinit screen_config wsdisplay_console_conf;
static constinit console_state wsdisplay_console_initted = CONSOLE_NONE;
// Set once a display has taken the console; a later one that also claims it attaches as an
// ordinary display.
static constinit bool wsdisplay_console_attached = false;
// Null until the console's display attaches. Output works before that, from the configuration
// alone.
static constinit wsdisplay_state* wsdisplay_console_device = nullptr;
// The console in use before this one, put back by wsdisplay_cndetach.
static constinit consdev* wsdisplay_ocn = nullptr;

using cons_getc_fn = int (*)(dev_t dev);
using cons_pollc_fn = void (*)(dev_t dev, int on);
static constinit cons_getc_fn wsdisplay_cons_kbd_getc = nullptr;
static constinit cons_pollc_fn wsdisplay_cons_kbd_pollc = nullptr;
constinit int wsdisplay_cons_pollmode = 0;

// Screens made at attach besides the console's, and whether a screen is cleared at its last close.
static constinit int wsdisplay_defaultscreens = 0;
constinit bool wsdisplay_clearonclose = false;

static int wsdisplay_getc(dev_t dev);
static void wsdisplay_cnputc(dev_t dev, int c);
static void wsdisplay_pollc(dev_t dev, int on);

// The device number is filled in when the console's display attaches, and the bell when a console
// keyboard registers.
static constinit consdev wsdisplay_cons = {
    .getc = wsdisplay_getc,
    .putc = wsdisplay_cnputc,
    .pollc = wsdisplay_pollc,
    .dev = DEV_NONE,
    .priority = CN_NORMAL,
};

wsdisplay_state* display_unit(int unit)
{
    return device_lookup_private<wsdisplay_state>(&wsdisplay_cd, unit);
}

bool wsdisplay_isconsole(device* display) { return device_private<wsdisplay_state>(display)->console; }

// Without a name the list's first type is taken. Null means an empty list or an unknown name,
// which wsdisplay_addscreen turns into ENXIO.
const screen_type* wsdisplay_screentype_pick(const screen_list* list, const char* name)
{
    if (!list || list->count == 0)
        return nullptr;
    if (!name)
        return list->types[0];
    for (unsigned i = 0; i < list->count; i++)
        if (strcmp(list->types[i]->name, name) == 0)
            return list->types[i];
    return nullptr;
}

// Screens

static void free_type_copy(const screen_type* type)
{
    // wsdisplay_addscreen sets this flag on the copies it makes; a type from the driver's list is
    // not to be freed here.
    if (type->capabilities & SCREEN_PRIVATE_TYPE)
        kmem_delete(type);
}

// A screen that is in no slot.
static void destroy_screen(wsdisplay_state* sc, display_screen* screen)
{
    tty_detach(screen->terminal);
    tty_free(screen->terminal);
    screen_config* config = screen->config;
    if (config->emulation) {
        unsigned row, column;
        config->emulation->detach(config->instance, &row, &column);
        wsemul_drop(config->emulation);
    }
    // Saved first, because config is freed before the driver is asked to release its screen.
    void* cookie = config->cookie;
    free_type_copy(config->type);
    kmem_delete(config);
    kmem_delete(screen);
    sc->ops->free_screen(sc->cookie, cookie);
}

static display_screen* new_screen(wsdisplay_state* sc, screen_config* config, bool console)
{
    auto* screen = kmem_new<display_screen>();
    screen->config = config;
    screen->display = sc;
    // The console's emulation instance already exists from cnattach. This call hands it the
    // screen, with null or zero for the rest, and its result is dropped so that config->instance
    // stays.
    if (config->emulation && console)
        (void)config->emulation->attach(true, nullptr, nullptr, 0, 0, screen, 0);
    screen->terminal = tty_alloc();
    tty_attach(screen->terminal);
    if (!config->emulation)
        screen->flags |= display_screen::GRAPHICS;
    return screen;
}

// Builds the whole screen first and takes the slot last. Returns ENXIO for an unknown type or
// emulation, EBUSY if the slot is taken, or the driver's own error.
int wsdisplay_addscreen(wsdisplay_state* sc, int index, const char* type_name, const char* emulation_name)
{
    const screen_type* type = wsdisplay_screentype_pick(sc->screens, type_name);
    if (!type)
        return ENXIO;
    // A resizable type is copied, so a change made for this screen does not reach others made from
    // the same list entry. The flag tells free_type_copy to release the copy.
    if (type->capabilities & SCREEN_RESIZABLE) {
        auto* copy = kmem_new<screen_type>();
        *copy = *type;
        copy->capabilities |= SCREEN_PRIVATE_TYPE;
        type = copy;
    }

    void* cookie;
    unsigned column, row;
    cell_attr attr;
    if (const int error = sc->ops->alloc_screen(sc->cookie, type, &cookie, &column, &row, &attr)) {
        free_type_copy(type);
        return error;
    }

    auto* config = kmem_new<screen_config>();
    config->ops = type->ops;
    config->cookie = cookie;
    config->type = type;
    auto* screen = kmem_new<display_screen>();
    // A type without drawing operations gets no emulation, and its screen starts in graphics mode.
    if (type->ops) {
        config->emulation = wsemul_pick(emulation_name);
        if (!config->emulation) {
            // The terminal does not exist yet, so destroy_screen cannot be used and the pieces are
            // released one by one.
            sc->ops->free_screen(sc->cookie, cookie);
            kmem_delete(screen);
            kmem_delete(config);
            free_type_copy(type);
            return ENXIO;
        }
        config->instance = config->emulation->attach(false, type, cookie, column, row, screen, attr);
    } else {
        screen->flags |= display_screen::GRAPHICS;
    }
    screen->config = config;
    screen->display = sc;
    screen->terminal = tty_alloc();
    tty_attach(screen->terminal);

    {
        // The allocations above may sleep, and another add may have filled the slot meanwhile.
        spl_guard blocked(IPL_VM);
        if (!sc->screen[index]) {
            sc->screen[index] = screen;
            // On a display without a focus the new screen is shown at once and gets it; otherwise
            // it stays in the background.
            if (!sc->focus) {
                (void)sc->ops->show_screen(sc->cookie, cookie, false, nullptr, nullptr);
                sc->focus_index = index;
                sc->focus = screen;
            }
            return 0;
        }
    }
    // The slot was lost, but the screen is complete and in no slot, which is what destroy_screen
    // expects.
    destroy_screen(sc, screen);
    return EBUSY;
}

// Expects consecutive screens and describes them all by the first: first 1 and count 3 print as
// 1-3.
void wsdisplay_addscreen_print(wsdisplay_state* sc, int first, int count)
{
    aprint_verbose_dev(sc->dev, "screen %d", first);
    if (count > 1)
        aprint_verbose("-%d", first + count - 1);
    const screen_config* config = sc->screen[first]->config;
    aprint_verbose(" added (%s", config->type->name);
    if (config->emulation)
        aprint_verbose(", %s emulation", config->emulation->name);
    aprint_verbose(")\n");
}

// Tells the line discipline that the carrier is gone, as when a modem hangs up.
static void hang_up(display_screen* screen)
{
    if (screen->terminal && screen->terminal->linesw)
        (void)screen->terminal->linesw->modem(screen->terminal, 0);
}

// Returns DISPLAY_MAX_SCREENS for a screen that is in no slot.
static int index_of(const wsdisplay_state* sc, const display_screen* screen)
{
    int index = 0;
    while (index < DISPLAY_MAX_SCREENS && sc->screen[index] != screen)
        index++;
    return index;
}

static void revoke(wsdisplay_state* sc, int index)
{
    // Each display has a block of DISPLAY_MINORS minor numbers, with the slot as the offset into
    // it.
    const int minor_number = device_unit(sc->dev) * DISPLAY_MINORS + index;
    vdevgone(cdevsw_lookup_major(&wsdisplay_cdevsw), minor_number, minor_number, VCHR);
}

// The screen must still be in its slot, because the node to revoke is found from the slot number.
void wsdisplay_closescreen(wsdisplay_state* sc, display_screen* screen)
{
    hang_up(screen);
    revoke(sc, index_of(sc, screen));
}

// A key that closes the screen acts in the keyboard's interrupt, but revoking the device nodes sleeps: that
// part is left to a thread.
static constinit workqueue* wsdisplay_revoke_wq = nullptr;

static void revoke_later(work* item, void*)
{
    auto* sc = container_of(item, wsdisplay_state, revoke);
    uint8_t screens;
    {
        spl_guard blocked(IPL_HIGH);
        // The bits and the queued mark are cleared together, before revoking. A key pressed while
        // a revoke sleeps then sets a new bit and queues the item again, so its request is not
        // lost.
        screens = std::exchange(sc->revoke_pending, 0);
        sc->revoke_queued = false;
    }
    for (int index = 0; index < DISPLAY_MAX_SCREENS; index++)
        if (screens & 1u << index)
            revoke(sc, index);
}

static void close_from_key(wsdisplay_state* sc, display_screen* screen)
{
    hang_up(screen);
    // Without the thread the screen is hung up but its node is not revoked.
    if (!wsdisplay_revoke_wq)
        return;
    spl_guard blocked(IPL_HIGH);
    sc->revoke_pending |= uint8_t(1u << index_of(sc, screen));
    // An item already waiting must not be queued a second time, so a further key only adds its
    // bit: screens 1 and 3 leave 0x0a for a single run.
    if (!std::exchange(sc->revoke_queued, true))
        workqueue_enqueue(wsdisplay_revoke_wq, &sc->revoke, nullptr);
}

int wsdisplay_delscreen(wsdisplay_state* sc, int index, int flags)
{
    // The cast turns a negative index into a huge one, so one comparison covers both ends.
    if (unsigned(index) >= DISPLAY_MAX_SCREENS)
        return EINVAL;
    display_screen* screen = sc->screen[index];
    if (!screen || (screen->flags & display_screen::GOING))
        return ENXIO;
    // The console's configuration is static and also serves kernel output, so destroy_screen must
    // not get it. A screen with syncops is refused even when forced; one that is merely open gives
    // way to force.
    if (screen->config == &wsdisplay_console_conf || screen->syncops ||
        ((screen->flags & display_screen::OPEN) && !(flags & DISPLAY_DELETE_FORCE)))
        return EBUSY;

    // The revoke sleeps until the readers have left: a second deletion meanwhile would free it twice. A
    // switch to the screen that ends meanwhile, from a callback, finds it going and goes back.
    {
        spl_guard blocked(IPL_VM);
        screen->flags |= display_screen::GOING;
    }
    // This sleeps, so it runs outside the guarded blocks, and it needs the slot still filled to
    // find the device node.
    wsdisplay_closescreen(sc, screen);
    {
        spl_guard blocked(IPL_VM);
        // The focus is looked at only now, as it may have moved during the sleep. While it is
        // null, keyboard input is dropped.
        if (sc->focus == screen) {
            sc->focus = nullptr;
            sc->flags &= ~wsdisplay_state::OWNER_ATTACHED;
        }
        sc->screen[index] = nullptr;
        sc->deletions[index]++;
    }
    // Sleepers on the screen or the display are woken once the slot is empty and before the screen
    // is freed.
    wakeup(screen);
    wakeup(sc);

    destroy_screen(sc, screen);
    aprint_verbose_dev(sc->dev, "screen %d deleted\n", index);
    return 0;
}

// Attachment

int wsemuldisplaydevprint(void*, const char* parent_name)
{
    if (parent_name)
        aprint_normal("wsdisplay at %s", parent_name);
    return PRINT_UNCONFIGURED;
}

int wsdisplaydevprint(void*, const char* parent_name)
{
    if (parent_name)
        aprint_normal("wsdisplay at %s", parent_name);
    return PRINT_UNCONFIGURED;
}

// Runs before wsdisplay_common_attach sets sc->ops, so nothing here may call the driver through
// sc.
static void attach_console_screen(wsdisplay_state* sc)
{
    display_screen* screen = new_screen(sc, &wsdisplay_console_conf, true);
    sc->screen[0] = screen;
    wsdisplay_console_device = sc;
    sc->focus_index = 0;
    sc->focus = screen;
    const wsemul_ops* emulation = wsdisplay_console_conf.emulation;
    aprint_normal(": console (%s, %s emulation)", wsdisplay_console_conf.type->name,
                  emulation ? emulation->name : "no");
    if (input_source* keyboard = wskbd_set_console_display(sc->dev, sc->mux))
        aprint_normal(", using %s", device_xname(keyboard->dev));
    wsdisplay_console_attached = true;
}

static void make_default_screens(wsdisplay_state* sc)
{
    // Slot 0 already holds the console's screen. With a console and wsdisplay_defaultscreens at 4,
    // slots 1 to 3 are filled. The loop stops at the first failure, so the screens made are
    // consecutive, as the message assumes.
    const int first = sc->console ? 1 : 0;
    int made = 0;
    for (int index = first; index < wsdisplay_defaultscreens && index < DISPLAY_MAX_SCREENS; index++) {
        if (sc->screen[index] || wsdisplay_addscreen(sc, index, nullptr, nullptr) != 0)
            break;
        made++;
    }
    if (made > 0)
        wsdisplay_addscreen_print(sc, first, made);
}

static void wsdisplay_common_attach(wsdisplay_state* sc, bool console, int kbdmux, const screen_list* screens,
                                    const display_accessops* ops, void* cookie)
{
    sc->focus_index = SCREEN_NONE;
    sc->wanted_screen = sc->old_screen = SCREEN_NONE;
    // A kbdmux of 0 or more names an existing number, which displays can share; a negative one
    // gives this display a mux of its own. The code below allows for a null result.
    if (kbdmux >= 0)
        sc->mux = wsmux_getmux(kbdmux);
    else
        sc->mux = wsmux_create("dmux", device_unit(sc->dev));
    if (sc->mux)
        sc->mux->display = sc->dev;
    aprint_normal(" kbdmux %d", kbdmux);

    sc->console = console;
    if (console) {
        // The console's screen is built on the configuration that console_attach fills in, so that
        // must have run first.
        if (wsdisplay_console_initted == CONSOLE_NONE)
            panic("wsdisplay_common_attach: console not initialised");
        attach_console_screen(sc);
    }
    aprint_normal("\n");
    if (sc->mux)
        (void)wsmux_set_display(sc->mux, sc->dev);
    mutex_init(&sc->flags_lock, MUTEX_DEFAULT, IPL_NONE);
    cv_init(&sc->switch_cv, "wssw");
    sc->ops = ops;
    sc->cookie = cookie;
    sc->screens = screens;

    // One queue serves all displays and is made by the first to attach. Its level matches the one
    // at which close_from_key adds work. A failure does not stop the attachment: keys then only
    // hang a screen up.
    if (!wsdisplay_revoke_wq && workqueue_create(&wsdisplay_revoke_wq, "wsrevoke", revoke_later, nullptr,
                                                 PRI_KTHREAD, IPL_HIGH, 0) != 0)
        aprint_error_dev(sc->dev, "couldn't start the revoking thread\n");

    // Needs the operations, cookie and screen list set above. With a null list no type is found,
    // so no screen is made.
    make_default_screens(sc);
    pmf_display_handover = wsdisplay_handlex;
    if (!pmf_device_register(sc->dev, wsdisplay_suspend, nullptr))
        aprint_error_dev(sc->dev, "couldn't establish power handler\n");
}

// An entry that leaves the console locator open accepts any display with priority 1. One that sets
// it matches only if both the locator and the display's console flag are nonzero, and its 10 then
// beats the open entry.
static int wsdisplay_emul_match(device_t, cfdata* entry, void* aux)
{
    constexpr int AS_CONSOLE = 10;
    const int console = entry->locators[LOCATOR_CONSOLE];
    if (console == LOCATOR_ANY)
        return 1;
    return console && static_cast<const wsemuldisplay_attach_args*>(aux)->console ? AS_CONSOLE : 0;
}

static void wsdisplay_emul_attach(device_t, device_t self, void* aux)
{
    auto* sc = device_private<wsdisplay_state>(self);
    const auto* args = static_cast<const wsemuldisplay_attach_args*>(aux);
    sc->dev = self;
    bool console = args->console;
    if (console && wsdisplay_console_attached)
        console = false;
    wsdisplay_common_attach(sc, console, device_cfdata(self)->locators[LOCATOR_KBDMUX], args->screens,
                            args->ops, args->cookie);
    // The number is that of the unit's first screen. It is set only while this is still the
    // system's console.
    if (console && cn_tab == &wsdisplay_cons)
        cn_tab->dev = makedev(cdevsw_lookup_major(&wsdisplay_cdevsw), device_unit(self) * DISPLAY_MINORS);
}

// The console's screen cannot be deleted, so its display refuses to detach with EBUSY, and does so
// at slot 0, before another screen is touched.
static int wsdisplay_emul_detach(device_t self, int)
{
    auto* sc = device_private<wsdisplay_state>(self);
    for (int index = 0; index < DISPLAY_MAX_SCREENS; index++)
        if (sc->screen[index])
            TRY(wsdisplay_delscreen(sc, index, DISPLAY_DELETE_FORCE));
    pmf_device_deregister(self);
    // The work item is part of this state, so a run in progress must end before the state goes
    // away.
    if (wsdisplay_revoke_wq)
        workqueue_wait(wsdisplay_revoke_wq, &sc->revoke);
    cv_destroy(&sc->switch_cv);
    mutex_destroy(&sc->flags_lock);
    return 0;
}

// A display that shows no text: no console and no screen list. No driver of this system attaches one, and the
// configuration does not list it.
static void wsdisplay_noemul_attach(device_t, device_t self, void* aux)
{
    auto* sc = device_private<wsdisplay_state>(self);
    const auto* args = static_cast<const wsdisplay_attach_args*>(aux);
    sc->dev = self;
    wsdisplay_common_attach(sc, false, device_cfdata(self)->locators[LOCATOR_KBDMUX], nullptr, args->ops,
                            args->cookie);
}

constinit cfattach wsdisplay_noemul_ca = {
    .name = "wsdisplay_noemul",
    .private_size = sizeof(wsdisplay_state),
    .match = [](device_t, cfdata*, void*) { return 1; },
    .attach = wsdisplay_noemul_attach,
    .detach = wsdisplay_emul_detach,
};

constinit cfattach wsdisplay_emul_ca = {
    .name = "wsdisplay_emul",
    .private_size = sizeof(wsdisplay_state),
    .match = wsdisplay_emul_match,
    .attach = wsdisplay_emul_attach,
    .detach = wsdisplay_emul_detach,
};

// The console

static void console_attach(const screen_type* type, void* cookie, unsigned column, unsigned row,
                           cell_attr attr, console_state state)
{
    wsdisplay_console_conf.ops = type->ops;
    wsdisplay_console_conf.cookie = cookie;
    wsdisplay_console_conf.type = type;
    if (type->ops) {
        wsdisplay_console_conf.emulation = wsemul_pick(nullptr);
        wsdisplay_console_conf.instance =
            wsdisplay_console_conf.emulation->cnattach(type, cookie, column, row, attr);
    }
    // A second call finds wsdisplay_cons already in place. Saving it as its own predecessor would
    // leave wsdisplay_cndetach with no earlier console to restore.
    if (cn_tab != &wsdisplay_cons)
        wsdisplay_ocn = cn_tab;
    if (wsdisplay_ocn && wsdisplay_ocn->halt)
        wsdisplay_ocn->halt(wsdisplay_ocn->dev);
    cn_tab = &wsdisplay_cons;
    wsdisplay_console_initted = state;
}

void wsdisplay_cnattach(const screen_type* type, void* screen, unsigned column, unsigned row, cell_attr attr)
{
    console_attach(type, screen, column, row, attr, CONSOLE_ATTACHED);
}

void wsdisplay_preattach(const screen_type* type, void* screen, unsigned column, unsigned row, cell_attr attr)
{
    console_attach(type, screen, column, row, attr, CONSOLE_PREATTACHED);
}

// The configuration keeps its contents; the state alone makes wsdisplay_cnputc drop further
// output.
void wsdisplay_cndetach()
{
    cn_tab = wsdisplay_ocn;
    wsdisplay_console_initted = CONSOLE_NONE;
}

void wsdisplay_predetach() { wsdisplay_cndetach(); }

static void wsdisplay_cnputc(dev_t, int c)
{
    if (wsdisplay_console_initted == CONSOLE_NONE)
        return;
    // Text is dropped while the console's screen is in graphics mode. Before the display attaches
    // there is no screen to ask, and output goes ahead.
    if (wsdisplay_console_device && wsdisplay_console_device->screen[0] &&
        wsdisplay_console_device->screen[0]->graphics())
        return;
    if (!wsdisplay_console_conf.emulation)
        return;
    const uint8_t byte = uint8_t(c);
    wsdisplay_console_conf.emulation->output(wsdisplay_console_conf.instance, &byte, 1, true);
}

static int wsdisplay_getc(dev_t)
{
    if (!wsdisplay_cons_kbd_getc)
        return -1;
    const int c = wsdisplay_cons_kbd_getc(wsdisplay_cons.dev);
    return c < 0 ? -1 : c;
}

static void wsdisplay_pollc(dev_t, int on)
{
    wsdisplay_cons_pollmode = on;
    // The operations are tested too, because during attachment the console device is set before
    // them.
    if (wsdisplay_console_device && wsdisplay_console_device->ops && wsdisplay_console_device->ops->pollc)
        wsdisplay_console_device->ops->pollc(wsdisplay_console_device->cookie, on);
    if (wsdisplay_cons_kbd_pollc)
        wsdisplay_cons_kbd_pollc(DEV_NONE, on);
}

void wsdisplay_set_cons_kbd(int (*getc)(dev_t), void (*pollc)(dev_t, int on),
                            void (*bell)(dev_t, unsigned pitch, unsigned period, unsigned volume))
{
    wsdisplay_cons_kbd_getc = getc;
    wsdisplay_cons_kbd_pollc = pollc;
    wsdisplay_cons.bell = bell;
}

void wsdisplay_unset_cons_kbd()
{
    wsdisplay_cons_kbd_getc = nullptr;
    wsdisplay_cons_kbd_pollc = nullptr;
    wsdisplay_cons.bell = nullptr;
}

void wsdisplay_set_console_kbd(input_source* keyboard)
{
    // The keyboard points at the display only after the mux has accepted it; without a console
    // display or its mux, or on a refusal, the pointer is cleared.
    if (!wsdisplay_console_device || !wsdisplay_console_device->mux) {
        keyboard->display = nullptr;
        return;
    }
    if (wsmux_attach_sc(wsdisplay_console_device->mux, keyboard) != 0) {
        keyboard->display = nullptr;
        return;
    }
    keyboard->display = wsdisplay_console_device->dev;
}

// Keyboards

void wsdisplay_kbdinput(device* display, keysym sym)
{
    auto* sc = device_private<wsdisplay_state>(display);
    display_screen* screen = sc->focus;
    if (!screen || !screen->terminal)
        return;
    tty* tp = screen->terminal;
    // Symbols below 0x80 are ASCII and go straight to the line discipline. Others are turned into
    // bytes by the emulation, and are dropped on a screen without one.
    if (sym < 0x80) {
        (void)tp->linesw->input(sym, tp);
        return;
    }
    const screen_config* config = screen->config;
    if (!config->emulation)
        return;
    const char* bytes;
    const unsigned count = config->emulation->translate(config->instance, sym, &bytes);
    // The cast keeps bytes from 0x80 up from becoming negative where char is signed.
    for (unsigned i = 0; i < count; i++)
        (void)tp->linesw->input(uint8_t(bytes[i]), tp);
}

void wsdisplay_kbdholdscreen(device* display, bool hold)
{
    auto* sc = device_private<wsdisplay_state>(display);
    display_screen* screen = sc->focus;
    if (!screen)
        return;
    screen->hold = hold;
    // On release the terminal's restart is left to a callout with no delay, so output does not
    // resume inside this call.
    if (!hold && screen->terminal)
        callout_schedule(&screen->terminal->restart_callout, 0);
}

void wsdisplay_reset(device* display, wsdisplay_reset_kind kind)
{
    auto* sc = device_private<wsdisplay_state>(display);
    display_screen* screen = sc->focus;
    if (!screen)
        return;
    switch (kind) {
    case WSDISPLAY_RESET_EMULATION:
        if (screen->config->emulation)
            screen->config->emulation->reset(screen->config->instance, WSEMUL_RESET_FULL);
        break;
    case WSDISPLAY_RESET_CLOSE:
        // wsdisplay_closescreen would sleep in the revoke, which the keyboard's interrupt does not
        // allow.
        close_from_key(sc, screen);
        break;
    }
}

int wsdisplay_param(device* display, ioctl_word cmd, display_param* param)
{
    auto* sc = device_private<wsdisplay_state>(display);
    // The driver wants a screen's cookie as well as its own, so without a focused screen there is
    // nothing to pass.
    if (!sc->focus)
        return ENXIO;
    return sc->ops->ioctl(sc->cookie, sc->focus->config->cookie, cmd, param, 0, nullptr);
}

// Emulations

void wsdisplay_emulbell(void* arg)
{
    auto* screen = static_cast<display_screen*>(arg);
    // The argument may be null: the console's emulation is started by cnattach, which is given no
    // screen.
    if (!screen || screen->graphics())
        return;
    wsdisplay_state* sc = screen->display;
    constexpr int BELL_FLAGS = FWRITE;
    // The mux is asked first. EPASSON means the request was not handled there, and having no mux
    // counts as the same; the display driver is tried then. Other errors are dropped.
    int error =
        sc->mux ? wsmux_do_displayioctl(sc->mux->dev, KBDIOC_BELL, nullptr, BELL_FLAGS, nullptr) : EPASSON;
    if (error == EPASSON)
        (void)sc->ops->ioctl(sc->cookie, screen->config->cookie, KBDIOC_BELL, nullptr, BELL_FLAGS, nullptr);
}

void wsdisplay_emulinput(void* arg, const uint8_t* bytes, unsigned count)
{
    auto* screen = static_cast<display_screen*>(arg);
    if (!screen || screen->graphics() || !screen->terminal)
        return;
    tty* tp = screen->terminal;
    // Answers are made while output runs with the terminal lock held.
    const bool standard = tp->linesw->input == ttyinput;
    for (unsigned i = 0; i < count; i++) {
        // ttyinput would take the terminal lock again, so its variant for callers that already
        // hold it is used.
        if (standard)
            (void)ttyinput_wlock(bytes[i], tp);
        else
            (void)tp->linesw->input(bytes[i], tp);
    }
}

int wsdisplay_stat_inject(device* display, unsigned type, int value)
{
    auto* sc = device_private<wsdisplay_state>(display);
    // Without a ring there is no queue to receive the event. That returns 1 just as an overflow
    // does, but only the overflow is logged.
    if (!sc->status_queue.ring)
        return 1;
    const wsevent event = {.type = wsevent_type(type), .value = value};
    if (wsevent_inject(&sc->status_queue, &event, 1) != 0) {
        log(LOG_WARNING, "wsdisplay: event queue overflow\n");
        return 1;
    }
    return 0;
}

// Frame-buffer drivers

int wsdisplayio_get_edid(device* dev, display_edid_request* request)
{
    constexpr size_t EDID_BLOCK_SIZE = 128;
    const auto* edid = prop_cast<prop_data>(prop_dictionary_get(device_properties(dev), "EDID"));
    // A missing EDID and one shorter than a single block are treated alike.
    if (!edid || prop_data_size(edid) < EDID_BLOCK_SIZE)
        return ENODEV;
    const size_t size = prop_data_size(edid);
    // Stored before the sizes are compared, so the caller learns the size it needs even on
    // failure: an EDID of 256 bytes with a buffer of 128 sets data_size to 256, copies nothing and
    // returns EAGAIN.
    request->data_size = uint32_t(size);
    if (request->buffer_size < size)
        return EAGAIN;
    return copyout(prop_data_value(edid), user_ptr<void>(request->buffer), size);
}
