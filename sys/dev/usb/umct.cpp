// Magic Control Technology USB-RS232 converters: 16550-style registers behind one-byte vendor requests,
// received data on an interrupt endpoint, and the modem status on a second, two-byte one.
#include "abi/errno.h"
#include "abi/termios.h"
#include "dev/usb/ucomvar.h"
#include "dev/usb/usbdivar.h"
#include "kern/alloc/kmem.h"
#include "kern/device/device.h"
#include "kern/log/printf.h"

namespace {

constexpr uint8_t REQ_SET_BAUD_RATE = 5, REQ_SET_LCR = 7, REQ_SET_MCR = 10;
// LCR_PARITY_EVEN holds the bit of LCR_PARITY_ODD (parity on) plus 0x10 (even). The two low bits
// are the word length, so LCR_8N1 is the value 3 with no parity or stop bit set.
constexpr uint8_t LCR_STOP_BITS_2 = 0x04, LCR_PARITY_ODD = 0x08, LCR_PARITY_EVEN = 0x18, LCR_SET_BREAK = 0x40,
                  LCR_8N1 = 0x03;
constexpr uint8_t MCR_DTR = 0x01, MCR_RTS = 0x02, MCR_OUT2 = 0x08;
constexpr uint8_t MSR_DSR = 0x20, MSR_DCD = 0x08;
constexpr uint32_t UMCT_STATUS_SIZE = 2;
constexpr unsigned UMCT_BUFSIZE = 256, UMCT_SMALL_OBUFSIZE = 16;
constexpr uint16_t PRODUCT_SITECOM = 0x0230, PRODUCT_BELKIN = 0x0109;
// Endpoint addresses are bytes, so a negative number cannot collide with a real one.
constexpr int UMCT_NO_ENDPOINT = -1;
constexpr uint32_t UMCT_BAUD_BASE = 115200, UMCT_BAUD_UNKNOWN = 0xffffffff;

struct baud_code {
    int speed;
    uint32_t code;
};
// The codes of the two products that take them; the others take 115200 / speed.
constexpr baud_code umct_codes[] = {{300, 1},  {600, 2},   {1200, 3},   {2400, 4},   {4800, 6},
                                    {9600, 8}, {19200, 9}, {38400, 10}, {57600, 11}, {115200, 12}};

constexpr usb_devno umct_devs[] = {{0x0711, 0x0210}, {0x0711, 0x0230}, {0x0711, 0x0200}, {0x050d, 0x0109}};

} // namespace

// State of one converter. Attach fills in the handles, and the ucom methods get this structure
// back as their cookie. The control lines and the line format are kept here as last requested,
// because each register is written whole from these copies.
struct umct_softc {
    device* sc_dev;
    usbd_device* sc_udev;
    usbd_interface* sc_iface;
    int sc_iface_number;
    uint16_t sc_product;
    int sc_intr_number;
    usbd_pipe* sc_intr_pipe;
    uint8_t* sc_intr_buf;
    uint32_t sc_isize;
    // Last requested state of the two lines, 0 or 1; umct_set compares against them, and set_mcr
    // builds the register from both.
    uint8_t sc_dtr, sc_rts;
    device* sc_subdev;
    // Set when attach fails or detach starts. The methods test it first, so that no request goes
    // to a device on its way out.
    bool sc_dying;
    uint8_t sc_lsr, sc_msr;
    // Line format of the last umct_param, without the break bit, so that ending a break can
    // restore it.
    int sc_lcr;
};

namespace {

// Sends one register write. The value is laid out low byte first and `length` says how many of its
// bytes go, so it must not exceed 4. Example: a divisor of 12 with length 4 goes as 0c 00 00 00,
// while a one-byte register takes data[0] alone.
void umct_request(umct_softc* sc, uint8_t request, uint16_t length, uint32_t value)
{
    uint8_t data[4];
    for (unsigned i = 0; i < 4; i++)
        data[i] = uint8_t(value >> (8 * i));
    const usb_device_request r = {.bmRequestType = UT_WRITE_VENDOR_DEVICE,
                                  .bRequest = request,
                                  .wValue = 0,
                                  .wIndex = uint16_t(sc->sc_iface_number),
                                  .wLength = length};
    // The chip's answers are not looked at.
    (void)usbd_do_request(sc->sc_udev, &r, data);
}

// Picks between two encodings of the same speed. For 9600 the two products with a code table get
// code 8, the others the divisor 115200 / 9600 = 12. A speed missing from the table goes out as
// UMCT_BAUD_UNKNOWN.
void set_baudrate(umct_softc* sc, int speed)
{
    uint32_t value;
    if (sc->sc_product == PRODUCT_SITECOM || sc->sc_product == PRODUCT_BELKIN) {
        value = UMCT_BAUD_UNKNOWN;
        for (const baud_code& c : umct_codes)
            if (c.speed == speed)
                value = c.code;
    } else if (speed > 0) {
        value = UMCT_BAUD_BASE / uint32_t(speed);
    } else {
        return; // a hang-up has no divisor; the line format is still sent
    }
    umct_request(sc, REQ_SET_BAUD_RATE, 4, value);
}

void set_lcr(umct_softc* sc, int lcr) { umct_request(sc, REQ_SET_LCR, 1, uint32_t(lcr)); }

// Rebuilds the whole register from sc_dtr and sc_rts, so both must be current before the call.
// OUT2 goes with either line: DTR alone gives 0x09, both give 0x0b, neither gives 0.
void set_mcr(umct_softc* sc)
{
    const uint8_t mcr = (sc->sc_dtr ? MCR_DTR | MCR_OUT2 : 0) | (sc->sc_rts ? MCR_RTS | MCR_OUT2 : 0);
    umct_request(sc, REQ_SET_MCR, 1, mcr);
}

// Completion of the status pipe. It turns the chip's modem bits into the UMSR_ bits kept in sc_msr
// and then tells the port to look at them.
void umct_intr(usbd_xfer* xfer, void* priv, usbd_status status)
{
    auto* sc = static_cast<umct_softc*>(priv);
    const uint32_t count = ucom_status_received(xfer, sc->sc_intr_pipe, status, sc->sc_dying);
    if (count < 1) // nothing to read the status from
        return;
    const uint8_t msr = sc->sc_intr_buf[0];
    sc->sc_lsr = 0;
    sc->sc_msr = (msr & MSR_DSR ? UMSR_DSR : 0) | (msr & MSR_DCD ? UMSR_DCD : 0);
    // The port is stored by the last step of attach, and its pointer is handed to the detach and
    // child-detach helpers, so it may be absent here.
    if (sc->sc_subdev)
        ucom_status_change(sc->sc_subdev);
}

void close_intr(umct_softc* sc) { ucom_close_status_pipe(&sc->sc_intr_pipe, &sc->sc_intr_buf, sc->sc_isize); }

int umct_open(void* cookie, int)
{
    auto* sc = static_cast<umct_softc*>(cookie);
    if (sc->sc_dying)
        return EIO;
    set_lcr(sc, LCR_8N1);
    // A pipe that is already open is kept: a second one would overwrite the pointers to the first
    // pipe and its buffer.
    if (sc->sc_intr_number != UMCT_NO_ENDPOINT && !sc->sc_intr_pipe) {
        // Stored before the pipe is opened, because close_intr passes the same size when it gives
        // the buffer back.
        sc->sc_isize = UMCT_STATUS_SIZE;
        if (ucom_open_status_pipe(sc->sc_iface, sc->sc_intr_number, &sc->sc_intr_pipe, &sc->sc_intr_buf,
                                  sc->sc_isize, umct_intr, sc, USBD_DEFAULT_INTERVAL))
            return EIO;
    }
    return 0;
}

void umct_close(void* cookie, int)
{
    auto* sc = static_cast<umct_softc*>(cookie);
    // Once the device is dying, the pipe is left to umct_detach, which closes it itself.
    if (!sc->sc_dying)
        close_intr(sc);
}

// Translates termios flags into the line control byte. Example: 7 data bits, even parity and one
// stop bit give 2 | 0x18 = 0x1a; 8 data bits without parity and two stop bits give 3 | 0x04 =
// 0x07.
int umct_param(void* cookie, int, termios* t)
{
    auto* sc = static_cast<umct_softc*>(cookie);
    if (sc->sc_dying)
        return EIO;
    int lcr = t->cflag & CSTOPB ? LCR_STOP_BITS_2 : 0;
    if (t->cflag & PARENB)
        lcr |= t->cflag & PARODD ? LCR_PARITY_ODD : LCR_PARITY_EVEN;
    lcr |= int((t->cflag & CSIZE) / CS6); // CS5 0 ... CS8 3
    set_baudrate(sc, t->ospeed);
    sc->sc_lcr = lcr;
    set_lcr(sc, lcr);
    return 0;
}

void umct_set(void* cookie, int, int line, int on)
{
    auto* sc = static_cast<umct_softc*>(cookie);
    if (sc->sc_dying)
        return;
    const uint8_t value = on ? 1 : 0;
    switch (line) {
    case UCOM_SET_DTR:
        // Unchanged lines cost no USB request.
        if (sc->sc_dtr != value) {
            sc->sc_dtr = value;
            set_mcr(sc);
        }
        return;
    case UCOM_SET_RTS:
        if (sc->sc_rts != value) {
            sc->sc_rts = value;
            set_mcr(sc);
        }
        return;
    case UCOM_SET_BREAK:
        // Break is one bit of the format register, so the format goes along with it: with 8N1,
        // break on sends 0x43 and break off sends 0x03 again.
        set_lcr(sc, sc->sc_lcr | (on ? LCR_SET_BREAK : 0));
        return;
    default:
        return;
    }
}

constexpr auto umct_get_status = ucom_cached_status<umct_softc>;

constexpr ucom_methods umct_methods = {
    .get_status = umct_get_status,
    .set = umct_set,
    .param = umct_param,
    .ioctl = nullptr,
    .open = umct_open,
    .close = umct_close,
    .read = nullptr,
    .write = nullptr,
};

int umct_match(device_t, cfdata*, void* aux)
{
    const auto* uaa = static_cast<usb_device_attach_args*>(aux);
    return usb_lookup_match(umct_devs, uaa->uaa_vendor, uaa->uaa_product);
}

void umct_attach(device_t, device_t self, void* aux)
{
    auto* sc = device_private<umct_softc>(self);
    auto* uaa = static_cast<usb_device_attach_args*>(aux);
    usbd_attach_banner(self, uaa->uaa_device);
    sc->sc_dev = self;
    sc->sc_udev = uaa->uaa_device;
    sc->sc_product = uint16_t(uaa->uaa_product);
    sc->sc_intr_number = UMCT_NO_ENDPOINT;

    // A failed attach leaves the instance in place but marked dying, with no port attached.
    auto fail = [sc] { sc->sc_dying = true; };
    if (usbd_status err = usbd_set_config_index(sc->sc_udev, 0, true)) {
        aprint_error_dev(self, "failed to set configuration, err=%s\n", usbd_errstr(err));
        return fail();
    }
    if (!usbd_get_config_descriptor(sc->sc_udev)) {
        aprint_error_dev(self, "failed to get configuration descriptor\n");
        return fail();
    }
    if (usbd_status err = usbd_device2interface_handle(sc->sc_udev, 0, &sc->sc_iface)) {
        aprint_error_dev(self, "failed to get interface, err=%s\n", usbd_errstr(err));
        return fail();
    }
    const usb_interface_descriptor* id = usbd_get_interface_descriptor(sc->sc_iface);
    // Goes into wIndex of each request, so it has to be known before the first set_baudrate below.
    sc->sc_iface_number = id->bInterfaceNumber;
    ucom_attach_args ucaa = {};
    ucaa.bulkin = ucaa.bulkout = -1;
    for (int i = 0; i < id->bNumEndpoints; i++) {
        const usb_endpoint_descriptor* ed = usbd_interface2endpoint_descriptor(sc->sc_iface, uint8_t(i));
        if (!ed) {
            aprint_error_dev(self, "no endpoint descriptor for %d\n", i);
            return fail();
        }
        // Received data comes on an interrupt endpoint, not a bulk one, so type and direction
        // cannot tell it from the status endpoint; the packet size decides.
        const bool in = UE_GET_DIR(ed->bEndpointAddress) == UE_DIR_IN;
        const uint8_t type = UE_GET_XFERTYPE(ed->bmAttributes);
        if (in && type == UE_INTERRUPT) {
            // The status endpoint is the one of two-byte packets; the other carries the data.
            if (uint16_t(ed->wMaxPacketSize) == UMCT_STATUS_SIZE)
                sc->sc_intr_number = ed->bEndpointAddress;
            else
                ucaa.bulkin = ed->bEndpointAddress;
        } else if (!in && type == UE_BULK) {
            ucaa.bulkout = ed->bEndpointAddress;
        }
    }
    if (ucaa.bulkin == -1) {
        aprint_error_dev(self, "Could not find data bulk in\n");
        return fail();
    }
    if (ucaa.bulkout == -1) {
        aprint_error_dev(self, "Could not find data bulk out\n");
        return fail();
    }
    if (sc->sc_intr_number == UMCT_NO_ENDPOINT) {
        aprint_error_dev(self, "Could not find interrupt in\n");
        return fail();
    }
    sc->sc_dtr = sc->sc_rts = 0;
    ucaa.portno = UCOM_UNK_PORTNO;
    ucaa.ibufsize = ucaa.ibufsizepad = UMCT_BUFSIZE;
    ucaa.obufsize = sc->sc_product == PRODUCT_SITECOM ? UMCT_SMALL_OBUFSIZE : UMCT_BUFSIZE;
    ucaa.udev = sc->sc_udev;
    ucaa.iface = sc->sc_iface;
    ucaa.methods = &umct_methods;
    ucaa.arg = sc;
    set_baudrate(sc, 9600);
    set_lcr(sc, LCR_8N1);
    usbd_add_drv_event(USB_EVENT_DRIVER_ATTACH, sc->sc_udev, self);
    // Comes last, since from here on the port may call the methods, which need the handles and the
    // endpoint numbers.
    sc->sc_subdev = ucom_attach_port(self, &ucaa);
}

int umct_detach(device_t self, int flags)
{
    auto* sc = device_private<umct_softc>(self);
    // Marked first, so that methods called during the teardown turn back. The status pipe is
    // closed before the port it reports to is detached.
    sc->sc_dying = true;
    close_intr(sc);
    const int error = ucom_detach_port(&sc->sc_subdev, flags);
    usbd_add_drv_event(USB_EVENT_DRIVER_DETACH, sc->sc_udev, self);
    return error;
}

void umct_childdet(device_t self, device_t child)
{
    ucom_forget_port(&device_private<umct_softc>(self)->sc_subdev, child);
}

} // namespace

cfattach umct_ca = {
    .name = "umct",
    .private_size = sizeof(umct_softc),
    .match = umct_match,
    .attach = umct_attach,
    .detach = umct_detach,
    .child_detached = umct_childdet,
};
