// The software root hub: standard requests to the root hub answered from canned descriptors, and
// everything else handed to the controller's rhctrl method.
//
// The controller's part runs without the bus lock (it may sleep); abort waits for it on "usbrhxfer".
#include "dev/usb/usbdivar.h"
#include "kern/log/printf.h"
#include "lib/string.h"

namespace {

// Answers control transfers sent to the root hub without any wire traffic. roothub_ctrl_start
// reads the request, and roothub_prepare puts the generic answer in the transfer buffer and
// returns its length or a negative marker. Unless the request is refused, the controller's rhctrl
// then sees the request together with that prepared answer, and its return value decides the final
// length or failure. While rhctrl runs with the bus lock dropped, ub_rhxfer names the transfer it
// is working on, and abort waits for that field to change. The transfer is completed before start
// returns.
constexpr uint8_t usbroothub_devd1[] = {0x12, 0x01, 0x00, 0x01, 0x09, 0x00, 0x00, 0x40, 0x00,
                                        0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x02, 0x00, 0x01};
constexpr uint8_t usbroothub_devd2[] = {0x12, 0x01, 0x00, 0x02, 0x09, 0x00, 0x01, 0x40, 0x00,
                                        0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x02, 0x00, 0x01};
constexpr uint8_t usbroothub_devd3[] = {0x12, 0x01, 0x00, 0x03, 0x09, 0x00, 0x03, 0x09, 0x00,
                                        0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x02, 0x00, 0x01};
constexpr uint8_t usbroothub_odevd2[] = {0x0a, 0x06, 0x00, 0x02, 0x09, 0x00, 0x00, 0x40, 0x01, 0x00};
constexpr uint8_t usbroothub_confd1[] = {0x09, 0x02, 0x19, 0x00, 0x01, 0x01, 0x00, 0xc0, 0x00,
                                         0x09, 0x04, 0x00, 0x00, 0x01, 0x09, 0x00, 0x00, 0x00,
                                         0x07, 0x05, 0x81, 0x03, 0x08, 0x00, 0xff};
constexpr uint8_t usbroothub_confd2[] = {0x09, 0x02, 0x19, 0x00, 0x01, 0x01, 0x00, 0xc0, 0x00,
                                         0x09, 0x04, 0x00, 0x00, 0x01, 0x09, 0x00, 0x00, 0x00,
                                         0x07, 0x05, 0x81, 0x03, 0x08, 0x00, 0x0c};
constexpr uint8_t usbroothub_confd3[] = {0x09, 0x02, 0x1f, 0x00, 0x01, 0x01, 0x00, 0xc0, 0x00, 0x09, 0x04,
                                         0x00, 0x00, 0x01, 0x09, 0x00, 0x00, 0x00, 0x07, 0x05, 0x81, 0x03,
                                         0x02, 0x00, 0x08, 0x06, 0x30, 0x00, 0x00, 0x02, 0x00};
constexpr uint8_t usbroothub_bosd3[42] = {0x05, 0x0f, 0x2a, 0x00, 0x03, 0x07, 0x10, 0x02, 0x02,
                                          0x00, 0x00, 0x00, 0x0a, 0x10, 0x03, 0x00, 0x0f, 0x00,
                                          0x08, 0xff, 0x08, 0x00, 0x14, 0x10, 0x04, 0x00};
// Only seven bytes are listed; the language zero-fills the other 33, and a request for 40 bytes or
// more returns them too.
constexpr uint8_t usbroothub_hubd[40] = {0x09, 0x29, 0x01, 0x0a, 0x00, 0x32, 0x00};
static_assert(sizeof usbroothub_confd1 == 25 && sizeof usbroothub_confd3 == 31);

constexpr const char ROOT_HUB_VENDOR[] = "Zorvik"; // the operating system's name
constexpr const char ROOT_HUB_PRODUCT[] = "Root hub";
constexpr uint16_t LANGUAGE_US_ENGLISH = 0x0409;

// Request keys: bmRequestType × 256 + bRequest.
constexpr uint16_t key(uint8_t type, uint8_t request) { return uint16_t(type << 8 | request); }

// Index 0 is not in this list because it asks for the language table.
constexpr uint16_t STRING_VENDOR = 1, STRING_PRODUCT = 2;

} // namespace

// Writes as much of the string descriptor of `text` as `length` allows; the bytes written.
int usb_makestrdesc(usb_string_descriptor* sd, int length, const char* text)
{
    const int chars = int(strlen(text));
    // Two header bytes plus two for each character: "Root hub" has 8 characters, so 18. The text
    // may have at most 126 characters for this to fit bLength.
    const int full = (chars + 1) * 2;
    if (length <= 0)
        return 0;
    // bLength gives the full size even when the copy is cut short, so a host that reads only the
    // header learns how much to ask for.
    sd->bLength = uint8_t(full);
    if (length < 2)
        return 1;
    sd->bDescriptorType = UDESC_STRING;
    if (length < 4)
        return 2;
    // Only whole 16-bit units are written. With length 7 and "Zorvik", units is 2 and the result
    // is 6; the seventh byte stays untouched.
    const int units = min((length - 2) / 2, chars);
    for (int i = 0; i < units; ++i)
        sd->bString[i] = uint8_t(text[i]);
    return 2 + units * 2;
}

// String index 0: a table with a single language. Like usb_makestrdesc it cuts the answer to fit,
// so lengths 1, 2 and 3 give 1, 2 and 2 bytes.
int usb_makelangtbl(usb_string_descriptor* sd, int length)
{
    static constexpr int FULL = 4;
    if (length <= 0)
        return 0;
    sd->bLength = FULL;
    if (length < 2)
        return 1;
    sd->bDescriptorType = UDESC_STRING;
    if (length < FULL)
        return 2;
    sd->bString[0] = LANGUAGE_US_ENGLISH;
    return FULL;
}

// Copies the shorter of the requested and the canned size and returns that count: 9 bytes asked of
// the 25-byte configuration give 9. A zero length comes with a null buffer, hence the test before
// memcpy.
static int copy_canned(void* buffer, int length, const uint8_t* canned, int size)
{
    const int n = min(length, size);
    if (n > 0)
        memcpy(buffer, canned, n);
    return n;
}

// Both markers are negative so that they cannot be taken for a byte count. NOT_ANSWERED is passed
// on to rhctrl as it is; REFUSED ends the request before the controller sees it.
static constexpr int NOT_ANSWERED = -1;
static constexpr int REFUSED = -2;

// The generic answer, prepared before the controller sees the request.
static int roothub_prepare(usbd_bus* bus, const usb_device_request& req, void* buf, int len)
{
    const uint16_t value = req.wValue;
    const bool rev2 = bus->ub_revision == USBREV_2_0;
    // A revision matched by neither test gets the first set of descriptors.
    const bool rev3 = bus->ub_revision == USBREV_3_0 || bus->ub_revision == USBREV_3_1;
    auto* sd = static_cast<usb_string_descriptor*>(buf);
    switch (key(req.bmRequestType, req.bRequest)) {
    case key(UT_READ_DEVICE, UR_GET_DESCRIPTOR):
        switch (value) {
        case usb_descriptor_value(UDESC_DEVICE, 0):
            return copy_canned(buf, len,
                               rev3   ? usbroothub_devd3
                               : rev2 ? usbroothub_devd2
                                      : usbroothub_devd1,
                               sizeof usbroothub_devd1);
        case usb_descriptor_value(UDESC_CONFIG, 0):
            if (rev3)
                return copy_canned(buf, len, usbroothub_confd3, sizeof usbroothub_confd3);
            return copy_canned(buf, len, rev2 ? usbroothub_confd2 : usbroothub_confd1,
                               sizeof usbroothub_confd1);
        case usb_descriptor_value(UDESC_STRING, 0):
            return len ? usb_makelangtbl(sd, len) : 0;
        case usb_descriptor_value(UDESC_STRING, STRING_VENDOR):
            return len ? usb_makestrdesc(sd, len, ROOT_HUB_VENDOR) : 0;
        case usb_descriptor_value(UDESC_STRING, STRING_PRODUCT):
            return len ? usb_makestrdesc(sd, len, ROOT_HUB_PRODUCT) : 0;
        // The qualifier and the other-speed configuration are answered on a USB 2.0 bus alone;
        // other revisions refuse them.
        case usb_descriptor_value(UDESC_DEVICE_QUALIFIER, 0):
            if (!rev2)
                return REFUSED;
            return copy_canned(buf, len, usbroothub_odevd2, sizeof usbroothub_odevd2);
        case usb_descriptor_value(UDESC_OTHER_SPEED_CONFIGURATION, 0): {
            if (!rev2)
                return REFUSED;
            // The same bytes as the normal configuration, with the type byte patched in the
            // caller's copy because the canned table is constant. The patch is made only if at
            // least two bytes were copied, so it stays inside the buffer.
            const int n = copy_canned(buf, len, usbroothub_confd2, sizeof usbroothub_confd2);
            if (n > 1)
                static_cast<uint8_t*>(buf)[1] = UDESC_OTHER_SPEED_CONFIGURATION;
            return n;
        }
        case usb_descriptor_value(UDESC_BOS, 0):
            if (!rev3)
                return REFUSED;
            return copy_canned(buf, len, usbroothub_bosd3, sizeof usbroothub_bosd3);
        default:
            return NOT_ANSWERED;
        }
    // Nothing to do here, but 0 is still a prepared answer, so rhctrl is called for these as well.
    case key(UT_WRITE_DEVICE, UR_CLEAR_FEATURE):
    case key(UT_WRITE_INTERFACE, UR_CLEAR_FEATURE):
    case key(UT_WRITE_ENDPOINT, UR_CLEAR_FEATURE):
    case key(UT_WRITE_DEVICE, UR_SET_DESCRIPTOR):
    case key(UT_WRITE_INTERFACE, UR_SET_INTERFACE):
    case key(UT_WRITE_ENDPOINT, UR_SYNCH_FRAME):
        return 0;
    case key(UT_WRITE_DEVICE, UR_SET_FEATURE):
    case key(UT_WRITE_INTERFACE, UR_SET_FEATURE):
    case key(UT_WRITE_ENDPOINT, UR_SET_FEATURE):
        return REFUSED;
    // The address is recorded before the controller is called. A value outside the device range is
    // refused and leaves ub_rhaddr unchanged.
    case key(UT_WRITE_DEVICE, UR_SET_ADDRESS):
        if (value >= USB_MAX_DEVICES)
            return REFUSED;
        bus->ub_rhaddr = uint8_t(value);
        return 0;
    // Value 0 unconfigures the hub and 1 selects its only configuration.
    case key(UT_WRITE_DEVICE, UR_SET_CONFIG):
        if (value > 1)
            return REFUSED;
        bus->ub_rhconf = uint8_t(value);
        return 0;
    case key(UT_READ_DEVICE, UR_GET_CONFIG):
        // With a zero length buf is null, so it must not be written.
        if (len == 0)
            return 0;
        *static_cast<uint8_t*>(buf) = bus->ub_rhconf;
        return 1;
    case key(UT_READ_INTERFACE, UR_GET_INTERFACE):
        if (len == 0)
            return 0;
        *static_cast<uint8_t*>(buf) = 0;
        return 1;
    case key(UT_READ_DEVICE, UR_GET_STATUS):
        // The status is two bytes and is not split: a one-byte request gets an empty answer.
        if (len < 2)
            return 0;
        static_cast<usb_status*>(buf)->wStatus = UDS_SELF_POWERED;
        return 2;
    case key(UT_READ_INTERFACE, UR_GET_STATUS):
    case key(UT_READ_ENDPOINT, UR_GET_STATUS):
        if (len < 2)
            return 0;
        static_cast<usb_status*>(buf)->wStatus = 0;
        return 2;
    // The hub descriptor is only a starting point: rhctrl receives it in buf with its length.
    case key(UT_READ_CLASS_DEVICE, UR_GET_DESCRIPTOR):
        return copy_canned(buf, len, usbroothub_hubd, sizeof usbroothub_hubd);
    default:
        return NOT_ANSWERED;
    }
}

// Entered with the bus lock held, except when polling, and returns in the same state. The return
// value only says that the request was taken; its outcome is in ux_status.
static usbd_status roothub_ctrl_start(usbd_xfer* xfer)
{
    usbd_bus* bus = xfer->ux_pipe->up_dev->ud_bus;
    // Read once, so that the unlock and the relock below take the same branch.
    const bool polling = usb_bus_polling(bus);
    const usb_device_request& req = xfer->ux_request;
    const int len = req.wLength;
    void* buf = len ? xfer->ux_buf : nullptr;

    int prepared = roothub_prepare(bus, req, buf, len);
    int result;
    if (prepared == REFUSED) {
        result = -1;
    } else {
        // Set before the lock is dropped, so that an abort arriving while rhctrl runs finds the
        // transfer and waits.
        bus->ub_rhxfer = xfer;
        if (!polling)
            mutex_exit(bus->ub_lock);
        result = bus->ub_methods->rhctrl(bus, &req, buf, prepared);
        if (!polling)
            mutex_enter(bus->ub_lock);
        // Cleared with the lock held again, then signalled; a waiting abort goes on only after
        // this function lets go of the lock.
        bus->ub_rhxfer = nullptr;
        cv_signal(&bus->ub_rhxfercv);
    }
    // Any negative result, whether refused here or by the controller, becomes an I/O error.
    if (result < 0) {
        xfer->ux_status = USBD_IOERROR;
    } else {
        xfer->ux_actlen = uint32_t(result);
        xfer->ux_status = USBD_NORMAL_COMPLETION;
    }
    usb_transfer_complete(xfer);
    return USBD_NORMAL_COMPLETION;
}

// The argument only leads to the pipe; the transfer started is the one at the head of its queue.
static usbd_status roothub_ctrl_transfer(usbd_xfer* xfer)
{
    return roothub_ctrl_start(xfer->ux_pipe->up_queue_head);
}

// A request inside rhctrl cannot be interrupted, so abort waits until it has returned. The loop
// tests again after each wakeup, and a transfer that is not with the controller returns at once.
static void roothub_ctrl_abort(usbd_xfer* xfer)
{
    usbd_bus* bus = xfer->ux_pipe->up_dev->ud_bus;
    while (bus->ub_rhxfer == xfer)
        cv_wait(&bus->ub_rhxfercv, bus->ub_lock);
}

// The root hub has no endpoint state in hardware, so close, toggle clearing and done have nothing
// to do.
static void roothub_ctrl_close(usbd_pipe*) {}
static void roothub_noop(usbd_pipe*) {}
static void roothub_ctrl_done(usbd_xfer*) {}

constinit const usb_pipe_methods roothub_ctrl_methods = {
    .init = nullptr,
    .fini = nullptr,
    .transfer = roothub_ctrl_transfer,
    .start = roothub_ctrl_start,
    .abort = roothub_ctrl_abort,
    .close = roothub_ctrl_close,
    .cleartoggle = roothub_noop,
    .done = roothub_ctrl_done,
};
