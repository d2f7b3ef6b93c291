// Silicon Labs CP210x bridges: the UART is controlled with vendor requests to the interface, and the modem
// status is read when asked for; there is no interrupt endpoint.
#include "abi/errno.h"
#include "abi/termios.h"
#include "abi/tty.h"
#include "dev/usb/ucomvar.h"
#include "dev/usb/usbdivar.h"
#include "kern/device/device.h"
#include "kern/device/pmf.h"
#include "kern/log/printf.h"
#include "lib/string.h"

namespace {

// Drives the UART of a CP210x bridge for the ucom layer, which calls in through the uslsa_methods
// table and moves the bulk data itself. Attach records the interface number, picks the two bulk
// endpoints and creates the ucom port; after that each setting goes out as a control request built
// by request() for that interface. Open enables the UART, param sends rate, line format and flow
// control in that order, and close disables it. The flag sc_dying, set by detach or by an attach
// without usable endpoints, makes the callbacks return before they touch the device.
constexpr uint8_t SLSA_REQ_IFC_ENABLE = 0x00, SLSA_REQ_SET_BAUDDIV = 0x01, SLSA_REQ_SET_LINE_CTL = 0x03,
                  SLSA_REQ_SET_BREAK = 0x05, SLSA_REQ_SET_MHS = 0x07, SLSA_REQ_GET_MDMSTS = 0x08,
                  SLSA_REQ_SET_FLOW = 0x13, SLSA_REQ_GET_FLOW = 0x14, SLSA_REQ_SET_BAUDRATE = 0x1e;
constexpr uint8_t UT_WRITE_VENDOR_INTERFACE = 0x41, UT_READ_VENDOR_INTERFACE = 0xc1;
constexpr uint16_t SLSA_IFC_ENABLE = 1, SLSA_IFC_DISABLE = 0;
// Dividend for the fallback divisor: 9600 baud gives 3686400 / 9600 = 384, and 115200 gives 32.
constexpr uint32_t SLSA_BAUDDIV_CLOCK = 3686400;
// Stop bits and parity sit in the low byte of the line-control word and the data-bit count in the
// high one: 7 data bits, even parity and two stop bits make 0x0700 | 0x20 | 0x02 = 0x0722.
constexpr uint16_t SLSA_STOP_2 = 0x02, SLSA_PARITY_ODD = 0x10, SLSA_PARITY_EVEN = 0x20;
constexpr unsigned SLSA_DATA_SHIFT = 8;
// Each line has a state bit in the low byte and a matching _SET bit in the high byte. uslsa_set
// sends the _SET bit of one line at a time, so 0x0101 raises DTR, 0x0100 drops it, and neither
// mentions RTS.
constexpr uint16_t SLSA_MHS_DTR = 0x0001, SLSA_MHS_DTR_SET = 0x0100, SLSA_MHS_RTS = 0x0002,
                   SLSA_MHS_RTS_SET = 0x0200;
// Keeps the upper four bits of the status byte: 0x3b would be passed on as 0x30.
constexpr uint8_t SLSA_MDMSTS_MASK = 0xf0;
// The flow record's first two words.
constexpr uint32_t SLSA_FLOW_DTR_ON = 0x01, SLSA_FLOW_CTS_HS = 0x08, SLSA_FLOW_RTS_ON = 0x40,
                   SLSA_FLOW_RTS_HS = 0x80;
constexpr unsigned USLSA_BUFSIZE = 256;

constexpr usb_devno uslsa_devs[] = {
    {0x13ad, 0x9999}, {0x0fcf, 0x1003}, {0x16d6, 0x0001}, {0x10c4, 0x8066}, {0x10c4, 0x807a},
    {0x10c4, 0x80ca}, {0x10c4, 0x813d}, {0x10c4, 0x815e}, {0x10c4, 0x8218}, {0x10c4, 0x81c8},
    {0x10c4, 0x81e2}, {0x10c4, 0x803b}, {0x10c4, 0xea60}, {0x10c4, 0xea61}, {0x10c4, 0x80f6},
    {0x10a6, 0xaa26}, {0x10ab, 0x10c5}, {0x2405, 0x0003},
};

// Four little-endian words: control handshake, flow replace, XON limit, XOFF limit.
struct slsa_flow {
    uint8_t word[4][4];
};
// The record travels exactly as it lies in memory, with its sizeof as the request length, so
// padding would shift the words.
static_assert(sizeof(slsa_flow) == 16);

// Lowest byte first whatever the host's byte order: 115200 is 0x0001c200 and becomes 00 c2 01 00.
void put32(uint8_t (&w)[4], uint32_t v)
{
    for (unsigned i = 0; i < 4; i++)
        w[i] = uint8_t(v >> (8 * i));
}

} // namespace

struct uslsa_softc {
    device* sc_dev;
    // Assigned only when ucom_attach_port returns, which is why the ioctl path tests it before
    // use.
    device* sc_subdev;
    usbd_device* sc_udev;
    usbd_interface* sc_iface;
    // Sent as wIndex of each request, so that it reaches the UART behind this interface.
    uint8_t sc_ifnum;
    bool sc_dying;
};

namespace {

// The defaults make a request without a data stage, where wValue carries the whole setting. With
// data, the direction bit in the type decides whether the buffer is sent or filled.
usbd_status request(uslsa_softc* sc, uint8_t type, uint8_t req, uint16_t value, uint16_t length = 0,
                    void* data = nullptr)
{
    const usb_device_request r = {
        .bmRequestType = type, .bRequest = req, .wValue = value, .wIndex = sc->sc_ifnum, .wLength = length};
    return usbd_do_request(sc->sc_udev, &r, data);
}

usbd_status uslsa_request_set(uslsa_softc* sc, uint8_t req, uint16_t value)
{
    return request(sc, UT_WRITE_VENDOR_INTERFACE, req, value);
}

// A stall is how a USB device refuses a control request, so it is reported as a bad argument;
// other failures count as I/O errors.
int write_error(usbd_status status) { return status == USBD_STALLED ? EINVAL : EIO; }

int uslsa_open(void* cookie, int)
{
    auto* sc = static_cast<uslsa_softc*>(cookie);
    if (sc->sc_dying)
        return EIO;
    if (usbd_status err = uslsa_request_set(sc, SLSA_REQ_IFC_ENABLE, SLSA_IFC_ENABLE))
        return write_error(err);
    return 0;
}

// Best effort: close returns nothing, so a failed disable is dropped.
void uslsa_close(void* cookie, int)
{
    auto* sc = static_cast<uslsa_softc*>(cookie);
    if (!sc->sc_dying)
        (void)uslsa_request_set(sc, SLSA_REQ_IFC_ENABLE, SLSA_IFC_DISABLE);
}

// Read, modify, write: the two handshake words are replaced whole, and the two limit words go back
// as they were read. A failed read ends the call, since there would be no limits to send back.
int set_flow(uslsa_softc* sc, bool hardware)
{
    slsa_flow flow;
    if (usbd_status err = request(sc, UT_READ_VENDOR_INTERFACE, SLSA_REQ_GET_FLOW, 0, sizeof flow, &flow)) {
        printf("%s: GET_FLOW %s\n", "uslsa_set_flow", usbd_errstr(err));
        return write_error(err);
    }
    // With hardware flow control the two words become 0x09 and 0x80, without it 0x01 and 0x40.
    put32(flow.word[0], hardware ? SLSA_FLOW_DTR_ON | SLSA_FLOW_CTS_HS : SLSA_FLOW_DTR_ON);
    put32(flow.word[1], hardware ? SLSA_FLOW_RTS_HS : SLSA_FLOW_RTS_ON);
    // The device's own limits stay.
    if (usbd_status err = request(sc, UT_WRITE_VENDOR_INTERFACE, SLSA_REQ_SET_FLOW, 0, sizeof flow, &flow))
        return write_error(err);
    return 0;
}

// Stops at the first step that fails. What was sent before it stays in effect, so an error does
// not mean that nothing changed.
int uslsa_param(void* cookie, int, termios* t)
{
    auto* sc = static_cast<uslsa_softc*>(cookie);
    if (sc->sc_dying)
        return EIO;
    uint8_t rate[4];
    put32(rate, uint32_t(t->ospeed));
    // A failure here is not yet a failure of the call: the message is printed and the divisor
    // request gets its turn.
    if (usbd_status err =
            request(sc, UT_WRITE_VENDOR_INTERFACE, SLSA_REQ_SET_BAUDRATE, 0, sizeof rate, rate)) {
        printf("%s: set baudrate %d, failed %s, using set bauddiv\n", "uslsa_param", t->ospeed,
               usbd_errstr(err));
        // Speed 0 hangs up, and has no divisor: the line format is still sent.
        if (t->ospeed > 0) {
            if (usbd_status e2 = uslsa_request_set(sc, SLSA_REQ_SET_BAUDDIV,
                                                   uint16_t(SLSA_BAUDDIV_CLOCK / uint32_t(t->ospeed)))) {
                printf("%s: SET_BAUDDIV failed\n", device_xname(sc->sc_dev));
                return write_error(e2);
            }
        }
    }
    uint16_t line = 0;
    if (t->cflag & CSTOPB)
        line |= SLSA_STOP_2;
    if (t->cflag & PARENB)
        line |= t->cflag & PARODD ? SLSA_PARITY_ODD : SLSA_PARITY_EVEN;
    // CS8 has no case of its own and takes the default; 8 data bits, no parity and one stop bit
    // give 0x0800.
    switch (t->cflag & CSIZE) {
    case CS5:
        line |= 5 << SLSA_DATA_SHIFT;
        break;
    case CS6:
        line |= 6 << SLSA_DATA_SHIFT;
        break;
    case CS7:
        line |= 7 << SLSA_DATA_SHIFT;
        break;
    default:
        line |= 8 << SLSA_DATA_SHIFT;
        break;
    }
    if (usbd_status err = uslsa_request_set(sc, SLSA_REQ_SET_LINE_CTL, line)) {
        printf("SET_LINE_CTL failed\n");
        return write_error(err);
    }
    return set_flow(sc, t->cflag & CRTSCTSFLOW);
}

// There is no result to return, so a failed request is only printed and the caller does not learn
// of it.
void uslsa_set(void* cookie, int, int line, int on)
{
    auto* sc = static_cast<uslsa_softc*>(cookie);
    if (sc->sc_dying)
        return;
    switch (line) {
    case UCOM_SET_DTR:
        if (uslsa_request_set(sc, SLSA_REQ_SET_MHS, SLSA_MHS_DTR_SET | (on ? SLSA_MHS_DTR : 0)))
            printf("SET_MHS/DTR failed\n");
        return;
    case UCOM_SET_RTS:
        if (uslsa_request_set(sc, SLSA_REQ_SET_MHS, SLSA_MHS_RTS_SET | (on ? SLSA_MHS_RTS : 0)))
            printf("SET_MHS/RTS failed\n");
        return;
    case UCOM_SET_BREAK:
        if (uslsa_request_set(sc, SLSA_REQ_SET_BREAK, on ? 1 : 0))
            printf("SET_BREAK failed\n");
        return;
    default:
        return;
    }
}

// The outputs are written only after a successful read; otherwise the caller's bytes keep what
// they held. Either pointer may be null.
void uslsa_get_status(void* cookie, int, uint8_t* lsr, uint8_t* msr)
{
    auto* sc = static_cast<uslsa_softc*>(cookie);
    if (sc->sc_dying)
        return;
    uint8_t status;
    if (usbd_status err = request(sc, UT_READ_VENDOR_INTERFACE, SLSA_REQ_GET_MDMSTS, 0, 1, &status)) {
        printf("%s: GET_MDMSTS %s\n", "uslsa_get_status", usbd_errstr(err));
        return;
    }
    if (lsr)
        *lsr = 0;
    if (msr)
        *msr = status & SLSA_MDMSTS_MASK;
}

int uslsa_ioctl(void* cookie, int, ioctl_word cmd, void*, int, lwp*)
{
    auto* sc = static_cast<uslsa_softc*>(cookie);
    if (sc->sc_dying)
        return EIO;
    // The lines are read now, so that ucom answers with what they are.
    if (cmd == TIOCMGET && sc->sc_subdev)
        ucom_status_change(sc->sc_subdev);
    return EPASSON;
}

constexpr ucom_methods uslsa_methods = {
    .get_status = uslsa_get_status,
    .set = uslsa_set,
    .param = uslsa_param,
    .ioctl = uslsa_ioctl,
    .open = uslsa_open,
    .close = uslsa_close,
    .read = nullptr,
    .write = nullptr,
};

int uslsa_match(device_t, cfdata*, void* aux)
{
    auto* uiaa = static_cast<usb_interface_attach_args*>(aux);
    return usb_lookup_match(uslsa_devs, uiaa->uiaa_vendor, uiaa->uiaa_product);
}

void uslsa_attach(device_t, device_t self, void* aux)
{
    auto* sc = device_private<uslsa_softc>(self);
    auto* uiaa = static_cast<usb_interface_attach_args*>(aux);
    usbd_attach_banner(self, uiaa->uiaa_device);
    sc->sc_dev = self;
    sc->sc_udev = uiaa->uiaa_device;
    sc->sc_iface = uiaa->uiaa_iface;
    const usb_interface_descriptor* id = usbd_get_interface_descriptor(sc->sc_iface);
    sc->sc_ifnum = id->bInterfaceNumber;

    ucom_attach_args ucaa = {};
    ucaa.portno = UCOM_UNK_PORTNO;
    ucaa.ibufsize = ucaa.ibufsizepad = ucaa.obufsize = USLSA_BUFSIZE;
    ucaa.opkthdrlen = 0;
    ucaa.info = "Silicon Labs CP210x";
    ucaa.udev = sc->sc_udev;
    ucaa.iface = sc->sc_iface;
    ucaa.methods = &uslsa_methods;
    ucaa.arg = sc;
    // Posted before the endpoints are checked, so an attach that fails below has posted it too;
    // detach posts its counterpart in either case.
    usbd_add_drv_event(USB_EVENT_DRIVER_ATTACH, sc->sc_udev, self);

    // Endpoint addresses fit in a byte, so -1 can stand for a direction not found yet.
    ucaa.bulkin = ucaa.bulkout = -1;
    for (int i = 0; i < id->bNumEndpoints; i++) {
        const usb_endpoint_descriptor* ed = usbd_interface2endpoint_descriptor(sc->sc_iface, uint8_t(i));
        if (!ed) {
            aprint_error_dev(self, "could not read endpoint descriptor\n");
            sc->sc_dying = true;
            return;
        }
        // Other endpoints are reported and passed over. With several bulk endpoints in one
        // direction, the last one is used.
        if (UE_GET_XFERTYPE(ed->bmAttributes) != UE_BULK) {
            aprint_error_dev(self, "unexpected endpoint\n");
            continue;
        }
        (UE_GET_DIR(ed->bEndpointAddress) == UE_DIR_IN ? ucaa.bulkin : ucaa.bulkout) = ed->bEndpointAddress;
    }
    aprint_debug_dev(self, "EPs: in=%#x out=%#x\n", ucaa.bulkin, ucaa.bulkout);
    if (ucaa.bulkin == -1 || ucaa.bulkout == -1) {
        aprint_error_dev(self, "could not find endpoints\n");
        sc->sc_dying = true;
        return;
    }
    // Comes after the softc is filled, because the methods handed over here depend on sc_udev and
    // sc_ifnum.
    sc->sc_subdev = ucom_attach_port(self, &ucaa);
    if (!pmf_device_register(self, nullptr, nullptr))
        aprint_error_dev(self, "couldn't establish power handler\n");
}

int uslsa_detach(device_t self, int flags)
{
    auto* sc = device_private<uslsa_softc>(self);
    // Set before the port goes, so that a callback arriving during the detach sends no request.
    sc->sc_dying = true;
    const int error = ucom_detach_port(&sc->sc_subdev, flags);
    usbd_add_drv_event(USB_EVENT_DRIVER_DETACH, sc->sc_udev, self);
    pmf_device_deregister(self);
    return error;
}

void uslsa_childdet(device_t self, device_t child)
{
    ucom_forget_port(&device_private<uslsa_softc>(self)->sc_subdev, child);
}

} // namespace

cfattach uslsa_ca = {
    .name = "uslsa",
    .private_size = sizeof(uslsa_softc),
    .match = uslsa_match,
    .attach = uslsa_attach,
    .detach = uslsa_detach,
    .child_detached = uslsa_childdet,
};
