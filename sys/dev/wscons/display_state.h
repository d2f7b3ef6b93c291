// The records behind a display and its screens, shared by the display's own sources.
//
// Focus changes, the screen slots and a terminal's busy and timeout bits are also touched by keyboard
// interrupts: they change at IPL_VM. Everything else changes in thread context.
#pragma once

#include "dev/wscons/display.h"
#include "dev/wscons/event.h"
#include "kern/sched/workqueue.h"
#include "kern/sync/condvar.h"
#include "kern/sync/mutex.h"

struct cdevsw;
struct cfdriver;
struct tty;
struct wsemul_ops;
struct wsmux_state;

// What a process that owns a screen is asked to do when the screen is switched away from or back to.
struct screen_syncops {
    int (*detach)(void* cookie, bool may_wait, switch_callback done, void* arg);
    int (*attach)(void* cookie, bool may_wait, switch_callback done, void* arg);
    int (*check)(void* cookie); // nonzero while the owner lives
    void (*destroy)(void* cookie);
};

struct screen_config {
    const display_emulops* ops;
    void* cookie; // the driver's screen
    const screen_type* type;
    const wsemul_ops* emulation; // or null
    void* instance;              // the emulation's
};

struct wsdisplay_state;

struct display_screen {
    enum : unsigned {
        OPEN = 0x1,
        WAITING_ACTIVE = 0x2, // somebody sleeps until it has the focus
        GRAPHICS = 0x4,       // output is discarded; the frame buffer may be mapped
        DUMB = 0x8,           // only with GRAPHICS
        GOING = 0x10,         // being deleted, which sleeps while the device nodes are revoked
    };

    screen_config* config;
    tty* terminal;
    bool hold;
    unsigned flags;
    const screen_syncops* syncops;
    void* sync_cookie;
    wsdisplay_state* display;

    bool graphics() const { return flags & GRAPHICS; }
};

struct wsdisplay_state {
    enum : unsigned {
        SWITCH_PENDING = 0x1,
        SYNC_FAILED = 0x2,
        OWNER_ATTACHED = 0x4, // the focused screen's owner has it
    };

    device* dev;
    const display_accessops* ops;
    void* cookie;
    const screen_list* screens;
    display_screen* screen[DISPLAY_MAX_SCREENS];
    unsigned deletions[DISPLAY_MAX_SCREENS]; // by slot: a waiter tells a screen added since from its own
    int focus_index;
    display_screen* focus;
    wsevent_queue status_queue;
    bool console;
    unsigned flags;
    mutex flags_lock;
    condvar switch_cv;
    int wanted_screen, old_screen;
    wsmux_state* mux;
    work revoke;            // for the screens closed by a key
    uint8_t revoke_pending; // a bit for each of them
    bool revoke_queued;
};

extern cfdriver wsdisplay_cd;
extern const cdevsw wsdisplay_cdevsw;

inline constexpr int SCREEN_NONE = -1;

wsdisplay_state* display_unit(int unit);
display_screen* display_screen_of(dev_t dev); // null for a missing one and for the two control minors

[[nodiscard]] int wsdisplay_addscreen(wsdisplay_state* sc, int index, const char* type_name,
                                      const char* emulation_name);
void wsdisplay_addscreen_print(wsdisplay_state* sc, int first, int count);
[[nodiscard]] int wsdisplay_delscreen(wsdisplay_state* sc, int index, int flags);
void wsdisplay_closescreen(wsdisplay_state* sc, display_screen* screen);

// Switching
[[nodiscard]] int wsscreen_switchwait(wsdisplay_state* sc, int index);
[[nodiscard]] int wsscreen_attach_sync(display_screen* screen, const screen_syncops* ops, void* cookie);
int wsscreen_detach_sync(display_screen* screen);
[[nodiscard]] int wsscreen_lookup_sync(display_screen* screen, const screen_syncops* ops, void** cookie);
int wsdisplay_maxscreenidx(wsdisplay_state* sc);
int wsdisplay_screenstate(wsdisplay_state* sc, int index);
int wsdisplay_getactivescreen(wsdisplay_state* sc);
bool wsdisplay_suspend(device* self, const struct pmf_qual* qualifier);

// Requests
int wsdisplayioctl(dev_t dev, ioctl_word cmd, void* data, int flags, lwp* l);
int wsdisplay_internal_ioctl(wsdisplay_state* sc, display_screen* screen, ioctl_word cmd, void* data,
                             int flags, lwp* l);
int wsdisplay_usl_ioctl1(device* dev, ioctl_word cmd, void* data, int flags, lwp* l);
int wsdisplay_usl_ioctl2(wsdisplay_state* sc, display_screen* screen, ioctl_word cmd, void* data, int flags,
                         lwp* l);

extern int wsdisplay_cons_pollmode;
extern bool wsdisplay_clearonclose; // clear a screen at its last close
