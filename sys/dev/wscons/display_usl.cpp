// The virtual-terminal requests of the USL interface. Terminals are screens numbered from 1.
//
// A process that puts its screen into process mode owns it: a switch away from or back to the screen sends
// it a signal and waits up to five seconds for its answer. The owner is gone when its process ID no longer
// finds the same process, and a dead owner never holds up a switch.
#include "abi/errno.h"
#include "abi/usl.h"
#include "abi/wskbd.h"
#include "dev/wscons/display_state.h"
#include "kern/alloc/kmem.h"
#include "kern/device/device.h"
#include "kern/log/printf.h"
#include "kern/proc/lwp.h"
#include "kern/proc/proc.h"
#include "kern/signal/signal.h"
#include "kern/time/callout.h"
#include "kern/time/time.h"

namespace {

constexpr int ANSWER_SECONDS = 5;
// The pitch is this number divided by the low half of the tone argument, rounded down: a divisor
// of 1193 gives 1000.
constexpr unsigned TIMER_FREQUENCY = 1193182; // of the tone's divisor

// One owner's hold on one screen. set_process_mode makes it and hangs it on the screen as the sync
// cookie; once attached it is freed in usl_sync_done and nowhere else. A pending bit means that a
// switch has stopped and waits for an answer, so whoever clears the bit must also call answer, or
// the display stays in its pending switch.
struct usl_syncdata {
    enum : unsigned { DETACH_PENDING = 0x1, ATTACH_PENDING = 0x2 };

    display_screen* screen;
    // Compared with what proc_find returns for owner_id before it is used, as the process may have
    // exited and its ID gone to another.
    proc* owner;
    pid_t owner_id;
    unsigned flags;
    int acquire_signal, release_signal, third_signal;
    // Shared by both directions: each detach or attach request overwrites it with the step that is
    // to follow.
    switch_callback done;
    void* done_arg;
    callout attach_timeout, detach_timeout;
    callout acquire_signal_callout; // tells the owner from thread context what a hot key asked for
};

// Frees sd, so callers must not touch the record afterwards.
void usl_sync_done(usl_syncdata* sd);

// With a signal to send; 0 and the synchroniser ended if the owner is gone.
int usl_sync_check_sig(usl_syncdata* sd, int signo, unsigned flags)
{
    mutex_enter(&proc_lock);
    if (proc_find(sd->owner_id) != sd->owner) {
        // The lock is dropped before the record is ended: usl_sync_done waits for running
        // callouts, and their handlers take this same lock.
        mutex_exit(&proc_lock);
        printf("%s: process %d died\n", "usl_sync_check_sig", int(sd->owner_id));
        usl_sync_done(sd);
        return 0;
    }
    // The bit is set before the signal goes out, because release_display refuses an answer that
    // finds no bit.
    sd->flags |= flags;
    if (signo)
        psignal(sd->owner, signo);
    mutex_exit(&proc_lock);
    return 1;
}

// Sends nothing and sets no bit, but is more than a query: on a result of 0 the record has been
// freed and the screen has no owner, which lets wsscreen_attach_sync install the next one.
int usl_sync_check(void* cookie) { return usl_sync_check_sig(static_cast<usl_syncdata*>(cookie), 0, 0); }

// Resumes the stopped switch by calling its next step, which may run the rest of the chain before
// it returns. Callers stop the timeout and clear the pending bit first, so a second answer is
// turned away.
void answer(usl_syncdata* sd, int error, bool may_wait)
{
    if (sd->done)
        sd->done(sd->done_arg, error, may_wait);
}

// Ends the ownership from any state. A switch waiting for release goes ahead with 0; one waiting
// for the owner to take the screen fails with ENXIO and tries to go back to the old screen. Detach
// is settled first, since its callback can fail over to this very screen and set the attach bit,
// which the second test then picks up.
void usl_sync_done(usl_syncdata* sd)
{
    if (sd->flags & usl_syncdata::DETACH_PENDING) {
        callout_stop(&sd->detach_timeout);
        sd->flags &= ~usl_syncdata::DETACH_PENDING;
        answer(sd, 0, false);
    }
    if (sd->flags & usl_syncdata::ATTACH_PENDING) {
        callout_stop(&sd->attach_timeout);
        sd->flags &= ~usl_syncdata::ATTACH_PENDING;
        answer(sd, ENXIO, false);
    }
    (void)wsscreen_detach_sync(sd->screen);
    // callout_stop does not wait for a handler that is already running, while callout_halt does.
    // Without it a late handler could read the record after it is freed.
    for (callout* c : {&sd->detach_timeout, &sd->attach_timeout, &sd->acquire_signal_callout}) {
        callout_halt(c, nullptr);
        callout_destroy(c);
    }
    kmem_delete(sd);
}

void usl_sync_destroy(void* cookie) { usl_sync_done(static_cast<usl_syncdata*>(cookie)); }

// Returns EAGAIN when the answer will come through the callback, and 0 when the owner proved dead.
// In the latter case sd is already freed and the caller goes on with the switch itself.
int usl_detachproc(void* cookie, bool may_wait, switch_callback done, void* arg)
{
    auto* sd = static_cast<usl_syncdata*>(cookie);
    // The answer comes in a later request or from a timeout, so without a callback nothing could
    // resume the switch.
    if (!done)
        return EINVAL;
    sd->done = done;
    sd->done_arg = arg;
    if (may_wait && !usl_sync_check_sig(sd, sd->release_signal, usl_syncdata::DETACH_PENDING))
        return 0;
    if (!may_wait)
        sd->flags |= usl_syncdata::DETACH_PENDING;
    callout_schedule(&sd->detach_timeout, ANSWER_SECONDS * hz);
    return EAGAIN;
}

// A switch from a key runs in the keyboard's interrupt, where the process lock may not be taken: the owner is
// looked up and signalled from a callout then.
void usl_attach_signal(void* arg)
{
    auto* sd = static_cast<usl_syncdata*>(arg);
    // The switch may have been answered or have timed out before this callout ran; the owner must
    // not then be signalled for it.
    if (!(sd->flags & usl_syncdata::ATTACH_PENDING))
        return;
    mutex_enter(&proc_lock);
    if (proc_find(sd->owner_id) == sd->owner) {
        if (sd->acquire_signal)
            psignal(sd->owner, sd->acquire_signal);
        mutex_exit(&proc_lock);
        return;
    }
    mutex_exit(&proc_lock);
    printf("%s: process %d died\n", "usl_sync_check_sig", int(sd->owner_id));
    // A dead owner does not hold up the switch.
    callout_stop(&sd->attach_timeout);
    // Answering 0 here, before usl_sync_done, lets the switch finish on this screen. Were the bit
    // still set, usl_sync_done would answer ENXIO and send the display back to the old screen.
    sd->flags &= ~usl_syncdata::ATTACH_PENDING;
    answer(sd, 0, false);
    usl_sync_done(sd);
}

// Mirrors usl_detachproc for the screen being shown, with the same return values. A dead owner
// gives 0, and wsdisplay_switch3 then finds no syncops and leaves OWNER_ATTACHED clear.
int usl_attachproc(void* cookie, bool may_wait, switch_callback done, void* arg)
{
    auto* sd = static_cast<usl_syncdata*>(cookie);
    if (!done)
        return EINVAL;
    sd->done = done;
    sd->done_arg = arg;
    if (!may_wait) {
        // Set before the callout is scheduled, because usl_attach_signal does nothing without it.
        sd->flags |= usl_syncdata::ATTACH_PENDING;
        callout_schedule(&sd->acquire_signal_callout, 0);
    } else if (!usl_sync_check_sig(sd, sd->acquire_signal, usl_syncdata::ATTACH_PENDING)) {
        return 0;
    }
    callout_schedule(&sd->attach_timeout, ANSWER_SECONDS * hz);
    return EAGAIN;
}

// An owner that stays silent fails the step with EIO: a detach leaves the old screen in focus, an
// attach makes the switch go back to the old screen if there was one.
void timed_out(usl_syncdata* sd, unsigned pending, const char* name, const char* not_doing)
{
    printf("%s\n", name);
    // A handler already under way when callout_stop was called still gets here, after the answer
    // has cleared the bit.
    if (!(sd->flags & pending)) {
        printf("%s: not %s\n", name, not_doing);
        return;
    }
    sd->flags &= ~pending;
    // The answer precedes the check of the owner, since that check may free sd.
    answer(sd, EIO, false);
    (void)usl_sync_check(sd);
}

void usl_detachtimeout(void* arg)
{
    timed_out(static_cast<usl_syncdata*>(arg), usl_syncdata::DETACH_PENDING, "usl_detachtimeout",
              "detaching");
}

void usl_attachtimeout(void* arg)
{
    timed_out(static_cast<usl_syncdata*>(arg), usl_syncdata::ATTACH_PENDING, "usl_attachtimeout",
              "attaching");
}

const screen_syncops usl_syncops = {
    .detach = usl_detachproc,
    .attach = usl_attachproc,
    .check = usl_sync_check,
    .destroy = usl_sync_destroy,
};

// The cookie's type is known only through the ops it was attached with, so an owner of another
// kind gives null here, as does a screen without one.
usl_syncdata* usl_of(display_screen* screen)
{
    void* cookie;
    return wsscreen_lookup_sync(screen, &usl_syncops, &cookie) == 0 ? static_cast<usl_syncdata*>(cookie)
                                                                    : nullptr;
}

int by_value(const void* data) { return *static_cast<const int*>(data); }

// A signal the owner is to be sent on a switch: one that exists, or 0 for none. Any other number would be
// posted as it is, setting a bit far outside the owner's set of pending signals.
bool sendable(int signo) { return signo >= 0 && signo < NSIG; }

// Any mode but USL_BY_PROCESS ends the present ownership, and succeeds even if there was none.
// Taking ownership fails with EBUSY while a live owner holds the screen, even if that is the
// caller itself.
int set_process_mode(display_screen* screen, const usl_mode* mode, lwp* l)
{
    if (mode->mode != USL_BY_PROCESS) {
        if (usl_syncdata* sd = usl_of(screen))
            usl_sync_done(sd);
        return 0;
    }
    if (!sendable(mode->acquire_signal) || !sendable(mode->release_signal))
        return EINVAL;
    auto* sd = kmem_new<usl_syncdata>();
    sd->screen = screen;
    sd->owner = l->process;
    sd->owner_id = l->process->pid;
    sd->acquire_signal = mode->acquire_signal;
    sd->release_signal = mode->release_signal;
    // Kept only to be reported by VTIOC_GET_MODE; it is not sent, so its range is not checked
    // above.
    sd->third_signal = mode->third_signal;
    // The callouts must be ready before the record is attached, because from then on a switch may
    // schedule them.
    callout_init(&sd->attach_timeout, 0);
    callout_setfunc(&sd->attach_timeout, usl_attachtimeout, sd);
    callout_init(&sd->detach_timeout, 0);
    callout_setfunc(&sd->detach_timeout, usl_detachtimeout, sd);
    callout_init(&sd->acquire_signal_callout, 0);
    callout_setfunc(&sd->acquire_signal_callout, usl_attach_signal, sd);
    if (const int error = wsscreen_attach_sync(screen, &usl_syncops, sd)) {
        for (callout* c : {&sd->detach_timeout, &sd->attach_timeout, &sd->acquire_signal_callout})
            callout_destroy(c);
        kmem_delete(sd);
        return error;
    }
    return 0;
}

// The owner's answer to a switch. It is accepted only while the matching bit is pending, so a late
// answer after the timeout gets EINVAL.
int release_display(display_screen* screen, int argument)
{
    usl_syncdata* sd = usl_of(screen);
    if (!sd)
        return EINVAL;
    switch (argument) {
    case USL_ACQUIRED:
        if (!(sd->flags & usl_syncdata::ATTACH_PENDING)) {
            printf("%s: not attaching\n", "usl_attachack");
            return EINVAL;
        }
        callout_stop(&sd->attach_timeout);
        sd->flags &= ~usl_syncdata::ATTACH_PENDING;
        // This runs in the thread of the request, so the steps that follow may wait.
        answer(sd, 0, true);
        return 0;
    case USL_REFUSE_RELEASE:
    case USL_ALLOW_RELEASE:
        if (!(sd->flags & usl_syncdata::DETACH_PENDING)) {
            printf("%s: not detaching\n", "usl_detachack");
            return EINVAL;
        }
        callout_stop(&sd->detach_timeout);
        sd->flags &= ~usl_syncdata::DETACH_PENDING;
        // A refusal becomes EIO, on which wsdisplay_switch1 drops the switch and the old screen
        // keeps the focus.
        answer(sd, argument == USL_ALLOW_RELEASE ? 0 : EIO, true);
        return 0;
    default:
        return EINVAL;
    }
}

// A translated request goes to the keyboards, else to the driver; nobody answering counts as success.
int translated(wsdisplay_state* sc, display_screen* screen, ioctl_word cmd, void* data, int flags, lwp* l)
{
    const int error = wsdisplay_internal_ioctl(sc, screen, cmd, data, flags, l);
    return error == EPASSON ? 0 : error;
}

// The low half of the argument is a timer divisor and the high half a duration. For 0x00c804a9 the
// low half is 1193, giving pitch 1000, and the period is 200. Only the fields marked in which are
// meant to count.
int tone(wsdisplay_state* sc, display_screen* screen, unsigned argument, int flags, lwp* l)
{
    kbd_bell_params bell{};
    const unsigned low = argument & 0xffff, high = argument >> 16;
    if (argument == 0) {
        bell.which = 0;
    } else if (high == 0) {
        // No division by zero here: the argument is not 0 and its high half is, so the low half
        // cannot be.
        bell.which = KBD_BELL_PITCH;
        bell.pitch = TIMER_FREQUENCY / low;
    } else {
        bell.period = high;
        bell.which = KBD_BELL_PERIOD;
        if (low != 0) {
            bell.which |= KBD_BELL_PITCH;
            bell.pitch = TIMER_FREQUENCY / low;
        }
    }
    return translated(sc, screen, KBDIOC_COMPLEX_BELL, &bell, flags, l);
}

// With nobody to answer, the LEDs read as all off. On a real error the result is left unwritten.
int get_leds(wsdisplay_state* sc, display_screen* screen, int* out, int flags, lwp* l)
{
    int leds = 0;
    const int error = wsdisplay_internal_ioctl(sc, screen, KBDIOC_GET_LEDS, &leds, flags, l);
    if (error == EPASSON) {
        *out = 0;
        return 0;
    }
    TRY(error);
    *out = leds & USL_LEDS;
    return 0;
}

} // namespace

int wsdisplay_usl_ioctl1(device* dev, ioctl_word cmd, void* data, int, lwp*)
{
    auto* sc = device_private<wsdisplay_state>(dev);
    switch (cmd) {
    case VTIOC_OPEN_QUERY:
        for (int index = 0; index < DISPLAY_MAX_SCREENS; index++) {
            // State 0 means a screen that exists and is not open. With slot 0 open, slot 1 empty
            // and slot 2 closed, the answer is terminal 3.
            if (wsdisplay_screenstate(sc, index) == 0) {
                *static_cast<int*>(data) = index + 1;
                return 0;
            }
        }
        return ENXIO;
    case VTIOC_ACTIVATE: {
        const int index = by_value(data) - 1;
        // Terminal 0 would become SCREEN_NONE, which wsdisplay_switch takes as a wish to show no
        // screen at all.
        if (index < 0)
            return EINVAL;
        // Success may mean only that the switch has begun and an owner is yet to answer;
        // VTIOC_WAIT_ACTIVE is the request that sleeps for the focus.
        return wsdisplay_switch(dev, index, true);
    }
    case VTIOC_WAIT_ACTIVE: {
        const int index = by_value(data) - 1;
        if (index < 0)
            return EINVAL;
        return wsscreen_switchwait(sc, index);
    }
    // With no screen in focus, SCREEN_NONE plus 1 gives 0, which is no terminal's number.
    case VTIOC_GET_ACTIVE:
        *static_cast<int*>(data) = wsdisplay_getactivescreen(sc) + 1;
        return 0;
    // Bits follow terminal numbers, so bit 0 stays clear. With slots 0 and 2 open and slot 0 in
    // focus, active is 1 and open is binary 1010.
    case VTIOC_GET_STATE: {
        auto* state = static_cast<usl_state*>(data);
        state->active = uint16_t(wsdisplay_getactivescreen(sc) + 1);
        state->open = 0;
        for (int index = 0; index < DISPLAY_MAX_SCREENS; index++)
            if (wsdisplay_screenstate(sc, index) == EBUSY)
                state->open |= uint16_t(1u << (index + 1));
        return 0;
    }
    // EPASSON tells the caller that the request is not one of these and may be tried elsewhere.
    default:
        return EPASSON;
    }
}

int wsdisplay_usl_ioctl2(wsdisplay_state* sc, display_screen* screen, ioctl_word cmd, void* data, int flags,
                         lwp* l)
{
    switch (cmd) {
    case VTIOC_SET_MODE:
        return set_process_mode(screen, static_cast<const usl_mode*>(data), l);
    case VTIOC_GET_MODE: {
        auto* mode = static_cast<usl_mode*>(data);
        if (usl_syncdata* sd = usl_of(screen)) {
            mode->mode = USL_BY_PROCESS;
            mode->release_signal = int16_t(sd->release_signal);
            mode->acquire_signal = int16_t(sd->acquire_signal);
            mode->third_signal = int16_t(sd->third_signal);
        } else {
            mode->mode = USL_AUTOMATIC;
        }
        return 0;
    }
    case VTIOC_RELEASE_DISPLAY:
        return release_display(screen, by_value(data));
    case KDIOC_SET_MODE: {
        uint32_t mode;
        switch (by_value(data)) {
        case USL_TEXT:
            mode = SCREEN_MODE_TEXT;
            break;
        case USL_GRAPHICS:
            mode = SCREEN_MODE_MAPPED;
            break;
        default:
            return EINVAL;
        }
        return translated(sc, screen, DISPIOC_SET_MODE, &mode, flags, l);
    }
    case KDIOC_TONE:
        return tone(sc, screen, unsigned(by_value(data)), flags, l);
    case KDIOC_SET_LEDS: {
        // Bits outside USL_LEDS are dropped before the keyboards see them, as get_leds drops them
        // on the way back.
        int leds = by_value(data) & USL_LEDS;
        return translated(sc, screen, KBDIOC_SET_LEDS, &leds, flags, l);
    }
    case KDIOC_GET_LEDS:
        return get_leds(sc, screen, static_cast<int*>(data), flags, l);
    // Accepted without effect, so programs that issue them carry on.
    case KDIOC_ENABLE_PORTS:
    case KDIOC_DISABLE_PORTS:
    case KDIOC_SET_REPEAT:
        return 0;
    default:
        return EPASSON;
    }
}
