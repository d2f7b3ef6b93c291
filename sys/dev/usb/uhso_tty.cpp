// The terminals of an Option modem's serial ports, /dev/ttyHSN.P, over either transport. The driver's own
// glue, not ucom's: a port's transfers exist from its first open to its last close, and no request reaches
// the device for a change of speed or format.
#include "abi/errno.h"
#include "abi/termios.h"
#include "abi/tty.h"
#include "arch/mips/intr.h"
#include "dev/usb/ucomvar.h"
#include "dev/usb/uhsovar.h"
#include "kern/device/device.h"
#include "kern/device/devsw.h"
#include "kern/fd/file.h"
#include "kern/proc/lwp.h"
#include "kern/security/kauth.h"
#include "kern/tty/clist.h"
#include "kern/tty/tty.h"

// Joins the tty layer to a port's transport through hp_ops. The entry points turn a minor into a
// port and hold the user count while the line discipline works. Input is a chain: first_open()
// starts a read, and uhso_tty_read_cb() feeds the discipline and starts the next. Output goes one
// transfer at a time under tty::BUSY, set by uhso_tty_start() and cleared by uhso_tty_write_cb().
// When a failed open or a close leaves neither an open terminal nor a waiting opener,
// uhso_tty_clean() gives the transport back.
extern cfdriver uhso_cd;

namespace {

// Splits the minor into unit and port: 43 is 2 × 16 + 11, so unit 2, port 11. The port bits can
// say 12 to 15, which the table does not have, hence the range check.
uhso_port* port_of(dev_t dev, uhso_softc** softc)
{
    const unsigned m = unsigned(minor(dev)) & TTY_UNIT_MASK;
    auto* sc = device_lookup_private<uhso_softc>(&uhso_cd, int(m >> UHSO_UNIT_SHIFT));
    *softc = sc;
    const unsigned index = m & UHSO_PORT_BITS;
    if (sc == nullptr || index >= UHSO_PORT_MAX)
        return nullptr;
    return sc->sc_port[index];
}

// The port of a terminal whose device is still there, or null.
uhso_port* live_port(dev_t dev, uhso_softc** softc)
{
    uhso_port* hp = port_of(dev, softc);
    return hp && hp->hp_tp && uhso_active(*softc) ? hp : nullptr;
}

// True when the terminal is not open and no opener is still waiting for carrier; such an opener
// needs the transport kept. Takes tty_lock itself, so the caller must not hold it.
bool closed_for_good(tty* tp)
{
    spin_guard held(tty_lock);
    return !tp->is(tty::OPEN) && tp->wopen == 0;
}

} // namespace

void uhso_tty_read_cb(usbd_xfer* xfer, void* priv, usbd_status status)
{
    auto* hp = static_cast<uhso_port*>(priv);
    // The count covers transfers in flight, so it goes down whatever the status, or a waiting
    // detach would never finish.
    uhso_unref(hp->hp_sc);
    uint32_t count;
    usbd_get_xfer_status(xfer, nullptr, nullptr, &count, nullptr);
    if (status == USBD_STALLED && hp->hp_rpipe) {
        usbd_clear_endpoint_stall_async(hp->hp_rpipe);
        count = 0;
    } else if (status != USBD_NORMAL_COMPLETION) {
        return;
    } else {
        tty* tp = hp->hp_tp;
        const int s = splvm();
        // Bytes after a refusal (-1) are dropped, not kept for later; hp_rlen still records the
        // full count.
        for (uint32_t i = 0; i < count; i++)
            if (tp->linesw->input(hp->hp_rbuf[i], tp) == -1)
                break;
        splx(s);
    }
    hp->hp_rlen = count;
    (void)hp->hp_ops->read(hp);
}

void uhso_tty_write_cb(usbd_xfer*, void* priv, usbd_status status)
{
    auto* hp = static_cast<uhso_port*>(priv);
    uhso_unref(hp->hp_sc);
    // After a stall, output goes on with what is still queued. The bytes of the stalled write have
    // left outq already and are not sent again.
    if (status == USBD_STALLED && hp->hp_wpipe)
        usbd_clear_endpoint_stall_async(hp->hp_wpipe);
    else if (status != USBD_NORMAL_COMPLETION)
        return; // the terminal stays busy until it is reopened
    tty* tp = hp->hp_tp;
    const int s = splvm();
    {
        spin_guard held(tty_lock);
        // BUSY must go first, since uhso_tty_start() sends nothing while it is set.
        tp->state &= ~tty::BUSY;
        tp->linesw->start(tp);
    }
    splx(s);
}

namespace {

// tty_lock held.
void uhso_tty_start(tty* tp)
{
    auto* hp = static_cast<uhso_port*>(tp->softc);
    // uhso_tty_clean() leaves hp_wbuf null, so a start that comes after the last close sends
    // nothing.
    if (!uhso_active(hp->hp_sc) || hp->hp_wbuf == nullptr)
        return;
    const int s = splvm();
    if (!tp->is(tty::BUSY | tty::TIMEOUT | tty::OUTPUT_STOPPED) && ttypull(tp)) {
        // Takes at most one buffer: with 700 bytes queued and hp_wsize 512, 512 go now and 188
        // when the write completion calls start again.
        hp->hp_wlen = size_t(q_to_b(&tp->outq, hp->hp_wbuf, int(hp->hp_wsize)));
        if (hp->hp_wlen > 0) {
            tp->state |= tty::BUSY;
            if (hp->hp_ops->write(hp))
                tp->state &= ~tty::BUSY; // nothing will end it
        }
    }
    splx(s);
}

int uhso_tty_param(tty* tp, termios* t)
{
    auto* hp = static_cast<uhso_port*>(tp->softc);
    if (!uhso_active(hp->hp_sc))
        return EIO;
    // The input speed must be 0 or equal the output speed: 9600 in with 115200 out is refused, 0
    // with 115200 is accepted.
    if (t->ispeed != 0 && t->ispeed != t->ospeed)
        return EINVAL;
    // Soft carrier overrides the caller: CLOCAL makes the terminal ignore carrier, and without
    // HUPCL uhso_tty_clean() leaves DTR up.
    if (hp->hp_flags & TIOCFLAG_SOFTCAR) {
        t->cflag &= ~HUPCL;
        t->cflag |= CLOCAL;
    }
    if (tp->termios.ospeed == t->ospeed && tp->termios.cflag == t->cflag)
        return 0;
    tp->termios.ispeed = 0;
    tp->termios.ospeed = t->ospeed;
    tp->termios.cflag = t->cflag;
    tp->linesw->modem(tp, (hp->hp_line & TIOCM_CD) != 0);
    return 0;
}

} // namespace

// Drops DTR for a terminal that hangs up at close, then releases the transport, each transfer once.
void uhso_tty_clean(uhso_port* hp)
{
    // The drop of DTR is sent first, while the port's transport is still set up.
    if (hp->hp_tp && (hp->hp_line & TIOCM_DTR) && (hp->hp_tp->termios.cflag & HUPCL)) {
        hp->hp_line &= ~TIOCM_DTR;
        (void)hp->hp_ops->control(hp);
    }
    hp->hp_ops->clean(hp);
    uhso_destroy_xfer(&hp->hp_rxfer);
    uhso_destroy_xfer(&hp->hp_wxfer);
    hp->hp_rbuf = hp->hp_wbuf = nullptr;
}

namespace {

// Brings the port up for a first opener, at splvm. It undoes nothing on failure; uhso_tty_open()
// does that.
int first_open(uhso_port* hp, dev_t dev)
{
    tty* tp = hp->hp_tp;
    tp->dev = dev;
    ucom_initial_modes(tp, hp->hp_flags);
    hp->hp_line = 0;
    hp->hp_rlen = 0;
    TRY(hp->hp_ops->init(hp));
    // A port with nothing to report its lines has carrier, as a channel has, or a blocking open would
    // wait for ever; the discipline learns the state here, since the modes were set before the line's.
    if (hp->hp_iaddr < 0)
        hp->hp_line |= TIOCM_CD | TIOCM_DSR;
    tp->linesw->modem(tp, (hp->hp_line & TIOCM_CD) != 0);
    hp->hp_line |= TIOCM_DTR | TIOCM_RTS;
    TRY(hp->hp_ops->control(hp));
    return hp->hp_ops->read(hp);
}

// Opens in three steps: the transport for a first opener, then ttyopen(), which may sleep until
// carrier comes, then the discipline. A failure releases the transport only if nobody else has the
// terminal open or waits for it.
int uhso_tty_open(dev_t dev, int flag, int, lwp* l)
{
    uhso_softc* sc;
    uhso_port* hp = port_of(dev, &sc);
    if (sc == nullptr || !uhso_active(sc) || hp == nullptr || hp->hp_tp == nullptr)
        return ENXIO;
    tty* tp = hp->hp_tp;
    if (kauth_authorize_device_tty(l->cred, KAUTH_DEVICE_TTY_OPEN, tp) != 0)
        return EBUSY;
    uhso_user user(sc);
    const int s = splvm();
    if (closed_for_good(tp)) {
        if (int error = first_open(hp, dev)) {
            if (closed_for_good(tp))
                uhso_tty_clean(hp);
            splx(s);
            return error;
        }
    }
    splx(s);
    int error = ttyopen(tp, minor(dev) & TTY_DIALOUT_MINOR, flag & FNONBLOCK);
    if (error == 0)
        error = tp->linesw->open(dev, tp);
    if (error && closed_for_good(tp))
        uhso_tty_clean(hp);
    return error;
}

int uhso_tty_close(dev_t dev, int flag, int, lwp*)
{
    uhso_softc* sc;
    uhso_port* hp = port_of(dev, &sc);
    if (hp == nullptr || hp->hp_tp == nullptr)
        return 0;
    tty* tp = hp->hp_tp;
    bool open;
    {
        spin_guard held(tty_lock);
        open = tp->is(tty::OPEN);
    }
    if (!open)
        return 0;
    uhso_user user(sc);
    tp->linesw->close(tp, flag);
    ttyclose(tp);
    // Tested after ttyclose() has ended the open state; if another opener is waiting, the
    // transport stays up for it.
    if (closed_for_good(tp))
        uhso_tty_clean(hp);
    return 0;
}

int uhso_tty_read(dev_t dev, uio* io, int flag)
{
    uhso_softc* sc;
    uhso_port* hp = live_port(dev, &sc);
    if (hp == nullptr)
        return EIO;
    uhso_user user(sc);
    return hp->hp_tp->linesw->read(hp->hp_tp, io, flag);
}

int uhso_tty_write(dev_t dev, uio* io, int flag)
{
    uhso_softc* sc;
    uhso_port* hp = live_port(dev, &sc);
    if (hp == nullptr)
        return EIO;
    uhso_user user(sc);
    return hp->hp_tp->linesw->write(hp->hp_tp, io, flag);
}

int uhso_tty_poll(dev_t dev, int events, lwp* l)
{
    uhso_softc* sc;
    uhso_port* hp = live_port(dev, &sc);
    // The result of a poll is a set of events, not an errno, so a vanished device shows as a
    // hang-up.
    if (hp == nullptr)
        return POLLHUP;
    uhso_user user(sc);
    return hp->hp_tp->linesw->poll(hp->hp_tp, events, l);
}

tty* uhso_tty_tty(dev_t dev)
{
    uhso_softc* sc;
    uhso_port* hp = port_of(dev, &sc);
    return hp ? hp->hp_tp : nullptr;
}

// Changes DTR and RTS, the only lines a program drives, and tells the device.
int change_lines(uhso_port* hp, int clear, int set)
{
    constexpr int DRIVEN = TIOCM_DTR | TIOCM_RTS;
    const int s = splvm();
    // Clears, then sets, so a line named in both ends up on. TIOCMSET clears with ~0: given
    // TIOCM_RTS alone, DTR falls and RTS is on, while carrier, ring and DSR are kept by the mask.
    hp->hp_line = (hp->hp_line & ~(clear & DRIVEN)) | (set & DRIVEN);
    splx(s);
    return hp->hp_ops->control(hp);
}

int uhso_tty_ioctl(dev_t dev, ioctl_word cmd, void* data, int flag, lwp* l)
{
    uhso_softc* sc;
    uhso_port* hp = live_port(dev, &sc);
    if (hp == nullptr)
        return EIO;
    uhso_user user(sc);
    tty* tp = hp->hp_tp;
    // EPASSON means the common code did not take the command; only then are the requests below
    // tried.
    if (int error = tty_common_ioctl(tp, cmd, data, flag, l); error != EPASSON)
        return error;
    int* const value = static_cast<int*>(data);
    switch (cmd) {
    case TIOCMGET: {
        const int s = splvm();
        *value = hp->hp_line;
        splx(s);
        return 0;
    }
    case TIOCMSET:
        return change_lines(hp, ~0, *value);
    case TIOCMBIS:
        return change_lines(hp, 0, *value);
    case TIOCMBIC:
        return change_lines(hp, *value, 0);
    case TIOCSDTR:
        return change_lines(hp, 0, TIOCM_DTR);
    case TIOCCDTR:
        return change_lines(hp, TIOCM_DTR, 0);
    case TIOCGFLAGS:
        *value = hp->hp_flags;
        return 0;
    case TIOCSFLAGS:
        TRY(kauth_authorize_device_tty(l->cred, KAUTH_DEVICE_TTY_PRIVATE_SET, tp));
        // Takes effect later, when uhso_tty_param() or the next first_open() reads the flags; the
        // present modes stay.
        hp->hp_flags = *value;
        return 0;
    default:
        return EPASSON;
    }
}

void uhso_tty_stop(tty*, int) {}

} // namespace

// Links both ways before tty_attach(): softc leads the start and param methods to the port, hp_tp
// leads the entry points to the terminal.
void uhso_tty_attach(uhso_port* hp)
{
    tty* tp = tty_alloc();
    tp->softc = hp;
    tp->oproc = uhso_tty_start;
    tp->param = uhso_tty_param;
    hp->hp_tp = tp;
    tty_attach(tp);
}

void uhso_tty_free(uhso_port* hp)
{
    // Clearing hp_tp first makes later lookups refuse the port, and a second call does nothing.
    if (tty* tp = std::exchange(hp->hp_tp, nullptr)) {
        tty_detach(tp);
        tty_free(tp);
    }
}

extern const cdevsw uhso_cdevsw = {
    .open = uhso_tty_open,
    .close = uhso_tty_close,
    .read = uhso_tty_read,
    .write = uhso_tty_write,
    .ioctl = uhso_tty_ioctl,
    .stop = uhso_tty_stop,
    .tty = uhso_tty_tty,
    .poll = uhso_tty_poll,
    .mmap = nommap,
    .kqfilter = ttykqfilter,
    .discard = enodev,
    .flags = DEVSW_TYPE_TTY,
};
