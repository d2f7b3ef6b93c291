// Belkin-style serial adapters and the UMTS cards built like them: one vendor request for each line
// setting, and the status on an interrupt pipe. The quad-UMTS cards take only a control-line request and
// ignore the line settings.
#include "abi/errno.h"
#include "abi/termios.h"
#include "dev/usb/ucomvar.h"
#include "dev/usb/usbdivar.h"
#include "kern/alloc/kmem.h"
#include "kern/device/device.h"
#include "kern/log/printf.h"

namespace {

constexpr uint8_t UBSA_SET_BAUDRATE = 0, UBSA_SET_STOP_BITS = 1, UBSA_SET_DATA_BITS = 2, UBSA_SET_PARITY = 3,
                  UBSA_SET_DTR = 10, UBSA_SET_RTS = 11, UBSA_SET_BREAK = 12, UBSA_SET_FLOW_CTRL = 16,
                  UBSA_QUADUMTS_SET_PIN = 34;
constexpr uint16_t UBSA_PARITY_NONE = 0, UBSA_PARITY_EVEN = 1, UBSA_PARITY_ODD = 2;
constexpr uint16_t UBSA_FLOW_OCTS = 0x01, UBSA_FLOW_IRTS = 0x10, UBSA_FLOW_IDSR = 0x80,
                   UBSA_FLOW_IXON = 0x100;
constexpr uint16_t UBSA_QUADUMTS_DTR = 0x01, UBSA_QUADUMTS_RTS = 0x02;
// The adapter takes a divisor of this base, not a rate: 230400 / 9600 = 24.
constexpr uint32_t UBSA_BAUD_BASE = 230400;
constexpr uint16_t UBSA_DEFAULT_DIVISOR = 24; // 9600
constexpr int ubsa_speeds[] = {300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};
// Neither 0 nor 1, so the first request to set DTR or RTS differs from the remembered state and
// goes out.
constexpr uint8_t UBSA_UNKNOWN = 0xff;
constexpr int UBSA_MAXPORTS = 3, UBSA_NO_ENDPOINT = -1;
constexpr int UBSA_INTR_INTERVAL = 100; // ms
constexpr uint32_t UBSA_LSR_BYTE = 2, UBSA_MSR_BYTE = 3;
constexpr uint16_t UBSA_QUADUMTS = 0x0001;

// One row of the match table. The device number must stay the first member, because lookup() turns
// the pointer it gets back to it into a pointer to the row.
struct ubsa_devno {
    usb_devno devno;
    uint16_t flags;
};

constexpr ubsa_devno ubsa_devs[] = {
    {{0x050d, 0x0103}, 0},
    {{0x050d, 0x1203}, 0},
    {{0x056c, 0x8007}, 0},
    {{0x0921, 0x1001}, 0},
    {{0x0565, 0x0001}, 0},
    {{0x0af0, 0x5000}, 0},
    {{0x0af0, 0x6000}, UBSA_QUADUMTS},
    {{0x0af0, 0x6300}, UBSA_QUADUMTS},
    {{0x0af0, 0x6600}, UBSA_QUADUMTS},
    {{0x0af0, 0x6701}, UBSA_QUADUMTS},
};

} // namespace

// State of one adapter. The port arrays have room for UBSA_MAXPORTS, but the attach fills only
// slot 0 and sets sc_numif to 1. The remembered line states and the status bytes are kept once per
// adapter, not per port.
struct ubsa_softc {
    device* sc_dev;
    usbd_device* sc_udev;
    usbd_interface* sc_iface;
    int sc_iface_number[UBSA_MAXPORTS];
    int sc_config_index;
    int sc_intr_number;
    usbd_pipe* sc_intr_pipe;
    uint8_t* sc_intr_buf;
    uint32_t sc_isize;
    uint8_t sc_dtr, sc_rts;
    uint8_t sc_lsr, sc_msr;
    device* sc_subdevs[UBSA_MAXPORTS];
    int sc_numif;
    // Set by a failed attach as well as by detach; open, set and param then refuse to touch the
    // device.
    bool sc_dying;
    bool sc_quadumts;
};

namespace {

// Sends one setting as a control request without a data stage: the value travels in wValue and the
// port's interface number in wIndex. Failures are printed and not returned, so callers go on with
// their next setting.
void ubsa_request(ubsa_softc* sc, int portno, uint8_t request, uint16_t value)
{
    if (portno >= UBSA_MAXPORTS) {
        printf("%s: ubsa_request: invalid port(%d)#\n", device_xname(sc->sc_dev), portno);
        return;
    }
    const usb_device_request r = {.bmRequestType =
                                      sc->sc_quadumts ? UT_WRITE_CLASS_INTERFACE : UT_WRITE_VENDOR_DEVICE,
                                  .bRequest = request,
                                  .wValue = value,
                                  .wIndex = uint16_t(sc->sc_iface_number[portno]),
                                  .wLength = 0};
    if (usbd_status err = usbd_do_request(sc->sc_udev, &r, nullptr))
        printf("%s: ubsa_request: %s\n", device_xname(sc->sc_dev), usbd_errstr(err));
}

// Sends DTR only when it changes. `on` must be exactly 0 or 1, as ubsa_set() makes it, because it
// is compared with the remembered byte.
void ubsa_dtr(ubsa_softc* sc, int portno, int on)
{
    if (sc->sc_dtr == on)
        return;
    sc->sc_dtr = uint8_t(on);
    ubsa_request(sc, portno, UBSA_SET_DTR, uint16_t(on));
}

void ubsa_rts(ubsa_softc* sc, int portno, int on)
{
    if (sc->sc_rts == on)
        return;
    sc->sc_rts = uint8_t(on);
    ubsa_request(sc, portno, UBSA_SET_RTS, uint16_t(on));
}

// Both lines travel in one request, so a change of either sends the remembered state of the other
// too. With RTS still unknown and DTR going to 0, the value is 0x02, since the unknown 0xff is
// non-zero.
void quadumts_lines(ubsa_softc* sc, int portno)
{
    // A line never set counts as on.
    const uint16_t value = (sc->sc_dtr ? UBSA_QUADUMTS_DTR : 0) | (sc->sc_rts ? UBSA_QUADUMTS_RTS : 0);
    ubsa_request(sc, portno, UBSA_QUADUMTS_SET_PIN, value);
}

void ubsa_quadumts_dtr(ubsa_softc* sc, int portno, int on)
{
    if (sc->sc_dtr == on)
        return;
    // The new state must be stored before quadumts_lines(), which builds the request from the
    // stored bytes of both lines.
    sc->sc_dtr = uint8_t(on);
    quadumts_lines(sc, portno);
}

void ubsa_quadumts_rts(ubsa_softc* sc, int portno, int on)
{
    if (sc->sc_rts == on)
        return;
    sc->sc_rts = uint8_t(on);
    quadumts_lines(sc, portno);
}

void ubsa_break(ubsa_softc* sc, int portno, int on)
{
    ubsa_request(sc, portno, UBSA_SET_BREAK, uint16_t(on));
}

// Picks the request form for the card. The quad-UMTS cards get no break request, and lines other
// than the three named are ignored.
void ubsa_set(void* cookie, int portno, int line, int on)
{
    auto* sc = static_cast<ubsa_softc*>(cookie);
    if (sc->sc_dying)
        return;
    // Any non-zero `on` becomes 1, so that the comparison with the remembered state holds.
    const int value = on ? 1 : 0;
    switch (line) {
    case UCOM_SET_DTR:
        return sc->sc_quadumts ? ubsa_quadumts_dtr(sc, portno, value) : ubsa_dtr(sc, portno, value);
    case UCOM_SET_RTS:
        return sc->sc_quadumts ? ubsa_quadumts_rts(sc, portno, value) : ubsa_rts(sc, portno, value);
    case UCOM_SET_BREAK:
        if (!sc->sc_quadumts)
            ubsa_break(sc, portno, value);
        return;
    default:
        return;
    }
}

// Builds one word from both flag sets: CRTSCTSFLOW together with IXON gives 0x01 | 0x10 | 0x100 =
// 0x111, and with none of the flags a 0 is sent.
void ubsa_flow(ubsa_softc* sc, int portno, uint32_t cflag, uint32_t iflag)
{
    uint16_t flow = 0;
    if (cflag & CRTSCTSFLOW)
        flow |= UBSA_FLOW_OCTS | UBSA_FLOW_IRTS;
    if (iflag & IXOFF)
        flow |= UBSA_FLOW_IDSR;
    if (iflag & IXON)
        flow |= UBSA_FLOW_IXON;
    ubsa_request(sc, portno, UBSA_SET_FLOW_CTRL, flow);
}

// Turns a speed into the divisor the adapter takes: 115200 gives 2, 300 gives 768. A speed missing
// from ubsa_speeds gets the divisor 24 with a message, not an error, so the rest of the settings
// still go out.
void ubsa_baudrate(ubsa_softc* sc, int portno, int speed)
{
    if (speed == 0) {
        // A hang-up: flow control off and the lines down, and no rate.
        ubsa_request(sc, portno, UBSA_SET_FLOW_CTRL, 0);
        ubsa_dtr(sc, portno, 0);
        ubsa_rts(sc, portno, 0);
        return;
    }
    bool known = false;
    for (int s : ubsa_speeds)
        known |= s == speed;
    uint16_t value = UBSA_DEFAULT_DIVISOR;
    if (known)
        value = uint16_t(UBSA_BAUD_BASE / uint32_t(speed));
    else
        printf("%s: ubsa_param: unsupported baudrate, forcing default of 9600\n", device_xname(sc->sc_dev));
    ubsa_request(sc, portno, UBSA_SET_BAUDRATE, value);
}

void ubsa_parity(ubsa_softc* sc, int portno, uint32_t cflag)
{
    const uint16_t parity = !(cflag & PARENB) ? UBSA_PARITY_NONE
                            : cflag & PARODD  ? UBSA_PARITY_ODD
                                              : UBSA_PARITY_EVEN;
    ubsa_request(sc, portno, UBSA_SET_PARITY, parity);
}

void ubsa_databits(ubsa_softc* sc, int portno, uint32_t cflag)
{
    // CS6 is the lowest bit of the CSIZE field, so dividing by it moves the field down: CS7 gives
    // 2.
    ubsa_request(sc, portno, UBSA_SET_DATA_BITS, uint16_t((cflag & CSIZE) / CS6)); // CS5 0 ... CS8 3
}

void ubsa_stopbits(ubsa_softc* sc, int portno, uint32_t cflag)
{
    ubsa_request(sc, portno, UBSA_SET_STOP_BITS, cflag & CSTOPB ? 1 : 0);
}

// Sends every setting on each call, without comparing it with the last one. For the quad-UMTS
// cards it reports success with nothing sent, as they take no line settings.
int ubsa_param(void* cookie, int portno, termios* t)
{
    auto* sc = static_cast<ubsa_softc*>(cookie);
    if (sc->sc_dying)
        return EIO;
    if (sc->sc_quadumts)
        return 0;
    ubsa_baudrate(sc, portno, t->ospeed);
    ubsa_parity(sc, portno, t->cflag);
    ubsa_databits(sc, portno, t->cflag);
    ubsa_stopbits(sc, portno, t->cflag);
    ubsa_flow(sc, portno, t->cflag, t->iflag);
    return 0;
}

void ubsa_intr(usbd_xfer* xfer, void* priv, usbd_status status)
{
    auto* sc = static_cast<ubsa_softc*>(priv);
    const uint32_t count = ucom_status_received(xfer, sc->sc_intr_pipe, status, sc->sc_dying);
    // A packet too short for both status bytes would give stale ones, or bytes past the buffer.
    if (count < UBSA_MSR_BYTE + 1)
        return;
    // Both status bytes are stored before the ports are notified, so that a port asking for the
    // status during that call finds the new values.
    sc->sc_lsr = sc->sc_intr_buf[UBSA_LSR_BYTE];
    sc->sc_msr = sc->sc_intr_buf[UBSA_MSR_BYTE];
    for (int i = 0; i < sc->sc_numif; i++)
        if (sc->sc_subdevs[i])
            ucom_status_change(sc->sc_subdevs[i]);
}

void ubsa_close_pipe(ubsa_softc* sc)
{
    ucom_close_status_pipe(&sc->sc_intr_pipe, &sc->sc_intr_buf, sc->sc_isize);
}

// The status pipe is opened by the first open and kept by a later one, since the pipe pointer is
// then set.
int ubsa_open(void* cookie, int)
{
    auto* sc = static_cast<ubsa_softc*>(cookie);
    if (sc->sc_dying)
        return EIO;
    if (sc->sc_intr_number != UBSA_NO_ENDPOINT && !sc->sc_intr_pipe) {
        if (ucom_open_status_pipe(sc->sc_iface, sc->sc_intr_number, &sc->sc_intr_pipe, &sc->sc_intr_buf,
                                  sc->sc_isize, ubsa_intr, sc, UBSA_INTR_INTERVAL)) {
            printf("%s: cannot open interrupt pipe (addr %d)\n", device_xname(sc->sc_dev),
                   sc->sc_intr_number);
            return EIO;
        }
    }
    return 0;
}

void ubsa_close(void* cookie, int)
{
    auto* sc = static_cast<ubsa_softc*>(cookie);
    // When the device is dying, detach closes the pipe itself, so nothing is done here.
    if (!sc->sc_dying)
        ubsa_close_pipe(sc);
}

constexpr auto ubsa_get_status = ucom_cached_status<ubsa_softc, true>;

constexpr ucom_methods ubsa_methods = {
    .get_status = ubsa_get_status,
    .set = ubsa_set,
    .param = ubsa_param,
    .ioctl = nullptr,
    .open = ubsa_open,
    .close = ubsa_close,
    .read = nullptr,
    .write = nullptr,
};

// Gives the table row of the device, or null when it is not listed. The row size is passed as the
// stride.
const ubsa_devno* lookup(const usb_device_attach_args* uaa)
{
    return reinterpret_cast<const ubsa_devno*>(usb_match_device(&ubsa_devs[0].devno, countof(ubsa_devs),
                                                                sizeof(ubsa_devno), uint16_t(uaa->uaa_vendor),
                                                                uint16_t(uaa->uaa_product)));
}

int ubsa_match(device_t, cfdata*, void* aux)
{
    return lookup(static_cast<usb_device_attach_args*>(aux)) ? UMATCH_VENDOR_PRODUCT : UMATCH_NONE;
}

// Sets up configuration and interface, finds the three endpoints and hands the bulk pair to a ucom
// child; the interrupt endpoint stays with this driver. A failure on the way marks the adapter
// dying and returns, leaving it attached but with no port.
void ubsa_attach(device_t, device_t self, void* aux)
{
    auto* sc = device_private<ubsa_softc>(self);
    auto* uaa = static_cast<usb_device_attach_args*>(aux);
    usbd_attach_banner(self, uaa->uaa_device);
    sc->sc_dev = self;
    sc->sc_udev = uaa->uaa_device;
    sc->sc_numif = 1;
    sc->sc_dtr = sc->sc_rts = UBSA_UNKNOWN;
    sc->sc_intr_number = UBSA_NO_ENDPOINT;
    // The match already found this device in the table, so the row is not null.
    sc->sc_quadumts = lookup(uaa)->flags & UBSA_QUADUMTS;
    sc->sc_config_index = 0;

    auto fail = [sc] { sc->sc_dying = true; };
    if (usbd_status err = usbd_set_config_index(sc->sc_udev, sc->sc_config_index, true)) {
        aprint_error_dev(self, "failed to set configuration: %s\n", usbd_errstr(err));
        return fail();
    }
    if (!usbd_get_config_descriptor(sc->sc_udev)) {
        aprint_error_dev(self, "failed to get configuration descriptor\n");
        return fail();
    }
    if (usbd_device2interface_handle(sc->sc_udev, 0, &sc->sc_iface))
        return fail();
    const usb_interface_descriptor* id = usbd_get_interface_descriptor(sc->sc_iface);
    sc->sc_iface_number[0] = id->bInterfaceNumber;

    ucom_attach_args ucaa = {};
    ucaa.bulkin = ucaa.bulkout = -1;
    for (int i = 0; i < id->bNumEndpoints; i++) {
        const usb_endpoint_descriptor* ed = usbd_interface2endpoint_descriptor(sc->sc_iface, uint8_t(i));
        if (!ed) {
            aprint_error_dev(self, "no endpoint descriptor for %d\n", i);
            return fail();
        }
        const bool in = UE_GET_DIR(ed->bEndpointAddress) == UE_DIR_IN;
        const uint8_t type = UE_GET_XFERTYPE(ed->bmAttributes);
        const uint16_t size = uint16_t(ed->wMaxPacketSize);
        if (in && type == UE_INTERRUPT && size > 0) { // one of packet size 0 can bring no status
            sc->sc_intr_number = ed->bEndpointAddress;
            sc->sc_isize = size;
        } else if (in && type == UE_BULK) {
            ucaa.bulkin = ed->bEndpointAddress;
            ucaa.ibufsize = size;
        } else if (!in && type == UE_BULK) {
            ucaa.bulkout = ed->bEndpointAddress;
            ucaa.obufsize = size;
        }
    }
    if (sc->sc_intr_number == UBSA_NO_ENDPOINT) {
        aprint_error_dev(self, "Could not find interrupt in\n");
        return fail();
    }
    if (ucaa.bulkin == -1) {
        aprint_error_dev(self, "Could not find data bulk in\n");
        return fail();
    }
    if (ucaa.bulkout == -1) {
        aprint_error_dev(self, "Could not find data bulk out\n");
        return fail();
    }
    ucaa.portno = 0;
    ucaa.ibufsizepad = ucaa.ibufsize;
    ucaa.udev = sc->sc_udev;
    ucaa.iface = sc->sc_iface;
    ucaa.methods = &ubsa_methods;
    ucaa.arg = sc;
    // Attached last: the child may call the methods from here on, and they need the interface
    // number, the interrupt endpoint and the unknown line states set above.
    sc->sc_subdevs[0] = ucom_attach_port(self, &ucaa);
    usbd_add_drv_event(USB_EVENT_DRIVER_ATTACH, sc->sc_udev, self);
}

int ubsa_detach(device_t self, int flags)
{
    auto* sc = device_private<ubsa_softc>(self);
    // Set first so that the port's methods refuse new work while the pipe and the child go away.
    sc->sc_dying = true;
    ubsa_close_pipe(sc);
    int error = 0;
    for (int i = 0; i < sc->sc_numif; i++)
        error |= ucom_detach_port(&sc->sc_subdevs[i], flags);
    usbd_add_drv_event(USB_EVENT_DRIVER_DETACH, sc->sc_udev, self);
    return error;
}

// Offers the child to every slot, used or not, so that no pointer to the gone device is left
// behind.
void ubsa_childdet(device_t self, device_t child)
{
    auto* sc = device_private<ubsa_softc>(self);
    for (device*& slot : sc->sc_subdevs)
        ucom_forget_port(&slot, child);
}

} // namespace

cfattach ubsa_ca = {
    .name = "ubsa",
    .private_size = sizeof(ubsa_softc),
    .match = ubsa_match,
    .attach = ubsa_attach,
    .detach = ubsa_detach,
    .child_detached = ubsa_childdet,
};
