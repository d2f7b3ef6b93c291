// WinChipHead CH340 and CH341 chips: byte registers read and written in pairs by vendor requests, the speed
// as a prescaler and divisor found by search, modem lines active low, and status on an interrupt pipe.
#include "abi/errno.h"
#include "abi/termios.h"
#include "dev/usb/ucomvar.h"
#include "dev/usb/usbdivar.h"
#include "kern/alloc/kmem.h"
#include "kern/device/device.h"
#include "kern/log/printf.h"
#include "lib/string.h"

namespace {

constexpr uint8_t UCHCOM_REQ_GET_VERSION = 0x5f, UCHCOM_REQ_READ_REG = 0x95, UCHCOM_REQ_WRITE_REG = 0x9a,
                  UCHCOM_REQ_RESET = 0xa1, UCHCOM_REQ_SET_DTRRTS = 0xa4;
constexpr uint8_t UCHCOM_REG_BREAK = 0x05, UCHCOM_REG_STAT1 = 0x06, UCHCOM_REG_STAT2 = 0x07,
                  UCHCOM_REG_BPS_PRE = 0x12, UCHCOM_REG_BPS_DIV = 0x13, UCHCOM_REG_LCR1 = 0x18,
                  UCHCOM_REG_LCR2 = 0x25;
constexpr uint8_t UCHCOM_BREAK_MASK = 0x01;
// The two low bits of the same register hold the number of data bits less five, so 8 data bits
// with both directions enabled and no parity give 0x80 | 0x40 | 3 = 0xc3.
constexpr uint8_t UCHCOM_LCR1_RX = 0x80, UCHCOM_LCR1_TX = 0x40, UCHCOM_LCR1_PARENB = 0x08,
                  UCHCOM_LCR1_EVEN = 0x10, UCHCOM_LCR1_STOPB = 0x04;
constexpr uint8_t UCHCOM_DTR_MASK = 0x20, UCHCOM_RTS_MASK = 0x40;
constexpr uint8_t UCHCOM_STATUS_MASK = 0x0f;
constexpr uint8_t UCHCOM_BPS_PRE_ENABLE = 0x80;
constexpr int UCHCOM_VER_20 = 0x20;
constexpr uint32_t UCHCOM_INPUT_BUF_SIZE = 8, UCHCOM_INTR_LEAST = 4, UCHCOM_INTR_STAT = 2;
constexpr unsigned UCHCOM_BUFSIZE = 256;
// The limit also keeps the arithmetic of set_dte_rate() within 32 bits: four times the speed is at
// most 12,000,000.
constexpr int UCHCOM_MAX_SPEED = 3'000'000;
constexpr int UCHCOM_NO_ENDPOINT = -1;

// Four times the reference clock of each prescaler setting; 0 is unused.
constexpr uint32_t rates4x[8] = {46875, 375000, 3000000, 24000000, 0, 0, 0, 48000000};

constexpr usb_devno uchcom_devs[] = {{0x4348, 0x5523}, {0x1a86, 0x7523}, {0x1a86, 0x5523}};

} // namespace

// One per adapter, and the cookie that ucom hands back to each hook. The interrupt callback and
// the open path both store the modem status here, and ucom fetches it through its get_status hook.
struct uchcom_softc {
    device* sc_dev;
    usbd_device* sc_udev;
    // The ucom port. ucom_detach_port() empties it before it detaches the child, so the interrupt
    // callback stops reporting to a port that is going away.
    device* sc_subdev;
    usbd_interface* sc_iface;
    // Set by a failed attach and by detach. From then on open and param return EIO, and set does
    // nothing.
    bool sc_dying;
    int sc_intr_endpoint;
    uint32_t sc_intr_size;
    usbd_pipe* sc_intr_pipe;
    uint8_t* sc_intr_buf;
    // Read from the chip at each open. It chooses the way in which set_dtrrts() reaches the chip,
    // so it must be stored before the first call.
    int sc_version;
    // The wanted state of both lines. One request carries both, so a change to one sends the other
    // again from here.
    int sc_dtr, sc_rts;
    uint8_t sc_lsr, sc_msr;
};

namespace {

usbd_status write_request(uchcom_softc* sc, uint8_t req, uint16_t value, uint16_t index)
{
    const usb_device_request r = {.bmRequestType = UT_WRITE_VENDOR_DEVICE,
                                  .bRequest = req,
                                  .wValue = value,
                                  .wIndex = index,
                                  .wLength = 0};
    return usbd_do_request(sc->sc_udev, &r, nullptr);
}

// Taking the answer as a reference to an array fixes its size at eight bytes for each caller. A
// shorter reply is accepted, and the bytes it leaves out read as zero.
usbd_status read_request(uchcom_softc* sc, uint8_t req, uint16_t value, uint16_t index, uint8_t (&answer)[8])
{
    const usb_device_request r = {.bmRequestType = UT_READ_VENDOR_DEVICE,
                                  .bRequest = req,
                                  .wValue = value,
                                  .wIndex = index,
                                  .wLength = sizeof answer};
    memset(answer, 0, sizeof answer);
    return usbd_do_request_flags(sc->sc_udev, &r, answer, USBD_SHORT_XFER_OK, nullptr, USBD_DEFAULT_TIMEOUT);
}

// The first register number goes into the low byte of the request value and the second into the
// high byte: 0x18 and 0x25 make 0x2518. The outputs are written only on success.
usbd_status read_regs(uchcom_softc* sc, uint8_t r1, uint8_t* v1, uint8_t r2, uint8_t* v2)
{
    uint8_t answer[8];
    if (usbd_status err = read_request(sc, UCHCOM_REQ_READ_REG, uint16_t(r1 | r2 << 8), 0, answer))
        return err;
    *v1 = answer[0];
    *v2 = answer[1];
    return USBD_NORMAL_COMPLETION;
}

usbd_status write_regs(uchcom_softc* sc, uint8_t r1, uint8_t v1, uint8_t r2, uint8_t v2)
{
    return write_request(sc, UCHCOM_REQ_WRITE_REG, uint16_t(r1 | r2 << 8), uint16_t(v1 | v2 << 8));
}

// The lines are active low: the high nibble holds them, the low one what changed since the last update.
void update_status(uchcom_softc* sc, uint8_t status)
{
    // With a previous sc_msr of 0, a status of 0x0e gives now = 1 and stores 0x11: line on, and
    // changed. The same status again stores 0x10, since the old high nibble now equals the new
    // one.
    const uint8_t now = ~status & UCHCOM_STATUS_MASK;
    sc->sc_msr = uint8_t(now << 4 | ((sc->sc_msr >> 4) ^ now));
}

usbd_status set_dtrrts(uchcom_softc* sc)
{
    // Active low, so the bit of an asserted line is cleared: both on give ~0x60 = 0x9f, DTR alone
    // gives 0xdf.
    const uint8_t control =
        uint8_t(~((sc->sc_dtr ? UCHCOM_DTR_MASK : 0) | (sc->sc_rts ? UCHCOM_RTS_MASK : 0)));
    // Chips below version 0x20 take the lines through a register. Writes come in pairs, so the one
    // register is named twice with the same value.
    if (sc->sc_version < UCHCOM_VER_20)
        return write_regs(sc, UCHCOM_REG_STAT1, control, UCHCOM_REG_STAT1, control);
    return write_request(sc, UCHCOM_REQ_SET_DTRRTS, control, 0);
}

int set_line_control(uchcom_softc* sc, uint32_t cflag)
{
    uint8_t lcr1, lcr2;
    // The read is for LCR2: the pair is written together, and LCR2 must go back as it was. The
    // value read for LCR1 is discarded and built anew below.
    if (usbd_status err = read_regs(sc, UCHCOM_REG_LCR1, &lcr1, UCHCOM_REG_LCR2, &lcr2)) {
        aprint_error_dev(sc->sc_dev, "cannot get LCR: %s\n", usbd_errstr(err));
        return EIO;
    }
    int bits;
    switch (cflag & CSIZE) {
    case CS5:
        bits = 5;
        break;
    case CS6:
        bits = 6;
        break;
    case CS7:
        bits = 7;
        break;
    default:
        bits = 8;
        break;
    }
    lcr1 = uint8_t(UCHCOM_LCR1_RX | UCHCOM_LCR1_TX | (bits - 5));
    // Parity is even unless PARODD is set, and PARODD without PARENB has no effect. Seven bits,
    // even parity and two stop bits make 0xc2 | 0x08 | 0x10 | 0x04 = 0xde.
    if (cflag & PARENB) {
        lcr1 |= UCHCOM_LCR1_PARENB;
        if (!(cflag & PARODD))
            lcr1 |= UCHCOM_LCR1_EVEN;
    }
    if (cflag & CSTOPB)
        lcr1 |= UCHCOM_LCR1_STOPB;
    if (usbd_status err = write_regs(sc, UCHCOM_REG_LCR1, lcr1, UCHCOM_REG_LCR2, lcr2)) {
        aprint_error_dev(sc->sc_dev, "cannot set LCR: %s\n", usbd_errstr(err));
        return EIO;
    }
    return 0;
}

// Tries each usable clock with its nearest divisor and keeps the closest result. For 9600 the
// target is 38400: 375000 / 10 misses by 900, 3000000 / 78 = 38461 by 61, and the faster clocks,
// held to 255, by far more. Setting 2 wins, so the registers get 0x82 and 256 - 78 = 178.
int set_dte_rate(uchcom_softc* sc, int speed)
{
    if (speed <= 0 || speed > UCHCOM_MAX_SPEED)
        return EINVAL;
    const uint32_t four = 4 * uint32_t(speed);
    int best = -1;
    uint32_t best_divisor = 0, best_error = 0;
    for (int i = 0; i < 8; i++) {
        const uint32_t t = rates4x[i];
        if (t == 0)
            continue;
        // The quotient is taken at double scale so that its lowest bit is the half, which the next
        // line rounds up: 750000 / 38400 = 19 becomes 9 + 1 = 10.
        const uint32_t q = 2 * t / four;
        uint32_t d = q / 2 + (q & 1);
        // A divisor of 0 or 1 is not used, so this clock is too slow for the speed. It also keeps
        // the division below from dividing by zero.
        if (d <= 1)
            continue;
        if (d > 255)
            d = 255;
        const uint32_t produced = t / d;
        const uint32_t error = produced > four ? produced - four : four - produced;
        // On a tie the earlier setting stays: 3,000,000 is met exactly by 24000000 / 2 and by
        // 48000000 / 4, and the first is used.
        if (best < 0 || error < best_error) {
            best = i;
            best_divisor = d;
            best_error = error;
        }
    }
    if (best < 0)
        return EINVAL;
    // The nearest rate may still be far off, so it must lie within one percent. For 9600 the
    // result is 9615, between 9504 and 9696. A speed of 1 gets 46875 / 255 / 4 = 45 and is refused
    // before anything is written.
    const uint32_t rate = rates4x[best] / best_divisor / 4;
    if (rate < uint32_t(speed) * 99 / 100 || rate > uint32_t(speed) * 101 / 100)
        return EINVAL;
    if (usbd_status err = write_regs(sc, UCHCOM_REG_BPS_PRE, uint8_t(best | UCHCOM_BPS_PRE_ENABLE),
                                     UCHCOM_REG_BPS_DIV, uint8_t(256 - best_divisor))) {
        aprint_error_dev(sc->sc_dev, "cannot set DTE rate: %s\n", usbd_errstr(err));
        return EIO;
    }
    return 0;
}

void uchcom_intr(usbd_xfer* xfer, void* priv, usbd_status status)
{
    auto* sc = static_cast<uchcom_softc*>(priv);
    const uint32_t count = ucom_status_received(xfer, sc->sc_intr_pipe, status, sc->sc_dying);
    if (count < UCHCOM_INTR_STAT + 1)
        return; // the status byte would be the last packet's
    const uint8_t s = sc->sc_intr_buf[UCHCOM_INTR_STAT];
    // The stored lines follow what the chip reports, so the next set_dtrrts() for one line repeats
    // the reported state of the other.
    sc->sc_dtr = !(s & UCHCOM_DTR_MASK);
    sc->sc_rts = !(s & UCHCOM_RTS_MASK);
    update_status(sc, s);
    if (sc->sc_subdev)
        ucom_status_change(sc->sc_subdev);
}

void close_intr(uchcom_softc* sc)
{
    ucom_close_status_pipe(&sc->sc_intr_pipe, &sc->sc_intr_buf, sc->sc_intr_size);
}

int uchcom_open(void* cookie, int)
{
    auto* sc = static_cast<uchcom_softc*>(cookie);
    if (sc->sc_dying)
        return EIO;
    // A failure further down returns with the pipe still open; the test for a null pipe keeps the
    // next open from opening it again.
    if (sc->sc_intr_endpoint != UCHCOM_NO_ENDPOINT && !sc->sc_intr_pipe) {
        if (usbd_status err =
                ucom_open_status_pipe(sc->sc_iface, sc->sc_intr_endpoint, &sc->sc_intr_pipe, &sc->sc_intr_buf,
                                      sc->sc_intr_size, uchcom_intr, sc, USBD_DEFAULT_INTERVAL)) {
            aprint_error_dev(sc->sc_dev, "cannot open interrupt pipe: %s\n", usbd_errstr(err));
            return EIO;
        }
    }
    uint8_t answer[8];
    if (usbd_status err = read_request(sc, UCHCOM_REQ_GET_VERSION, 0, 0, answer)) {
        aprint_error_dev(sc->sc_dev, "cannot get version: %s\n", usbd_errstr(err));
        return EIO;
    }
    sc->sc_version = answer[0];
    if (usbd_status err = write_request(sc, UCHCOM_REQ_RESET, 0, 0)) {
        aprint_error_dev(sc->sc_dev, "cannot clear: %s\n", usbd_errstr(err));
        return EIO;
    }
    TRY(set_dte_rate(sc, 9600));
    TRY(set_line_control(sc, CS8));
    uint8_t stat1, stat2;
    if (usbd_status err = read_regs(sc, UCHCOM_REG_STAT1, &stat1, UCHCOM_REG_STAT2, &stat2)) {
        aprint_error_dev(sc->sc_dev, "cannot update status: %s\n", usbd_errstr(err));
        return EIO;
    }
    // Gives ucom a current carrier state: its first open asks for the status right after this
    // hook, perhaps before any interrupt has come.
    update_status(sc, stat1);
    sc->sc_dtr = sc->sc_rts = 1;
    if (usbd_status err = set_dtrrts(sc)) {
        aprint_error_dev(sc->sc_dev, "cannot set DTR/RTS: %s\n", usbd_errstr(err));
        return EIO;
    }
    return 0;
}

void uchcom_close(void* cookie, int)
{
    auto* sc = static_cast<uchcom_softc*>(cookie);
    // Once detach has set the flag it has already closed the pipe, and revoking an open port can
    // still lead here.
    if (!sc->sc_dying)
        close_intr(sc);
}

int uchcom_param(void* cookie, int, termios* t)
{
    auto* sc = static_cast<uchcom_softc*>(cookie);
    if (sc->sc_dying)
        return EIO;
    TRY(set_line_control(sc, t->cflag));
    // A speed of zero comes back as EINVAL, like one that no divisor can reach.
    return set_dte_rate(sc, t->ospeed);
}

void uchcom_set(void* cookie, int, int line, int on)
{
    auto* sc = static_cast<uchcom_softc*>(cookie);
    if (sc->sc_dying)
        return;
    switch (line) {
    case UCOM_SET_DTR:
        sc->sc_dtr = on ? 1 : 0;
        (void)set_dtrrts(sc);
        return;
    case UCOM_SET_RTS:
        sc->sc_rts = on ? 1 : 0;
        (void)set_dtrrts(sc);
        return;
    // Break needs two bits in two registers, both cleared to start it and set to end it. Reading
    // the pair first keeps the other bits, so an LCR1 of 0xc3 becomes 0x83 and then 0xc3 again.
    case UCOM_SET_BREAK: {
        uint8_t brk, lcr1;
        if (read_regs(sc, UCHCOM_REG_BREAK, &brk, UCHCOM_REG_LCR1, &lcr1))
            return;
        if (on) {
            brk &= uint8_t(~UCHCOM_BREAK_MASK);
            lcr1 &= uint8_t(~UCHCOM_LCR1_TX);
        } else {
            brk |= UCHCOM_BREAK_MASK;
            lcr1 |= UCHCOM_LCR1_TX;
        }
        (void)write_regs(sc, UCHCOM_REG_BREAK, brk, UCHCOM_REG_LCR1, lcr1);
        return;
    }
    default:
        return;
    }
}

constexpr auto uchcom_get_status = ucom_cached_status<uchcom_softc>;

// Without read and write hooks ucom copies the data unchanged in both directions, and without an
// ioctl hook it handles the control requests itself.
constexpr ucom_methods uchcom_methods = {
    .get_status = uchcom_get_status,
    .set = uchcom_set,
    .param = uchcom_param,
    .ioctl = nullptr,
    .open = uchcom_open,
    .close = uchcom_close,
    .read = nullptr,
    .write = nullptr,
};

int uchcom_match(device_t, cfdata*, void* aux)
{
    const auto* uaa = static_cast<usb_device_attach_args*>(aux);
    return usb_lookup_match(uchcom_devs, uaa->uaa_vendor, uaa->uaa_product);
}

void uchcom_attach(device_t, device_t self, void* aux)
{
    auto* sc = device_private<uchcom_softc>(self);
    auto* uaa = static_cast<usb_device_attach_args*>(aux);
    usbd_attach_banner(self, uaa->uaa_device);
    sc->sc_dev = self;
    sc->sc_udev = uaa->uaa_device;
    sc->sc_dying = false;
    // Not yet known. set_dtrrts() would take -1 as asserted; open stores 1 in both before it sends
    // them.
    sc->sc_dtr = sc->sc_rts = -1;
    sc->sc_msr = 0;
    sc->sc_intr_endpoint = UCHCOM_NO_ENDPOINT;

    // Attach returns no error, so a failure is remembered in the flag and no port is attached.
    auto fail = [sc] { sc->sc_dying = true; };
    if (usbd_status err = usbd_set_config_index(sc->sc_udev, 0, true)) {
        aprint_error_dev(self, "failed to set configuration: %s\n", usbd_errstr(err));
        return fail();
    }
    if (usbd_status err = usbd_device2interface_handle(sc->sc_udev, 0, &sc->sc_iface)) {
        aprint_error("\n%s: failed to get interface: %s\n", device_xname(self), usbd_errstr(err));
        return fail();
    }
    ucom_attach_args ucaa = {};
    // Marks an endpoint as not found; a real address is an unsigned byte and cannot be -1.
    ucaa.bulkin = ucaa.bulkout = -1;
    const usb_interface_descriptor* id = usbd_get_interface_descriptor(sc->sc_iface);
    for (int i = 0; i < id->bNumEndpoints; i++) {
        const usb_endpoint_descriptor* ed = usbd_interface2endpoint_descriptor(sc->sc_iface, uint8_t(i));
        if (!ed) {
            aprint_error_dev(self, "no endpoint descriptor for %d\n", i);
            return fail();
        }
        const bool in = UE_GET_DIR(ed->bEndpointAddress) == UE_DIR_IN;
        const uint8_t type = UE_GET_XFERTYPE(ed->bmAttributes);
        // Interrupt endpoints count only in the inward direction. Should a kind occur twice, the
        // last one found is used.
        if (in && type == UE_INTERRUPT) {
            sc->sc_intr_endpoint = ed->bEndpointAddress;
            sc->sc_intr_size = uint16_t(ed->wMaxPacketSize);
        } else if (type == UE_BULK) {
            (in ? ucaa.bulkin : ucaa.bulkout) = ed->bEndpointAddress;
        }
    }
    if (sc->sc_intr_endpoint == UCHCOM_NO_ENDPOINT) {
        aprint_error_dev(self, "no interrupt end point\n");
        return fail();
    }
    if (ucaa.bulkin == -1) {
        aprint_error_dev(self, "no data bulk in end point\n");
        return fail();
    }
    if (ucaa.bulkout == -1) {
        aprint_error_dev(self, "no data bulk out end point\n");
        return fail();
    }
    // The callback reads the status at offset 2, so a packet must have room for it; the limit asks
    // for four bytes.
    if (sc->sc_intr_size < UCHCOM_INTR_LEAST) {
        aprint_error_dev(self, "intr pipe is too short\n");
        return fail();
    }
    // With no port number, ucomsubmatch() accepts whatever port the configuration names, and
    // ucomprint() prints none.
    ucaa.portno = UCOM_UNK_PORTNO;
    ucaa.ibufsize = ucaa.ibufsizepad = ucaa.obufsize = UCHCOM_BUFSIZE;
    ucaa.udev = sc->sc_udev;
    ucaa.iface = sc->sc_iface;
    ucaa.methods = &uchcom_methods;
    ucaa.arg = sc;
    usbd_add_drv_event(USB_EVENT_DRIVER_ATTACH, sc->sc_udev, self);
    // Comes last, because the child copies these arguments while it attaches and its hooks may be
    // called from then on.
    sc->sc_subdev = ucom_attach_port(self, &ucaa);
}

int uchcom_detach(device_t self, int flags)
{
    auto* sc = device_private<uchcom_softc>(self);
    // The pipe is closed before the flag is set and the port detached, so that uchcom_close(), if
    // the detach leads to it, leaves the pipe alone.
    close_intr(sc);
    sc->sc_dying = true;
    const int error = ucom_detach_port(&sc->sc_subdev, flags);
    usbd_add_drv_event(USB_EVENT_DRIVER_DETACH, sc->sc_udev, self);
    return error;
}

void uchcom_childdet(device_t self, device_t child)
{
    // Clears the pointer if it names this child, so a later detach does not detach the port a
    // second time.
    ucom_forget_port(&device_private<uchcom_softc>(self)->sc_subdev, child);
}

} // namespace

cfattach uchcom_ca = {
    .name = "uchcom",
    .private_size = sizeof(uchcom_softc),
    .match = uchcom_match,
    .attach = uchcom_attach,
    .detach = uchcom_detach,
    .child_detached = uchcom_childdet,
};
