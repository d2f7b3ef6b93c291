// Handheld organisers that offer their synchronisation and debugging channels as serial ports. At attach
// the handheld says which logical ports it has and on which bulk endpoints; each becomes a `ucom` port.
// There is no line to program: the ports always show carrier and take any setting.
#include "abi/errno.h"
#include "dev/usb/ucomvar.h"
#include "dev/usb/usbdivar.h"
#include "kern/device/device.h"
#include "kern/log/printf.h"

namespace {

constexpr int UVISOR_MAX_CONN = 8;
constexpr unsigned UVISOR_IBUFSIZE = 64, UVISOR_OBUFSIZE = 1024;
constexpr uint8_t UVISOR_REQUEST_TYPE = UT_READ | UT_VENDOR | UT_ENDPOINT;
constexpr uint8_t UVISOR_REQUEST_BYTES_AVAILABLE = 1, UVISOR_CLOSE_NOTIFICATION = 2,
                  UVISOR_GET_CONNECTION_INFORMATION = 3, UPALM_GET_EXT_CONNECTION_INFORMATION = 4;
constexpr uint16_t UVISOR_BYTES_AVAILABLE_INDEX = 5;

// The flag decides which connection request `uvisor_init` sends and which answer `uvisor_attach`
// reads.
constexpr uint16_t PALM4 = 0x01, VISOR = 0x02;

// The Visor's answer: a count, then a function and an endpoint number per port.
struct uvisor_connection_info {
    uint8_t num_ports[2];
    struct {
        uint8_t port_function_id;
        uint8_t port;
    } connections[UVISOR_MAX_CONN];
};
// The answer is received straight into this record, so padding would shift the fields: 2 count
// bytes and 8 pairs make 18.
static_assert(sizeof(uvisor_connection_info) == 18);

// The later handhelds' answer, which may put a port's two directions on different endpoints.
struct uvisor_palm_connection_info {
    uint8_t num_ports;
    uint8_t endpoint_numbers_different;
    uint8_t reserved1[2];
    struct {
        uint8_t port_function_id[4];
        uint8_t port;
        uint8_t end_point_info; // bulk-in number in the high nibble, bulk-out in the low
        uint8_t reserved[2];
    } connections[UVISOR_MAX_CONN];
};
// A 4-byte head and 8 entries of 8 bytes make 68; this size is also the length asked for in the
// request.
static_assert(sizeof(uvisor_palm_connection_info) == 68);

// `devno` has to stay the first member, because `uvisor_lookup` turns a pointer to it back into a
// pointer to the whole row.
struct uvisor_devno {
    usb_devno devno;
    uint16_t flags;
};

constexpr uvisor_devno uvisor_devs[] = {
    {{0x082d, 0x0100}, VISOR}, {{0x082d, 0x0200}, PALM4}, {{0x082d, 0x0300}, PALM4},
    {{0x0830, 0x0001}, PALM4}, {{0x0830, 0x0002}, PALM4}, {{0x0830, 0x0003}, PALM4},
    {{0x0830, 0x0020}, PALM4}, {{0x0830, 0x0040}, PALM4}, {{0x0830, 0x0050}, PALM4},
    {{0x0830, 0x0031}, PALM4}, {{0x0830, 0x0060}, PALM4}, {{0x0830, 0x0061}, PALM4},
    {{0x0830, 0x0070}, PALM4}, {{0x054c, 0x0066}, PALM4}, {{0x054c, 0x009a}, PALM4},
    {{0x054c, 0x0095}, PALM4}, {{0x054c, 0x00da}, PALM4}, {{0x054c, 0x0038}, 0},
};

const char* function_name(uint8_t id)
{
    switch (id) {
    case 0:
        return "Generic";
    case 1:
        return "Debugger";
    case 2:
        return "HotSync";
    case 4:
        return "Remote File System";
    default:
        return "unknown";
    }
}

const uvisor_devno* uvisor_lookup(const usb_device_attach_args* uaa)
{
    // The table is walked with the full row size as stride, so the flags between the ids are
    // stepped over. No match gives null, which `uvisor_match` relies on.
    return reinterpret_cast<const uvisor_devno*>(
        usb_match_device(&uvisor_devs[0].devno, countof(uvisor_devs), sizeof(uvisor_devno),
                         uint16_t(uaa->uaa_vendor), uint16_t(uaa->uaa_product)));
}

} // namespace

struct uvisor_softc {
    device* sc_dev;
    usbd_device* sc_udev;
    usbd_interface* sc_iface;
    // Indexed by the position of the port in the handheld's answer, not by its port number.
    device* sc_subdevs[UVISOR_MAX_CONN];
    // Number of entries taken from the answer, at most `UVISOR_MAX_CONN`; a Visor entry that was
    // skipped for its endpoints still counts.
    int sc_numcon;
    uint16_t sc_flags;
    // Set when attach fails or detach begins, and not cleared here. From then on opens fail with
    // `EIO` and closes send nothing to the handheld.
    bool sc_dying;
};

namespace {

// Every request here is a vendor read on the default pipe, so `data` must have room for `length`
// bytes.
usbd_status uvisor_request(uvisor_softc* sc, uint8_t request, uint16_t index, uint16_t length, void* data)
{
    const usb_device_request r = {.bmRequestType = UVISOR_REQUEST_TYPE,
                                  .bRequest = request,
                                  .wValue = 0,
                                  .wIndex = index,
                                  .wLength = length};
    int actlen = 0;
    // A reply shorter than `length` counts as success and `actlen` is not passed back, so callers
    // cannot tell how much of `data` was filled.
    return usbd_do_request_flags(sc->sc_udev, &r, data, USBD_SHORT_XFER_OK, &actlen, USBD_DEFAULT_TIMEOUT);
}

int uvisor_open(void* cookie, int) { return static_cast<uvisor_softc*>(cookie)->sc_dying ? EIO : 0; }

void uvisor_close(void* cookie, int)
{
    auto* sc = static_cast<uvisor_softc*>(cookie);
    // Once the device is going away there is no point in a control request to it.
    if (sc->sc_dying)
        return;
    // The close notification is a read, so it needs a buffer for the reply; the contents and the
    // status are both ignored, since a close cannot be refused.
    uvisor_connection_info answer;
    (void)uvisor_request(sc, UVISOR_CLOSE_NOTIFICATION, 0, sizeof answer, &answer);
}

constexpr ucom_methods uvisor_methods = {.get_status = nullptr,
                                         .set = nullptr,
                                         .param = nullptr,
                                         .ioctl = nullptr,
                                         .open = uvisor_open,
                                         .close = uvisor_close,
                                         .read = nullptr,
                                         .write = nullptr};

// Asks for the ports in the form the handheld speaks; the answer in whichever record applies.
usbd_status uvisor_init(uvisor_softc* sc, uvisor_connection_info* ci, uvisor_palm_connection_info* cpi)
{
    usbd_status err = USBD_NORMAL_COMPLETION;
    if (sc->sc_flags & VISOR)
        err = uvisor_request(sc, UVISOR_GET_CONNECTION_INFORMATION, 0, sizeof *ci, ci);
    // Skipped if the first request failed, so that its error is the one returned.
    if (!err && (sc->sc_flags & PALM4))
        err = uvisor_request(sc, UPALM_GET_EXT_CONNECTION_INFORMATION, 0, sizeof *cpi, cpi);
    if (err)
        return err;
    // The reply itself is not looked at, but a failure of this last request still makes the whole
    // initialisation fail.
    uint8_t available[2];
    return uvisor_request(sc, UVISOR_REQUEST_BYTES_AVAILABLE, UVISOR_BYTES_AVAILABLE_INDEX, sizeof available,
                          available);
}

// The number of bulk endpoints of the interface with that number in each direction.
void count_endpoints(usbd_interface* iface, int number, int* in, int* out)
{
    *in = *out = 0;
    const usb_interface_descriptor* id = usbd_get_interface_descriptor(iface);
    for (int i = 0; i < id->bNumEndpoints; i++) {
        const usb_endpoint_descriptor* ed = usbd_interface2endpoint_descriptor(iface, uint8_t(i));
        // The direction bit is left out of the comparison, so for number 2 both 0x02 and 0x82 pass
        // and are told apart below. Endpoints that are not bulk are passed over even if the number
        // fits.
        if (!ed || UE_GET_XFERTYPE(ed->bmAttributes) != UE_BULK ||
            UE_GET_ADDR(ed->bEndpointAddress) != number)
            continue;
        ++*(UE_GET_DIR(ed->bEndpointAddress) == UE_DIR_IN ? in : out);
    }
}

int uvisor_match(device_t, cfdata*, void* aux)
{
    return uvisor_lookup(static_cast<usb_device_attach_args*>(aux)) ? UMATCH_VENDOR_PRODUCT : UMATCH_NONE;
}

void uvisor_attach(device_t, device_t self, void* aux)
{
    auto* sc = device_private<uvisor_softc>(self);
    auto* uaa = static_cast<usb_device_attach_args*>(aux);
    sc->sc_dev = self;
    sc->sc_udev = uaa->uaa_device;
    usbd_attach_banner(self, uaa->uaa_device);

    // The configuration has to be set before the interface is asked for, because interfaces exist
    // only in a configured device.
    if (usbd_status err = usbd_set_config_index(sc->sc_udev, 0, true)) {
        aprint_error("\n%s: failed to set configuration, err=%s\n", device_xname(self), usbd_errstr(err));
        // Attach has no return value, so a failure leaves its trace in this flag, and the function
        // returns before any port is attached.
        sc->sc_dying = true;
        return;
    }
    if (usbd_status err = usbd_device2interface_handle(sc->sc_udev, 0, &sc->sc_iface)) {
        aprint_error("\n%s: failed to get interface, err=%s\n", device_xname(self), usbd_errstr(err));
        sc->sc_dying = true;
        return;
    }
    // Not null here: `uvisor_match` accepted the device through the same lookup.
    sc->sc_flags = uvisor_lookup(uaa)->flags;
    if (!(sc->sc_flags & (VISOR | PALM4))) {
        aprint_error_dev(self, "init failed, device type is neither visor nor palm\n");
        sc->sc_dying = true;
        return;
    }
    // Both records start zeroed because a short reply is accepted; a count that did not arrive
    // then reads as zero ports.
    uvisor_connection_info ci = {};
    uvisor_palm_connection_info cpi = {};
    if (usbd_status err = uvisor_init(sc, &ci, &cpi)) {
        aprint_error_dev(self, "init failed, %s\n", usbd_errstr(err));
        sc->sc_dying = true;
        return;
    }
    usbd_add_drv_event(USB_EVENT_DRIVER_ATTACH, sc->sc_udev, self);

    // One argument record serves all the ports. The fields set here are common to them, and the
    // loops below rewrite only the number, the endpoints and the label before each attach.
    ucom_attach_args ucaa = {};
    ucaa.ibufsize = ucaa.ibufsizepad = UVISOR_IBUFSIZE;
    ucaa.obufsize = UVISOR_OBUFSIZE;
    ucaa.udev = sc->sc_udev;
    ucaa.iface = sc->sc_iface;
    ucaa.methods = &uvisor_methods;
    ucaa.arg = sc;

    if (sc->sc_flags & VISOR) {
        // The count comes low byte first: bytes 3 and 0 give 3, while 0 and 1 give 256, which the
        // next line cuts to 8 so that the loop stays inside `connections` and `sc_subdevs`.
        const int ports = ci.num_ports[0] | ci.num_ports[1] << 8;
        sc->sc_numcon = ports > UVISOR_MAX_CONN ? UVISOR_MAX_CONN : ports;
        for (int i = 0; i < sc->sc_numcon; i++) {
            const uint8_t port = ci.connections[i].port;
            int in, out;
            count_endpoints(sc->sc_iface, port, &in, &out);
            // The port number doubles as the endpoint number in both directions, so exactly one
            // bulk endpoint each way must carry it. A port that fails this is left out and the
            // others still attach.
            if (in != 1 || out != 1) {
                aprint_error_dev(self, "no proper endpoints for port %d (%d,%d)\n", port, in, out);
                continue;
            }
            ucaa.portno = port;
            ucaa.bulkin = port | UE_DIR_IN;
            ucaa.bulkout = port;
            ucaa.info = function_name(ci.connections[i].port_function_id);
            sc->sc_subdevs[i] = ucom_attach_port(self, &ucaa);
        }
        // The other record was not asked for on a device flagged only as a Visor, so the loop
        // below must not run.
        return;
    }
    sc->sc_numcon = cpi.num_ports > UVISOR_MAX_CONN ? UVISOR_MAX_CONN : cpi.num_ports;
    for (int i = 0; i < sc->sc_numcon; i++) {
        const auto& c = cpi.connections[i];
        // Here the port is numbered by its place in the answer, whereas the Visor branch uses the
        // number the handheld gave.
        ucaa.portno = i;
        ucaa.info = "sync";
        if (cpi.endpoint_numbers_different) {
            // An `end_point_info` of 0x21 gives bulk-in address 0x82 and bulk-out address 0x01.
            ucaa.bulkin = (c.end_point_info >> 4) | UE_DIR_IN;
            ucaa.bulkout = c.end_point_info & 0x0f;
        } else {
            // With shared numbers, port 3 reads from 0x83 and writes to 0x03.
            ucaa.bulkin = c.port | UE_DIR_IN;
            ucaa.bulkout = c.port;
        }
        sc->sc_subdevs[i] = ucom_attach_port(self, &ucaa);
    }
}

int uvisor_detach(device_t self, int flags)
{
    auto* sc = device_private<uvisor_softc>(self);
    // Set before the ports are detached, so that a close caused by the detach sends no request and
    // a new open is refused.
    sc->sc_dying = true;
    int error = 0;
    // By reference, so that `ucom_detach_port` gets the address of the slot itself and not of a
    // copy. Every slot is tried even after a failure; the errors are ORed together, so the result
    // is reliable as zero or nonzero but not as one particular error code.
    for (device*& child : sc->sc_subdevs)
        error |= ucom_detach_port(&child, flags);
    if (sc->sc_udev)
        usbd_add_drv_event(USB_EVENT_DRIVER_DETACH, sc->sc_udev, self);
    return error;
}

void uvisor_childdet(device_t self, device_t child)
{
    // The slot holding the child is not known here, so each one is offered along with the child
    // that has gone.
    for (device*& slot : device_private<uvisor_softc>(self)->sc_subdevs)
        ucom_forget_port(&slot, child);
}

} // namespace

cfattach uvisor_ca = {
    .name = "uvisor",
    .private_size = sizeof(uvisor_softc),
    .match = uvisor_match,
    .attach = uvisor_attach,
    .detach = uvisor_detach,
    .child_detached = uvisor_childdet,
};
