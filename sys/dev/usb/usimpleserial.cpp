// Three adapters that carry a byte stream over the two bulk endpoints of interface 0 and need little or no
// control: ARK3116 UARTs, handhelds that take only the CDC line and break requests, and the generic serial
// functions of data cards. They share one attach, told by a table.
#include "abi/errno.h"
#include "abi/termios.h"
#include "dev/usb/ucomvar.h"
#include "dev/usb/usbdivar.h"
#include "kern/device/device.h"
#include "kern/device/pmf.h"
#include "kern/log/printf.h"

namespace {

// Matches a USB device against one of three id tables, finds its bulk-in and bulk-out endpoints
// and hands them to a ucom port; no data transfer is made here. The match, attach and detach
// templates take a kind, which picks a row of drivers[] and the few steps that differ. Attach goes
// through configuration, interface, endpoints and port in that order, and a failure before the
// port leaves sc_dying set and no port made. Detach sets sc_dying before the port goes, and the
// hooks that open a port or send it a request test that flag first.
constexpr unsigned UARK_BUFSIZE = 256, UIPAQ_BUFSIZE = 1024, UGENSA_BUFSIZE = 1024;
constexpr uint8_t UARK_REQUEST = 0xfe;
constexpr uint16_t UARK_REG_DLL = 0, UARK_REG_DLH = 1, UARK_REG_LCR = 3;
// The bits are those of a 16550 line control register: the low two are the word length, 0x04 a
// second stop bit, 0x08 parity on, 0x10 even parity. UARK_LCR_EVEN is therefore 0x08 | 0x10, and
// UARK_LCR_DLAB is the latch bit 0x80 with 8N1 below it.
constexpr uint16_t UARK_LCR_DLAB = 0x83, UARK_LCR_8N1 = 0x03, UARK_LCR_NONE = 0x00, UARK_LCR_STOPB = 0x04,
                   UARK_LCR_ODD = 0x08, UARK_LCR_EVEN = 0x18;
// Divided by the line speed as it stands, with no further factor of sixteen.
constexpr uint32_t UARK_CLOCK = 3'000'000;
// The ends of this list bound the divisor: 300 gives 10000 and 115200 gives 26, so it is never
// zero and fits the two latch bytes.
constexpr int uark_speeds[] = {300, 600, 1200, 1800, 2400, 4800, 9600, 19200, 38400, 57600, 115200};
constexpr uint8_t UCDC_SET_CONTROL_LINE_STATE = 0x22, UCDC_SEND_BREAK = 0x23;
constexpr uint16_t UCDC_LINE_DTR = 0x01, UCDC_LINE_RTS = 0x02, UCDC_BREAK_ON = 0xffff, UCDC_BREAK_OFF = 0;
// Attempts in all, the first one included.
constexpr int UIPAQ_TRIES = 3;
constexpr int UIPAQ_CONFIG_NO = 1;
constexpr uint16_t UGENSA_UNTESTED = 0x0001;

// `devno` must stay the first member: lookup() passes its address with the size of the whole entry
// as the stride, and casts the pointer it gets back to the entry.
struct usimple_devno {
    usb_devno devno;
    uint16_t flags;
};

constexpr usimple_devno uark_devs[] = {{{0x6547, 0x0232}, 0}};
constexpr usimple_devno uipaq_devs[] = {{{0x03f0, 0x1016}, 0}, {{0x03f0, 0x1116}, 0}, {{0x049f, 0x0003}, 0},
                                        {{0x07cf, 0x2002}, 0}, {{0x04dd, 0x9123}, 0}, {{0x04dd, 0x91ac}, 0}};
// UGENSA_UNTESTED only adds a warning at attach; such a device is matched and driven like the
// others.
constexpr usimple_devno ugensa_devs[] = {
    {{0x0f3d, 0x0112}, 0},
    {{0x413c, 0x8137}, 0},
    {{0x09d7, 0x0100}, 0},
    {{0x0c88, 0x17da}, 0},
    {{0x19d2, 0xfffe}, 0},
    {{0x1d6b, 0x0010}, 0},
    {{0x16d5, 0x6502}, UGENSA_UNTESTED},
    {{0x1410, 0x1100}, UGENSA_UNTESTED},
    {{0x1004, 0x6613}, UGENSA_UNTESTED},
    {{0x1199, 0x6820}, UGENSA_UNTESTED},
    {{0x1199, 0x0017}, UGENSA_UNTESTED},
};

} // namespace

// The state of all three. `uark` keeps the status bytes that nothing sets; `uipaq` its control lines.
struct usimple_softc {
    device* sc_dev;
    usbd_device* sc_udev;
    usbd_interface* sc_iface;
    device* sc_subdev;
    // Set when attach gives up or detach begins, and not cleared again.
    bool sc_dying;
    uint8_t sc_lsr, sc_msr;
    // The DTR and RTS bits as last requested. One request carries both lines, so changing one
    // needs the state of the other.
    uint16_t sc_lines;
    // True once both endpoints were found and the port is about to be made; the ugensa detach
    // undoes only what lies beyond that point.
    bool sc_attached;
};

using uark_softc = usimple_softc;
using uipaq_softc = usimple_softc;
using ugensa_softc = usimple_softc;

namespace {

int open_unless_dying(void* cookie, int) { return static_cast<usimple_softc*>(cookie)->sc_dying ? EIO : 0; }
constexpr auto uark_open = open_unless_dying;
constexpr auto uipaq_open = open_unless_dying;

// ARK3116

usbd_status uark_cmd(usimple_softc* sc, uint16_t reg, uint16_t value)
{
    // The register number travels in wIndex and the value in wValue, so the request has no data
    // stage and needs no buffer.
    const usb_device_request r = {.bmRequestType = UT_WRITE_VENDOR_DEVICE,
                                  .bRequest = UARK_REQUEST,
                                  .wValue = value,
                                  .wIndex = reg,
                                  .wLength = 0};
    return usbd_do_request(sc->sc_udev, &r, nullptr);
}

// Speed and frame format are turned into a divisor and an LCR value first and sent together at the
// end, so a refused speed leaves the chip as it was.
int uark_param(void* cookie, int, termios* t)
{
    auto* sc = static_cast<usimple_softc*>(cookie);
    if (sc->sc_dying)
        return EIO;
    bool known = false;
    for (int speed : uark_speeds)
        known |= speed == t->ospeed;
    // Besides odd speeds this turns away a speed of 0, which would otherwise be the divisor of the
    // division below.
    if (!known)
        return EINVAL;
    // 9600 gives 312, or 0x138: 0x38 for the low latch and 0x01 for the high one. The latches are
    // written between the LCR write that sets the latch bit and the one that clears it; the real
    // frame format can only follow after that.
    const uint32_t divisor = UARK_CLOCK / uint32_t(t->ospeed);
    uint16_t lcr;
    switch (t->cflag & CSIZE) {
    case CS5:
        lcr = 0;
        break;
    case CS6:
        lcr = 1;
        break;
    case CS7:
        lcr = 2;
        break;
    // CS8, the one size left.
    default:
        lcr = 3;
        break;
    }
    // Seven bits, even parity and two stop bits come to 2 | 0x04 | 0x18 = 0x1e; plain 8N1 stays 3.
    if (t->cflag & CSTOPB)
        lcr |= UARK_LCR_STOPB;
    if (t->cflag & PARENB)
        lcr |= t->cflag & PARODD ? UARK_LCR_ODD : UARK_LCR_EVEN;
    // The results do not matter: the UART takes what it gets.
    (void)uark_cmd(sc, UARK_REG_LCR, UARK_LCR_DLAB);
    (void)uark_cmd(sc, UARK_REG_DLL, uint16_t(divisor & 0xff));
    (void)uark_cmd(sc, UARK_REG_DLH, uint16_t(divisor >> 8));
    (void)uark_cmd(sc, UARK_REG_LCR, UARK_LCR_8N1);
    (void)uark_cmd(sc, UARK_REG_LCR, UARK_LCR_NONE);
    (void)uark_cmd(sc, UARK_REG_LCR, lcr);
    // Success even if a request failed: the caller hears only of a dying adapter or an unlisted
    // speed.
    return 0;
}

constexpr auto uark_get_status = ucom_cached_status<usimple_softc>;

// DTR, RTS and break requests end here without anything being sent.
void uark_set(void*, int, int, int) {}

constexpr ucom_methods uark_methods = {.get_status = uark_get_status,
                                       .set = uark_set,
                                       .param = uark_param,
                                       .ioctl = nullptr,
                                       .open = uark_open,
                                       .close = nullptr,
                                       .read = nullptr,
                                       .write = nullptr};

// Handhelds

usbd_status uipaq_request(usimple_softc* sc, uint8_t request, uint16_t value)
{
    // wIndex is the interface number, 0, the same interface that take_interface() takes.
    const usb_device_request r = {.bmRequestType = UT_WRITE_CLASS_INTERFACE,
                                  .bRequest = request,
                                  .wValue = value,
                                  .wIndex = 0,
                                  .wLength = 0};
    // The first success ends the loop; after three failures the caller gets the status of the last
    // one.
    usbd_status err = USBD_NORMAL_COMPLETION;
    for (int tries = 0; tries < UIPAQ_TRIES; tries++)
        if (!(err = usbd_do_request(sc->sc_udev, &r, nullptr)))
            break;
    return err;
}

// Control lines go through the cached sc_lines, so repeating a setting costs no request; a break
// is sent each time, as no state is kept for it.
void uipaq_set(void* cookie, int, int line, int on)
{
    auto* sc = static_cast<usimple_softc*>(cookie);
    if (sc->sc_dying)
        return;
    // Zero stands for "not a control line" and leads on to the break and error branches.
    const uint16_t bit = line == UCOM_SET_DTR ? UCDC_LINE_DTR : line == UCOM_SET_RTS ? UCDC_LINE_RTS : 0;
    if (bit) {
        // Both sides are made bool because the masked value for RTS is 2 while `on` may be 1.
        if (bool(sc->sc_lines & bit) == bool(on))
            return;
        // From 0, DTR on gives 0x01, RTS on then 0x03, and DTR off leaves 0x02, so RTS stays up.
        sc->sc_lines = uint16_t(on ? sc->sc_lines | bit : sc->sc_lines & ~bit);
        (void)uipaq_request(sc, UCDC_SET_CONTROL_LINE_STATE, sc->sc_lines);
    } else if (line == UCOM_SET_BREAK) {
        (void)uipaq_request(sc, UCDC_SEND_BREAK, on ? UCDC_BREAK_ON : UCDC_BREAK_OFF);
    } else {
        aprint_error_dev(sc->sc_dev, "unhandled set request: reg=%x onoff=%x\n", line, on);
    }
}

// With no `param` hook, speed and frame format are not passed on to the handheld.
constexpr ucom_methods uipaq_methods = {.get_status = nullptr,
                                        .set = uipaq_set,
                                        .param = nullptr,
                                        .ioctl = nullptr,
                                        .open = uipaq_open,
                                        .close = nullptr,
                                        .read = nullptr,
                                        .write = nullptr};

// All hooks are null, so nothing here runs between attach and detach of such a port.
constexpr ucom_methods ugensa_methods = {};

// What tells the three apart.
enum class kind { uark, uipaq, ugensa };

struct usimple_driver {
    kind what;
    const usimple_devno* devs;
    size_t count;
    unsigned bufsize;
    int portno;
    const char* info;
    const ucom_methods* methods;
};

// Indexed by int(kind): the rows must stand in the order of the enumerators, or a driver would
// match with one adapter's ids and take another's steps.
constexpr usimple_driver drivers[] = {
    {kind::uark, uark_devs, countof(uark_devs), UARK_BUFSIZE, 0, nullptr, &uark_methods},
    {kind::uipaq, uipaq_devs, countof(uipaq_devs), UIPAQ_BUFSIZE, UCOM_UNK_PORTNO, "Generic", &uipaq_methods},
    {kind::ugensa, ugensa_devs, countof(ugensa_devs), UGENSA_BUFSIZE, UCOM_UNK_PORTNO,
     "Generic Serial Device", &ugensa_methods},
};

// The entry for the device's vendor and product, or null when the table has none.
const usimple_devno* lookup(const usimple_driver& d, const usb_device_attach_args* uaa)
{
    return reinterpret_cast<const usimple_devno*>(
        usb_match_device(&d.devs[0].devno, d.count, sizeof(usimple_devno), uint16_t(uaa->uaa_vendor),
                         uint16_t(uaa->uaa_product)));
}

template <kind K>
int usimple_match(device_t, cfdata*, void* aux)
{
    return lookup(drivers[int(K)], static_cast<usb_device_attach_args*>(aux)) ? UMATCH_VENDOR_PRODUCT
                                                                              : UMATCH_NONE;
}

// The configuration and interface 0; false with the driver's message when they cannot be had.
bool take_interface(usimple_softc* sc, kind what)
{
    // Handhelds are configured by number, the value 1 in the descriptor; the other two by
    // position, the first configuration there is.
    const usbd_status set = what == kind::uipaq ? usbd_set_config_no(sc->sc_udev, UIPAQ_CONFIG_NO, true)
                                                : usbd_set_config_index(sc->sc_udev, 0, true);
    if (set) {
        if (what == kind::uark)
            aprint_error_dev(sc->sc_dev, "could not set configuration no\n");
        else
            aprint_error("\n%s: failed to set configuration, err=%s\n", device_xname(sc->sc_dev),
                         usbd_errstr(set));
        return false;
    }
    if (usbd_status err = usbd_device2interface_handle(sc->sc_udev, 0, &sc->sc_iface)) {
        if (what == kind::uark)
            aprint_error_dev(sc->sc_dev, "could not get interface handle\n");
        else
            aprint_error("\n%s: failed to get interface, err=%s\n", device_xname(sc->sc_dev),
                         usbd_errstr(err));
        return false;
    }
    return true;
}

// One bulk-in and one bulk-out endpoint; false with the driver's message.
bool find_bulk(usimple_softc* sc, kind what, ucom_attach_args* ucaa)
{
    // -1 marks a direction not found yet, which no endpoint address can equal.
    ucaa->bulkin = ucaa->bulkout = -1;
    const usb_interface_descriptor* id = usbd_get_interface_descriptor(sc->sc_iface);
    for (int i = 0; i < id->bNumEndpoints; i++) {
        const usb_endpoint_descriptor* ed = usbd_interface2endpoint_descriptor(sc->sc_iface, uint8_t(i));
        if (!ed) {
            if (what == kind::uark)
                aprint_error_dev(sc->sc_dev, "no endpoint descriptor found for %d\n", i);
            else if (what == kind::uipaq)
                aprint_error_dev(sc->sc_dev, "no endpoint descriptor for %d\n", i);
            else
                aprint_error_dev(sc->sc_dev, "could not read endpoint descriptor: %s\n",
                                 usbd_errstr(USBD_NORMAL_COMPLETION));
            return false;
        }
        const bool in = UE_GET_DIR(ed->bEndpointAddress) == UE_DIR_IN;
        if (UE_GET_XFERTYPE(ed->bmAttributes) != UE_BULK) {
            if (what == kind::ugensa)
                aprint_error_dev(sc->sc_dev, "unexpected endpoint\n");
            // Endpoints of other types are passed over, not refused; only the generic function
            // prints a line about them.
            continue;
        }
        int& slot = in ? ucaa->bulkin : ucaa->bulkout;
        // With bulk-in endpoints 0x81 and 0x83 in that order, ugensa keeps 0x81 while the other
        // two end up with 0x83, the last one seen.
        if (what != kind::ugensa || slot == -1) // the generic function takes the first of each
            slot = ed->bEndpointAddress;
    }
    if (ucaa->bulkin != -1 && ucaa->bulkout != -1)
        return true;
    if (what == kind::uark)
        aprint_error_dev(sc->sc_dev, "missing endpoint\n");
    else if (what == kind::uipaq)
        aprint_error_dev(sc->sc_dev, "no proper endpoints found (%d,%d) \n", ucaa->bulkin, ucaa->bulkout);
    else
        aprint_error_dev(sc->sc_dev, ucaa->bulkin == -1 ? "Could not find data bulk in\n"
                                                        : "Could not find data bulk out\n");
    return false;
}

template <kind K>
void usimple_attach(device_t, device_t self, void* aux)
{
    const usimple_driver& d = drivers[int(K)];
    auto* sc = device_private<usimple_softc>(self);
    auto* uaa = static_cast<usb_device_attach_args*>(aux);
    usbd_attach_banner(self, uaa->uaa_device);
    sc->sc_dev = self;
    sc->sc_udev = uaa->uaa_device;
    // The lookup finds its entry again, because usimple_match() accepted the device from the same
    // table.
    if (K == kind::ugensa && (lookup(d, uaa)->flags & UGENSA_UNTESTED))
        aprint_normal_dev(self, "WARNING: This device is marked as untested. Please submit a report.\n");

    ucom_attach_args ucaa = {};
    if (!take_interface(sc, K)) {
        // Attach cannot return an error, so the flag records the failure; detach may still be
        // called on this softc.
        sc->sc_dying = true;
        return;
    }
    // A handheld is announced before its endpoints are looked at, so one without usable endpoints
    // has been announced as well; the other two wait until theirs are found.
    if (K == kind::uipaq)
        usbd_add_drv_event(USB_EVENT_DRIVER_ATTACH, sc->sc_udev, self);
    if (!find_bulk(sc, K, &ucaa)) {
        sc->sc_dying = true;
        return;
    }
    ucaa.portno = d.portno;
    // One size for all three: 256 bytes for uark, 1024 for the others.
    ucaa.ibufsize = ucaa.ibufsizepad = ucaa.obufsize = d.bufsize;
    ucaa.info = d.info;
    ucaa.udev = sc->sc_udev;
    ucaa.iface = sc->sc_iface;
    ucaa.methods = d.methods;
    ucaa.arg = sc;
    if (K != kind::uipaq)
        usbd_add_drv_event(USB_EVENT_DRIVER_ATTACH, sc->sc_udev, self);
    sc->sc_attached = true;
    sc->sc_subdev = ucom_attach_port(self, &ucaa);
    // A missing power handler is only reported; the port stays in use.
    if (K == kind::ugensa && !pmf_device_register(self, nullptr, nullptr))
        aprint_error_dev(self, "couldn't establish power handler\n");
}

// Also runs after an attach that gave up, hence the tests of sc_attached and sc_udev. An error
// from the port is returned, but the remaining steps are done all the same.
template <kind K>
int usimple_detach(device_t self, int flags)
{
    auto* sc = device_private<usimple_softc>(self);
    sc->sc_dying = true;
    const int error = ucom_detach_port(&sc->sc_subdev, flags);
    if (K == kind::ugensa && sc->sc_attached)
        pmf_device_deregister(self);
    // For ugensa the event is sent only if the attach event was; the others send it whenever the
    // device was recorded.
    if (sc->sc_udev && (K != kind::ugensa || sc->sc_attached))
        usbd_add_drv_event(USB_EVENT_DRIVER_DETACH, sc->sc_udev, self);
    return error;
}

void usimple_childdet(device_t self, device_t child)
{
    // Drops the pointer to a port that goes away on its own, so that a later detach does not reach
    // for it.
    ucom_forget_port(&device_private<usimple_softc>(self)->sc_subdev, child);
}

constexpr auto uipaq_childdet = usimple_childdet;
constexpr auto ugensa_childdet = usimple_childdet;

} // namespace

cfattach uark_ca = {
    .name = "uark",
    .private_size = sizeof(usimple_softc),
    .match = usimple_match<kind::uark>,
    .attach = usimple_attach<kind::uark>,
    .detach = usimple_detach<kind::uark>,
    .child_detached = usimple_childdet,
};

cfattach uipaq_ca = {
    .name = "uipaq",
    .private_size = sizeof(usimple_softc),
    .match = usimple_match<kind::uipaq>,
    .attach = usimple_attach<kind::uipaq>,
    .detach = usimple_detach<kind::uipaq>,
    .child_detached = uipaq_childdet,
};

cfattach ugensa_ca = {
    .name = "ugensa",
    .private_size = sizeof(usimple_softc),
    .match = usimple_match<kind::ugensa>,
    .attach = usimple_attach<kind::ugensa>,
    .detach = usimple_detach<kind::ugensa>,
    .child_detached = ugensa_childdet,
};
