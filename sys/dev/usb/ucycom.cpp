// Serial adapters on Cypress microcontrollers that present themselves as HID devices, GPS receivers among
// them. Data and modem lines travel in output and input reports of 8 or 32 bytes, line settings in a 5-byte
// feature report. The driver is a child of the HID parent and its own terminal, /dev/ttyYN, without ucom.
//
// It serialises with splvm, as the USB completions and the task thread run below it; the terminal's own
// state is under tty_lock as everywhere. Output reports go out from the USB driver task, since HID writes
// may sleep.
#include "abi/errno.h"
#include "abi/termios.h"
#include "abi/tty.h"
#include "abi/uhid.h"
#include "arch/mips/intr.h"
#include "dev/usb/hid.h"
#include "dev/usb/ucomvar.h"
#include "dev/usb/uhidev.h"
#include "dev/usb/usbdivar.h"
#include "kern/alloc/kmem.h"
#include "kern/device/device.h"
#include "kern/device/devsw.h"
#include "kern/fd/file.h"
#include "kern/log/printf.h"
#include "kern/proc/lwp.h"
#include "kern/security/kauth.h"
#include "kern/tty/clist.h"
#include "kern/tty/tty.h"
#include "kern/vfs/vnode.h"

#include <cstring>

extern cfdriver ucycom_cd;
extern const cdevsw ucycom_cdevsw;

namespace {

constexpr unsigned UCYCOM_UNIT_MASK = 0x3ffff, UCYCOM_CALLUNIT = 0x40000;
constexpr int UCYCOM_FEATURE_SIZE = 5, UCYCOM_SMALL_REPORT = 8, UCYCOM_LARGE_REPORT = 32;
constexpr int UCYCOM_SMALL_MAX = 7, UCYCOM_LARGE_MAX = 30;
constexpr uint8_t UCYCOM_SMALL_COUNT = 0x07;

// Modem-control bits of byte 0 of an output report, and status bits of an input report.
constexpr uint8_t UCYCOM_DTR = 0x20, UCYCOM_RTS = 0x10;
constexpr uint8_t UCYCOM_CTS = 0x10, UCYCOM_DSR = 0x20, UCYCOM_DCD = 0x40, UCYCOM_RI = 0x80;

// The feature report's configuration byte.
constexpr uint8_t UCYCOM_STOP2 = 0x08, UCYCOM_PARITY = 0x10, UCYCOM_ODD = 0x20;

constexpr int speeds[] = {600, 1200, 2400, 4800, 9600, 19200, 38400, 57600};

} // namespace

struct ucycom_softc {
    device* sc_dev;
    uhidev_report* sc_hdev;
    usbd_device* sc_udev;
    usb_task sc_task;
    tty* sc_tty;
    int sc_attached;
    int sc_fsize;
    int sc_olen;
    uint8_t* sc_obuf; // from the first open to the last close
    int sc_wlen;      // the bytes of the write in flight
    int sc_baud;
    uint8_t sc_cfg;
    uint8_t sc_mcr;
    uint8_t sc_msr;
    int sc_swflags;
    bool sc_dying;
};

namespace {

ucycom_softc* unit_of(dev_t dev)
{
    return device_lookup_private<ucycom_softc>(&ucycom_cd, int(unsigned(minor(dev)) & UCYCOM_UNIT_MASK));
}

// Sends the modem-control bits in an otherwise empty output report. It has a buffer of its own, since the
// output buffer may be on its way to the device.
void ucycom_set_status(ucycom_softc* sc)
{
    if (sc->sc_olen != UCYCOM_SMALL_REPORT && sc->sc_olen != UCYCOM_LARGE_REPORT)
        return;
    uint8_t report[UCYCOM_LARGE_REPORT] = {sc->sc_mcr};
    (void)uhidev_write(sc->sc_hdev, report, sc->sc_olen);
}

// Clears and sets modem-control bits, and sends them if they changed.
void change_mcr(ucycom_softc* sc, uint8_t clear, uint8_t set)
{
    const int s = splvm();
    const uint8_t was = sc->sc_mcr;
    sc->sc_mcr = uint8_t((was & ~clear) | set);
    const bool changed = sc->sc_mcr != was;
    splx(s);
    if (changed)
        ucycom_set_status(sc);
}

void free_output(ucycom_softc* sc)
{
    if (uint8_t* buffer = std::exchange(sc->sc_obuf, nullptr))
        kmem_free(buffer, size_t(sc->sc_olen));
}

bool closed_for_good(tty* tp)
{
    spin_guard held(tty_lock);
    return !tp->is(tty::OPEN) && tp->wopen == 0;
}

// Output

void ucycomwritecb(usbd_xfer*, void* priv, usbd_status status)
{
    auto* sc = static_cast<ucycom_softc*>(priv);
    tty* tp = sc->sc_tty;
    const int s = splvm();
    {
        spin_guard held(tty_lock);
        tp->state &= ~tty::BUSY;
        if (status == USBD_NORMAL_COMPLETION && !sc->sc_dying) {
            if (tp->is(tty::FLUSH))
                tp->state &= ~tty::FLUSH;
            else
                ndflush(&tp->outq, sc->sc_wlen);
            tp->linesw->start(tp);
        }
    }
    splx(s);
}

void ucycomstarttask(void* arg)
{
    auto* sc = static_cast<ucycom_softc*>(arg);
    usbd_status status =
        uhidev_write_async(sc->sc_hdev, sc->sc_obuf, sc->sc_olen, 0, USBD_NO_TIMEOUT, ucycomwritecb, sc);
    // A modem-control report still going out holds the pipe. Dropped, the output would never be started
    // again; the task may sleep, so it waits its turn in the synchronous write.
    if (status == USBD_IN_USE)
        status = uhidev_write(sc->sc_hdev, sc->sc_obuf, sc->sc_olen);
    // A write that never started has no completion to end it: end it here, or the terminal stays busy.
    if (status != USBD_IN_PROGRESS)
        ucycomwritecb(nullptr, sc, status);
}

// tty_lock held.
void ucycomstart(tty* tp)
{
    auto* sc = static_cast<ucycom_softc*>(tp->softc);
    if (sc->sc_dying)
        return;
    const int s = splvm();
    if (tp->is(tty::BUSY | tty::TIMEOUT | tty::OUTPUT_STOPPED) || !ttypull(tp)) {
        splx(s);
        return;
    }
    const int run = ndqb(&tp->outq, 0);
    if (run == 0) {
        splx(s);
        return;
    }
    tp->state |= tty::BUSY;
    memset(sc->sc_obuf, 0, size_t(sc->sc_olen));
    int count;
    if (sc->sc_olen == UCYCOM_SMALL_REPORT) {
        count = run < UCYCOM_SMALL_MAX ? run : UCYCOM_SMALL_MAX;
        sc->sc_obuf[0] = uint8_t(sc->sc_mcr | count);
        memcpy(&sc->sc_obuf[1], tp->outq.first, size_t(count));
    } else {
        count = run < UCYCOM_LARGE_MAX ? run : UCYCOM_LARGE_MAX;
        sc->sc_obuf[0] = sc->sc_mcr;
        sc->sc_obuf[1] = uint8_t(count);
        memcpy(&sc->sc_obuf[2], tp->outq.first, size_t(count));
    }
    sc->sc_wlen = count;
    usb_add_task(sc->sc_udev, &sc->sc_task, USB_TASKQ_DRIVER);
    splx(s);
}

// Input

void ucycom_intr(void* cookie, void* data, unsigned length)
{
    auto* sc = static_cast<ucycom_softc*>(cookie);
    const auto* report = static_cast<const uint8_t*>(data);
    uint8_t status;
    unsigned count;
    const uint8_t* bytes;
    if (length == UCYCOM_SMALL_REPORT) {
        count = report[0] & UCYCOM_SMALL_COUNT;
        status = report[0] & uint8_t(~UCYCOM_SMALL_COUNT);
        bytes = &report[1];
    } else if (length == UCYCOM_LARGE_REPORT) {
        status = report[0];
        // A count past the report is taken as all the report holds.
        count = report[1] < UCYCOM_LARGE_MAX ? report[1] : unsigned(UCYCOM_LARGE_MAX);
        bytes = &report[2];
    } else {
        return;
    }
    tty* tp = sc->sc_tty;
    const int s = splvm();
    for (unsigned i = 0; i < count; i++) {
        if (tp->linesw->input(bytes[i], tp) == -1) {
            printf("lost a character\n");
            break;
        }
    }
    const uint8_t old = std::exchange(sc->sc_msr, status);
    if ((old ^ status) & UCYCOM_DCD)
        tp->linesw->modem(tp, status & UCYCOM_DCD);
    splx(s);
}

// Parameters

int ucycomparam(tty* tp, termios* t)
{
    auto* sc = static_cast<ucycom_softc*>(tp->softc);
    if (t->ospeed < 0 || (t->ispeed != 0 && t->ispeed != t->ospeed))
        return EINVAL;
    if (sc->sc_swflags & TIOCFLAG_SOFTCAR) {
        t->cflag |= CLOCAL;
        t->cflag &= ~HUPCL;
    }
    if (tp->termios.ospeed == t->ospeed && tp->termios.cflag == t->cflag)
        return 0;

    uint8_t cfg = sc->sc_cfg;
    if (!(t->cflag & CIGNOREMODES)) {
        cfg = uint8_t(((t->cflag & CSIZE) - CS5) >> 8);
        if (t->cflag & CSTOPB)
            cfg |= UCYCOM_STOP2;
        if (t->cflag & PARENB)
            cfg |= UCYCOM_PARITY;
        if (t->cflag & PARODD)
            cfg |= UCYCOM_ODD;
    }
    tp->linesw->modem(tp, 1);

    bool known = false;
    for (int speed : speeds)
        known |= speed == t->ospeed;
    // The terminal's record takes the modes only once the adapter has: a refused speed kept there would read
    // back as in force, and asking for it again would succeed without reaching the adapter.
    if (!known)
        return EINVAL;
    uint8_t feature[UCYCOM_FEATURE_SIZE];
    for (int i = 0; i < 4; i++)
        feature[i] = uint8_t(uint32_t(t->ospeed) >> (8 * i));
    feature[4] = cfg;
    if (uhidev_set_report(sc->sc_hdev, UHID_FEATURE_REPORT, feature, sizeof feature) !=
        USBD_NORMAL_COMPLETION)
        return EIO;
    sc->sc_baud = t->ospeed;
    sc->sc_cfg = cfg;
    tp->termios.ispeed = 0;
    tp->termios.ospeed = t->ospeed;
    tp->termios.cflag = t->cflag;
    return 0;
}

// The character device

// The first open: the HID report, the initial modes and the output buffer.
int first_open(ucycom_softc* sc, dev_t dev)
{
    tty* tp = sc->sc_tty;
    tp->dev = dev;
    TRY(uhidev_open(sc->sc_hdev, ucycom_intr, sc));
    ucom_initial_modes(tp, sc->sc_swflags);
    sc->sc_obuf = static_cast<uint8_t*>(kmem_alloc(size_t(sc->sc_olen), KM_SLEEP));
    return 0;
}

int ucycomopen(dev_t dev, int flag, int, lwp* l)
{
    ucycom_softc* sc = unit_of(dev);
    if (sc == nullptr)
        return ENXIO;
    if (sc->sc_dying)
        return EIO;
    if (!sc->sc_attached || !device_is_active(sc->sc_dev))
        return ENXIO;
    tty* tp = sc->sc_tty;
    if (kauth_authorize_device_tty(l->cred, KAUTH_DEVICE_TTY_OPEN, tp) != 0)
        return EBUSY;
    const int s = splvm();
    if (closed_for_good(tp)) {
        if (int error = first_open(sc, dev)) {
            splx(s);
            return error;
        }
    }
    int error = ttyopen(tp, minor(dev) & TTY_DIALOUT_MINOR, flag & FNONBLOCK);
    if (error == 0)
        error = tp->linesw->open(dev, tp);
    if (error && closed_for_good(tp)) {
        uhidev_close(sc->sc_hdev);
        free_output(sc);
    }
    splx(s);
    return error;
}

int ucycomclose(dev_t dev, int flag, int, lwp*)
{
    ucycom_softc* sc = unit_of(dev);
    if (sc == nullptr || sc->sc_tty == nullptr)
        return 0;
    tty* tp = sc->sc_tty;
    bool open;
    {
        spin_guard held(tty_lock);
        open = tp->is(tty::OPEN);
    }
    if (!open)
        return 0;
    tp->linesw->close(tp, flag);
    ttyclose(tp);
    if (closed_for_good(tp)) {
        uhidev_close(sc->sc_hdev);
        free_output(sc);
    }
    return 0;
}

int ucycomread(dev_t dev, uio* io, int flag)
{
    ucycom_softc* sc = unit_of(dev);
    if (sc == nullptr || sc->sc_dying)
        return EIO;
    return sc->sc_tty->linesw->read(sc->sc_tty, io, flag);
}

int ucycomwrite(dev_t dev, uio* io, int flag)
{
    ucycom_softc* sc = unit_of(dev);
    if (sc == nullptr || sc->sc_dying)
        return EIO;
    return sc->sc_tty->linesw->write(sc->sc_tty, io, flag);
}

int ucycompoll(dev_t dev, int events, lwp* l)
{
    ucycom_softc* sc = unit_of(dev);
    if (sc == nullptr || sc->sc_dying)
        return POLLHUP;
    return sc->sc_tty->linesw->poll(sc->sc_tty, events, l);
}

tty* ucycomtty(dev_t dev)
{
    ucycom_softc* sc = unit_of(dev);
    return sc ? sc->sc_tty : nullptr;
}

uint8_t to_mcr(int bits) { return (bits & TIOCM_DTR ? UCYCOM_DTR : 0) | (bits & TIOCM_RTS ? UCYCOM_RTS : 0); }

int ucycomioctl(dev_t dev, ioctl_word cmd, void* data, int flag, lwp* l)
{
    ucycom_softc* sc = unit_of(dev);
    if (sc == nullptr || sc->sc_dying)
        return EIO;
    tty* tp = sc->sc_tty;
    if (int error = tty_common_ioctl(tp, cmd, data, flag, l); error != EPASSON)
        return error;
    int* const value = static_cast<int*>(data);
    switch (cmd) {
    case TIOCSDTR:
        change_mcr(sc, 0, UCYCOM_DTR);
        return 0;
    case TIOCCDTR:
        change_mcr(sc, UCYCOM_DTR, 0);
        return 0;
    case TIOCGFLAGS:
        *value = sc->sc_swflags;
        return 0;
    case TIOCSFLAGS:
        TRY(kauth_authorize_device_tty(l->cred, KAUTH_DEVICE_TTY_PRIVATE_SET, tp));
        sc->sc_swflags = *value;
        return 0;
    case TIOCMSET:
        change_mcr(sc, UCYCOM_DTR | UCYCOM_RTS, to_mcr(*value));
        return 0;
    case TIOCMBIS:
        change_mcr(sc, 0, to_mcr(*value));
        return 0;
    case TIOCMBIC:
        change_mcr(sc, to_mcr(*value), 0);
        return 0;
    case TIOCMGET: {
        const int s = splvm();
        const uint8_t mcr = sc->sc_mcr, msr = sc->sc_msr;
        splx(s);
        *value = (mcr & UCYCOM_DTR ? TIOCM_DTR : 0) | (mcr & UCYCOM_RTS ? TIOCM_RTS : 0) |
                 (msr & UCYCOM_DCD ? TIOCM_CD : 0) | (msr & UCYCOM_CTS ? TIOCM_CTS : 0) |
                 (msr & UCYCOM_DSR ? TIOCM_DSR : 0) | (msr & UCYCOM_RI ? TIOCM_RI : 0);
        return 0;
    }
    default:
        return EPASSON; // breaks among them: the adapter has none
    }
}

void ucycomstop(tty*, int) {}

// Attachment

constexpr usb_devno ucycom_devs[] = {{0x04b4, 0x5500}, {0x1163, 0x0100}};

int ucycom_match(device_t, cfdata*, void* aux)
{
    const auto* uha = static_cast<uhidev_child_args*>(aux);
    return usb_lookup_match(ucycom_devs, uha->uiaa->uiaa_vendor, uha->uiaa->uiaa_product);
}

void ucycom_attach(device_t, device_t self, void* aux)
{
    auto* sc = device_private<ucycom_softc>(self);
    auto* uha = static_cast<uhidev_child_args*>(aux);
    sc->sc_dev = self;
    sc->sc_hdev = uha->parent;
    sc->sc_udev = uha->uiaa->uiaa_device;
    void* desc;
    int size;
    uhidev_get_report_desc(uha->parent, &desc, &size);
    const uint32_t id = uint32_t(uha->reportid);
    sc->sc_olen = hid_report_size(desc, size, hid_output, id);
    sc->sc_fsize = hid_report_size(desc, size, hid_feature, id);
    if ((sc->sc_olen != UCYCOM_SMALL_REPORT && sc->sc_olen != UCYCOM_LARGE_REPORT) ||
        sc->sc_fsize != UCYCOM_FEATURE_SIZE)
        return; // no terminal: opens give ENXIO
    usb_init_task(&sc->sc_task, ucycomstarttask, sc, 0);
    sc->sc_mcr = sc->sc_msr = 0;
    tty* tp = tty_alloc();
    tp->softc = sc;
    tp->oproc = ucycomstart;
    tp->param = ucycomparam;
    sc->sc_tty = tp;
    tty_attach(tp);
    aprint_normal("\n");
    sc->sc_attached = 1;
}

int ucycom_activate(device_t self, int action)
{
    if (action != CFACT_DEACTIVATE)
        return EOPNOTSUPP;
    device_private<ucycom_softc>(self)->sc_dying = true;
    return 0;
}

// Whoever still holds the terminal sees the carrier go; revoking the nodes closes them, so there is no
// count of users to wait for.
int ucycom_detach(device_t self, int)
{
    auto* sc = device_private<ucycom_softc>(self);
    sc->sc_dying = true;
    tty* tp = sc->sc_tty;
    if (tp) {
        const int s = splvm();
        {
            spin_guard held(tty_lock);
            tp->state &= ~tty::CARRIER;
            tp->termios.cflag &= ~(CLOCAL | CCARRIERFLOW);
            ttyflush(tp, TTY_FLUSH_BOTH);
        }
        splx(s);
    }
    const int major = cdevsw_lookup_major(&ucycom_cdevsw);
    const int unit = device_unit(self);
    for (unsigned m : {0u, TTY_DIALOUT_MINOR, UCYCOM_CALLUNIT})
        vdevgone(major, int(unsigned(unit) | m), int(unsigned(unit) | m), VCHR);
    if (tp) {
        (void)usb_rem_task_wait(sc->sc_udev, &sc->sc_task, USB_TASKQ_DRIVER, nullptr);
        tty_detach(tp);
        tty_free(std::exchange(sc->sc_tty, nullptr));
    }
    free_output(sc);
    return 0;
}

} // namespace

cfattach ucycom_ca = {
    .name = "ucycom",
    .private_size = sizeof(ucycom_softc),
    .match = ucycom_match,
    .attach = ucycom_attach,
    .detach = ucycom_detach,
    .activate = ucycom_activate,
};

extern const cdevsw ucycom_cdevsw = {
    .open = ucycomopen,
    .close = ucycomclose,
    .read = ucycomread,
    .write = ucycomwrite,
    .ioctl = ucycomioctl,
    .stop = ucycomstop,
    .tty = ucycomtty,
    .poll = ucycompoll,
    .mmap = nommap,
    .kqfilter = ttykqfilter,
    .discard = enodev,
    .flags = DEVSW_TYPE_TTY,
};
