// Prolific PL2303 adapters: CDC-style requests for the line coding, control lines and break, addressed to the
// data interface, Prolific requests for reset, flow control and the HX chip's initialisation, and the modem
// status on an interrupt pipe.
#include "abi/errno.h"
#include "abi/termios.h"
#include "dev/usb/umodemvar.h"
#include "dev/usb/usbdivar.h"
#include "kern/alloc/kmem.h"
#include "kern/device/device.h"
#include "kern/device/pmf.h"
#include "kern/log/printf.h"
#include "lib/string.h"

namespace {

enum uplcom_type : int { UPLCOM_TYPE_0 = 0, UPLCOM_TYPE_HX = 1, UPLCOM_TYPE_HXN = 2 };

constexpr uint8_t UPLCOM_SET_REQUEST = 0x01, UPLCOM_SET_HXN_FLOW = 0x80;
constexpr uint8_t UCDC_SET_LINE_CODING = 0x20, UCDC_SET_CONTROL_LINE_STATE = 0x22, UCDC_SEND_BREAK = 0x23;
constexpr uint16_t UCDC_LINE_DTR = 0x01, UCDC_LINE_RTS = 0x02, UCDC_BREAK_ON = 0xffff, UCDC_BREAK_OFF = 0;
constexpr uint16_t UPLCOM_HXN_PROBE = 0x8080, UPLCOM_OPEN_VALUE = 2, UPLCOM_OPEN_HX = 0x44,
                   UPLCOM_OPEN_0 = 0x24;
constexpr uint16_t UPLCOM_HXN_FLOW_VALUE = 0x000a, UPLCOM_HXN_FLOW_INDEX = 0x00fa, UPLCOM_HX_FLOW = 0x0061,
                   UPLCOM_0_FLOW = 0x0041;
constexpr uint8_t UDCLASS_COMM = 2, UPLCOM_HX_PACKET0 = 64;
// The line state in the interrupt packet.
constexpr uint32_t UPLCOM_STATE_BYTE = 8;
constexpr uint8_t UPLCOM_DCD = 0x01, UPLCOM_DSR = 0x02, UPLCOM_RI = 0x08, UPLCOM_CTS = 0x80;
constexpr unsigned UPLCOM_BUFSIZE = 256;
constexpr int UPLCOM_NO_ENDPOINT = -1;

struct init_request {
    uint8_t type, request;
    uint16_t value, index;
};

// The HX chip's initialisation, at every open.
constexpr init_request pl2303x[] = {
    {UT_READ_VENDOR_DEVICE, 1, 0x8484, 0},     {UT_WRITE_VENDOR_DEVICE, 1, 0x0404, 0},
    {UT_READ_VENDOR_DEVICE, 1, 0x8484, 0},     {UT_READ_VENDOR_DEVICE, 1, 0x8383, 0},
    {UT_READ_VENDOR_DEVICE, 1, 0x8484, 0},     {UT_WRITE_VENDOR_DEVICE, 1, 0x0404, 1},
    {UT_READ_VENDOR_DEVICE, 1, 0x8484, 0},     {UT_READ_VENDOR_DEVICE, 1, 0x8383, 0},
    {UT_WRITE_VENDOR_DEVICE, 1, 0x0000, 1},    {UT_WRITE_VENDOR_DEVICE, 1, 0x0001, 0},
    {UT_WRITE_VENDOR_DEVICE, 1, 0x0002, 0x44},
};

constexpr usb_devno uplcom_devs[] = {
    {0x067b, 0x04bb}, {0x067b, 0xaaa2}, {0x04bb, 0x0a03}, {0x04bb, 0x0a0e}, {0x0557, 0x2008},
    {0x067b, 0x2303}, {0x0b8c, 0x2303}, {0x2478, 0x2008}, {0x056e, 0x5003}, {0x056e, 0x5004},
    {0x04da, 0x3900}, {0x0584, 0xb000}, {0x04bf, 0x0117}, {0x04bf, 0x0115}, {0x0731, 0x0528},
    {0x0833, 0x039f}, {0x0833, 0x012e}, {0x0b41, 0x0011}, {0x6189, 0x2068}, {0x067b, 0xaaa0},
    {0x11f6, 0x2001}, {0x07aa, 0x002a}, {0x04dd, 0x8000}, {0x067b, 0x23b3}, {0x067b, 0x23a3},
    {0x067b, 0x23e3}, {0x067b, 0x23d3}, {0x067b, 0x23f3}, {0x067b, 0x23c3},
};

} // namespace

struct uplcom_softc {
    device* sc_dev;
    usbd_device* sc_udev;
    usbd_interface* sc_iface;
    int sc_iface_number;
    usbd_interface* sc_intr_iface;
    int sc_intr_number;
    usbd_pipe* sc_intr_pipe;
    uint8_t* sc_intr_buf;
    uint32_t sc_isize;
    usb_cdc_line_state sc_line_state;
    int sc_dtr, sc_rts;
    device* sc_subdev;
    bool sc_dying;
    uint8_t sc_lsr, sc_msr;
    int sc_type;
};

namespace {

usbd_status request(uplcom_softc* sc, uint8_t type, uint8_t req, uint16_t value, uint16_t index,
                    uint16_t length = 0, void* data = nullptr)
{
    const usb_device_request r = {
        .bmRequestType = type, .bRequest = req, .wValue = value, .wIndex = index, .wLength = length};
    return usbd_do_request(sc->sc_udev, &r, data);
}

usbd_status class_request(uplcom_softc* sc, uint8_t req, uint16_t value, uint16_t length = 0,
                          void* data = nullptr)
{
    return request(sc, UT_WRITE_CLASS_INTERFACE, req, value, uint16_t(sc->sc_iface_number), length, data);
}

void set_line_state(uplcom_softc* sc)
{
    // A line never asked for goes down.
    if (sc->sc_dtr == -1)
        sc->sc_dtr = 0;
    if (sc->sc_rts == -1)
        sc->sc_rts = 0;
    (void)class_request(sc, UCDC_SET_CONTROL_LINE_STATE,
                        uint16_t((sc->sc_dtr ? UCDC_LINE_DTR : 0) | (sc->sc_rts ? UCDC_LINE_RTS : 0)));
}

void uplcom_intr(usbd_xfer* xfer, void* priv, usbd_status status)
{
    auto* sc = static_cast<uplcom_softc*>(priv);
    const uint32_t count = ucom_status_received(xfer, sc->sc_intr_pipe, status, sc->sc_dying);
    // A packet too short for the line state would give stale bytes, or bytes past the buffer.
    if (count < UPLCOM_STATE_BYTE + 1)
        return;
    const uint8_t state = sc->sc_intr_buf[UPLCOM_STATE_BYTE];
    sc->sc_lsr = 0;
    sc->sc_msr = (state & UPLCOM_DCD ? UMSR_DCD : 0) | (state & UPLCOM_DSR ? UMSR_DSR : 0) |
                 (state & UPLCOM_RI ? UMSR_RI : 0) | (state & UPLCOM_CTS ? UMSR_CTS : 0);
    if (sc->sc_subdev)
        ucom_status_change(sc->sc_subdev);
}

void close_intr(uplcom_softc* sc)
{
    ucom_close_status_pipe(&sc->sc_intr_pipe, &sc->sc_intr_buf, sc->sc_isize);
}

int uplcom_open(void* cookie, int)
{
    auto* sc = static_cast<uplcom_softc*>(cookie);
    if (sc->sc_dying)
        return EIO;
    (void)request(sc, UT_WRITE_VENDOR_DEVICE, UPLCOM_SET_REQUEST, UPLCOM_OPEN_VALUE,
                  sc->sc_type == UPLCOM_TYPE_HX ? UPLCOM_OPEN_HX : UPLCOM_OPEN_0);
    if (sc->sc_intr_number != UPLCOM_NO_ENDPOINT && !sc->sc_intr_pipe) {
        if (ucom_open_status_pipe(sc->sc_intr_iface, sc->sc_intr_number, &sc->sc_intr_pipe, &sc->sc_intr_buf,
                                  sc->sc_isize, uplcom_intr, sc, USBD_DEFAULT_INTERVAL))
            return EIO;
    }
    if (sc->sc_type == UPLCOM_TYPE_HX) {
        for (const init_request& r : pl2303x) {
            uint8_t scratch = 0;
            const bool reads = r.type & UT_READ;
            if (usbd_status err = request(sc, r.type, r.request, r.value, r.index, reads ? 1 : 0,
                                          reads ? &scratch : nullptr)) {
                printf("uplcom_pl2303x_init failed: %s\n", usbd_errstr(err));
                return EIO;
            }
        }
    }
    return 0;
}

void uplcom_close(void* cookie, int)
{
    auto* sc = static_cast<uplcom_softc*>(cookie);
    if (!sc->sc_dying)
        close_intr(sc);
}

int uplcom_param(void* cookie, int, termios* t)
{
    auto* sc = static_cast<uplcom_softc*>(cookie);
    if (sc->sc_dying)
        return EIO;
    usb_cdc_line_state ls = umodem_line_coding(t);
    if (memcmp(&ls, &sc->sc_line_state, sizeof ls) != 0) {
        if (class_request(sc, UCDC_SET_LINE_CODING, 0, sizeof ls, &ls))
            return EIO;
        sc->sc_line_state = ls;
    }
    if (t->cflag & CRTSCTSFLOW) {
        if (sc->sc_type == UPLCOM_TYPE_HXN)
            (void)request(sc, UT_WRITE_VENDOR_DEVICE, UPLCOM_SET_HXN_FLOW, UPLCOM_HXN_FLOW_VALUE,
                          UPLCOM_HXN_FLOW_INDEX);
        else
            (void)request(sc, UT_WRITE_VENDOR_DEVICE, UPLCOM_SET_REQUEST, 0,
                          sc->sc_type == UPLCOM_TYPE_HX ? UPLCOM_HX_FLOW : UPLCOM_0_FLOW);
    }
    if (sc->sc_dtr == -1 || sc->sc_rts == -1)
        set_line_state(sc);
    return 0;
}

void uplcom_set(void* cookie, int, int line, int on)
{
    auto* sc = static_cast<uplcom_softc*>(cookie);
    if (sc->sc_dying)
        return;
    const int value = on ? 1 : 0;
    switch (line) {
    case UCOM_SET_DTR:
        if (sc->sc_dtr != -1 && sc->sc_dtr == value)
            return;
        sc->sc_dtr = value;
        return set_line_state(sc);
    case UCOM_SET_RTS:
        if (sc->sc_rts != -1 && sc->sc_rts == value)
            return;
        sc->sc_rts = value;
        return set_line_state(sc);
    case UCOM_SET_BREAK:
        (void)class_request(sc, UCDC_SEND_BREAK, on ? UCDC_BREAK_ON : UCDC_BREAK_OFF);
        return;
    default:
        return;
    }
}

constexpr auto uplcom_get_status = ucom_cached_status<uplcom_softc>;

constexpr ucom_methods uplcom_methods = {
    .get_status = uplcom_get_status,
    .set = uplcom_set,
    .param = uplcom_param,
    .ioctl = nullptr,
    .open = uplcom_open,
    .close = uplcom_close,
    .read = nullptr,
    .write = nullptr,
};

int uplcom_match(device_t, cfdata*, void* aux)
{
    const auto* uaa = static_cast<usb_device_attach_args*>(aux);
    return usb_lookup_match(uplcom_devs, uaa->uaa_vendor, uaa->uaa_product);
}

// The bulk endpoints of the data interface; false with a message.
bool find_bulk(uplcom_softc* sc, ucom_attach_args* ucaa)
{
    ucaa->bulkin = ucaa->bulkout = -1;
    const usb_interface_descriptor* id = usbd_get_interface_descriptor(sc->sc_iface);
    for (int i = 0; i < id->bNumEndpoints; i++) {
        const usb_endpoint_descriptor* ed = usbd_interface2endpoint_descriptor(sc->sc_iface, uint8_t(i));
        if (!ed) {
            aprint_error_dev(sc->sc_dev, "no endpoint descriptor for %d\n", i);
            return false;
        }
        if (UE_GET_XFERTYPE(ed->bmAttributes) == UE_BULK)
            (UE_GET_DIR(ed->bEndpointAddress) == UE_DIR_IN ? ucaa->bulkin : ucaa->bulkout) =
                ed->bEndpointAddress;
    }
    if (ucaa->bulkin == -1) {
        aprint_error_dev(sc->sc_dev, "Could not find data bulk in\n");
        return false;
    }
    if (ucaa->bulkout == -1) {
        aprint_error_dev(sc->sc_dev, "Could not find data bulk out\n");
        return false;
    }
    return true;
}

// Configuration 0, the kind of chip, and the interrupt endpoint of interface 0; false with a message.
bool take_interfaces(uplcom_softc* sc, device_t self)
{
    if (usbd_status err = usbd_set_config_index(sc->sc_udev, 0, true)) {
        aprint_error("\n%s: failed to set configuration, err=%s\n", device_xname(self), usbd_errstr(err));
        return false;
    }
    const usb_device_descriptor& dd = sc->sc_udev->ud_ddesc;
    sc->sc_type = UPLCOM_TYPE_0;
    if (dd.bDeviceClass != UDCLASS_COMM && dd.bMaxPacketSize == UPLCOM_HX_PACKET0) {
        sc->sc_type = UPLCOM_TYPE_HX;
        uint8_t scratch;
        if (request(sc, UT_READ_VENDOR_DEVICE, UPLCOM_SET_REQUEST, UPLCOM_HXN_PROBE, 0, 1, &scratch))
            sc->sc_type = UPLCOM_TYPE_HXN;
    }
    if (usbd_status err = usbd_set_config_index(sc->sc_udev, 0, true)) {
        aprint_error_dev(self, "failed to set configuration: %s\n", usbd_errstr(err));
        return false;
    }
    const usb_config_descriptor* cdesc = usbd_get_config_descriptor(sc->sc_udev);
    if (!cdesc) {
        aprint_error_dev(self, "failed to get configuration descriptor\n");
        return false;
    }
    if (usbd_status err = usbd_device2interface_handle(sc->sc_udev, 0, &sc->sc_iface)) {
        aprint_error("\n%s: failed to get interface, err=%s\n", device_xname(self), usbd_errstr(err));
        return false;
    }
    const usb_interface_descriptor* id = usbd_get_interface_descriptor(sc->sc_iface);
    sc->sc_iface_number = id->bInterfaceNumber;
    for (int i = 0; i < id->bNumEndpoints; i++) {
        const usb_endpoint_descriptor* ed = usbd_interface2endpoint_descriptor(sc->sc_iface, uint8_t(i));
        if (!ed) {
            aprint_error_dev(self, "no endpoint descriptor for %d\n", i);
            return false;
        }
        // One of packet size 0 can bring no status: it counts as none.
        if (UE_GET_DIR(ed->bEndpointAddress) == UE_DIR_IN &&
            UE_GET_XFERTYPE(ed->bmAttributes) == UE_INTERRUPT && uint16_t(ed->wMaxPacketSize) > 0) {
            sc->sc_intr_number = ed->bEndpointAddress;
            sc->sc_isize = uint16_t(ed->wMaxPacketSize);
        }
    }
    if (sc->sc_intr_number == UPLCOM_NO_ENDPOINT) {
        aprint_error_dev(self, "Could not find interrupt in\n");
        return false;
    }
    sc->sc_intr_iface = sc->sc_iface;
    if (cdesc->bNumInterface == 2) {
        if (usbd_status err = usbd_device2interface_handle(sc->sc_udev, 1, &sc->sc_iface)) {
            aprint_error("\n%s: failed to get second interface, err=%s\n", device_xname(self),
                         usbd_errstr(err));
            return false;
        }
        sc->sc_iface_number = usbd_get_interface_descriptor(sc->sc_iface)->bInterfaceNumber;
    }
    return true;
}

void uplcom_attach(device_t, device_t self, void* aux)
{
    auto* sc = device_private<uplcom_softc>(self);
    auto* uaa = static_cast<usb_device_attach_args*>(aux);
    usbd_attach_banner(self, uaa->uaa_device);
    sc->sc_dev = self;
    sc->sc_udev = uaa->uaa_device;
    sc->sc_dying = false;
    sc->sc_intr_number = UPLCOM_NO_ENDPOINT;
    sc->sc_intr_pipe = nullptr;

    ucom_attach_args ucaa = {};
    if (!take_interfaces(sc, self) || !find_bulk(sc, &ucaa)) {
        sc->sc_dying = true;
        return;
    }
    ucaa.portno = UCOM_UNK_PORTNO;
    ucaa.ibufsize = ucaa.ibufsizepad = ucaa.obufsize = UPLCOM_BUFSIZE;
    ucaa.udev = sc->sc_udev;
    ucaa.iface = sc->sc_iface;
    ucaa.methods = &uplcom_methods;
    ucaa.arg = sc;
    sc->sc_dtr = sc->sc_rts = -1;
    if (sc->sc_type != UPLCOM_TYPE_HXN) {
        if (usbd_status err =
                request(sc, UT_WRITE_VENDOR_DEVICE, UPLCOM_SET_REQUEST, 0, uint16_t(sc->sc_iface_number))) {
            aprint_error_dev(self, "reset failed, %s\n", usbd_errstr(err));
            sc->sc_dying = true;
            return;
        }
    }
    usbd_add_drv_event(USB_EVENT_DRIVER_ATTACH, sc->sc_udev, self);
    sc->sc_subdev = ucom_attach_port(self, &ucaa);
    if (!pmf_device_register(self, nullptr, nullptr))
        aprint_error_dev(self, "couldn't establish power handler\n");
}

int uplcom_detach(device_t self, int flags)
{
    auto* sc = device_private<uplcom_softc>(self);
    sc->sc_dying = true;
    close_intr(sc);
    const int error = ucom_detach_port(&sc->sc_subdev, flags);
    usbd_add_drv_event(USB_EVENT_DRIVER_DETACH, sc->sc_udev, self);
    pmf_device_deregister(self);
    return error;
}

void uplcom_childdet(device_t self, device_t child)
{
    ucom_forget_port(&device_private<uplcom_softc>(self)->sc_subdev, child);
}

} // namespace

cfattach uplcom_ca = {
    .name = "uplcom",
    .private_size = sizeof(uplcom_softc),
    .match = uplcom_match,
    .attach = uplcom_attach,
    .detach = uplcom_detach,
    .child_detached = uplcom_childdet,
};
