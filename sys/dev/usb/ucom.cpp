// A port of a USB serial adapter as a terminal: the bulk pipes, the transfer buffers and the soft interrupt
// that moves data, the open/close/hang-up protocol, modem control and carrier time stamps. Everything that
// differs between adapters goes through the parent's hooks.
//
// The port lock (adaptive, IPL_SOFTNET) guards the queues, flags, state, status bytes, software flags and
// the hang-up time. tty_lock is taken inside it; the line discipline hears of carrier changes with it held,
// so that it sees them in the order in which the status was stored. ucomstart() and ucomhwiflow() run with
// tty_lock held and take no port lock: they only schedule the soft interrupt. PPS capture and requests hold
// timecounter_lock.
#include "abi/errno.h"
#include "abi/random.h"
#include "abi/termios.h"
#include "abi/timex.h"
#include "abi/tty.h"
#include "dev/usb/ucomvar.h"
#include "dev/usb/usbdi.h"
#include "kern/alloc/kmem.h"
#include "kern/device/device.h"
#include "kern/device/devsw.h"
#include "kern/device/pmf.h"
#include "kern/entropy/entropy.h"
#include "kern/fd/file.h"
#include "kern/log/printf.h"
#include "kern/proc/lwp.h"
#include "kern/sched/softint.h"
#include "kern/security/kauth.h"
#include "kern/sync/condvar.h"
#include "kern/time/pps.h"
#include "kern/time/time.h"
#include "kern/time/timecounter.h"
#include "kern/tty/tty.h"
#include "kern/vfs/vnode.h"
#include "lib/list.h"
#include "lib/string.h"
#include "libprop/proplib.h"

extern cfdriver ucom_cd;
extern const cdevsw ucom_cdevsw;

namespace {

enum ucom_state : int { UCOM_DEAD = 0, UCOM_ATTACHED = 1, UCOM_OPENING = 2, UCOM_OPEN = 3 };

constexpr unsigned UCOM_CALLUNIT_MINOR = 0x40000;
constexpr int UCOM_HANGUP_SECONDS = 1;
constexpr int UCOM_INITIAL_SPEED = 9600;
constexpr int MS_LIMIT = 2147482647, TICKS_LIMIT = 2147483647, MS_FINE_LIMIT = 0x20000;

} // namespace

struct ucom_buffer {
    list_link<ucom_buffer> link;
    usbd_xfer* xfer;
    uint8_t* data;
    uint32_t length; // bytes valid
    uint32_t index;  // the next to deliver; for output 0 while waiting, `length` while in flight
};

using ucom_queue = list<ucom_buffer, &ucom_buffer::link>;

struct ucom_softc {
    device* sc_dev;
    usbd_device* sc_udev;
    usbd_interface* sc_iface;

    int sc_bulkin_no;
    usbd_pipe* sc_bulkin_pipe;
    unsigned sc_ibufsize, sc_ibufsizepad;
    ucom_buffer sc_ibuff[1];
    ucom_queue sc_ibuff_empty; // submitted, waiting for data
    ucom_queue sc_ibuff_full;  // holding data not yet given to the tty

    int sc_bulkout_no;
    usbd_pipe* sc_bulkout_pipe;
    unsigned sc_obufsize, sc_opkthdrlen;
    ucom_buffer sc_obuff[1];
    ucom_queue sc_obuff_free;
    ucom_queue sc_obuff_full; // waiting for or in transfer

    softint_handler* sc_si;
    const ucom_methods* sc_methods;
    void* sc_parent;
    int sc_portno;
    tty* sc_tty;

    uint8_t sc_lsr, sc_msr, sc_mcr;
    unsigned sc_status_reads; // status reads begun; the last one begun is the one stored
    uint8_t sc_rx_stopped, sc_rx_unblock, sc_tx_stopped;
    // A pipe that stalled: its endpoint is halted, and its buffer waits for sc_halt_task to clear the halt.
    bool sc_in_halted, sc_out_halted;
    usb_task sc_halt_task;
    int sc_swflags;
    int sc_state;
    uint8_t sc_closing, sc_dying;

    pps_state sc_pps;
    rndsource sc_rndsource;
    mutex sc_lock;
    condvar sc_statecv;  // "ucomstate"
    timeval sc_hup_time; // uptime before which an open waits; zero: none
};

namespace {

ucom_softc* unit_of(dev_t dev) { return device_lookup_private<ucom_softc>(&ucom_cd, tty_unit(dev)); }

// The hooks; a missing one does nothing and succeeds.
void call_set(ucom_softc* sc, int line, int on)
{
    if (sc->sc_methods->set)
        sc->sc_methods->set(sc->sc_parent, sc->sc_portno, line, on);
}

void ucom_shutdown_hangup(ucom_softc* sc);
int ucomparam(tty* tp, termios* t);
void ucomstart(tty* tp);
int ucomhwiflow(tty* tp, int block);
void ucom_softintr(void* arg);
void ucomreadcb(usbd_xfer* xfer, void* priv, usbd_status status);
void ucomwritecb(usbd_xfer* xfer, void* priv, usbd_status status);

// Port lock held. The task clears the halts that are marked.
void clear_halt_later(ucom_softc* sc, bool* halted)
{
    *halted = true;
    usb_add_task(sc->sc_udev, &sc->sc_halt_task, USB_TASKQ_DRIVER);
}

// Input

// Port lock held.
int ucomsubmitread(ucom_softc* sc, ucom_buffer* ub)
{
    usbd_setup_xfer(ub->xfer, sc, ub->data, sc->sc_ibufsize, XFER_SHORT_OK, USBD_NO_TIMEOUT, ucomreadcb);
    if (usbd_status err = usbd_transfer(ub->xfer); err != USBD_IN_PROGRESS) {
        printf("%s: err=%s\n", "ucomsubmitread", usbd_errstr(err));
        return EIO;
    }
    sc->sc_ibuff_empty.push_back(ub);
    return 0;
}

// Port lock held.
void ucom_read_complete(ucom_softc* sc)
{
    tty* tp = sc->sc_tty;
    ucom_buffer* ub;
    while ((ub = sc->sc_ibuff_full.first()) && !sc->sc_rx_stopped) {
        while (ub->index < ub->length && !sc->sc_rx_stopped) {
            // An overflow of the line discipline's input drops the rest of the buffer.
            if (tp->linesw->input(ub->data[ub->index], tp) == -1)
                ub->index = ub->length;
            else
                ub->index++;
        }
        if (ub->index == ub->length) {
            sc->sc_ibuff_full.remove(ub);
            (void)ucomsubmitread(sc, ub);
        }
    }
    sc->sc_rx_unblock = sc->sc_ibuff_full.first() != nullptr;
}

void ucomreadcb(usbd_xfer* xfer, void* priv, usbd_status status)
{
    auto* sc = static_cast<ucom_softc*>(priv);
    mutex_guard held(sc->sc_lock);
    if (status == USBD_CANCELLED || status == USBD_IOERROR || sc->sc_closing)
        return; // the buffer stays out of circulation until the next open
    ucom_buffer* ub = sc->sc_ibuff_empty.pop_front();
    if (!ub)
        return;
    if (status == USBD_STALLED)
        return clear_halt_later(sc, &sc->sc_in_halted);
    if (status != USBD_NORMAL_COMPLETION) {
        printf("ucomreadcb: wonky status=%s\n", usbd_errstr(status));
        (void)ucomsubmitread(sc, ub);
        return;
    }
    uint32_t count;
    usbd_get_xfer_status(xfer, nullptr, nullptr, &count, nullptr);
    rnd_add_uint32(&sc->sc_rndsource, count);
    uint8_t* data = ub->data;
    // While the first open waits for carrier, the status that some adapters send in front of their data
    // must still be read, or the wait would never end; the data are dropped.
    if (sc->sc_methods->read && (sc->sc_state == UCOM_OPEN || sc->sc_state == UCOM_OPENING)) {
        mutex_exit(&sc->sc_lock);
        sc->sc_methods->read(sc->sc_parent, sc->sc_portno, &data, &count);
        mutex_enter(&sc->sc_lock);
    }
    if (sc->sc_state != UCOM_OPEN) {
        (void)ucomsubmitread(sc, ub);
        return;
    }
    // Only what lies within the buffer is delivered, and nothing when the hook skipped past the count.
    const uint32_t end = min<uint32_t>(count, sc->sc_ibufsizepad);
    const uint32_t start = uint32_t(data - ub->data);
    ub->index = min(start, end);
    ub->length = end;
    sc->sc_ibuff_full.push_back(ub);
    ucom_read_complete(sc);
}

int ucomhwiflow(tty* tp, int block)
{
    auto* sc = static_cast<ucom_softc*>(tp->softc);
    const uint8_t was = std::exchange(sc->sc_rx_stopped, uint8_t(block != 0));
    if (was && !block) {
        sc->sc_rx_unblock = 1;
        softint_schedule(sc->sc_si);
    }
    return 1;
}

// Output

// Port lock held.
void ucom_write_status(ucom_softc* sc, ucom_buffer* ub, usbd_status status)
{
    if (!ub)
        return;
    if (status == USBD_IN_PROGRESS) {
        ub->index = ub->length;
        return;
    }
    uint32_t count = ub->length;
    if (status == USBD_NORMAL_COMPLETION || status == USBD_STALLED) {
        usbd_get_xfer_status(ub->xfer, nullptr, nullptr, &count, nullptr);
        rnd_add_uint32(&sc->sc_rndsource, count);
    }
    // What the device took before it stalled is out; the rest waits until the halt has been cleared. Sent
    // again whole, the buffer would repeat those bytes.
    if (status == USBD_STALLED)
        clear_halt_later(sc, &sc->sc_out_halted);
    sc->sc_obuff_full.remove(ub);
    sc->sc_obuff_free.push_back(ub);
    count = count > sc->sc_opkthdrlen ? count - sc->sc_opkthdrlen : 0;
    tty* tp = sc->sc_tty;
    {
        spin_guard tty_held(tty_lock);
        tp->state &= ~tty::BUSY;
        if (tp->is(tty::FLUSH))
            tp->state &= ~tty::FLUSH;
        else
            ndflush(&tp->outq, int(count));
    }
    if (status == USBD_CANCELLED || status == USBD_IOERROR || sc->sc_closing)
        return;
    if (ucom_buffer* next = sc->sc_obuff_full.first(); next && next->index == 0 && !sc->sc_out_halted) {
        usbd_setup_xfer(next->xfer, sc, next->data, next->length, 0, USBD_NO_TIMEOUT, ucomwritecb);
        ucom_write_status(sc, next, usbd_transfer(next->xfer));
    }
    spin_guard tty_held(tty_lock);
    tp->linesw->start(tp);
}

void ucomwritecb(usbd_xfer*, void* priv, usbd_status status)
{
    auto* sc = static_cast<ucom_softc*>(priv);
    mutex_guard held(sc->sc_lock);
    ucom_write_status(sc, sc->sc_obuff_full.first(), status);
}

// tty_lock held.
void ucomstart(tty* tp)
{
    auto* sc = static_cast<ucom_softc*>(tp->softc);
    if (tp->is(tty::BUSY | tty::TIMEOUT | tty::OUTPUT_STOPPED) || sc->sc_tx_stopped || !ttypull(tp))
        return;
    const int run = ndqb(&tp->outq, 0);
    if (run == 0)
        return;
    ucom_buffer* ub = sc->sc_obuff_free.first();
    if (!ub) {
        tp->state |= tty::BUSY;
        return;
    }
    sc->sc_obuff_free.remove(ub);
    if (sc->sc_obuff_free.empty())
        tp->state |= tty::BUSY;
    uint32_t count = min<uint32_t>(uint32_t(run), sc->sc_obufsize);
    if (sc->sc_methods->write)
        sc->sc_methods->write(sc->sc_parent, sc->sc_portno, ub->data, tp->outq.first, &count);
    else
        memcpy(ub->data, tp->outq.first, count);
    ub->index = 0;
    ub->length = count;
    sc->sc_obuff_full.push_back(ub);
    softint_schedule(sc->sc_si);
}

void ucom_softintr(void* arg)
{
    auto* sc = static_cast<ucom_softc*>(arg);
    mutex_guard held(sc->sc_lock);
    tty* tp = sc->sc_tty;
    if (!tp)
        return;
    {
        spin_guard tty_held(tty_lock);
        if (!tp->is(tty::OPEN))
            return;
    }
    if (ucom_buffer* ub = sc->sc_obuff_full.first(); ub && ub->index == 0 && !sc->sc_out_halted) {
        usbd_setup_xfer(ub->xfer, sc, ub->data, ub->length, 0, USBD_NO_TIMEOUT, ucomwritecb);
        ucom_write_status(sc, ub, usbd_transfer(ub->xfer));
    }
    if (sc->sc_rx_unblock)
        ucom_read_complete(sc);
}

// Clears the halts of the pipes that stalled, then takes their buffers up again. The buffer is held back
// meanwhile: a transfer under way as the toggle goes back to DATA0 would lose or repeat a packet.
void ucom_clear_halts(void* arg)
{
    auto* sc = static_cast<ucom_softc*>(arg);
    bool in, out;
    {
        mutex_guard held(sc->sc_lock);
        in = sc->sc_in_halted;
        out = sc->sc_out_halted;
    }
    if (in)
        (void)usbd_clear_endpoint_stall(sc->sc_bulkin_pipe);
    if (out)
        (void)usbd_clear_endpoint_stall(sc->sc_bulkout_pipe);
    mutex_guard held(sc->sc_lock);
    // An open since has submitted the input buffer itself.
    if (in && std::exchange(sc->sc_in_halted, false) && !sc->sc_closing &&
        (sc->sc_state == UCOM_OPEN || sc->sc_state == UCOM_OPENING))
        (void)ucomsubmitread(sc, &sc->sc_ibuff[0]);
    if (out) {
        sc->sc_out_halted = false;
        softint_schedule(sc->sc_si);
    }
}

// Parameters and status

int ucomparam(tty* tp, termios* t)
{
    auto* sc = static_cast<ucom_softc*>(tp->softc);
    if (t->ispeed != 0 && t->ispeed != t->ospeed)
        return EINVAL;
    if (sc->sc_swflags & TIOCFLAG_SOFTCAR) {
        t->cflag |= CLOCAL;
        t->cflag &= ~HUPCL;
    }
    if (tp->termios.ospeed == t->ospeed && tp->termios.cflag == t->cflag)
        return 0;
    // The record takes the settings only once the adapter has: one it refused would otherwise be shown as in
    // force, and asking for it again would succeed without reaching the adapter.
    if (sc->sc_methods->param)
        TRY(sc->sc_methods->param(sc->sc_parent, sc->sc_portno, t));
    tp->termios.ispeed = 0;
    tp->termios.ospeed = t->ospeed;
    tp->termios.cflag = t->cflag;
    // A change of CLOCAL or of carrier flow control takes effect; no hang-up comes of it. Under the lock, so
    // that a status change cannot store a new carrier between the read and the call.
    mutex_guard held(sc->sc_lock);
    tp->linesw->modem(tp, sc->sc_msr & UMSR_DCD);
    return 0;
}

// The hook runs without the lock, so a status change that the adapter reports meanwhile (its interrupt coming
// between an open's read and store, or during a read that sleeps) can store first. The bytes of the call that
// began earlier are then the older ones and are dropped: stored over the newer, they would take back a
// carrier that came, with an open waiting for it. The time stamps and the line discipline hear of a carrier
// change under the lock, in the order of the stores.
void status_change(ucom_softc* sc)
{
    if (!sc->sc_methods->get_status) {
        mutex_guard held(sc->sc_lock);
        sc->sc_lsr = 0;
        sc->sc_msr = UMSR_DCD; // carrier always on
        return;
    }
    unsigned ticket;
    {
        mutex_guard held(sc->sc_lock);
        ticket = ++sc->sc_status_reads;
    }
    uint8_t lsr = 0, msr = 0;
    sc->sc_methods->get_status(sc->sc_parent, sc->sc_portno, &lsr, &msr);
    mutex_guard held(sc->sc_lock);
    if (ticket != sc->sc_status_reads)
        return; // a later call read the status after this one began, and stores what it found
    sc->sc_lsr = lsr;
    const uint8_t old = std::exchange(sc->sc_msr, msr);
    if ((old ^ msr) & UMSR_DCD) {
        const bool carrier = msr & UMSR_DCD;
        {
            spin_guard held(timecounter_lock);
            pps_capture(&sc->sc_pps);
            pps_event(&sc->sc_pps, carrier ? PPS_CAPTUREASSERT : PPS_CAPTURECLEAR);
        }
        if (tty* tp = sc->sc_tty)
            tp->linesw->modem(tp, carrier);
    }
}

// Opening and closing

void ucom_cleanup(ucom_softc* sc, int flag)
{
    tty* tp = sc->sc_tty;
    tp->linesw->close(tp, flag);
    ttyclose(tp);
    if (sc->sc_bulkin_pipe)
        usbd_abort_pipe(sc->sc_bulkin_pipe);
    if (sc->sc_bulkout_pipe)
        usbd_abort_pipe(sc->sc_bulkout_pipe);
    if (tp->termios.cflag & HUPCL)
        ucom_shutdown_hangup(sc);
}

// Drops DTR, and has the next open wait long enough for a modem to notice.
void ucom_shutdown_hangup(ucom_softc* sc)
{
    call_set(sc, UCOM_SET_DTR, 0);
    timeval now;
    microuptime(&now);
    mutex_guard held(sc->sc_lock);
    sc->sc_hup_time = {.tv_sec = now.tv_sec + UCOM_HANGUP_SECONDS, .tv_usec = now.tv_usec};
}

// The ticks until `until`, at least one.
int ticks_until(const timeval& until, const timeval& now)
{
    int64_t sec = until.tv_sec - now.tv_sec;
    int64_t usec = until.tv_usec - now.tv_usec;
    if (usec < 0) {
        usec += 1'000'000;
        sec--;
    }
    const int64_t ms = sec > MS_LIMIT / 1000 ? MS_LIMIT : sec * 1000 + (usec + 999) / 1000;
    int64_t ticks = ms < MS_FINE_LIMIT ? ms * hz / 1000 : (ms / 1000) * hz;
    if (ticks > TICKS_LIMIT)
        ticks = TICKS_LIMIT;
    return ticks < 1 ? 1 : int(ticks);
}

bool before(const timeval& a, const timeval& b)
{
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_usec < b.tv_usec);
}

// The first open: the hook, the status, the modes and the lines, then the input.
int first_open(ucom_softc* sc, dev_t dev, int flag)
{
    tty* tp = sc->sc_tty;
    if (sc->sc_methods->open)
        TRY(sc->sc_methods->open(sc->sc_parent, sc->sc_portno));
    status_change(sc);
    {
        spin_guard held(timecounter_lock);
        sc->sc_pps = {};
        sc->sc_pps.capabilities = PPS_CAPTUREASSERT | PPS_CAPTURECLEAR;
        pps_init(&sc->sc_pps);
    }
    ucom_initial_modes(tp, sc->sc_swflags);

    call_set(sc, UCOM_SET_DTR, 1);
    call_set(sc, UCOM_SET_RTS, 1);
    {
        mutex_guard held(sc->sc_lock);
        sc->sc_rx_unblock = sc->sc_rx_stopped = sc->sc_tx_stopped = 0;
        sc->sc_in_halted = false;
        TRY(ucomsubmitread(sc, &sc->sc_ibuff[0]));
    }
    TRY(ttyopen(tp, minor(dev) & TTY_DIALOUT_MINOR, flag & FNONBLOCK));
    return tp->linesw->open(dev, tp);
}

int ucomopen(dev_t dev, int flag, int, lwp* l)
{
    ucom_softc* sc = unit_of(dev);
    if (!sc)
        return ENXIO;
    mutex_enter(&sc->sc_lock);
    tty* tp = sc->sc_tty;
    if (sc->sc_dying || !device_is_active(sc->sc_dev) || !tp) {
        mutex_exit(&sc->sc_lock);
        return ENXIO;
    }
    if (kauth_authorize_device_tty(l->cred, KAUTH_DEVICE_TTY_OPEN, tp) != 0) {
        mutex_exit(&sc->sc_lock);
        return EBUSY;
    }
    // After a hang-up the line stays down for a while, even for a non-blocking open.
    if (sc->sc_hup_time.tv_sec != 0 || sc->sc_hup_time.tv_usec != 0) {
        timeval now;
        microuptime(&now);
        if (before(now, sc->sc_hup_time)) {
            (void)cv_timedwait(&sc->sc_statecv, &sc->sc_lock, ticks_until(sc->sc_hup_time, now));
            mutex_exit(&sc->sc_lock);
            return ERESTART;
        }
        sc->sc_hup_time = {};
    }
    if (sc->sc_state == UCOM_OPENING || sc->sc_closing) {
        if (flag & FNONBLOCK) {
            mutex_exit(&sc->sc_lock);
            return EWOULDBLOCK;
        }
        const int error = cv_wait_sig(&sc->sc_statecv, &sc->sc_lock);
        mutex_exit(&sc->sc_lock);
        return error ? error : ERESTART;
    }
    if (sc->sc_state != UCOM_ATTACHED) {
        mutex_exit(&sc->sc_lock);
        int error = ttyopen(tp, minor(dev) & TTY_DIALOUT_MINOR, flag & FNONBLOCK);
        return error ? error : tp->linesw->open(dev, tp);
    }
    tp->dev = dev;
    sc->sc_state = UCOM_OPENING;
    mutex_exit(&sc->sc_lock);

    const int error = first_open(sc, dev, flag);
    if (error)
        ucom_cleanup(sc, flag);
    mutex_guard held(sc->sc_lock);
    sc->sc_state = error ? UCOM_ATTACHED : UCOM_OPEN;
    cv_broadcast(&sc->sc_statecv);
    return error;
}

int ucomcancel(dev_t dev, int flag, int, lwp*)
{
    ucom_softc* sc = unit_of(dev);
    if (!sc || !sc->sc_tty)
        return 0;
    // A close that may wait lets the output written before it go out first: once cancelled, the terminal
    // could no longer wait for it, and the closing flag stops the transfers. An unplug ends the wait.
    if (!(flag & FNONBLOCK))
        (void)ttywflush(sc->sc_tty);
    {
        mutex_guard held(sc->sc_lock);
        sc->sc_closing = 1;
        cv_broadcast(&sc->sc_statecv);
    }
    ttycancel(sc->sc_tty);
    return 0;
}

int ucomclose(dev_t dev, int flag, int, lwp*)
{
    ucom_softc* sc = unit_of(dev);
    if (!sc || !sc->sc_tty)
        return 0;
    ucom_cleanup(sc, flag);
    if (sc->sc_methods->close)
        sc->sc_methods->close(sc->sc_parent, sc->sc_portno);
    mutex_guard held(sc->sc_lock);
    sc->sc_state = UCOM_ATTACHED;
    sc->sc_closing = 0;
    cv_broadcast(&sc->sc_statecv);
    return 0;
}

int ucomread(dev_t dev, uio* io, int flag)
{
    ucom_softc* sc = unit_of(dev);
    if (!sc || !sc->sc_tty)
        return EIO;
    return sc->sc_tty->linesw->read(sc->sc_tty, io, flag);
}

int ucomwrite(dev_t dev, uio* io, int flag)
{
    ucom_softc* sc = unit_of(dev);
    if (!sc || !sc->sc_tty)
        return EIO;
    return sc->sc_tty->linesw->write(sc->sc_tty, io, flag);
}

int ucompoll(dev_t dev, int events, lwp* l)
{
    ucom_softc* sc = unit_of(dev);
    if (!sc || !sc->sc_tty)
        return POLLHUP;
    return sc->sc_tty->linesw->poll(sc->sc_tty, events, l);
}

tty* ucomtty(dev_t dev)
{
    ucom_softc* sc = unit_of(dev);
    return sc ? sc->sc_tty : nullptr;
}

// Control requests

// The modem-control word's DTR and RTS as `mcr` bits, and back.
uint8_t to_mcr(int bits) { return (bits & TIOCM_DTR ? UMCR_DTR : 0) | (bits & TIOCM_RTS ? UMCR_RTS : 0); }

int modem_bits(ucom_softc* sc)
{
    mutex_guard held(sc->sc_lock);
    const uint8_t mcr = sc->sc_mcr, msr = sc->sc_msr;
    return (mcr & UMCR_DTR ? TIOCM_DTR : 0) | (mcr & UMCR_RTS ? TIOCM_RTS : 0) |
           (msr & UMSR_DCD ? TIOCM_CD : 0) | (msr & UMSR_CTS ? TIOCM_CTS : 0) |
           (msr & UMSR_DSR ? TIOCM_DSR : 0) | (msr & (UMSR_RI | UMSR_TERI) ? TIOCM_RI : 0);
}

// TIOCMSET drives both lines, TIOCMBIS and TIOCMBIC those named.
void change_modem(ucom_softc* sc, ioctl_word cmd, int bits)
{
    const uint8_t named = to_mcr(bits);
    uint8_t mcr;
    {
        mutex_guard held(sc->sc_lock);
        if (cmd == TIOCMSET)
            sc->sc_mcr = uint8_t((sc->sc_mcr & ~(UMCR_DTR | UMCR_RTS)) | named);
        else if (cmd == TIOCMBIS)
            sc->sc_mcr |= named;
        else
            sc->sc_mcr &= uint8_t(~named);
        mcr = sc->sc_mcr;
    }
    const uint8_t lines = cmd == TIOCMSET ? uint8_t(UMCR_DTR | UMCR_RTS) : named;
    if (lines & UMCR_DTR)
        call_set(sc, UCOM_SET_DTR, mcr & UMCR_DTR ? 1 : 0);
    if (lines & UMCR_RTS)
        call_set(sc, UCOM_SET_RTS, mcr & UMCR_RTS ? 1 : 0);
}

int ucomioctl(dev_t dev, ioctl_word cmd, void* data, int flag, lwp* l)
{
    ucom_softc* sc = unit_of(dev);
    if (!sc || !sc->sc_tty)
        return EIO;
    tty* tp = sc->sc_tty;
    if (int error = tty_common_ioctl(tp, cmd, data, flag, l); error != EPASSON)
        return error;
    if (sc->sc_methods->ioctl) {
        if (int error = sc->sc_methods->ioctl(sc->sc_parent, sc->sc_portno, cmd, data, flag, l);
            error != EPASSON)
            return error;
    }
    int* const value = static_cast<int*>(data);
    switch (cmd) {
    case TIOCSBRK:
    case TIOCCBRK:
        call_set(sc, UCOM_SET_BREAK, cmd == TIOCSBRK);
        return 0;
    case TIOCSDTR:
    case TIOCCDTR:
        call_set(sc, UCOM_SET_DTR, cmd == TIOCSDTR);
        return 0;
    case TIOCGFLAGS: {
        mutex_guard held(sc->sc_lock);
        *value = sc->sc_swflags;
        return 0;
    }
    case TIOCSFLAGS: {
        TRY(kauth_authorize_device_tty(l->cred, KAUTH_DEVICE_TTY_PRIVATE_SET, tp));
        mutex_guard held(sc->sc_lock);
        sc->sc_swflags = *value;
        return 0;
    }
    case TIOCMSET:
    case TIOCMBIS:
    case TIOCMBIC:
        change_modem(sc, cmd, *value);
        return 0;
    case TIOCMGET:
        *value = modem_bits(sc);
        return 0;
    case PPS_IOC_CREATE:
    case PPS_IOC_DESTROY:
    case PPS_IOC_GETPARAMS:
    case PPS_IOC_SETPARAMS:
    case PPS_IOC_GETCAP:
    case PPS_IOC_FETCH: {
        spin_guard held(timecounter_lock);
        return pps_ioctl(cmd, data, &sc->sc_pps);
    }
    default:
        return EPASSON;
    }
}

void ucomstop(tty*, int) {}

// Attachment

int ucom_match(device_t, cfdata*, void*) { return 1; }

// Undoes what a failed attach made, in reverse order.
void free_pipes(ucom_softc* sc)
{
    if (sc->sc_obuff[0].xfer)
        usbd_destroy_xfer(std::exchange(sc->sc_obuff[0].xfer, nullptr));
    if (sc->sc_bulkout_pipe)
        usbd_close_pipe(std::exchange(sc->sc_bulkout_pipe, nullptr));
    if (sc->sc_ibuff[0].xfer)
        usbd_destroy_xfer(std::exchange(sc->sc_ibuff[0].xfer, nullptr));
    if (sc->sc_bulkin_pipe)
        usbd_close_pipe(std::exchange(sc->sc_bulkin_pipe, nullptr));
}

int open_pipes(ucom_softc* sc)
{
    if (usbd_open_pipe(sc->sc_iface, uint8_t(sc->sc_bulkin_no), PIPE_EXCLUSIVE, &sc->sc_bulkin_pipe)) {
        sc->sc_bulkin_pipe = nullptr;
        return EIO;
    }
    TRY(usbd_create_xfer(sc->sc_bulkin_pipe, sc->sc_ibufsizepad, 0, 0, &sc->sc_ibuff[0].xfer));
    sc->sc_ibuff[0].data = static_cast<uint8_t*>(usbd_get_buffer(sc->sc_ibuff[0].xfer));
    if (usbd_open_pipe(sc->sc_iface, uint8_t(sc->sc_bulkout_no), PIPE_EXCLUSIVE, &sc->sc_bulkout_pipe)) {
        sc->sc_bulkout_pipe = nullptr;
        return EIO;
    }
    TRY(usbd_create_xfer(sc->sc_bulkout_pipe, sc->sc_obufsize + sc->sc_opkthdrlen, 0, 0,
                         &sc->sc_obuff[0].xfer));
    sc->sc_obuff[0].data = static_cast<uint8_t*>(usbd_get_buffer(sc->sc_obuff[0].xfer));
    sc->sc_obuff_free.push_back(&sc->sc_obuff[0]);
    return 0;
}

void ucom_attach(device_t, device_t self, void* aux)
{
    auto* sc = device_private<ucom_softc>(self);
    auto* ucaa = static_cast<ucom_attach_args*>(aux);
    if (ucaa->info)
        aprint_normal(": %s", ucaa->info);
    aprint_normal("\n");
    prop_dictionary_set_int32(device_properties(self), "port", ucaa->portno);

    sc->sc_dev = self;
    sc->sc_udev = ucaa->udev;
    sc->sc_iface = ucaa->iface;
    sc->sc_bulkout_no = ucaa->bulkout;
    sc->sc_bulkin_no = ucaa->bulkin;
    sc->sc_ibufsize = ucaa->ibufsize;
    sc->sc_ibufsizepad = ucaa->ibufsizepad;
    sc->sc_obufsize = ucaa->obufsize;
    sc->sc_opkthdrlen = ucaa->opkthdrlen;
    sc->sc_methods = ucaa->methods;
    sc->sc_parent = ucaa->arg;
    sc->sc_portno = ucaa->portno;
    sc->sc_lsr = sc->sc_msr = sc->sc_mcr = 0;
    sc->sc_status_reads = 0;
    sc->sc_tx_stopped = 0;
    sc->sc_swflags = 0;
    sc->sc_state = UCOM_DEAD;
    sc->sc_closing = sc->sc_dying = 0;
    sc->sc_in_halted = sc->sc_out_halted = false;
    usb_init_task(&sc->sc_halt_task, ucom_clear_halts, sc, USB_TASKQ_MPSAFE);

    sc->sc_si = softint_establish(SOFTINT_NET | SOFTINT_MPSAFE, ucom_softintr, sc);
    mutex_init(&sc->sc_lock, MUTEX_DEFAULT, IPL_SOFTNET);
    cv_init(&sc->sc_statecv, "ucomstate");
    rnd_attach_source(&sc->sc_rndsource, device_xname(self), RND_TYPE_TTY, RNDSRC_DEFAULT);
    sc->sc_ibuff[0] = {};
    sc->sc_obuff[0] = {};

    if (int error = open_pipes(sc)) {
        free_pipes(sc);
        aprint_error_dev(self, "attach failed, error=%d\n", error);
        return;
    }

    tty* tp = tty_alloc();
    tp->softc = sc;
    tp->oproc = ucomstart;
    tp->param = ucomparam;
    tp->hwiflow = ucomhwiflow;
    sc->sc_tty = tp;
    tty_attach(tp);

    if (!pmf_device_register(self, nullptr, nullptr))
        aprint_error_dev(self, "couldn't establish power handler\n");
    sc->sc_state = UCOM_ATTACHED;
}

int ucom_detach(device_t self, int)
{
    auto* sc = device_private<ucom_softc>(self);
    {
        mutex_guard held(sc->sc_lock);
        sc->sc_dying = 1;
    }
    pmf_device_deregister(self);
    if (tty* tp = sc->sc_tty) {
        // Whoever still has it open sees the carrier go.
        spin_guard held(tty_lock);
        tp->state &= ~tty::CARRIER;
        tp->termios.cflag &= ~(CLOCAL | CCARRIERFLOW);
    }
    // A close still draining its output would hold the revoke up.
    if (tty* tp = sc->sc_tty)
        ttycancel(tp);
    const int major = cdevsw_lookup_major(&ucom_cdevsw);
    const int unit = device_unit(self);
    for (unsigned m : {0u, TTY_DIALOUT_MINOR, UCOM_CALLUNIT_MINOR})
        vdevgone(major, int(unsigned(unit) | m), int(unsigned(unit) | m), VCHR);
    usb_rem_task_wait(sc->sc_udev, &sc->sc_halt_task, USB_TASKQ_DRIVER, nullptr);
    softint_disestablish(sc->sc_si);
    if (tty* tp = std::exchange(sc->sc_tty, nullptr)) {
        tty_detach(tp);
        tty_free(tp);
    }
    free_pipes(sc);
    rnd_detach_source(&sc->sc_rndsource);
    cv_destroy(&sc->sc_statecv);
    mutex_destroy(&sc->sc_lock);
    return 0;
}

} // namespace

int ucomprint(void* aux, const char* parent_name)
{
    const auto* ucaa = static_cast<const ucom_attach_args*>(aux);
    if (parent_name)
        aprint_normal("ucom at %s", parent_name);
    if (ucaa->portno != UCOM_UNK_PORTNO)
        aprint_normal(" portno %d", ucaa->portno);
    return PRINT_UNCONFIGURED;
}

int ucomsubmatch(device* parent, cfdata* entry, const int* locators, void* aux)
{
    const auto* ucaa = static_cast<const ucom_attach_args*>(aux);
    const int wanted = entry->locators[UCOMBUSCF_PORTNO];
    if (ucaa->portno != UCOM_UNK_PORTNO && wanted != LOCATOR_ANY && wanted != ucaa->portno)
        return 0;
    (void)locators;
    return config_match(parent, entry, aux);
}

void ucom_initial_modes(tty* tp, int swflags)
{
    termios t = {};
    t.ispeed = 0;
    t.ospeed = UCOM_INITIAL_SPEED;
    t.cflag = TTYDEF_CFLAG;
    if (swflags & TIOCFLAG_CLOCAL)
        t.cflag |= CLOCAL;
    if (swflags & TIOCFLAG_RTSCTS)
        t.cflag |= CRTSCTSFLOW;
    if (swflags & TIOCFLAG_CARRIERFLOW)
        t.cflag |= CCARRIERFLOW;
    tp->termios.ospeed = 0; // so that the parameters are always sent
    // Settings the adapter refuses at the first open are still those the port opens with.
    if (tp->param(tp, &t) != 0) {
        tp->termios.ispeed = 0;
        tp->termios.ospeed = t.ospeed;
        tp->termios.cflag = t.cflag;
    }
    tp->termios.iflag = TTYDEF_IFLAG;
    tp->termios.oflag = TTYDEF_OFLAG;
    tp->termios.lflag = TTYDEF_LFLAG;
    ttychars(tp);
    ttsetwater(tp);
}

void ucom_status_change(device* ucom) { status_change(device_private<ucom_softc>(ucom)); }

device* ucom_attach_port(device* parent, ucom_attach_args* ucaa)
{
    const int locators[UCOMBUSCF_NLOCS] = {ucaa->portno};
    return config_found(parent, ucaa, ucomprint,
                        {.submatch = ucomsubmatch, .iattr = "ucombus", .locators = locators});
}

int ucom_detach_port(device** child, int flags)
{
    device* port = std::exchange(*child, nullptr);
    return port ? config_detach(port, flags) : 0;
}

void ucom_forget_port(device** child, device* gone)
{
    if (*child == gone)
        *child = nullptr;
}

cfattach ucom_ca = {
    .name = "ucom",
    .private_size = sizeof(ucom_softc),
    .match = ucom_match,
    .attach = ucom_attach,
    .detach = ucom_detach,
};

extern const cdevsw ucom_cdevsw = {
    .open = ucomopen,
    .cancel = ucomcancel,
    .close = ucomclose,
    .read = ucomread,
    .write = ucomwrite,
    .ioctl = ucomioctl,
    .stop = ucomstop,
    .tty = ucomtty,
    .poll = ucompoll,
    .mmap = nommap,
    .kqfilter = ttykqfilter,
    .devtounit = tty_unit,
    .driver = &ucom_cd,
    .flags = DEVSW_TYPE_TTY | DEVSW_MPSAFE,
};
