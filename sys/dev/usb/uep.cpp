// eGalax touch panels, which send 5-byte packets of their own instead of HID reports. The calibration
// outlives the unit: a detach keeps it for the next panel to attach.
#include "abi/errno.h"
#include "abi/wsmouse.h"
#include "arch/mips/intr.h"
#include "dev/usb/usbdi.h"
#include "dev/wscons/mouse.h"
#include "dev/wscons/touch.h"
#include "kern/alloc/kmem.h"
#include "kern/device/device.h"
#include "kern/log/printf.h"
#include "lib/string.h"

namespace {

// Reads a touch panel's packets from its interrupt endpoint and passes absolute positions to the
// mouse device. uep_attach finds the endpoint, sends the panel its vendor request and attaches the
// mouse child, whose enable call opens the pipe. From then on uep_intr unpacks each packet,
// applies a fixed scale and then the calibration, and reports the result. Disable and detach share
// close_pipe, which ends the transfers and frees their buffer.
struct uep_id {
    uint16_t vendor, product;
};

constexpr uep_id uep_devs[] = {{0x0eef, 0x0001}, {0x0eef, 0x0002}, {0x0123, 0x0001}};

constexpr int MOUSE_TYPE_TOUCH_PANEL = 6;
constexpr int UEP_NO_ENDPOINT = -1;
constexpr size_t UEP_PACKET = 5;
// Both are bits of a packet's first byte. The resolution index sits just above the touch bit,
// hence the shift by one.
constexpr uint8_t UEP_SYNC = 0x80, UEP_TOUCH = 0x01;
constexpr unsigned UEP_RES_SHIFT = 1, UEP_RES_MASK = 0x3;
// Indexed by the resolution bits. A mask gives the valid bits of a coordinate's high byte, to
// which the low byte adds seven: 0x0f leaves 4 + 7 = 11 bits.
constexpr uint8_t UEP_HIGH_MASK[] = {0x0f, 0x1f, 0x3f, 0x7f}; // 11, 12, 13 and 14-bit coordinates
constexpr uint8_t UEP_VENDOR_REQUEST = 0x0a;
constexpr uint16_t UEP_VENDOR_VALUE = 0x0041;
constexpr char UEP_UNIQUE_ID[] = "eGalax USB SN000000";

// What the next attach starts from: the panel's full range, uncalibrated.
constinit touch_calibration default_calib = {
    .min_x = 0, .min_y = 0, .max_x = 2047, .max_y = 2047, .sample_count = TOUCH_UNCALIBRATED, .samples = {}};

} // namespace

// The buffer and the pipe exist only between enable and close_pipe. sc_isize must not change
// meanwhile, since the buffer is freed with it as its size.
struct uep_state {
    device* sc_dev;
    usbd_device* sc_udev;
    usbd_interface* sc_iface;
    int sc_iface_number;
    int sc_intr_number;
    usbd_pipe* sc_intr_pipe;
    uint8_t* sc_ibuf;
    int sc_isize;
    device* sc_wsmousedev;
    tpcalib_state sc_tpcalib;
    bool sc_enabled;
    bool sc_dying;
};

namespace {

void uep_intr(usbd_xfer* xfer, void* priv, usbd_status status)
{
    auto* sc = static_cast<uep_state*>(priv);
    // A cancelled transfer means that the pipe is being closed, so neither a message nor a stall
    // clear is wanted.
    if (status == USBD_CANCELLED)
        return;
    if (status != USBD_NORMAL_COMPLETION) {
        aprint_error_dev(sc->sc_dev, "status %d\n", status);
        usbd_clear_endpoint_stall_async(sc->sc_intr_pipe);
        return;
    }
    uint32_t length;
    usbd_get_xfer_status(xfer, nullptr, nullptr, &length, nullptr);
    // The buffer is the endpoint's packet size; what a short packet left out reads as 0.
    uint8_t p[UEP_PACKET] = {};
    // The copy is bounded by what arrived, by the buffer and by the packet. An empty transfer
    // leaves p[0] at 0 and is refused below for lack of the sync bit.
    memcpy(p, sc->sc_ibuf, min<size_t>(min<size_t>(length, size_t(sc->sc_isize)), UEP_PACKET));
    if (!(p[0] & UEP_SYNC)) {
        aprint_error_dev(sc->sc_dev, "bad input packet format\n");
        return;
    }
    // The mouse child can detach on its own, after which uep_childdet has cleared the pointer.
    if (!sc->sc_wsmousedev)
        return;
    const uint8_t mask = UEP_HIGH_MASK[p[0] >> UEP_RES_SHIFT & UEP_RES_MASK];
    // Each coordinate comes high byte first, y before x. With p[0] = 0x81 the mask is 0x0f, and
    // p[3] = 0x07 with p[4] = 0x68 gives 7 * 128 + 104 = 1000.
    const int raw_x = p[4] | (p[3] & mask) << 7;
    const int raw_y = p[2] | (p[1] & mask) << 7;
    // The panel's fixed scale, before any calibration.
    const int x = raw_x * 100 / 293 - 28;
    // The negative divisor turns the y axis round, so a larger raw value gives a smaller y. A raw
    // 1000 becomes 341 - 28 = 313 in x and -287 + 537 = 250 in y, as the divisions drop the
    // fraction.
    const int y = raw_y * 100 / -348 + 537;
    int sx, sy;
    tpcalib_trans(&sc->sc_tpcalib, x, y, &sx, &sy);
    // The mouse layer is entered with interrupts held at the splvm level, and the former level is
    // restored right after.
    const int s = splvm();
    wsmouse_input(sc->sc_wsmousedev, p[0] & UEP_TOUCH, sx, sy, 0, 0, MOUSE_ABSOLUTE_X | MOUSE_ABSOLUTE_Y);
    splx(s);
}

int uep_enable(void* cookie)
{
    auto* sc = static_cast<uep_state*>(cookie);
    if (sc->sc_dying)
        return EIO;
    // A second enable would replace the buffer and pipe still in use, so it is refused.
    if (sc->sc_enabled)
        return EBUSY;
    if (sc->sc_isize == 0)
        return 0;
    // May sleep for memory. The buffer has to exist before the pipe opens, because the transfers
    // write into it.
    sc->sc_ibuf = static_cast<uint8_t*>(kmem_alloc(size_t(sc->sc_isize), KM_SLEEP));
    if (usbd_open_pipe_intr(sc->sc_iface, uint8_t(sc->sc_intr_number), XFER_SHORT_OK, &sc->sc_intr_pipe, sc,
                            sc->sc_ibuf, uint32_t(sc->sc_isize), uep_intr, USBD_DEFAULT_INTERVAL)) {
        // The buffer goes back and the pointer is cleared, so a later close_pipe finds nothing to
        // free.
        kmem_free(std::exchange(sc->sc_ibuf, nullptr), size_t(sc->sc_isize));
        sc->sc_intr_pipe = nullptr;
        return EIO;
    }
    sc->sc_enabled = true;
    return 0;
}

void close_pipe(uep_state* sc)
{
    // The order matters: transfers are aborted before the pipe is closed, and the buffer they
    // write to is freed last. Each pointer is cleared as it is given up, so a second call does
    // nothing. uep_detach relies on that when the pipe was already closed by uep_disable.
    if (sc->sc_intr_pipe) {
        usbd_abort_pipe(sc->sc_intr_pipe);
        usbd_close_pipe(std::exchange(sc->sc_intr_pipe, nullptr));
    }
    if (sc->sc_ibuf)
        kmem_free(std::exchange(sc->sc_ibuf, nullptr), size_t(sc->sc_isize));
}

void uep_disable(void* cookie)
{
    auto* sc = static_cast<uep_state*>(cookie);
    if (!sc->sc_enabled) {
        aprint_error_dev(sc->sc_dev, "uep_disable: already disabled!\n");
        return;
    }
    close_pipe(sc);
    sc->sc_enabled = false;
}

int uep_ioctl(void* cookie, ioctl_word cmd, void* data, int flags, lwp* l)
{
    auto* sc = static_cast<uep_state*>(cookie);
    if (cmd == MSIOC_SET_CALIBRATION || cmd == MSIOC_GET_CALIBRATION)
        return tpcalib_ioctl(&sc->sc_tpcalib, cmd, data, flags, l);
    if (cmd == MSIOC_GET_TYPE) {
        *static_cast<int*>(data) = MOUSE_TYPE_TOUCH_PANEL;
        return 0;
    }
    if (cmd == MSIOC_GET_ID) {
        auto* id = static_cast<mouse_id*>(data);
        // Only the unique-identifier form is offered. The copy includes the terminating NUL, while
        // the length reported leaves it out.
        if (id->type != MOUSE_ID_TYPE_UID)
            return EINVAL;
        memcpy(id->data, UEP_UNIQUE_ID, sizeof UEP_UNIQUE_ID);
        id->length = sizeof UEP_UNIQUE_ID - 1;
        return 0;
    }
    // Tells the caller that the command was not handled here.
    return EPASSON;
}

constexpr mouse_accessops uep_accessops = {.enable = uep_enable, .ioctl = uep_ioctl, .disable = uep_disable};

int uep_match(device_t, cfdata*, void* aux)
{
    const auto* uaa = static_cast<usb_device_attach_args*>(aux);
    for (const uep_id& id : uep_devs)
        if (uaa->uaa_vendor == id.vendor && uaa->uaa_product == id.product)
            return UMATCH_VENDOR_PRODUCT;
    return UMATCH_NONE;
}

// The interface and its interrupt-in endpoint; false, with a message, when the device lacks them.
bool find_endpoint(uep_state* sc, device_t self)
{
    if (usbd_status err = usbd_set_config_index(sc->sc_udev, 0, true)) {
        aprint_error("\n%s: failed to set configuration, err=%s\n", device_xname(self), usbd_errstr(err));
        return false;
    }
    if (!usbd_get_config_descriptor(sc->sc_udev)) {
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
        // Other endpoints are passed over. If several are interrupt-in, the last one found is
        // kept, since the loop goes on to the end.
        if (UE_GET_DIR(ed->bEndpointAddress) == UE_DIR_IN &&
            UE_GET_XFERTYPE(ed->bmAttributes) == UE_INTERRUPT) {
            sc->sc_intr_number = ed->bEndpointAddress;
            sc->sc_isize = uint16_t(ed->wMaxPacketSize);
        }
    }
    // uep_attach stored the marker before calling, so it is still there only if the loop found
    // nothing.
    if (sc->sc_intr_number == UEP_NO_ENDPOINT) {
        aprint_error_dev(self, "Could not find interrupt in\n");
        return false;
    }
    return true;
}

void uep_attach(device_t, device_t self, void* aux)
{
    auto* sc = device_private<uep_state>(self);
    auto* uaa = static_cast<usb_device_attach_args*>(aux);
    usbd_attach_banner(self, uaa->uaa_device);
    sc->sc_dev = self;
    sc->sc_udev = uaa->uaa_device;
    sc->sc_intr_number = UEP_NO_ENDPOINT;
    sc->sc_intr_pipe = nullptr;
    sc->sc_isize = 0;
    sc->sc_enabled = false;

    if (!find_endpoint(sc, self)) {
        // With this set, uep_enable refuses to open a pipe on a unit that has no usable endpoint.
        sc->sc_dying = true;
        return;
    }

    // The request carries one data byte, which the controller does not look at.
    const usb_device_request req = {.bmRequestType = UT_WRITE_VENDOR_DEVICE,
                                    .bRequest = UEP_VENDOR_REQUEST,
                                    .wValue = UEP_VENDOR_VALUE,
                                    .wIndex = 0,
                                    .wLength = 1};
    uint8_t data = 0;
    (void)usbd_do_request(sc->sc_udev, &req, &data);

    usbd_add_drv_event(USB_EVENT_DRIVER_ATTACH, sc->sc_udev, self);
    // The softc is the cookie that the mouse layer hands back to uep_enable, uep_disable and
    // uep_ioctl.
    wsmouse_attach_info info_ws = {&uep_accessops, sc};
    sc->sc_wsmousedev = config_found(self, &info_ws, wsmousedevprint);
    tpcalib_init(&sc->sc_tpcalib);
    (void)tpcalib_ioctl(&sc->sc_tpcalib, MSIOC_SET_CALIBRATION, &default_calib, 0, nullptr);
}

int uep_detach(device_t self, int flags)
{
    auto* sc = device_private<uep_state>(self);
    close_pipe(sc);
    sc->sc_dying = true;
    // The calibration set last stays for the next panel.
    default_calib = sc->sc_tpcalib.saved;
    int error = 0;
    // Skipped when there is no child, either because attach stopped early or because the child has
    // already detached.
    if (sc->sc_wsmousedev)
        error = config_detach(sc->sc_wsmousedev, flags);
    usbd_add_drv_event(USB_EVENT_DRIVER_DETACH, sc->sc_udev, self);
    return error;
}

int uep_activate(device_t self, int action)
{
    if (action != CFACT_DEACTIVATE)
        return EOPNOTSUPP;
    device_private<uep_state>(self)->sc_dying = true;
    return 0;
}

void uep_childdet(device_t self, device_t child)
{
    auto* sc = device_private<uep_state>(self);
    if (sc->sc_wsmousedev == child)
        sc->sc_wsmousedev = nullptr;
}

} // namespace

cfattach uep_ca = {
    .name = "uep",
    .private_size = sizeof(uep_state),
    .match = uep_match,
    .attach = uep_attach,
    .detach = uep_detach,
    .activate = uep_activate,
    .child_detached = uep_childdet,
};
