// USB printers as a character device, /dev/ulptN. Writes go to the bulk-out endpoint; a bidirectional
// printer's bulk-in endpoint answers reads, and while the device is open for writing only a reader in the
// background drains it so that the printer does not stall. Before every block written the printer's status
// is read, and a condition that newly appeared (offline, out of paper, an error) is logged once.
//
// Open, read and write count themselves in the reference count, so that detach can wait until they left.
#include "abi/errno.h"
#include "abi/filio.h"
#include "abi/syslog.h"
#include "arch/mips/copy.h"
#include "dev/usb/usb_quirks.h"
#include "dev/usb/usbdivar.h"
#include "kern/device/device.h"
#include "kern/device/devsw.h"
#include "kern/fd/file.h"
#include "kern/fd/uio.h"
#include "kern/log/printf.h"
#include "kern/sync/sleepq.h"
#include "kern/time/callout.h"
#include "kern/time/time.h"
#include "kern/vfs/vnode.h"

// Drives a printer interface through open, write, read and close, with sc_state admitting one
// opener at a time. Attach picks the alternate setting and records the bulk endpoints, but pipes,
// transfers and their 4096-byte buffers exist only from open to close; read and write take a null
// pipe as a sign that they cannot run. The background reader is a loop of two functions: ulpt_tick
// submits a short read, and its completion in ulpt_read_cb arms the callout for the next tick.
// sc_dying, set on deactivation or detach, turns new calls away and stops the loop.
extern cfdriver ulpt_cd;
// Declared ahead of its definition at the end because ulpt_detach looks up the major number by its
// address.
extern const cdevsw ulpt_cdevsw;

// Whether the bulk-in endpoint is used at all.
int ulptusein = 1;

namespace {

constexpr unsigned ULPT_BSIZE = 4096;
// The minor number holds the unit in its low five bits and flags in the upper three. Minor 0x42 is
// unit 2 with ULPT_NOPRIME, which opens the printer without resetting it.
constexpr unsigned ULPT_UNIT_MASK = 0x1f, ULPT_FLAGS_MASK = 0xe0, ULPT_NOPRIME = 0x40;
constexpr uint8_t UICLASS_PRINTER = 7, UISUBCLASS_PRINTER = 1;
constexpr uint8_t UIPROTO_PRINTER_UNI = 1, UIPROTO_PRINTER_BI = 2, UIPROTO_PRINTER_1284 = 3;
constexpr uint8_t UR_GET_PORT_STATUS = 1, UR_SOFT_RESET = 2;
constexpr int STATE_CLOSED = 0, STATE_OPEN = 1, STATE_INIT = 4;

// The port status as the printer gives it, and as the driver keeps it: error, offline and out of paper.
constexpr uint8_t LPS_NERR = 0x08, LPS_SELECT = 0x10, LPS_NOPAPER = 0x20;
// The printer sets the no-error and selected bits when all is well. Inverting these two makes a
// set bit mean trouble in all three.
constexpr uint8_t LPS_INVERT = LPS_NERR | LPS_SELECT, LPS_MASK = LPS_NERR | LPS_SELECT | LPS_NOPAPER;
constexpr uint8_t ULPT_ERROR = LPS_NERR, ULPT_OFFLINE = LPS_SELECT, ULPT_NOPAPER = LPS_NOPAPER;

constexpr int ULPT_READ_TIMEOUT_MS = 5000, ULPT_TICK_TIMEOUT_MS = 10, ULPT_OPEN_WAIT_SECONDS = 16;

} // namespace

// Per-printer state. sc_iface stays null after a failed attach, which makes ulptopen refuse the
// unit. The transfer and buffer for bulk-in are shared by ulptread and the background reader,
// which runs only if the open did not ask for reading.
struct ulpt_softc {
    device* sc_dev;
    usbd_device* sc_udev;
    usbd_interface* sc_iface;
    int sc_ifaceno;

    int sc_out;
    usbd_pipe* sc_out_pipe;
    usbd_xfer* sc_out_xfer;
    void* sc_out_buf;

    int sc_in; // -1 when there is none, or it is not to be used
    usbd_pipe* sc_in_pipe;
    usbd_xfer* sc_in_xfer;
    void* sc_in_buf;

    callout sc_read_callout;
    // True while sc_read_callout is initialised. An open with FREAD never sets it up, and
    // close_pipes must not halt or destroy it then.
    bool sc_has_callout;

    int sc_state;
    int sc_flags;
    uint8_t sc_laststatus;

    int sc_refcnt;
    bool sc_dying;
};

namespace {

ulpt_softc* unit_of(dev_t dev)
{
    return device_lookup_private<ulpt_softc>(&ulpt_cd, int(unsigned(minor(dev)) & ULPT_UNIT_MASK));
}

void enter(ulpt_softc* sc) { sc->sc_refcnt++; }

void leave(ulpt_softc* sc)
{
    const int s = splsoftserial();
    // Paired calls of enter and leave do not take the count below zero. A negative value means
    // that detach is draining, and the last one out wakes it.
    if (--sc->sc_refcnt < 0)
        usb_detach_wakeupold(sc->sc_dev);
    splx(s);
}

usbd_status class_request(ulpt_softc* sc, uint8_t type, uint8_t request, uint16_t length, void* data)
{
    const usb_device_request r = {.bmRequestType = type,
                                  .bRequest = request,
                                  .wValue = 0,
                                  .wIndex = uint16_t(sc->sc_ifaceno),
                                  .wLength = length};
    return usbd_do_request(sc->sc_udev, &r, data);
}

// The raw port status, 0 when the printer does not answer.
uint8_t ulpt_status(ulpt_softc* sc)
{
    uint8_t status;
    // An answer of 0 reads as not selected and in error, so a silent printer makes open wait and
    // is logged by a write as offline with an output error.
    return class_request(sc, UT_READ_CLASS_INTERFACE, UR_GET_PORT_STATUS, 1, &status) ? 0 : status;
}

// Logs the conditions that were not there at the last look.
void ulpt_statusmsg(ulpt_softc* sc, uint8_t raw)
{
    // A raw 0x18 gives 0, no trouble. A raw 0x30 gives 0x28, out of paper and error; if
    // sc_laststatus was 0x20 already, only the error 0x08 is fresh and gets logged. A condition
    // that clears drops out of sc_laststatus, so its return is logged again.
    const uint8_t now = (raw ^ LPS_INVERT) & LPS_MASK;
    const uint8_t fresh = now & uint8_t(~sc->sc_laststatus);
    sc->sc_laststatus = now;
    if (fresh & ULPT_OFFLINE)
        log(LOG_NOTICE, "%s: offline\n", device_xname(sc->sc_dev));
    if (fresh & ULPT_NOPAPER)
        log(LOG_NOTICE, "%s: out of paper\n", device_xname(sc->sc_dev));
    if (fresh & ULPT_ERROR)
        log(LOG_NOTICE, "%s: output error\n", device_xname(sc->sc_dev));
}

// The background reader

void ulpt_tick(void* arg);

void ulpt_read_cb(usbd_xfer*, void* priv, usbd_status status)
{
    auto* sc = static_cast<ulpt_softc*>(priv);
    // A timeout only means that the printer had nothing to say, so the loop goes on a fifth of a
    // second later. Any other failure, such as the cancelling of the transfer when the pipe
    // closes, ends it.
    if (status == USBD_NORMAL_COMPLETION || status == USBD_TIMEOUT)
        callout_reset(&sc->sc_read_callout, hz / 5, ulpt_tick, sc);
}

void ulpt_tick(void* arg)
{
    auto* sc = static_cast<ulpt_softc*>(arg);
    if (sc->sc_dying)
        return;
    // What arrives is dropped: nobody looks at the buffer, and the read serves only to empty the
    // printer's side.
    usbd_setup_xfer(sc->sc_in_xfer, sc, sc->sc_in_buf, ULPT_BSIZE, USBD_SHORT_XFER_OK, ULPT_TICK_TIMEOUT_MS,
                    ulpt_read_cb);
    (void)usbd_transfer(sc->sc_in_xfer);
}

// Opening and closing

void close_pipes(ulpt_softc* sc)
{
    if (sc->sc_has_callout) {
        callout_halt(&sc->sc_read_callout, nullptr);
        callout_destroy(&sc->sc_read_callout);
        sc->sc_has_callout = false;
    }
    usbd_close_pipes_with_xfers({{&sc->sc_out_pipe, &sc->sc_out_xfer}, {&sc->sc_in_pipe, &sc->sc_in_xfer}});
}

// On failure the pointer that was not obtained is left null, so close_pipes can tell what exists.
// It does not close the pipe itself when the transfer cannot be created; that is left to ulptopen.
int open_pipe(ulpt_softc* sc, int address, usbd_pipe** pipe, usbd_xfer** xfer, void** buffer)
{
    if (usbd_open_pipe(sc->sc_iface, uint8_t(address), 0, pipe)) {
        *pipe = nullptr;
        return EIO;
    }
    if (int error = usbd_create_xfer(*pipe, ULPT_BSIZE, 0, 0, xfer)) {
        *xfer = nullptr;
        return error;
    }
    *buffer = usbd_get_buffer(*xfer);
    return 0;
}

// Waits until the printer is selected, for 16 s at the most.
int wait_until_selected(ulpt_softc* sc)
{
    for (int waited = 0; !(ulpt_status(sc) & LPS_SELECT); waited++) {
        // Looks four times a second, so 64 sleeps make up the 16 s, and then gives up with EBUSY.
        if (waited >= ULPT_OPEN_WAIT_SECONDS * 4)
            return EBUSY;
        // EWOULDBLOCK is the normal end of the sleep, the time having run out. Anything else, such
        // as a signal, ends the open with that error.
        if (int error = kpause("ulptop", true, hz / 4, nullptr); error != EWOULDBLOCK)
            return error;
        if (sc->sc_dying)
            return ENXIO;
    }
    return 0;
}

int open_printer(ulpt_softc* sc, dev_t dev, int flag)
{
    // The reset goes to the "other" recipient first and to the interface if that is refused. The
    // second result is ignored, since a printer that cannot be reset may still print.
    if (!(minor(dev) & ULPT_NOPRIME) &&
        class_request(sc, UT_WRITE_CLASS_OTHER, UR_SOFT_RESET, 0, nullptr) != USBD_NORMAL_COMPLETION)
        (void)class_request(sc, UT_WRITE_CLASS_INTERFACE, UR_SOFT_RESET, 0, nullptr);
    TRY(wait_until_selected(sc));
    TRY(open_pipe(sc, sc->sc_out, &sc->sc_out_pipe, &sc->sc_out_xfer, &sc->sc_out_buf));
    if (ulptusein && sc->sc_in != -1) {
        // The pipe and its transfer must exist before the callout is armed, because ulpt_tick uses
        // them without a check.
        TRY(open_pipe(sc, sc->sc_in, &sc->sc_in_pipe, &sc->sc_in_xfer, &sc->sc_in_buf));
        if (!(flag & FREAD)) {
            callout_init(&sc->sc_read_callout, 0);
            sc->sc_has_callout = true;
            callout_reset(&sc->sc_read_callout, hz / 5, ulpt_tick, sc);
        }
    }
    return 0;
}

int ulptopen(dev_t dev, int flag, int, lwp*)
{
    ulpt_softc* sc = unit_of(dev);
    if (sc == nullptr || sc->sc_iface == nullptr || sc->sc_dying)
        return ENXIO;
    if (sc->sc_state != STATE_CLOSED)
        return EBUSY;
    // Taken before open_printer, which can sleep for seconds: a second open meanwhile gets EBUSY,
    // and ulptclose leaves a unit in this state alone.
    sc->sc_state = STATE_INIT;
    sc->sc_flags = int(unsigned(minor(dev)) & ULPT_FLAGS_MASK);
    enter(sc);
    const int error = open_printer(sc, dev, flag);
    if (error)
        close_pipes(sc);
    sc->sc_state = error ? STATE_CLOSED : STATE_OPEN;
    leave(sc);
    return error;
}

int ulptclose(dev_t dev, int, int, lwp*)
{
    ulpt_softc* sc = unit_of(dev);
    if (sc == nullptr || sc->sc_state != STATE_OPEN)
        return 0;
    close_pipes(sc);
    sc->sc_state = STATE_CLOSED;
    return 0;
}

// Data

int ulptwrite(dev_t dev, uio* io, int)
{
    ulpt_softc* sc = unit_of(dev);
    if (sc == nullptr || sc->sc_dying || sc->sc_out_pipe == nullptr)
        return EIO;
    enter(sc);
    int error = 0;
    while (io->resid > 0) {
        // Cuts the job into blocks of the buffer's size: 10000 bytes go out as 4096, 4096 and
        // 1808.
        uint32_t n = uint32_t(min<size_t>(io->resid, ULPT_BSIZE));
        ulpt_statusmsg(sc, ulpt_status(sc)); // only logged: the job goes on
        if ((error = uiomove(sc->sc_out_buf, n, io)) != 0)
            break;
        // There is no timeout, as a printer may hold data back for as long as it likes, for
        // instance when out of paper. On detach the abort of the pipe ends the wait.
        if (usbd_bulk_transfer(sc->sc_out_xfer, sc->sc_out_pipe, 0, USBD_NO_TIMEOUT, sc->sc_out_buf, &n)) {
            error = EIO;
            break;
        }
    }
    leave(sc);
    return error;
}

int ulptread(dev_t dev, uio* io, int ioflag)
{
    ulpt_softc* sc = unit_of(dev);
    if (sc == nullptr || sc->sc_dying || sc->sc_in_pipe == nullptr)
        return EIO;
    const bool nonblocking = ioflag & VIO_NDELAY;
    // A nonblocking read still waits up to 5 s for each block; it then takes what has come so far.
    const uint32_t timeout = nonblocking ? ULPT_READ_TIMEOUT_MS : USBD_NO_TIMEOUT;
    enter(sc);
    int error = 0;
    bool got = false;
    while (io->resid > 0) {
        const uint32_t wanted = uint32_t(min<size_t>(io->resid, ULPT_BSIZE));
        // Goes in as the size wanted and comes back as the size received.
        uint32_t n = wanted;
        const usbd_status status = usbd_bulk_transfer(sc->sc_in_xfer, sc->sc_in_pipe, USBD_SHORT_XFER_OK,
                                                      timeout, sc->sc_in_buf, &n);
        if (status == USBD_TIMEOUT && !nonblocking) {
            printf("ulptread: timeout in blocking mode\n");
            error = EIO;
            break;
        }
        if (status == USBD_INTERRUPTED) {
            // What came before the signal is the reader's.
            error = uiomove(sc->sc_in_buf, n, io);
            if (!error)
                error = EINTR;
            break;
        }
        if (status != USBD_NORMAL_COMPLETION && status != USBD_SHORT_XFER && status != USBD_TIMEOUT) {
            error = EIO;
            break;
        }
        if (n == 0) {
            // Nothing more came. If an earlier round delivered data the read succeeds with that,
            // and only an entirely empty one reports EWOULDBLOCK.
            if (!got)
                error = EWOULDBLOCK;
            break;
        }
        if ((error = uiomove(sc->sc_in_buf, n, io)) != 0)
            break;
        got = true;
        // A short block is the end of what the printer had ready, so the read returns instead of
        // waiting to fill the request. Of 5000 bytes wanted, a first block of 100 ends it there.
        if (n < wanted)
            break;
    }
    leave(sc);
    return error;
}

// FIONBIO is accepted without storing anything, because ulptread takes the mode from the flags of
// each call.
int ulptioctl(dev_t, ioctl_word cmd, void*, int, lwp*) { return cmd == FIONBIO ? 0 : ENODEV; }

// Attachment

int ulpt_match(device_t, cfdata*, void* aux)
{
    const auto* uiaa = static_cast<usb_interface_attach_args*>(aux);
    const bool printer = uiaa->uiaa_class == UICLASS_PRINTER && uiaa->uiaa_subclass == UISUBCLASS_PRINTER &&
                         (uiaa->uiaa_proto == UIPROTO_PRINTER_UNI || uiaa->uiaa_proto == UIPROTO_PRINTER_BI ||
                          uiaa->uiaa_proto == UIPROTO_PRINTER_1284);
    return printer ? UMATCH_IFACECLASS_IFACESUBCLASS_IFACEPROTO : UMATCH_NONE;
}

// Takes the interface's bidirectional alternate setting when it has one. False when it cannot be set.
bool choose_bidirectional(ulpt_softc* sc)
{
    const usb_interface_descriptor* current = usbd_get_interface_descriptor(sc->sc_iface);
    usb_desc_iter iter;
    usb_desc_iter_init(sc->sc_udev, &iter);
    // Counts the settings of this interface in descriptor order, whatever their class, because the
    // result is used as an index. With a unidirectional setting first and a bidirectional one
    // second, altno is 1 at the match.
    int altno = 0;
    while (const usb_interface_descriptor* id = usb_desc_iter_next_interface(&iter)) {
        if (id->bInterfaceNumber != current->bInterfaceNumber)
            continue;
        if (id->bInterfaceClass == UICLASS_PRINTER && id->bInterfaceSubClass == UISUBCLASS_PRINTER &&
            id->bInterfaceProtocol == UIPROTO_PRINTER_BI) {
            if (altno != usbd_get_interface_altindex(sc->sc_iface) &&
                usbd_set_interface(sc->sc_iface, altno)) {
                aprint_error_dev(sc->sc_dev, "setting alternate interface failed\n");
                return false;
            }
            return true;
        }
        altno++;
    }
    // No bidirectional setting is not a failure; the interface stays as it is.
    return true;
}

void ulpt_attach(device_t, device_t self, void* aux)
{
    auto* sc = device_private<ulpt_softc>(self);
    auto* uiaa = static_cast<usb_interface_attach_args*>(aux);
    sc->sc_dev = self;
    sc->sc_udev = uiaa->uiaa_device;
    sc->sc_iface = nullptr;
    sc->sc_in = sc->sc_out = -1;
    aprint_naive("\n");
    aprint_normal("\n");
    const usb_interface_descriptor* id = usbd_get_interface_descriptor(uiaa->uiaa_iface);
    char* info = usbd_devinfo_alloc(sc->sc_udev, false);
    aprint_normal_dev(self, "%s, iclass %d/%d\n", info, id->bInterfaceClass, id->bInterfaceSubClass);
    usbd_devinfo_free(info);

    usbd_interface* iface = uiaa->uiaa_iface;
    sc->sc_iface = iface; // for the alternate setting; cleared again below if the attach fails
    if (!choose_bidirectional(sc)) {
        sc->sc_iface = nullptr;
        sc->sc_dying = true;
        return;
    }
    // Fetched again because the alternate setting may have changed, and the descriptor with it.
    id = usbd_get_interface_descriptor(iface);
    usb_endpoint_pair eps;
    if (int bad; !usbd_find_endpoints(iface, UE_BULK, &eps, &bad)) {
        aprint_error_dev(self, "couldn't get ep %d\n", bad);
        sc->sc_iface = nullptr;
        return;
    }
    if (eps.in)
        sc->sc_in = eps.in->bEndpointAddress;
    if (eps.out)
        sc->sc_out = eps.out->bEndpointAddress;
    if (sc->sc_out == -1) {
        aprint_error_dev(self, "could not find bulk out endpoint\n");
        sc->sc_iface = nullptr;
        sc->sc_dying = true;
        return;
    }
    // From here the printer counts as unidirectional: open makes no bulk-in pipe, so reads fail
    // with EIO and there is no background reader.
    if (usbd_get_quirks(sc->sc_udev)->uq_flags & UQ_BROKEN_BIDIR)
        sc->sc_in = -1; // a bidirectional mode that does not work
    aprint_normal_dev(self, "using %s-directional mode\n", sc->sc_in >= 0 ? "bi" : "uni");
    sc->sc_ifaceno = id->bInterfaceNumber;
    usbd_add_drv_event(USB_EVENT_DRIVER_ATTACH, sc->sc_udev, self);
}

int ulpt_activate(device_t self, int action)
{
    if (action != CFACT_DEACTIVATE)
        return EOPNOTSUPP;
    device_private<ulpt_softc>(self)->sc_dying = true;
    return 0;
}

int ulpt_detach(device_t self, int)
{
    auto* sc = device_private<ulpt_softc>(self);
    // The order matters: sc_dying keeps new calls out, the aborts wake those asleep in a transfer,
    // and only then can the drain see the count run down.
    sc->sc_dying = true;
    for (usbd_pipe* pipe : {sc->sc_out_pipe, sc->sc_in_pipe})
        if (pipe)
            usbd_abort_pipe(pipe);
    usb_detach_drain(self, &sc->sc_refcnt);
    const int major = cdevsw_lookup_major(&ulpt_cdevsw);
    const int unit = device_unit(self);
    // Revokes the open device nodes, once for the plain minor and once for the one with
    // ULPT_NOPRIME. For unit 2 these are minors 2 and 66.
    vdevgone(major, unit, unit, VCHR);
    vdevgone(major, int(unsigned(unit) | ULPT_NOPRIME), int(unsigned(unit) | ULPT_NOPRIME), VCHR);
    usbd_add_drv_event(USB_EVENT_DRIVER_DETACH, sc->sc_udev, self);
    return 0;
}

} // namespace

cfattach ulpt_ca = {
    .name = "ulpt",
    .private_size = sizeof(ulpt_softc),
    .match = ulpt_match,
    .attach = ulpt_attach,
    .detach = ulpt_detach,
    .activate = ulpt_activate,
};

extern const cdevsw ulpt_cdevsw = {
    .open = ulptopen,
    .close = ulptclose,
    .read = ulptread,
    .write = ulptwrite,
    .ioctl = ulptioctl,
    .flags = DEVSW_TYPE_OTHER,
};
