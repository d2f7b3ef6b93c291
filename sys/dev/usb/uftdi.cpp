// Serial chips of FTDI and the adapters built on them: one port for each interface. Control goes through
// vendor requests; the modem and line status come in front of every bulk-in packet.
#include "abi/errno.h"
#include "abi/termios.h"
#include "dev/usb/ucomvar.h"
#include "dev/usb/usbdivar.h"
#include "kern/device/device.h"
#include "kern/device/pmf.h"
#include "kern/log/printf.h"
#include "lib/string.h"

namespace {

// Runs each interface of a serial adapter as one ucom port. uftdi_attach learns from the release
// number which divisor coding, write header and port number the chip needs, finds the bulk
// endpoints, and hands ucom a method table with the softc as cookie. Settings travel as vendor
// requests that carry the port number in their index. Received data passes through uftdi_read,
// which strips the status bytes, keeps them in the softc and tells ucom when they change.
enum uftdi_type : int { UFTDI_TYPE_SIO = 0, UFTDI_TYPE_8U232AM = 1 };
// Set by classify: the chip has the 12 MHz clock, rounds divisors in the 232A manner, or takes the
// divisor's upper bits in the high byte of the request's index.
constexpr int FLAGS_BAUDCLK_12M = 1, FLAGS_ROUNDOFF_232A = 2, FLAGS_BAUDBITS_HINDEX = 4;

constexpr uint8_t FTDI_SIO_RESET = 0, FTDI_SIO_MODEM_CTRL = 1, FTDI_SIO_SET_FLOW_CTRL = 2,
                  FTDI_SIO_SET_BAUD_RATE = 3, FTDI_SIO_SET_DATA = 4, FTDI_SIO_SET_BITMODE = 11;
constexpr uint16_t FTDI_SIO_SET_DTR_HIGH = 0x0101, FTDI_SIO_SET_DTR_LOW = 0x0100,
                   FTDI_SIO_SET_RTS_HIGH = 0x0202, FTDI_SIO_SET_RTS_LOW = 0x0200;
constexpr uint8_t FTDI_SIO_DISABLE_FLOW_CTRL = 0, FTDI_SIO_RTS_CTS_HS = 1, FTDI_SIO_XON_XOFF_HS = 4;
constexpr uint16_t FTDI_SIO_SET_DATA_PARITY_ODD = 0x100, FTDI_SIO_SET_DATA_PARITY_EVEN = 0x200,
                   FTDI_SIO_SET_DATA_STOP_BITS_2 = 0x1000, FTDI_SIO_SET_BREAK = 0x4000;
constexpr uint8_t FTDI_MSR_MASK = 0xf0, FTDI_LSR_MASK = 0x9f; // the transmitter-empty bits are not news
constexpr uint32_t FTDI_STATUS_SIZE = 2;
constexpr uint32_t UFTDI_MAX_IBUFSIZE = 512, UFTDI_MAX_OBUFSIZE = 256, UFTDI_SIO_MAX_OBUFSIZE = 64,
                   UFTDI_DEFAULT_BUFSIZE = 64;
// Bit 17 of the divisor code selects the fast clock. It lies above the 16-bit request value, so it
// travels in the index as bit 1 of the upper half.
constexpr uint32_t FTDI_HIGH_CLOCK = 0x20000;
constexpr int FTDI_CLOCK = 3'000'000, FTDI_HIGH_CLOCK_RATE = 12'000'000, FTDI_LOWEST = 183,
              FTDI_HIGH_LOWEST = 732;
// Below this speed the 3 MHz clock is used even on chips that have the fast one.
constexpr int FTDI_HIGH_CLOCK_FROM = 1200;
constexpr int UFTDI_CONFIG_NO = 1;

constexpr usb_devno uftdi_devs[] = {
    {0x0403, 0x6001}, {0x0403, 0x6006}, {0x0403, 0x6010}, {0x0403, 0x6011}, {0x0403, 0x6014},
    {0x0403, 0x6015}, {0x0403, 0x8372}, {0x0403, 0xeee8}, {0x0403, 0xeee9}, {0x0403, 0xeeea},
    {0x0403, 0xeeeb}, {0x0403, 0xeeec}, {0x0403, 0xeeed}, {0x0403, 0xeeee}, {0x0403, 0xeeef},
    {0x0403, 0xf448}, {0x0403, 0xf608}, {0x0403, 0xf60b}, {0x0403, 0xfa01}, {0x0403, 0xfa02},
    {0x0403, 0xfa03}, {0x0403, 0xfa04}, {0x0403, 0xfc08}, {0x0403, 0xfc09}, {0x0403, 0xfc0b},
    {0x0403, 0xfc0c}, {0x0403, 0xfc0d}, {0x0403, 0xfc82}, {0x0403, 0x9e90}, {0x0403, 0xa6d0},
    {0x0403, 0xee18}, {0x0856, 0xac01}, {0x0f94, 0x0001}, {0x0f94, 0x0005}, {0x093c, 0x0601},
    {0x093c, 0x0701}, {0x0411, 0x00b3}, {0x0584, 0xb020}, {0x2100, 0x9e51}, {0x2100, 0x9100},
    {0x0c52, 0x2101}, {0x0c52, 0x2443}, {0x0b39, 0x0421}, {0x1781, 0x0c30}, {0x1781, 0x0c31},
    {0x9e88, 0x9e8f},
};

// The SIO's own codes, by speed.
struct sio_rate {
    int speed;
    uint16_t code;
};
constexpr sio_rate sio_rates[] = {{300, 0},  {600, 1},   {1200, 2},  {2400, 3},  {4800, 4},
                                  {9600, 5}, {19200, 6}, {38400, 7}, {57600, 8}, {115200, 9}};

// The rounding of the divisor's sixteenths on the 232A, and the chip's code for each eighth.
constexpr int roundoff_232a[16] = {0, 1, 0, 1, 0, -1, 2, 1, 0, -1, -2, -3, 4, 3, 2, 1};
// Indexed by the eighths of the fraction: a half is index 4 and code 1, a quarter is index 2 and
// code 2. The codes take three bits from bit 14 up, so those from 4 on reach bit 16 and spill into
// the request's index.
constexpr uint32_t eighths_code[8] = {0, 3, 2, 4, 1, 5, 6, 7};
constexpr unsigned EIGHTHS_SHIFT = 14;

} // namespace

struct uftdi_softc {
    device* sc_dev;
    usbd_device* sc_udev;
    usbd_interface* sc_iface;
    int sc_iface_no;
    int sc_type;
    // FLAGS_* bits, which only classify sets.
    int sc_flags;
    // Length of the header before each written packet: 1 on the SIO, 0 on the others.
    int sc_hdrlen;
    int sc_chiptype; // bcdDevice
    // The status last received, against which uftdi_read compares each new packet.
    uint8_t sc_msr, sc_lsr;
    device* sc_subdev;
    bool sc_dying;
    // The data format last set by uftdi_param. Break is a bit of the same request, so uftdi_set
    // needs the rest of the value to send it again.
    int sc_last_lcr;
};

namespace {

usbd_status vendor_request(uftdi_softc* sc, uint8_t request, uint16_t value, uint16_t index)
{
    const usb_device_request req = {.bmRequestType = UT_WRITE_VENDOR_DEVICE,
                                    .bRequest = request,
                                    .wValue = value,
                                    .wIndex = index,
                                    .wLength = 0};
    return usbd_do_request(sc->sc_udev, &req, nullptr);
}

// The divisor's code for a chip of the 232A generation and later; EINVAL when it is more than 3 percent off.
int divisor_code(int flags, int speed, uint32_t* code)
{
    const bool high = (flags & FLAGS_BAUDCLK_12M) && speed >= FTDI_HIGH_CLOCK_FROM;
    const int clock = high ? FTDI_HIGH_CLOCK_RATE : FTDI_CLOCK,
              lowest = high ? FTDI_HIGH_LOWEST : FTDI_LOWEST;
    // The lower bound also turns away a speed of 0 before the division below.
    if (speed < lowest || speed > clock)
        return EINVAL;
    // Counting in sixteenths leaves one bit more than the chip's eighths, which is used for
    // rounding. The product is at most 192000000 and fits an int.
    int sixteenths = 16 * clock / speed;
    // A remainder of one sixteenth is dropped. Otherwise the 232A table moves the remainder to 0,
    // 2, 4, 8 or 16 sixteenths, so that only whole, eighth, quarter and half steps come out: 6
    // goes to 8, and 12 goes up to the next whole. Later chips take every eighth, so adding one
    // before the halving rounds to the nearest.
    if ((sixteenths & 0xf) == 1)
        sixteenths &= ~7;
    else if (flags & FLAGS_ROUNDOFF_232A)
        sixteenths += roundoff_232a[sixteenths & 0xf];
    else
        sixteenths += 1;
    const int eighths = sixteenths >> 1;
    // For 9600 on the 3 MHz clock there are 5000 sixteenths, so 2500 eighths and an actual speed
    // of 24000000 / 2500 = 9600. The whole part is 312 and the fraction four eighths, which makes
    // the code 0x4138.
    const int64_t actual = int64_t(8) * clock / eighths;
    if (actual < int64_t(100) * speed / 103 || actual > int64_t(100) * speed / 97)
        return EINVAL;
    if (sixteenths >> 4 == 1)
        *code = (eighths & 7) ? 1 : 0; // the chip's own codes for 1.5 and 1
    else
        *code = uint32_t(sixteenths >> 4) | eighths_code[eighths & 7] << EIGHTHS_SHIFT;
    if (high)
        *code |= FTDI_HIGH_CLOCK;
    return 0;
}

int uftdi_param(void* cookie, int portno, termios* t)
{
    auto* sc = static_cast<uftdi_softc*>(cookie);
    if (sc->sc_dying)
        return EIO;
    // Clears the bit mode before any serial setting is sent for this port.
    if (vendor_request(sc, FTDI_SIO_SET_BITMODE, 0, uint16_t(portno)))
        return EIO;
    uint16_t value, index = uint16_t(portno);
    // The SIO knows only the speeds in its table and takes their codes; the later chips take a
    // computed divisor.
    if (sc->sc_type == UFTDI_TYPE_SIO) {
        const sio_rate* rate = nullptr;
        for (const sio_rate& r : sio_rates)
            if (r.speed == t->ospeed)
                rate = &r;
        if (!rate)
            return EINVAL;
        value = rate->code;
    } else if (sc->sc_type == UFTDI_TYPE_8U232AM) {
        uint32_t code;
        TRY(divisor_code(sc->sc_flags, t->ospeed, &code));
        value = uint16_t(code);
        const uint16_t upper = uint16_t(code >> 16);
        // For 115200 on the fast clock the code is 0x2c068: the value is 0xc068 and the upper half
        // 2, so port 1 gets index 0x0201. Chips without the flag have port number 0, so there the
        // upper half can be merged into the low byte without a clash.
        index = sc->sc_flags & FLAGS_BAUDBITS_HINDEX ? uint16_t(upper << 8 | (portno & 0xff))
                                                     : uint16_t(index | upper);
    } else {
        return EINVAL;
    }
    if (vendor_request(sc, FTDI_SIO_SET_BAUD_RATE, value, index))
        return EIO;

    int lcr;
    switch (t->cflag & CSIZE) {
    case CS5:
        lcr = 5;
        break;
    case CS6:
        lcr = 6;
        break;
    case CS7:
        lcr = 7;
        break;
    // CS8 and anything unexpected become eight data bits.
    default:
        lcr = 8;
        break;
    }
    if (t->cflag & CSTOPB)
        lcr |= FTDI_SIO_SET_DATA_STOP_BITS_2;
    if (t->cflag & PARENB)
        lcr |= t->cflag & PARODD ? FTDI_SIO_SET_DATA_PARITY_ODD : FTDI_SIO_SET_DATA_PARITY_EVEN;
    // Stored before the request goes out, so a later break uses this format even if the request
    // fails.
    sc->sc_last_lcr = lcr;
    if (vendor_request(sc, FTDI_SIO_SET_DATA, uint16_t(lcr), uint16_t(portno)))
        return EIO;

    uint8_t mode = FTDI_SIO_DISABLE_FLOW_CTRL;
    uint16_t characters = 0;
    // Hardware flow control wins when both kinds are asked for. The software kind needs both IXON
    // and IXOFF, since the chip's mode covers both directions.
    if (t->cflag & CRTSCTSFLOW) {
        mode = FTDI_SIO_RTS_CTS_HS;
    } else if ((t->iflag & IXON) && (t->iflag & IXOFF)) {
        mode = FTDI_SIO_XON_XOFF_HS;
        // The stop character goes in the high byte: the usual 0x13 and 0x11 give 0x1311.
        characters = uint16_t(t->cc[VSTOP] << 8 | t->cc[VSTART]);
    }
    // The mode shares the index with the port, so RTS/CTS on port 1 is 0x0101.
    if (vendor_request(sc, FTDI_SIO_SET_FLOW_CTRL, characters, uint16_t(mode << 8 | (portno & 0xff))))
        return EIO;
    return 0;
}

int uftdi_open(void* cookie, int portno)
{
    auto* sc = static_cast<uftdi_softc*>(cookie);
    if (sc->sc_dying)
        return EIO;
    if (vendor_request(sc, FTDI_SIO_RESET, 0, uint16_t(portno)))
        return EIO;
    // The port starts at 9600 with eight data bits, two stop bits and no parity, until ucom sets
    // its own parameters.
    termios t = {};
    t.ospeed = 9600;
    t.cflag = CSTOPB | CS8;
    (void)uftdi_param(sc, portno, &t);
    // Has to follow uftdi_param, which turns flow control off for these settings.
    if (vendor_request(sc, FTDI_SIO_SET_FLOW_CTRL, 0, uint16_t(FTDI_SIO_RTS_CTS_HS << 8 | (portno & 0xff))))
        return EIO;
    return 0;
}

void uftdi_read(void* cookie, int, uint8_t** data, uint32_t* count)
{
    auto* sc = static_cast<uftdi_softc*>(cookie);
    // A packet without the whole prefix carries neither status nor data.
    if (*count < FTDI_STATUS_SIZE) {
        *data += *count;
        return;
    }
    // The first byte holds the modem lines in its upper half, the second the line status.
    const uint8_t msr = (*data)[0] & FTDI_MSR_MASK, lsr = (*data)[1];
    // Status arrives with every packet, so ucom is told only when a bit that counts has changed.
    // The transmitter-empty bits are masked out of the comparison but still stored when something
    // else changes.
    if (msr != sc->sc_msr || (lsr & FTDI_LSR_MASK) != (sc->sc_lsr & FTDI_LSR_MASK)) {
        sc->sc_msr = msr;
        sc->sc_lsr = lsr;
        if (sc->sc_subdev)
            ucom_status_change(sc->sc_subdev);
    }
    *data += FTDI_STATUS_SIZE;
}

void uftdi_write(void* cookie, int portno, uint8_t* to, const uint8_t* from, uint32_t* count)
{
    auto* sc = static_cast<uftdi_softc*>(cookie);
    // The SIO's header byte holds the payload length above two port bits: 5 bytes for port 0 give
    // 0x14, and the count grows to 6. With a 64-byte endpoint the payload is at most 63, and 63 <<
    // 2 = 252 still fits the byte.
    if (sc->sc_hdrlen > 0)
        *to = uint8_t(portno | *count << 2);
    memcpy(to + sc->sc_hdrlen, from, *count);
    *count += uint32_t(sc->sc_hdrlen);
}

constexpr auto uftdi_get_status = ucom_cached_status<uftdi_softc>;

void uftdi_set(void* cookie, int portno, int line, int on)
{
    auto* sc = static_cast<uftdi_softc*>(cookie);
    if (sc->sc_dying)
        return;
    // DTR and RTS share one request. The high byte of its value says which line is meant and the
    // low byte gives the new state, so setting one leaves the other alone.
    switch (line) {
    case UCOM_SET_DTR:
        (void)vendor_request(sc, FTDI_SIO_MODEM_CTRL, on ? FTDI_SIO_SET_DTR_HIGH : FTDI_SIO_SET_DTR_LOW,
                             uint16_t(portno));
        return;
    case UCOM_SET_RTS:
        (void)vendor_request(sc, FTDI_SIO_MODEM_CTRL, on ? FTDI_SIO_SET_RTS_HIGH : FTDI_SIO_SET_RTS_LOW,
                             uint16_t(portno));
        return;
    case UCOM_SET_BREAK:
        (void)vendor_request(sc, FTDI_SIO_SET_DATA, uint16_t(sc->sc_last_lcr | (on ? FTDI_SIO_SET_BREAK : 0)),
                             uint16_t(portno));
        return;
    default:
        return;
    }
}

constexpr ucom_methods uftdi_methods = {
    .get_status = uftdi_get_status,
    .set = uftdi_set,
    .param = uftdi_param,
    .ioctl = nullptr,
    .open = uftdi_open,
    .close = nullptr,
    .read = uftdi_read,
    .write = uftdi_write,
};

int uftdi_match(device_t, cfdata*, void* aux)
{
    auto* uiaa = static_cast<usb_interface_attach_args*>(aux);
    // The port is bound to an interface of configuration 1, and the same device under another
    // configuration is not claimed.
    if (uiaa->uiaa_configno != UFTDI_CONFIG_NO)
        return UMATCH_NONE;
    return usb_lookup_match(uftdi_devs, uiaa->uiaa_vendor, uiaa->uiaa_product,
                            UMATCH_VENDOR_PRODUCT_CONF_IFACE);
}

// The generation of the chip, from its release number; the port number is what requests carry.
int classify(uftdi_softc* sc)
{
    // Releases below 0x0200 are the SIO. From 0x0200 on, sc_type keeps the value uftdi_attach gave
    // it before the call.
    const int release = sc->sc_chiptype;
    if (release < 0x0200) {
        sc->sc_type = UFTDI_TYPE_SIO;
        sc->sc_hdrlen = 1;
        return 0;
    }
    switch (release) {
    case 0x0200:
        // With this release number, a device that names a serial number string gets the 232A
        // rounding and one without it gets the finer steps.
        if (sc->sc_udev->ud_ddesc.iSerialNumber != 0)
            sc->sc_flags |= FLAGS_ROUNDOFF_232A;
        return 0;
    case 0x0500:
    case 0x1000:
        sc->sc_flags |= FLAGS_BAUDBITS_HINDEX;
        // Ports count from 1 on these chips, so interface 0 is port 1. The other chips use 0.
        return sc->sc_iface_no + 1;
    case 0x0700:
    case 0x0800:
    case 0x0900:
        sc->sc_flags |= FLAGS_BAUDCLK_12M | FLAGS_BAUDBITS_HINDEX;
        return sc->sc_iface_no + 1;
    default:
        return 0;
    }
}

void uftdi_attach(device_t, device_t self, void* aux)
{
    auto* sc = device_private<uftdi_softc>(self);
    auto* uiaa = static_cast<usb_interface_attach_args*>(aux);
    usbd_attach_banner(self, uiaa->uiaa_device);

    sc->sc_dev = self;
    sc->sc_udev = uiaa->uiaa_device;
    sc->sc_iface = uiaa->uiaa_iface;
    sc->sc_iface_no = uiaa->uiaa_ifaceno;
    sc->sc_type = UFTDI_TYPE_8U232AM;
    sc->sc_hdrlen = 0;
    sc->sc_dying = false;
    sc->sc_chiptype = uint16_t(sc->sc_udev->ud_ddesc.bcdDevice);
    // Must come before the endpoint loop, which sizes the output buffer by the header length found
    // here.
    const int portno = classify(sc);

    ucom_attach_args ucaa = {};
    // No endpoint address is -1, so it marks a direction as not found yet.
    ucaa.bulkin = ucaa.bulkout = -1;
    const usb_interface_descriptor* id = usbd_get_interface_descriptor(sc->sc_iface);
    for (int i = 0; i < id->bNumEndpoints; i++) {
        const usb_endpoint_descriptor* ed = usbd_interface2endpoint_descriptor(sc->sc_iface, uint8_t(i));
        if (!ed) {
            aprint_error_dev(self, "could not read endpoint descriptor\n");
            sc->sc_dying = true;
            return;
        }
        // The interface is expected to hold bulk endpoints only; any other kind ends the attach.
        if (UE_GET_XFERTYPE(ed->bmAttributes) != UE_BULK) {
            aprint_error_dev(self, "unexpected endpoint\n");
            sc->sc_dying = true;
            return;
        }
        const uint32_t size = uint16_t(ed->wMaxPacketSize);
        if (UE_GET_DIR(ed->bEndpointAddress) == UE_DIR_IN) {
            ucaa.bulkin = ed->bEndpointAddress;
            ucaa.ibufsize = min(size, UFTDI_MAX_IBUFSIZE);
        } else {
            ucaa.bulkout = ed->bEndpointAddress;
            const uint32_t most = sc->sc_hdrlen ? UFTDI_SIO_MAX_OBUFSIZE : UFTDI_MAX_OBUFSIZE;
            // The header has to fit in the packet with the data, so its length comes off first: a
            // 64-byte endpoint leaves 63 on the SIO. The comparison keeps the unsigned subtraction
            // from wrapping, and a result of 0 is replaced by the default below.
            ucaa.obufsize = min(size > uint32_t(sc->sc_hdrlen) ? size - sc->sc_hdrlen : 0, most);
        }
    }
    if (ucaa.bulkin == -1) {
        aprint_error_dev(self, "Could not find data bulk in\n");
        sc->sc_dying = true;
        return;
    }
    if (ucaa.bulkout == -1) {
        aprint_error_dev(self, "Could not find data bulk out\n");
        sc->sc_dying = true;
        return;
    }

    if (ucaa.ibufsize == 0)
        ucaa.ibufsize = UFTDI_DEFAULT_BUFSIZE;
    ucaa.ibufsizepad = ucaa.ibufsize;
    if (ucaa.obufsize == 0)
        ucaa.obufsize = UFTDI_DEFAULT_BUFSIZE - sc->sc_hdrlen;
    ucaa.opkthdrlen = uint32_t(sc->sc_hdrlen);
    ucaa.udev = sc->sc_udev;
    ucaa.iface = sc->sc_iface;
    ucaa.methods = &uftdi_methods;
    // Comes back as the cookie of every method, along with portno.
    ucaa.arg = sc;
    ucaa.portno = portno;
    sc->sc_subdev = ucom_attach_port(self, &ucaa);
    usbd_add_drv_event(USB_EVENT_DRIVER_ATTACH, sc->sc_udev, self);
    if (!pmf_device_register(self, nullptr, nullptr))
        aprint_error_dev(self, "couldn't establish power handler\n");
}

int uftdi_detach(device_t self, int flags)
{
    auto* sc = device_private<uftdi_softc>(self);
    // Set before the port is detached, so that uftdi_open, uftdi_param and uftdi_set send no more
    // requests while it goes away.
    sc->sc_dying = true;
    const int error = ucom_detach_port(&sc->sc_subdev, flags);
    usbd_add_drv_event(USB_EVENT_DRIVER_DETACH, sc->sc_udev, self);
    pmf_device_deregister(self);
    return error;
}

void uftdi_childdet(device_t self, device_t child)
{
    ucom_forget_port(&device_private<uftdi_softc>(self)->sc_subdev, child);
}

} // namespace

cfattach uftdi_ca = {
    .name = "uftdi",
    .private_size = sizeof(uftdi_softc),
    .match = uftdi_match,
    .attach = uftdi_attach,
    .detach = uftdi_detach,
    .child_detached = uftdi_childdet,
};
