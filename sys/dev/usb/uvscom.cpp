// Serial adapters for PC-card modems and phone cards: data on a bulk pair, the unit's status on an
// interrupt endpoint, and speed, format and control lines through vendor requests. The unit says whether a
// card is in, and an open waits for it to say so.
#include "abi/errno.h"
#include "abi/termios.h"
#include "dev/usb/ucomvar.h"
#include "dev/usb/usbdivar.h"
#include "kern/alloc/kmem.h"
#include "kern/device/device.h"
#include "kern/log/printf.h"
#include "kern/sync/sleepq.h"
#include "kern/time/time.h"

namespace {

constexpr unsigned UVSCOM_IBUFSIZE = 512, UVSCOM_OBUFSIZE = 64;
constexpr int UVSCOM_INTR_INTERVAL = 100; // ms
constexpr int UVSCOM_READY_SECONDS = 5;

constexpr uint8_t REQ_LINE_SPEED = 0x10, REQ_LINE_CONTROL = 0x11, REQ_LINE_FORMAT = 0x12,
                  REQ_READ_STATUS = 0xd0, REQ_SHUTDOWN = 0xe0;

// The control-line word.
constexpr uint16_t LINE_DTR = 0x01, LINE_RTS = 0x02, LINE_INIT = 0x08, LINE_BREAK = 0x40;
// The line format.
constexpr uint16_t FORMAT_STOP2 = 0x04, FORMAT_PARITY = 0x08, FORMAT_EVEN = 0x10;
// The first status byte, then the second (the unit's own status).
constexpr uint8_t STAT_TXRDY = 0x04, STAT_RXRDY = 0x01;
constexpr uint8_t UNIT_CTS = 0x01, UNIT_DSR = 0x02, UNIT_NOCARD = 0x04, UNIT_DCD = 0x08;
// One of these bits is enough to end the wait in uvscom_open. UNIT_NOCARD is among them because it
// is an answer too, and lets the open fail at once instead of timing out. Carrier alone does not
// count: 0x08 & 0x07 is 0.
constexpr uint8_t UNIT_READY = UNIT_CTS | UNIT_DSR | UNIT_NOCARD;

// The position is the code sent with REQ_LINE_SPEED: 150 is 0, 9600 is 6, 115200 is 10. The order
// is therefore part of the protocol with the unit.
constexpr int uvscom_speeds[] = {150, 300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200};

constexpr usb_devno uvscom_devs[] = {
    {0x05db, 0x0011}, {0x05db, 0x0003}, {0x05db, 0x0005}, {0x05db, 0x0009}, {0x05db, 0x000a}};

} // namespace

// State of one unit. Attach finds the endpoints and creates the port; uvscom_open starts the
// status pipe, whose callback uvscom_intr stores the reports that the open waits for; uvscom_set
// edits the control word kept here and sends it whole; close and detach stop the pipe.
struct uvscom_softc {
    device* sc_dev;
    usbd_device* sc_udev;
    usbd_interface* sc_iface;
    int sc_iface_number;
    int sc_intr_number;
    usbd_pipe* sc_intr_pipe;
    uint8_t* sc_intr_buf;
    // Size of sc_intr_buf; opening and closing the pipe both pass it, so it must not change in
    // between.
    unsigned sc_isize;
    uint8_t sc_dtr, sc_rts;
    // Last control word asked for. A request carries the whole word, so a change of one line has
    // to start from this copy.
    uint16_t sc_lcr;
    uint8_t sc_lsr, sc_msr;
    volatile uint8_t sc_usr; // set by the status interrupt, waited for by an open
    device* sc_subdev;
    // Set by a failed attach and by detach, and not cleared again; the callbacks test it before
    // they touch the unit.
    bool sc_dying;
};

namespace {

// The value travels in the setup packet itself, so there is no data stage and no buffer.
usbd_status uvscom_write(uvscom_softc* sc, uint8_t request, uint16_t value)
{
    const usb_device_request r = {.bmRequestType = UT_WRITE_VENDOR_DEVICE,
                                  .bRequest = request,
                                  .wValue = value,
                                  .wIndex = 0,
                                  .wLength = 0};
    return usbd_do_request(sc->sc_udev, &r, nullptr);
}

// A failure is only logged. sc_lcr keeps the new bits, so the next request of this kind carries
// them again.
void set_line(uvscom_softc* sc)
{
    if (usbd_status err = uvscom_write(sc, REQ_LINE_CONTROL, sc->sc_lcr))
        aprint_error_dev(sc->sc_dev, "uvscom_set_line: %s\n", usbd_errstr(err));
}

void close_intr(uvscom_softc* sc)
{
    ucom_close_status_pipe(&sc->sc_intr_pipe, &sc->sc_intr_buf, sc->sc_isize);
}

void uvscom_intr(usbd_xfer* xfer, void* priv, usbd_status status)
{
    auto* sc = static_cast<uvscom_softc*>(priv);
    if (sc->sc_dying || status == USBD_NOT_STARTED || status == USBD_CANCELLED)
        return;
    if (status != USBD_NORMAL_COMPLETION) {
        aprint_error_dev(sc->sc_dev, "uvscom_intr: abnormal status: %s\n", usbd_errstr(status));
        usbd_clear_endpoint_stall_async(sc->sc_intr_pipe);
        return;
    }
    uint32_t count;
    usbd_get_xfer_status(xfer, nullptr, nullptr, &count, nullptr);
    if (count < 2) // both bytes are needed; a short packet leaves the last status standing
        return;
    // A packet of 0x05, 0x0b gives ULSR_TXRDY and ULSR_RXRDY, then UMSR_CTS, UMSR_DSR and
    // UMSR_DCD; 0x0b & UNIT_READY is 0x03, so a waiting open proceeds.
    const uint8_t line = sc->sc_intr_buf[0], unit = sc->sc_intr_buf[1];
    sc->sc_usr = unit;
    sc->sc_lsr = uint8_t((line & STAT_TXRDY ? ULSR_TXRDY : 0) | (line & STAT_RXRDY ? ULSR_RXRDY : 0));
    sc->sc_msr = uint8_t((unit & UNIT_CTS ? UMSR_CTS : 0) | (unit & UNIT_DSR ? UMSR_DSR : 0) |
                         (unit & UNIT_DCD ? UMSR_DCD : 0));
    if (sc->sc_subdev)
        ucom_status_change(sc->sc_subdev);
}

constexpr auto uvscom_get_status = ucom_cached_status<uvscom_softc>;

void uvscom_set(void* cookie, int, int line, int on)
{
    auto* sc = static_cast<uvscom_softc*>(cookie);
    if (sc->sc_dying)
        return;
    // Sends only real changes. From the initial 0x08, raising DTR gives 0x09 and raising RTS then
    // gives 0x0b; raising DTR once more returns without a request. Non-zero values of on count as
    // 1, so 1 and 2 are the same state.
    auto change = [&](uint8_t& state, uint16_t bit) {
        if (state == uint8_t(on != 0))
            return;
        state = uint8_t(on != 0);
        sc->sc_lcr = uint16_t(on ? sc->sc_lcr | bit : sc->sc_lcr & ~bit);
        set_line(sc);
    };
    switch (line) {
    case UCOM_SET_DTR:
        change(sc->sc_dtr, LINE_DTR);
        break;
    case UCOM_SET_RTS:
        change(sc->sc_rts, LINE_RTS);
        break;
    case UCOM_SET_BREAK:
        // No earlier state is kept for break, so it is sent even when nothing changes.
        sc->sc_lcr = uint16_t(on ? sc->sc_lcr | LINE_BREAK : sc->sc_lcr & ~LINE_BREAK);
        set_line(sc);
        break;
    default:
        break;
    }
}

int uvscom_param(void* cookie, int, termios* t)
{
    auto* sc = static_cast<uvscom_softc*>(cookie);
    if (sc->sc_dying)
        return EIO;
    int code = -1;
    for (int i = 0; i < int(countof(uvscom_speeds)); i++)
        if (uvscom_speeds[i] == t->ospeed)
            code = i;
    // An unlisted speed, 0 included, is refused before anything has been sent.
    if (code < 0)
        return EIO;
    // CS6 is the lowest bit of the size field, so the division shifts it down: CS5 gives 0 and CS8
    // gives 3. With the flags below, 7 bits, even parity and one stop bit make 0x02 | 0x08 | 0x10
    // = 0x1a, and odd parity makes 0x0a.
    uint16_t format = uint16_t((t->cflag & CSIZE) / CS6 & 0x03);
    if (t->cflag & CSTOPB)
        format |= FORMAT_STOP2;
    if (t->cflag & PARENB)
        format |= t->cflag & PARODD ? FORMAT_PARITY : FORMAT_PARITY | FORMAT_EVEN;
    usbd_status err = uvscom_write(sc, REQ_LINE_SPEED, uint16_t(code));
    if (!err)
        err = uvscom_write(sc, REQ_LINE_FORMAT, format);
    if (err) {
        aprint_error_dev(sc->sc_dev, "uvscom_set_line_coding: %s\n", usbd_errstr(err));
        return EIO;
    }
    return 0;
}

int uvscom_open(void* cookie, int)
{
    auto* sc = static_cast<uvscom_softc*>(cookie);
    if (sc->sc_dying)
        return EIO;
    // With the pipe already open, uvscom_intr keeps sc_usr current, so it is not cleared and the
    // wait below starts from the last report.
    if (sc->sc_intr_number != -1 && !sc->sc_intr_pipe) {
        // Must come before the pipe opens: a report left from an earlier open would end the wait
        // at once, and clearing later could wipe a fresh one.
        sc->sc_usr = 0;
        const usb_device_request r = {.bmRequestType = UT_READ_VENDOR_DEVICE,
                                      .bRequest = REQ_READ_STATUS,
                                      .wValue = 0,
                                      .wIndex = 0,
                                      .wLength = 2};
        uint8_t answer[2];
        if (usbd_status err = usbd_do_request(sc->sc_udev, &r, answer)) {
            aprint_error_dev(sc->sc_dev, "uvscom_readstat: %s\n", usbd_errstr(err));
            return EIO;
        }
        if (ucom_open_status_pipe(sc->sc_iface, sc->sc_intr_number, &sc->sc_intr_pipe, &sc->sc_intr_buf,
                                  sc->sc_isize, uvscom_intr, sc, UVSCOM_INTR_INTERVAL)) {
            aprint_error_dev(sc->sc_dev, "cannot open interrupt pipe (addr %d)\n", sc->sc_intr_number);
            return EIO;
        }
    }
    // Until the unit has reported, it is not ready.
    for (int waited = 0; !(sc->sc_usr & UNIT_READY); waited++) {
        // The test precedes the sleep, so the loop sleeps five times, about five seconds, and
        // still looks at the status once after the last. Detach ends the wait through sc_dying.
        if (waited == UVSCOM_READY_SECONDS || sc->sc_dying)
            return EIO;
        (void)kpause("uvsopen", false, hz, nullptr);
    }
    // No card wins over the other bits: 0x05 has CTS set and still gives EIO.
    return sc->sc_usr & UNIT_NOCARD ? EIO : 0;
}

void uvscom_close(void* cookie, int)
{
    auto* sc = static_cast<uvscom_softc*>(cookie);
    if (sc->sc_dying)
        return;
    if (usbd_status err = uvscom_write(sc, REQ_SHUTDOWN, 0))
        aprint_error_dev(sc->sc_dev, "uvscom_shutdown: %s\n", usbd_errstr(err));
    close_intr(sc);
}

constexpr ucom_methods uvscom_methods = {.get_status = uvscom_get_status,
                                         .set = uvscom_set,
                                         .param = uvscom_param,
                                         .ioctl = nullptr,
                                         .open = uvscom_open,
                                         .close = uvscom_close,
                                         .read = nullptr,
                                         .write = nullptr};

int uvscom_match(device_t, cfdata*, void* aux)
{
    auto* uaa = static_cast<usb_device_attach_args*>(aux);
    return usb_lookup_match(uvscom_devs, uaa->uaa_vendor, uaa->uaa_product);
}

// A failure sets sc_dying and returns without a port, so the device stays attached but inert.
void uvscom_attach(device_t, device_t self, void* aux)
{
    // The private area is taken to be zeroed: sc_intr_pipe and sc_dying are not initialised here.
    auto* sc = device_private<uvscom_softc>(self);
    auto* uaa = static_cast<usb_device_attach_args*>(aux);
    sc->sc_dev = self;
    sc->sc_udev = uaa->uaa_device;
    sc->sc_intr_number = -1;
    usbd_attach_banner(self, uaa->uaa_device);

    if (usbd_status err = usbd_set_config_index(sc->sc_udev, 0, true)) {
        aprint_error_dev(self, "failed to set configuration, err=%s\n", usbd_errstr(err));
        sc->sc_dying = true;
        return;
    }
    if (!usbd_get_config_descriptor(sc->sc_udev)) {
        aprint_error_dev(self, "failed to get configuration descriptor\n");
        sc->sc_dying = true;
        return;
    }
    if (usbd_status err = usbd_device2interface_handle(sc->sc_udev, 0, &sc->sc_iface)) {
        aprint_error_dev(self, "failed to get interface, err=%s\n", usbd_errstr(err));
        sc->sc_dying = true;
        return;
    }
    const usb_interface_descriptor* id = usbd_get_interface_descriptor(sc->sc_iface);
    sc->sc_iface_number = id->bInterfaceNumber;
    ucom_attach_args ucaa = {};
    ucaa.bulkin = ucaa.bulkout = -1;
    for (int i = 0; i < id->bNumEndpoints; i++) {
        const usb_endpoint_descriptor* ed = usbd_interface2endpoint_descriptor(sc->sc_iface, uint8_t(i));
        if (!ed) {
            aprint_error_dev(self, "no endpoint descriptor for %d\n", i);
            sc->sc_dying = true;
            return;
        }
        const bool in = UE_GET_DIR(ed->bEndpointAddress) == UE_DIR_IN;
        const uint8_t type = UE_GET_XFERTYPE(ed->bmAttributes);
        if (type == UE_BULK)
            (in ? ucaa.bulkin : ucaa.bulkout) = ed->bEndpointAddress;
        else if (type == UE_INTERRUPT && in) {
            sc->sc_intr_number = ed->bEndpointAddress;
            sc->sc_isize = uint16_t(ed->wMaxPacketSize);
        }
    }
    const char* missing = ucaa.bulkin == -1          ? "Could not find data bulk in\n"
                          : ucaa.bulkout == -1       ? "Could not find data bulk out\n"
                          : sc->sc_intr_number == -1 ? "Could not find interrupt in\n"
                                                     : nullptr;
    // A zero packet size would mean an empty status buffer, so it counts as a missing endpoint.
    if (missing || !sc->sc_isize) {
        aprint_error_dev(self, "%s", missing ? missing : "Could not find interrupt in\n");
        sc->sc_dying = true;
        return;
    }
    sc->sc_dtr = sc->sc_rts = 0;
    // Nothing clears LINE_INIT later, so it is part of every control word sent.
    sc->sc_lcr = LINE_INIT;
    ucaa.portno = UCOM_UNK_PORTNO;
    ucaa.ibufsize = ucaa.ibufsizepad = UVSCOM_IBUFSIZE;
    ucaa.obufsize = UVSCOM_OBUFSIZE;
    ucaa.udev = sc->sc_udev;
    ucaa.iface = sc->sc_iface;
    ucaa.methods = &uvscom_methods;
    ucaa.arg = sc;
    usbd_add_drv_event(USB_EVENT_DRIVER_ATTACH, sc->sc_udev, self);
    // Comes last because the port's methods may run from here on and use the fields set above.
    sc->sc_subdev = ucom_attach_port(self, &ucaa);
}

int uvscom_detach(device_t self, int flags)
{
    auto* sc = device_private<uvscom_softc>(self);
    // First, so that the callbacks turn away new work and a waiting open gives up before the pipe
    // and the port go.
    sc->sc_dying = true;
    close_intr(sc);
    const int error = ucom_detach_port(&sc->sc_subdev, flags);
    usbd_add_drv_event(USB_EVENT_DRIVER_DETACH, sc->sc_udev, self);
    return error;
}

void uvscom_childdet(device_t self, device_t child)
{
    ucom_forget_port(&device_private<uvscom_softc>(self)->sc_subdev, child);
}

} // namespace

cfattach uvscom_ca = {
    .name = "uvscom",
    .private_size = sizeof(uvscom_softc),
    .match = uvscom_match,
    .attach = uvscom_attach,
    .detach = uvscom_detach,
    .child_detached = uvscom_childdet,
};
