// CDC Abstract Control Model functions: a control interface that takes the class requests and may report the
// serial state, and a data interface whose bulk pipes carry the bytes through a ucom child.
#include "dev/usb/umodemvar.h"

#include "abi/errno.h"
#include "abi/termios.h"
#include "abi/usb.h"
#include "dev/usb/usb_quirks.h"
#include "dev/usb/usbdivar.h"
#include "kern/device/device.h"
#include "kern/device/pmf.h"
#include "kern/log/printf.h"
#include "lib/string.h"

namespace {

// Capability bits are tested against bmCapabilities of the matching descriptor: the CM bit against
// sc_cm_cap, the two ACM bits against sc_acm_cap. They are not interchangeable.
constexpr uint8_t UDESC_CS_INTERFACE = 0x24;
constexpr uint8_t UDESCSUB_CDC_CM = 1, UDESCSUB_CDC_ACM = 2, UDESCSUB_CDC_UNION = 6;
constexpr int USB_CDC_CM_OVER_DATA = 0x02;
constexpr int USB_CDC_ACM_HAS_FEATURE = 0x01, USB_CDC_ACM_HAS_BREAK = 0x04;
constexpr uint8_t UICLASS_CDC = 2, UISUBCLASS_ACM = 2, UIPROTO_NONE = 0, UIPROTO_AT = 1;

// Requests and notifications are numbered separately, so 0x20 is both the line coding request sent
// to the device and the serial state notification received from it.
constexpr uint8_t UCDC_SET_COMM_FEATURE = 0x02, UCDC_SET_LINE_CODING = 0x20,
                  UCDC_SET_CONTROL_LINE_STATE = 0x22, UCDC_SEND_BREAK = 0x23, UCDC_N_SERIAL_STATE = 0x20;
constexpr uint16_t UCDC_ABSTRACT_STATE = 0x0001, UCDC_DATA_MULTIPLEXED = 0x0002;
constexpr uint16_t UCDC_BREAK_ON = 0xffff, UCDC_BREAK_OFF = 0;
constexpr uint8_t UCDC_LINE_DTR = 0x01, UCDC_LINE_RTS = 0x02;
constexpr uint8_t UCDC_N_SERIAL_DCD = 0x01, UCDC_N_SERIAL_DSR = 0x02, UCDC_N_SERIAL_RI = 0x08;
constexpr uint8_t UT_READ_CLASS_INTERFACE_NOTIFY = 0xa1;
constexpr unsigned UMODEM_BUFSIZE = 4096;
// An int outside the uint8_t range of endpoint addresses, so it cannot be mistaken for one.
constexpr int UMODEM_NO_ENDPOINT = -1;

// The class-specific interface descriptors that name the data interface and the capabilities.
struct cdc_cm_descriptor {
    uint8_t bLength, bDescriptorType, bDescriptorSubtype, bmCapabilities, bDataInterface;
};
struct cdc_acm_descriptor {
    uint8_t bLength, bDescriptorType, bDescriptorSubtype, bmCapabilities;
};
struct cdc_union_descriptor {
    uint8_t bLength, bDescriptorType, bDescriptorSubtype, bMasterInterface, bSlaveInterface[1];
};

// The 8-byte notification header; the data follow it.
struct cdc_notification {
    uint8_t bmRequestType, bNotification;
    le16 wValue, wIndex, wLength;
    uint8_t data[16];
};
// umodem_intr reads the receive buffer through this struct, so the struct and the buffer size
// constant must change together.
static_assert(sizeof(cdc_notification) == UMODEM_NOTIFICATION_SIZE);

// Sends one class request to the control interface, which wIndex selects even when the request
// concerns the data bytes. The outcome reaches the caller only if it passes result; set_line_state
// and the break request pass none and so go on regardless of failure.
void send_class_request(umodem_softc* sc, uint8_t request, uint16_t value, uint16_t length, void* data,
                        usbd_status* result = nullptr)
{
    const usb_device_request req = {.bmRequestType = UT_WRITE_CLASS_INTERFACE,
                                    .bRequest = request,
                                    .wValue = value,
                                    .wIndex = uint16_t(sc->sc_ctl_iface_no),
                                    .wLength = length};
    const usbd_status err = usbd_do_request(sc->sc_udev, &req, data);
    if (result)
        *result = err;
}

// Completion callback of the notification pipe that umodem_open sets up. It turns a serial state
// notification into the cached sc_lsr and sc_msr, then tells the child. Other notifications are
// dropped without touching the cache.
void umodem_intr(usbd_xfer* xfer, void* priv, usbd_status status)
{
    auto* sc = static_cast<umodem_softc*>(priv);
    if (sc->sc_dying)
        return;
    // A transfer that was cancelled or never started is what closing the pipe brings about, so it
    // passes silently. Another error is logged and the endpoint's stall cleared, so that later
    // notifications can arrive; the buffer is not parsed in either case.
    if (status != USBD_NORMAL_COMPLETION) {
        if (status == USBD_NOT_STARTED || status == USBD_CANCELLED)
            return;
        printf("%s: abnormal status: %s\n", device_xname(sc->sc_dev), usbd_errstr(status));
        usbd_clear_endpoint_stall_async(sc->sc_notify_pipe);
        return;
    }
    // What the packet did not bring is the last notification's: a short one changes nothing.
    constexpr uint32_t HEADER = offsetof(cdc_notification, data), SERIAL_STATE_LENGTH = 2;
    // The received count decides which bytes of sc_notify_buf are new. A full serial state is 8
    // header bytes plus 2 data bytes, so 10 in all.
    uint32_t count;
    usbd_get_xfer_status(xfer, nullptr, nullptr, &count, nullptr);
    const auto* n = reinterpret_cast<const cdc_notification*>(sc->sc_notify_buf);
    if (count < HEADER || n->bmRequestType != UT_READ_CLASS_INTERFACE_NOTIFY ||
        n->bNotification != UCDC_N_SERIAL_STATE)
        return;
    if (uint16_t(n->wLength) != SERIAL_STATE_LENGTH) {
        printf("%s: Invalid notification length! (%d)\n", device_xname(sc->sc_dev),
               int(uint16_t(n->wLength)));
        return;
    }
    // The header may announce 2 data bytes in a packet that ends before them. With a count of 8 or
    // 9 the state is incomplete and the cached values stay.
    if (count < HEADER + SERIAL_STATE_LENGTH)
        return;
    // The used bits all lie in the first data byte. For example 0x03 has DCD and DSR set and RI
    // clear, which gives UMSR_DSR | UMSR_DCD.
    const uint8_t state = n->data[0];
    sc->sc_lsr = 0;
    sc->sc_msr = (state & UCDC_N_SERIAL_RI ? UMSR_RI : 0) | (state & UCDC_N_SERIAL_DSR ? UMSR_DSR : 0) |
                 (state & UCDC_N_SERIAL_DCD ? UMSR_DCD : 0);
    // The cache is written before this call, so a status query made in response sees the new
    // lines. The child can be absent, hence the test.
    if (sc->sc_subdev)
        ucom_status_change(sc->sc_subdev);
}

// The request carries both lines at once, so the value is rebuilt from the two cached fields and a
// change to one line repeats the other. DTR and RTS both on give 0x03. Callers must store the new
// value first.
void set_line_state(umodem_softc* sc)
{
    const uint16_t value = (sc->sc_dtr ? UCDC_LINE_DTR : 0) | (sc->sc_rts ? UCDC_LINE_RTS : 0);
    send_class_request(sc, UCDC_SET_CONTROL_LINE_STATE, value, 0, nullptr);
}

// The control interface's index among the configuration's interfaces.
int interface_index(usbd_device* dev, const usbd_interface* iface)
{
    // Compares addresses, so iface must point into ud_ifaces itself; a copy would not be found and
    // would yield 0.
    for (int i = 0; i < dev->ud_cdesc->bNumInterface; i++)
        if (&dev->ud_ifaces[i] == iface)
            return i;
    return 0;
}

} // namespace

// Returns the number of the data interface, or -1 if no descriptor names one, and fills in both
// capability bytes, which stay 0 when their descriptor is absent or too short. It only reads
// descriptors and needs no softc, so both match and attach can use it.
int umodem_get_caps(usbd_device* dev, int* cm, int* acm, const usb_interface_descriptor* id)
{
    *cm = *acm = 0;
    const uint32_t quirks = usbd_get_quirks(dev)->uq_flags;
    // With this quirk no descriptors are consulted: the data interface is taken to be number 0 and
    // no capabilities are reported.
    if (quirks & UQ_NO_UNION_NRM)
        return 0;
    // Class descriptors that may lie anywhere in the configuration are looked for everywhere.
    const usb_interface_descriptor* within = quirks & UQ_LOST_CS_DESC ? nullptr : id;
    // The call management descriptor has priority and the union descriptor is only a fallback. If
    // the former says 1, the union is never looked up. Each bLength is checked against the struct,
    // so a truncated descriptor is treated as missing instead of being read past its end.
    int data = -1;
    if (auto* d = reinterpret_cast<const cdc_cm_descriptor*>(
            usb_find_desc_if(dev, UDESC_CS_INTERFACE, UDESCSUB_CDC_CM, within));
        d && d->bLength >= sizeof *d) {
        *cm = d->bmCapabilities;
        data = d->bDataInterface;
    }
    if (auto* d = reinterpret_cast<const cdc_acm_descriptor*>(
            usb_find_desc_if(dev, UDESC_CS_INTERFACE, UDESCSUB_CDC_ACM, within));
        d && d->bLength >= sizeof *d)
        *acm = d->bmCapabilities;
    if (data == -1) {
        if (auto* d = reinterpret_cast<const cdc_union_descriptor*>(
                usb_find_desc_if(dev, UDESC_CS_INTERFACE, UDESCSUB_CDC_UNION, within));
            d && d->bLength >= sizeof *d)
            data = d->bSlaveInterface[0];
    }
    return data;
}

// Sets up the softc and fills in the ucom arguments, then attaches the child. The caller supplies
// methods and portno, and may preset buffer sizes. Returns 0 on success; on failure returns 1 with
// sc_dying set, so the methods that check it refuse to work.
int umodem_common_attach(device* self, umodem_softc* sc, usb_interface_attach_args* uiaa,
                         ucom_attach_args* ucaa)
{
    sc->sc_dev = self;
    sc->sc_udev = uiaa->uiaa_device;
    sc->sc_ctl_iface = uiaa->uiaa_iface;
    sc->sc_dying = false;
    const usb_interface_descriptor* id = usbd_get_interface_descriptor(sc->sc_ctl_iface);
    char* info = usbd_devinfo_alloc(uiaa->uiaa_device, false);
    aprint_normal_dev(self, "%s, iclass %d/%d\n", info, id->bInterfaceClass, id->bInterfaceSubClass);
    usbd_devinfo_free(info);
    sc->sc_ctl_iface_no = id->bInterfaceNumber;

    auto fail = [sc] {
        sc->sc_dying = true;
        return 1;
    };
    sc->sc_data_iface_no = umodem_get_caps(sc->sc_udev, &sc->sc_cm_cap, &sc->sc_acm_cap, id);
    if (sc->sc_data_iface_no == -1) {
        aprint_error_dev(self, "no pointer to data interface\n");
        return fail();
    }
    aprint_normal_dev(self, "data interface %d, has %sCM over data, has %sbreak\n", sc->sc_data_iface_no,
                      sc->sc_cm_cap & USB_CDC_CM_OVER_DATA ? "" : "no ",
                      sc->sc_acm_cap & USB_CDC_ACM_HAS_BREAK ? "" : "no ");

    // The data interface is this driver's: no other may attach to it.
    sc->sc_data_iface = nullptr;
    // Clearing the slot in the shared array is what claims the interface. Slots can already be
    // null, so each is tested before its descriptor is read.
    for (int i = 0; i < uiaa->uiaa_nifaces; i++) {
        usbd_interface* iface = uiaa->uiaa_ifaces[i];
        if (iface && usbd_get_interface_descriptor(iface)->bInterfaceNumber == sc->sc_data_iface_no) {
            sc->sc_data_iface = iface;
            uiaa->uiaa_ifaces[i] = nullptr;
            break;
        }
    }
    if (!sc->sc_data_iface) {
        aprint_error_dev(self, "no data interface\n");
        return fail();
    }

    // -1 marks a direction not yet found. Both directions are required, and if an interface has
    // several bulk endpoints in one direction, the last one is used.
    ucaa->bulkin = ucaa->bulkout = -1;
    const usb_interface_descriptor* data_id = usbd_get_interface_descriptor(sc->sc_data_iface);
    for (int i = 0; i < data_id->bNumEndpoints; i++) {
        const usb_endpoint_descriptor* ed = usbd_interface2endpoint_descriptor(sc->sc_data_iface, uint8_t(i));
        if (!ed) {
            aprint_error_dev(self, "no endpoint descriptor for %d\n)", i);
            return fail();
        }
        if (UE_GET_XFERTYPE(ed->bmAttributes) != UE_BULK)
            continue;
        if (UE_GET_DIR(ed->bEndpointAddress) == UE_DIR_IN)
            ucaa->bulkin = ed->bEndpointAddress;
        else
            ucaa->bulkout = ed->bEndpointAddress;
    }
    if (ucaa->bulkin == -1) {
        aprint_error_dev(self, "Could not find data bulk in\n");
        return fail();
    }
    if (ucaa->bulkout == -1) {
        aprint_error_dev(self, "Could not find data bulk out\n");
        return fail();
    }

    // The quirk enables the mode without looking at the capabilities or sending a request.
    // Otherwise the device must advertise it, and if it also supports the feature request, it must
    // accept that request or the attach fails.
    if (usbd_get_quirks(sc->sc_udev)->uq_flags & UQ_ASSUME_CM_OVER_DATA) {
        sc->sc_cm_over_data = 1;
    } else if (sc->sc_cm_cap & USB_CDC_CM_OVER_DATA) {
        if (sc->sc_acm_cap & USB_CDC_ACM_HAS_FEATURE) {
            // The value travels low byte first, so 0x0002 is sent as the bytes 02 00 whatever the
            // host's byte order.
            uint8_t state[2] = {uint8_t(UCDC_DATA_MULTIPLEXED), uint8_t(UCDC_DATA_MULTIPLEXED >> 8)};
            usbd_status err;
            send_class_request(sc, UCDC_SET_COMM_FEATURE, UCDC_ABSTRACT_STATE, sizeof state, state, &err);
            if (err) {
                aprint_error_dev(self, "could not set data multiplex mode\n");
                return fail();
            }
        }
        sc->sc_cm_over_data = 1;
    }

    // The notification endpoint is optional. Without one the attach still succeeds, umodem_open
    // opens no pipe, and no line changes are received.
    sc->sc_notify_addr = UMODEM_NO_ENDPOINT;
    for (int i = 0; i < id->bNumEndpoints; i++) {
        const usb_endpoint_descriptor* ed = usbd_interface2endpoint_descriptor(sc->sc_ctl_iface, uint8_t(i));
        // One of packet size 0 can bring no notification: it counts as none.
        if (ed && UE_GET_DIR(ed->bEndpointAddress) == UE_DIR_IN &&
            UE_GET_XFERTYPE(ed->bmAttributes) == UE_INTERRUPT && uint16_t(ed->wMaxPacketSize) > 0) {
            aprint_verbose_dev(self, "status change notification available\n");
            sc->sc_notify_addr = ed->bEndpointAddress;
        }
    }

    // -1 equals neither 0 nor 1, so the first DTR setting in umodem_set is sent to the device even
    // when it is off.
    sc->sc_dtr = -1;
    // Only sizes left at 0 get the default, so a caller's own choice survives.
    for (unsigned* size : {&ucaa->ibufsize, &ucaa->ibufsizepad, &ucaa->obufsize})
        if (*size == 0)
            *size = UMODEM_BUFSIZE;
    ucaa->opkthdrlen = 0;
    ucaa->udev = sc->sc_udev;
    ucaa->iface = sc->sc_data_iface;
    ucaa->arg = sc;
    // The functions of a device with several get ports 0, 1, 2 ...
    if (ucaa->portno == UCOM_UNK_PORTNO)
        ucaa->portno = interface_index(sc->sc_udev, sc->sc_ctl_iface) / 2;

    // The child is attached last, because its methods may use the softc from then on through the
    // arg set above.
    usbd_add_drv_event(USB_EVENT_DRIVER_ATTACH, sc->sc_udev, self);
    sc->sc_subdev = ucom_attach_port(self, ucaa);
    return 0;
}

// Opens the notification pipe, if there is an endpoint and it is not already open. On failure the
// pointer is reset to null, so a later open tries again and close has nothing to release.
int umodem_open(void* cookie, int)
{
    auto* sc = static_cast<umodem_softc*>(cookie);
    if (sc->sc_dying)
        return EIO;
    if (sc->sc_notify_addr != UMODEM_NO_ENDPOINT && !sc->sc_notify_pipe) {
        if (usbd_open_pipe_intr(sc->sc_ctl_iface, uint8_t(sc->sc_notify_addr), XFER_SHORT_OK,
                                &sc->sc_notify_pipe, sc, sc->sc_notify_buf, sizeof sc->sc_notify_buf,
                                umodem_intr, USBD_DEFAULT_INTERVAL)) {
            sc->sc_notify_pipe = nullptr;
            return EIO;
        }
    }
    return 0;
}

static void close_notify_pipe(umodem_softc* sc)
{
    // The pointer is cleared before the pipe is torn down, so a second call does nothing. The
    // abort comes before the close so that no transfer is pending when the pipe goes.
    if (usbd_pipe* pipe = std::exchange(sc->sc_notify_pipe, nullptr)) {
        usbd_abort_pipe(pipe);
        usbd_close_pipe(pipe);
    }
}

void umodem_close(void* cookie, int)
{
    auto* sc = static_cast<umodem_softc*>(cookie);
    // Once sc_dying is set, umodem_common_detach closes the pipe itself, and this method leaves it
    // alone.
    if (!sc->sc_dying)
        close_notify_pipe(sc);
}

// Answers from the cache that umodem_intr fills; the device is not asked. Either pointer may be
// null if the caller does not want that value.
void umodem_get_status(void* cookie, int, uint8_t* lsr, uint8_t* msr)
{
    auto* sc = static_cast<umodem_softc*>(cookie);
    if (lsr)
        *lsr = sc->sc_lsr;
    if (msr)
        *msr = sc->sc_msr;
}

void umodem_set(void* cookie, int, int line, int on)
{
    auto* sc = static_cast<umodem_softc*>(cookie);
    if (sc->sc_dying)
        return;
    // Any nonzero value becomes 1, so that comparing with the cached state detects real changes
    // only and repeated settings cost no request.
    const int8_t value = on ? 1 : 0;
    switch (line) {
    case UCOM_SET_DTR:
        if (sc->sc_dtr == value)
            return;
        sc->sc_dtr = value;
        return set_line_state(sc);
    case UCOM_SET_RTS:
        if (sc->sc_rts == value)
            return;
        sc->sc_rts = value;
        return set_line_state(sc);
    // Break is not cached, so each call sends a request. The value is a duration in which 0xffff
    // means until further notice, and 0 ends it. Devices without the capability are skipped
    // silently.
    case UCOM_SET_BREAK:
        if (sc->sc_acm_cap & USB_CDC_ACM_HAS_BREAK)
            send_class_request(sc, UCDC_SEND_BREAK, on ? UCDC_BREAK_ON : UCDC_BREAK_OFF, 0, nullptr);
        return;
    default:
        return;
    }
}

// Converts terminal settings to the form the device takes. It starts from a zeroed struct and
// touches no softc, so equal settings give equal results for the comparison in umodem_param.
usb_cdc_line_state umodem_line_coding(const termios* t)
{
    usb_cdc_line_state ls = {};
    const uint32_t rate = uint32_t(t->ospeed);
    // The rate is stored low byte first, independent of host order: 115200 is 0x0001c200 and
    // becomes 00 c2 01 00.
    for (unsigned i = 0; i < 4; i++)
        ls.dwDTERate[i] = uint8_t(rate >> (8 * i));
    ls.bCharFormat = t->cflag & CSTOPB ? UCDC_STOP_BIT_2 : UCDC_STOP_BIT_1;
    // PARODD counts only when PARENB is set; alone it still gives no parity.
    ls.bParityType = !(t->cflag & PARENB) ? UCDC_PARITY_NONE
                     : t->cflag & PARODD  ? UCDC_PARITY_ODD
                                          : UCDC_PARITY_EVEN;
    static constexpr uint8_t bits[] = {5, 6, 7, 8};
    // The character size codes are evenly spaced multiples of CS6 starting at 0 for CS5, so the
    // division yields an index from 0 to 3. CS8 gives 3 and thus 8 bits.
    ls.bDataBits = bits[(t->cflag & CSIZE) / CS6];
    return ls;
}

usbd_status umodem_set_line_coding(umodem_softc* sc, usb_cdc_line_state* ls)
{
    usbd_status err;
    send_class_request(sc, UCDC_SET_LINE_CODING, 0, sizeof *ls, ls, &err);
    return err;
}

int umodem_param(void* cookie, int, termios* t)
{
    auto* sc = static_cast<umodem_softc*>(cookie);
    if (sc->sc_dying)
        return EIO;
    usb_cdc_line_state ls = umodem_line_coding(t);
    // Settings that come out the same as the last accepted ones need no request.
    if (memcmp(&ls, &sc->sc_line_state, sizeof ls) == 0)
        return 0;
    if (umodem_set_line_coding(sc, &ls))
        return EPASSON;
    // Remembered only after the device accepted it. After a failure the old value stays, so asking
    // for the same settings again sends the request again.
    sc->sc_line_state = ls;
    return 0;
}

int umodem_ioctl(void* cookie, int, ioctl_word cmd, void* data, int, lwp*)
{
    auto* sc = static_cast<umodem_softc*>(cookie);
    if (sc->sc_dying)
        return EIO;
    switch (cmd) {
    case USB_GET_CM_OVER_DATA:
        *static_cast<int*>(data) = sc->sc_cm_over_data;
        return 0;
    case USB_SET_CM_OVER_DATA:
        return 0;
    default:
        return EPASSON;
    }
}

int umodem_common_detach(umodem_softc* sc, int flags)
{
    // Set before anything is torn down, so that the callback and the methods that check it return
    // early while the pipe and the child go away.
    sc->sc_dying = true;
    close_notify_pipe(sc);
    const int error = ucom_detach_port(&sc->sc_subdev, flags);
    usbd_add_drv_event(USB_EVENT_DRIVER_DETACH, sc->sc_udev, sc->sc_dev);
    return error;
}

// The cookie each of these receives is the softc that umodem_common_attach puts in arg.
constinit const ucom_methods umodem_methods = {
    .get_status = umodem_get_status,
    .set = umodem_set,
    .param = umodem_param,
    .ioctl = umodem_ioctl,
    .open = umodem_open,
    .close = umodem_close,
    .read = nullptr,
    .write = nullptr,
};

namespace {

// Accepts an abstract control interface only if its data interface can be determined, since attach
// could not work without it. The capabilities are discarded here and read again by attach.
int umodem_match(device_t, cfdata*, void* aux)
{
    auto* uiaa = static_cast<usb_interface_attach_args*>(aux);
    if (uiaa->uiaa_class != UICLASS_CDC || uiaa->uiaa_subclass != UISUBCLASS_ACM ||
        (uiaa->uiaa_proto != UIPROTO_NONE && uiaa->uiaa_proto != UIPROTO_AT))
        return UMATCH_NONE;
    int cm, acm;
    if (umodem_get_caps(uiaa->uiaa_device, &cm, &acm, usbd_get_interface_descriptor(uiaa->uiaa_iface)) == -1)
        return UMATCH_NONE;
    return UMATCH_IFACECLASS_IFACESUBCLASS_IFACEPROTO;
}

void umodem_attach(device_t, device_t self, void* aux)
{
    auto* sc = device_private<umodem_softc>(self);
    ucom_attach_args ucaa = {};
    // Lets umodem_common_attach derive the port number: control interfaces at index 0, 2 and 4
    // become ports 0, 1 and 2.
    ucaa.portno = UCOM_UNK_PORTNO;
    ucaa.methods = &umodem_methods;
    aprint_naive("\n");
    aprint_normal("\n");
    // Failing to register for power management is only reported; the attach goes on.
    if (!pmf_device_register(self, nullptr, nullptr))
        aprint_error_dev(self, "couldn't establish power handler\n");
    (void)umodem_common_attach(self, sc, static_cast<usb_interface_attach_args*>(aux), &ucaa);
}

int umodem_detach(device_t self, int flags)
{
    pmf_device_deregister(self);
    return umodem_common_detach(device_private<umodem_softc>(self), flags);
}

// Called when the child goes away by itself. It passes the address of sc_subdev, the pointer
// umodem_intr tests before notifying the child.
void umodem_childdet(device_t self, device_t child)
{
    ucom_forget_port(&device_private<umodem_softc>(self)->sc_subdev, child);
}

} // namespace

// private_size must be that of umodem_softc, because attach, detach and childdet take the device's
// private area as that type.
cfattach umodem_ca = {
    .name = "umodem",
    .private_size = sizeof(umodem_softc),
    .match = umodem_match,
    .attach = umodem_attach,
    .detach = umodem_detach,
    .child_detached = umodem_childdet,
};
