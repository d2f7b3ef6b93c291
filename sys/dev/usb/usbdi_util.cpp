// Requests on a device's default pipe, strings, simple driver transfers and the descriptor iterator.
//
// Everything here sleeps, except the iterator, the descriptor searches and usbd_transfer_errno().
#include <utility>

#include "abi/errno.h"
#include "dev/usb/usbdivar.h"
#include "kern/alloc/kmem.h"
#include "kern/log/printf.h"
#include "lib/string.h"

// Sends standard, hub and HID control requests to a USB device, runs blocking transfers for
// drivers, and walks the configuration descriptor held in memory. The named requests build a setup
// packet, most of them through simple_request(), and end in usbd_do_request_len(), which borrows a
// transfer from the default pipe, waits for it and gives it back. Descriptor reads may instead be
// answered from the device's quirk list. String reads also keep the chosen language in ud_langid.
// The descriptor searches send nothing: they step through ud_cdesc, and their results point into
// it, so they last only as long as that buffer.
usbd_status usbd_do_request_len(usbd_device* dev, const usb_device_request* request, size_t length,
                                void* data, uint16_t flags, int* actlen, uint32_t timeout)
{
    // length is the room in the transfer's buffer, while wLength is what the device is asked for.
    // The room may be larger, as in usbd_get_initial_ddesc(), but never smaller.
    KASSERT(length >= request->wLength);
    usbd_xfer* xfer;
    if (usbd_take_xfer(dev->ud_pipe0, length, &xfer) != 0)
        return USBD_NOMEM;
    // The setup uses wLength and not length, so spare room does not make the request any longer.
    // There is no callback, because the caller waits just below.
    usbd_setup_default_xfer(xfer, dev, nullptr, timeout, request, data, request->wLength,
                            flags | XFER_SYNCHRONOUS, nullptr);
    const usbd_status err = usbd_sync_transfer(xfer);
    // The count must be read before the transfer goes back to the pipe, which may hand it to the
    // next request. It is stored on failure too, so a caller should look at the status first.
    if (actlen)
        *actlen = int(xfer->ux_actlen);
    usbd_return_xfer(xfer);
    return err;
}

// For callers whose buffer is exactly as long as the data stage: the room and wLength are the same
// number.
usbd_status usbd_do_request_flags(usbd_device* dev, const usb_device_request* request, void* data,
                                  uint16_t flags, int* actlen, uint32_t timeout)
{
    return usbd_do_request_len(dev, request, request->wLength, data, flags, actlen, timeout);
}

// Passes no short-transfer flag and no place for a count, so a caller that must accept or measure
// a short answer uses one of the two functions above.
usbd_status usbd_do_request(usbd_device* dev, const usb_device_request* request, void* data)
{
    return usbd_do_request_flags(dev, request, data, 0, nullptr, USBD_DEFAULT_TIMEOUT);
}

static usb_device_request make_request(uint8_t type, uint8_t request, uint16_t value, uint16_t index,
                                       uint16_t length)
{
    return {.bmRequestType = type, .bRequest = request, .wValue = value, .wIndex = index, .wLength = length};
}

// With the default arguments the request has no data stage, which suits the set and clear requests
// below. When length is not zero, data must have room for that many bytes.
static usbd_status simple_request(usbd_device* dev, uint8_t type, uint8_t request, uint16_t value,
                                  uint16_t index, uint16_t length = 0, void* data = nullptr)
{
    const usb_device_request req = make_request(type, request, value, index, length);
    return usbd_do_request(dev, &req, data);
}

// Descriptors

// Serves descriptor requests from a quirk's own list: the index-th descriptor of the type and those after
// it, while each fits, up to the next one of that type.
static usbd_status usbd_get_desc_fake(usbd_device* dev, int type, int index, int length, void* buffer)
{
    const usbd_quirks* quirks = dev->ud_quirks;
    // A device can be marked as having bad descriptors without a list to replace them; the request
    // then fails here and nothing is sent.
    if (!quirks || !quirks->desc)
        return USBD_INVAL;
    const uint8_t* const* entry = quirks->desc;
    // Byte 1 of a descriptor is its type. seen starts at -1 and is raised only on a match, so
    // index 0 stops at the first descriptor of the type and index 1 at the second. Running off the
    // list leaves *entry null.
    for (int seen = -1; *entry; ++entry) {
        if ((*entry)[1] == type && ++seen == index)
            break;
    }
    if (!*entry)
        return USBD_INVAL;
    auto* out = static_cast<uint8_t*>(buffer);
    int left = length;
    // For a list of configuration (9 bytes), interface (9) and endpoint (7), a configuration
    // request of length 9 copies the first alone and stops with left at 0. Length 25 copies all
    // three. Length 20 copies two, finds 2 bytes left for the 7 of the endpoint, and fails with
    // the buffer partly written.
    for (const uint8_t* const* at = entry; *at; ++at) {
        // The first descriptor is exempt, since it has the wanted type itself. A later one of that
        // type begins the next configuration, or whatever is being listed, and is not part of this
        // answer.
        if (at != entry && (*at)[1] == type)
            break;
        const int size = (*at)[0];
        if (size > left)
            return USBD_INVAL;
        memcpy(out, *at, size);
        out += size;
        left -= size;
        if (left == 0)
            break;
    }
    return USBD_NORMAL_COMPLETION;
}

static bool desc_from_quirk(usbd_device* dev) { return dev->ud_quirks->uq_flags & UQ_DESC_CORRUPT; }

// The device descriptor is asked of the device even under the quirk. Other types come from the
// quirk's list when UQ_DESC_CORRUPT is set, and the functions built on this one inherit that
// choice.
usbd_status usbd_get_desc(usbd_device* dev, int type, int index, int length, void* buffer)
{
    if (type != UDESC_DEVICE && desc_from_quirk(dev))
        return usbd_get_desc_fake(dev, type, index, length, buffer);
    return simple_request(dev, UT_READ_DEVICE, UR_GET_DESCRIPTOR, usb_descriptor_value(type, index), 0,
                          length, buffer);
}

// Reads the fixed-size head only. Its wTotalLength tells a caller how large a buffer to pass to
// usbd_get_config_desc_full() for the interfaces and endpoints that follow.
usbd_status usbd_get_config_desc(usbd_device* dev, int index, usb_config_descriptor* buffer)
{
    if (usbd_status err = usbd_get_desc(dev, UDESC_CONFIG, index, USB_CONFIG_DESCRIPTOR_SIZE, buffer))
        return err;
    // A request can complete and still bring something else, so the type is checked before a
    // caller relies on the length fields.
    if (buffer->bDescriptorType != UDESC_CONFIG)
        return USBD_INVAL;
    return USBD_NORMAL_COMPLETION;
}

// size is the whole buffer, and the type is not checked here, unlike in the function above.
usbd_status usbd_get_config_desc_full(usbd_device* dev, int index, void* buffer, int size)
{
    return usbd_get_desc(dev, UDESC_CONFIG, index, size, buffer);
}

usbd_status usbd_get_bos_desc(usbd_device* dev, int index, usb_bos_descriptor* buffer)
{
    if (usbd_status err = usbd_get_desc(dev, UDESC_BOS, index, sizeof *buffer, buffer))
        return err;
    if (buffer->bDescriptorType != UDESC_BOS)
        return USBD_INVAL;
    return USBD_NORMAL_COMPLETION;
}

usbd_status usbd_get_device_desc(usbd_device* dev, usb_device_descriptor* buffer)
{
    return usbd_get_desc(dev, UDESC_DEVICE, 0, USB_DEVICE_DESCRIPTOR_SIZE, buffer);
}

// Fetches only the first USB_MAX_IPACKET bytes of the device descriptor. The fields of *buffer
// after those bytes are left as they were, so a caller must not read them yet.
usbd_status usbd_get_initial_ddesc(usbd_device* dev, usb_device_descriptor* buffer)
{
    static constexpr size_t ROOM = 64; // a device may send a whole packet of its largest size
    uint8_t answer[ROOM];
    const usb_device_request req = make_request(UT_READ_DEVICE, UR_GET_DESCRIPTOR,
                                                usb_descriptor_value(UDESC_DEVICE, 0), 0, USB_MAX_IPACKET);
    int actlen = 0;
    // Short answers are let through so that the byte count, and not the transfer status, decides
    // below whether enough came.
    if (usbd_status err = usbd_do_request_len(dev, &req, sizeof answer, answer, XFER_SHORT_OK, &actlen,
                                              USBD_DEFAULT_TIMEOUT))
        return err;
    if (actlen < int(USB_MAX_IPACKET))
        return USBD_SHORT_XFER;
    // Copies only the part that was asked for; anything more that the device put into answer is
    // dropped.
    memcpy(buffer, answer, USB_MAX_IPACKET);
    return USBD_NORMAL_COMPLETION;
}

// Asks twice: first for the two-byte header, then for as many bytes as its bLength gives. *size is
// the count that the second answer really brought, which may be below bLength, and it is set only
// on success.
usbd_status usbd_get_string_desc(usbd_device* dev, int index, int language, usb_string_descriptor* buffer,
                                 int* size)
{
    static constexpr uint16_t HEADER = 2; // bLength and bDescriptorType
    usb_device_request req = make_request(UT_READ_DEVICE, UR_GET_DESCRIPTOR,
                                          usb_descriptor_value(UDESC_STRING, index), language, HEADER);
    int actlen = 0;
    // The room is the whole structure although two bytes are asked for, so a longer answer than
    // requested still has space in the transfer.
    if (usbd_status err = usbd_do_request_len(dev, &req, sizeof *buffer, buffer, XFER_SHORT_OK, &actlen,
                                              USBD_DEFAULT_TIMEOUT))
        return err;
    if (actlen < HEADER)
        return USBD_SHORT_XFER;
    // A length that cannot hold its own header, or more than the largest descriptor, is refused before a
    // second request.
    if (buffer->bLength < HEADER || buffer->bLength > sizeof *buffer)
        return USBD_INVAL;
    // For a bLength of 18 the same request goes out again with wLength 18, which covers the header
    // and eight code units. The second answer overwrites the first from the start.
    req.wLength = buffer->bLength;
    if (usbd_status err = usbd_do_request_len(dev, &req, sizeof *buffer, buffer, XFER_SHORT_OK, &actlen,
                                              USBD_DEFAULT_TIMEOUT))
        return err;
    *size = actlen;
    return USBD_NORMAL_COMPLETION;
}

usbd_status usbd_get_device_status(usbd_device* dev, usb_status* buffer)
{
    return simple_request(dev, UT_READ_DEVICE, UR_GET_STATUS, 0, 0, sizeof *buffer, buffer);
}

usbd_status usbd_get_config(usbd_device* dev, uint8_t* value)
{
    return simple_request(dev, UT_READ_DEVICE, UR_GET_CONFIG, 0, 0, 1, value);
}

usbd_status usbd_set_config(usbd_device* dev, int value)
{
    return simple_request(dev, UT_WRITE_DEVICE, UR_SET_CONFIG, value, 0);
}

usbd_status usbd_set_address(usbd_device* dev, int address)
{
    return simple_request(dev, UT_WRITE_DEVICE, UR_SET_ADDRESS, address, 0);
}

// An interface without a descriptor has no number to put into wIndex, so the request is refused
// before anything is sent.
usbd_status usbd_get_interface(usbd_interface* iface, uint8_t* alternate)
{
    if (!iface->ui_idesc)
        return USBD_IOERROR;
    return simple_request(iface->ui_dev, UT_READ_INTERFACE, UR_GET_INTERFACE, 0,
                          iface->ui_idesc->bInterfaceNumber, 1, alternate);
}

usbd_status usbd_clear_endpoint_feature(usbd_device* dev, int endpoint, int selector)
{
    return simple_request(dev, UT_WRITE_ENDPOINT, UR_CLEAR_FEATURE, selector, endpoint);
}

usbd_status usbd_get_hub_status(usbd_device* dev, usb_hub_status* buffer)
{
    return simple_request(dev, UT_READ_CLASS_DEVICE, UR_GET_STATUS, 0, 0, sizeof *buffer, buffer);
}

usbd_status usbd_get_port_status(usbd_device* dev, int port, usb_port_status* buffer)
{
    return simple_request(dev, UT_READ_CLASS_OTHER, UR_GET_STATUS, 0, port, sizeof *buffer, buffer);
}

// wValue selects the longer form of the port status; usbd_get_port_status() sends 0 there. buffer
// must hold 8 bytes.
usbd_status usbd_get_port_status_ext(usbd_device* dev, int port, void* buffer)
{
    static constexpr uint16_t EXTENDED_STATUS = 2, EXTENDED_SIZE = 8;
    return simple_request(dev, UT_READ_CLASS_OTHER, UR_GET_STATUS, EXTENDED_STATUS, port, EXTENDED_SIZE,
                          buffer);
}

usbd_status usbd_clear_hub_feature(usbd_device* dev, int selector)
{
    return simple_request(dev, UT_WRITE_CLASS_DEVICE, UR_CLEAR_FEATURE, selector, 0);
}

usbd_status usbd_set_hub_feature(usbd_device* dev, int selector)
{
    return simple_request(dev, UT_WRITE_CLASS_DEVICE, UR_SET_FEATURE, selector, 0);
}

usbd_status usbd_clear_port_feature(usbd_device* dev, int port, int selector)
{
    return simple_request(dev, UT_WRITE_CLASS_OTHER, UR_CLEAR_FEATURE, selector, port);
}

usbd_status usbd_set_port_feature(usbd_device* dev, int port, int selector)
{
    return simple_request(dev, UT_WRITE_CLASS_OTHER, UR_SET_FEATURE, selector, port);
}

// wIndex carries two values, the timeout in its high byte and the port in its low byte: timeout
// 0x7f on port 3 gives 0x7f03. Each must fit in 8 bits, or it spills into the other or is cut off.
usbd_status usbd_set_port_u1_timeout(usbd_device* dev, int port, int timeout)
{
    return simple_request(dev, UT_WRITE_CLASS_OTHER, UR_SET_FEATURE, UHF_PORT_U1_TIMEOUT,
                          timeout << 8 | port);
}

usbd_status usbd_set_port_u2_timeout(usbd_device* dev, int port, int timeout)
{
    return simple_request(dev, UT_WRITE_CLASS_OTHER, UR_SET_FEATURE, UHF_PORT_U2_TIMEOUT,
                          timeout << 8 | port);
}

// HID class requests, to the interface.

static usbd_status interface_request(usbd_interface* iface, uint8_t type, uint8_t request, uint16_t value,
                                     uint16_t length = 0, void* data = nullptr)
{
    if (!iface->ui_idesc)
        return USBD_IOERROR;
    return simple_request(iface->ui_dev, type, request, value, iface->ui_idesc->bInterfaceNumber, length,
                          data);
}

// The high byte is the duration, in the HID unit of 4 ms, and the low byte is the report id.
// Duration 125 for id 0 is sent as 0x7d00 and means 500 ms; duration 0 means that reports come
// only on change.
usbd_status usbd_set_idle(usbd_interface* iface, int duration, int id)
{
    return interface_request(iface, UT_WRITE_CLASS_INTERFACE, UR_SET_IDLE, duration << 8 | id);
}

usbd_status usbd_get_protocol(usbd_interface* iface, uint8_t* report)
{
    return interface_request(iface, UT_READ_CLASS_INTERFACE, UR_GET_PROTOCOL, 0, 1, report);
}

usbd_status usbd_set_protocol(usbd_interface* iface, int report)
{
    return interface_request(iface, UT_WRITE_CLASS_INTERFACE, UR_SET_PROTOCOL, report);
}

// wValue holds the report type above the report id, so type 2 with id 1 becomes 0x0201.
// usbd_get_report() packs it the same way.
usbd_status usbd_set_report(usbd_interface* iface, int type, int id, void* data, int length)
{
    return interface_request(iface, UT_WRITE_CLASS_INTERFACE, UR_SET_REPORT, type << 8 | id, length, data);
}

usbd_status usbd_get_report(usbd_interface* iface, int type, int id, void* data, int length)
{
    return interface_request(iface, UT_READ_CLASS_INTERFACE, UR_GET_REPORT, type << 8 | id, length, data);
}

usbd_status usbd_get_report_descriptor(usbd_device* dev, int ifaceno, int size, void* buffer)
{
    return simple_request(dev, UT_READ_INTERFACE, UR_GET_DESCRIPTOR, usb_descriptor_value(UDESC_REPORT, 0),
                          ifaceno, size, buffer);
}

// Searches from just after the interface descriptor to the end of the configuration. The result
// points into ud_cdesc, so it must not be freed or kept after that buffer is replaced.
const usb_hid_descriptor* usbd_get_hid_descriptor(usbd_interface* iface)
{
    usb_interface_descriptor* idesc = iface->ui_idesc;
    usb_config_descriptor* cdesc = iface->ui_dev->ud_cdesc;
    if (!idesc || !cdesc)
        return nullptr;
    auto* at = reinterpret_cast<const uint8_t*>(idesc) + idesc->bLength;
    auto* end = reinterpret_cast<const uint8_t*>(cdesc) + uint16_t(cdesc->wTotalLength);
    // Some devices put the HID descriptor after their endpoints: shorter ones before it are passed over.
    while (end - at >= 2) {
        auto* hd = reinterpret_cast<const usb_hid_descriptor*>(at);
        // A length under 2 could leave the loop standing still, and one beyond the end would lead
        // out of the buffer; both end the search.
        if (hd->bLength < 2 || hd->bLength > end - at)
            return nullptr;
        // The next interface descriptor, which may be another alternate setting, ends this one's
        // share. Going on could return a HID descriptor that belongs to a different interface.
        if (hd->bDescriptorType == UDESC_INTERFACE)
            return nullptr;
        // The length must cover the whole structure, because usbd_read_report_desc() reads
        // descrs[0] from it without a check of its own.
        if (hd->bDescriptorType == UDESC_HID)
            return hd->bLength >= sizeof(usb_hid_descriptor) ? hd : nullptr;
        at += hd->bLength;
    }
    return nullptr;
}

// On success the caller owns *descriptor and must free it with kmem_free() and the returned *size.
// On failure nothing is left allocated.
usbd_status usbd_read_report_desc(usbd_interface* iface, void** descriptor, int* size)
{
    if (!iface->ui_idesc)
        return USBD_INVAL;
    const usb_hid_descriptor* hd = usbd_get_hid_descriptor(iface);
    if (!hd)
        return USBD_IOERROR;
    *size = hd->descrs[0].wDescriptorLength;
    // A report descriptor announced as empty is refused before the allocation, which needs a size
    // above zero.
    if (*size == 0)
        return USBD_INVAL;
    *descriptor = kmem_alloc(*size, KM_SLEEP);
    const usb_device_request req =
        make_request(UT_READ_INTERFACE, UR_GET_DESCRIPTOR, usb_descriptor_value(UDESC_REPORT, 0),
                     iface->ui_idesc->bInterfaceNumber, uint16_t(*size));
    int got = 0;
    usbd_status err = usbd_do_request_flags(iface->ui_dev, &req, *descriptor, USBD_SHORT_XFER_OK, &got,
                                            USBD_DEFAULT_TIMEOUT);
    // A completed request that brought no bytes becomes an error, so the copy below never has to
    // allocate zero bytes.
    if (!err && got == 0)
        err = USBD_SHORT_XFER;
    if (err) {
        kmem_free(*descriptor, *size);
        *descriptor = nullptr;
        return err;
    }
    // A device that sends less than it announced: the parser must not read
    // the rest of the buffer, so the descriptor is what came.
    if (got < *size) {
        void* whole = kmem_alloc(got, KM_SLEEP);
        memcpy(whole, *descriptor, got);
        kmem_free(*descriptor, *size);
        *descriptor = whole;
        *size = got;
    }
    return USBD_NORMAL_COMPLETION;
}

// Strings

static constexpr uint16_t USB_LANGUAGE_NONE = 0;

usbd_status usbd_get_string(usbd_device* dev, int index, char* buffer)
{
    return usbd_get_string0(dev, index, buffer, true);
}

// Appends one code unit, as UTF-8 or as ASCII with "?" for the rest; the end of what was written.
static char* put_unit(char* out, uint16_t c, bool unicode)
{
    // One unit gives one to three bytes in UTF-8: 0x41 stays 0x41, 0xe9 becomes c3 a9, and 0x20ac
    // becomes e2 82 ac. In ASCII mode the last two each become "?".
    if (!unicode) {
        *out++ = c < 0x80 ? char(c) : '?';
    } else if (c < 0x80) {
        *out++ = char(c);
    } else if (c < 0x800) {
        *out++ = char(0xc0 | c >> 6);
        *out++ = char(0x80 | (c & 0x3f));
    } else {
        *out++ = char(0xe0 | c >> 12);
        *out++ = char(0x80 | (c >> 6 & 0x3f));
        *out++ = char(0x80 | (c & 0x3f));
    }
    return out;
}

// There is no size argument, so the caller must bring enough room: up to three bytes for each code
// unit, and the final null. A bLength of 255 allows 126 units, hence 379 bytes.
usbd_status usbd_get_string0(usbd_device* dev, int index, char* buffer, bool unicode)
{
    static constexpr int LANGUAGE_TABLE_MIN = 4; // the header and one language
    // Makes the result an empty string on each of the error returns below.
    buffer[0] = '\0';
    // Index 0 is how USB descriptors say that there is no string, and on the wire it selects the
    // language table, which is not text.
    if (index == 0)
        return USBD_INVAL;
    if (dev->ud_quirks->uq_flags & UQ_NO_STRINGS)
        return USBD_STALLED;
    kmem_ptr<usb_string_descriptor> sd;
    int size = 0;
    // -1 means that the language has not been asked for yet. The result is stored even when the
    // table cannot be read, as USB_LANGUAGE_NONE, so a device that fails here is not asked again
    // for each string.
    if (dev->ud_langid == -1) {
        const usbd_status err =
            usbd_get_string_desc(dev, USB_LANGUAGE_TABLE, USB_LANGUAGE_NONE, sd.get(), &size);
        // The first language in the table is taken. It has to be saved now, because the string
        // itself is read into the same sd buffer.
        dev->ud_langid = err || size < LANGUAGE_TABLE_MIN ? USB_LANGUAGE_NONE : uint16_t(sd->bString[0]);
    }
    if (usbd_status err = usbd_get_string_desc(dev, index, uint16_t(dev->ud_langid), sd.get(), &size))
        return err;
    const bool swapped = dev->ud_quirks->uq_flags & UQ_SWAP_UNICODE;
    // Counts whole 16-bit units after the header: 10 bytes give 4 units, and so do 11, where the
    // odd byte is dropped. The second answer can be shorter than a header, and then there are
    // none.
    const int units = size >= 2 ? (size - 2) / 2 : 0;
    char* out = buffer;
    for (int i = 0; i < units; ++i) {
        const uint16_t unit = sd->bString[i];
        out = put_unit(out, swapped ? bswap16(unit) : unit, unicode);
    }
    *out = '\0';
    return USBD_NORMAL_COMPLETION;
}

// Driver transfers

static usbd_status usbd_sync_pipe_transfer(usbd_xfer* xfer, usbd_pipe* pipe, uint16_t flags, uint32_t timeout,
                                           void* buffer, uint32_t* size)
{
    // *size goes in as the length to move and comes back as the count that was moved.
    usbd_setup_xfer(xfer, nullptr, buffer, *size, flags, timeout, nullptr);
    const usbd_status err = usbd_sync_transfer_sig(xfer);
    // The count is fetched before the error is looked at, so a caller also learns how much arrived
    // ahead of a failure.
    usbd_get_xfer_status(xfer, nullptr, nullptr, size, nullptr);
    // Clears the endpoint after any error, not just a stall, so that the next transfer can start.
    // The outcome is ignored, as the caller needs the first error and not this one.
    if (err)
        (void)usbd_clear_endpoint_stall(pipe);
    return err;
}

usbd_status usbd_bulk_transfer(usbd_xfer* xfer, usbd_pipe* pipe, uint16_t flags, uint32_t timeout,
                               void* buffer, uint32_t* size)
{
    return usbd_sync_pipe_transfer(xfer, pipe, flags, timeout, buffer, size);
}

usbd_status usbd_intr_transfer(usbd_xfer* xfer, usbd_pipe* pipe, uint16_t flags, uint32_t timeout,
                               void* buffer, uint32_t* size)
{
    return usbd_sync_pipe_transfer(xfer, pipe, flags, timeout, buffer, size);
}

// Interruption and timeout keep errors of their own, so callers can tell them apart; stalls, short
// transfers and the rest become EIO.
int usbd_transfer_errno(usbd_status status)
{
    switch (status) {
    case USBD_NORMAL_COMPLETION:
        return 0;
    case USBD_INTERRUPTED:
        return EINTR;
    case USBD_TIMEOUT:
        return ETIMEDOUT;
    default:
        return EIO;
    }
}

// Works in three passes over the whole list. Every pipe is aborted before a transfer is destroyed,
// so none is still running when it goes, and the pipes close last because transfers refer to them.
// Null entries are skipped, which lets a partly finished setup be undone with the same list.
void usbd_close_pipes_with_xfers(std::initializer_list<usbd_pipe_with_xfer> pipes)
{
    for (const usbd_pipe_with_xfer& p : pipes)
        if (*p.pipe)
            usbd_abort_pipe(*p.pipe);
    for (const usbd_pipe_with_xfer& p : pipes)
        if (usbd_xfer* xfer = std::exchange(*p.xfer, nullptr))
            usbd_destroy_xfer(xfer);
    // The driver's pointer is cleared as it is taken. If two entries name the same pipe variable,
    // the second finds null and the pipe is closed once; a repeated call does no harm either.
    for (const usbd_pipe_with_xfer& p : pipes)
        if (usbd_pipe* pipe = std::exchange(*p.pipe, nullptr))
            usbd_close_pipe(pipe);
}

// The descriptor iterator

static constexpr const char ITER_NAME[] = "usb_desc_iter_peek";

void usb_desc_iter_init(usbd_device* dev, usb_desc_iter* iter)
{
    const usb_config_descriptor* cdesc = dev->ud_cdesc;
    iter->cur = reinterpret_cast<const uint8_t*>(cdesc);
    // Without a configuration both pointers are null and therefore equal, which the iterator
    // treats as a normal end.
    iter->end = cdesc ? iter->cur + uint16_t(cdesc->wTotalLength) : iter->cur;
}

// Returns the descriptor at the cursor without moving, once its length is known to fit. A
// malformed one also gives null, but with a message and with the cursor left in place, so later
// calls stop there too.
const usb_descriptor* usb_desc_iter_peek(usb_desc_iter* iter)
{
    if (iter->cur == iter->end)
        return nullptr;
    const ptrdiff_t left = iter->end - iter->cur;
    // Both header bytes must be inside the buffer before bLength can be read.
    if (left < 2) {
        printf("%s: bad descriptor\n", ITER_NAME);
        return nullptr;
    }
    auto* desc = reinterpret_cast<const usb_descriptor*>(iter->cur);
    // The length includes the two header bytes. Zero would keep usb_desc_iter_next() on the same
    // descriptor for good.
    if (desc->bLength < 2) {
        printf("%s: descriptor length too small\n", ITER_NAME);
        return nullptr;
    }
    if (desc->bLength > left) {
        printf("%s: descriptor length too large\n", ITER_NAME);
        return nullptr;
    }
    return desc;
}

const usb_descriptor* usb_desc_iter_next(usb_desc_iter* iter)
{
    const usb_descriptor* desc = usb_desc_iter_peek(iter);
    if (desc)
        iter->cur += desc->bLength;
    return desc;
}

// Skips whatever lies between interfaces. The cursor ends up after the interface returned, ready
// for usb_desc_iter_next_non_interface().
const usb_interface_descriptor* usb_desc_iter_next_interface(usb_desc_iter* iter)
{
    while (const usb_descriptor* desc = usb_desc_iter_next(iter)) {
        if (desc->bDescriptorType == UDESC_INTERFACE) {
            // A truncated interface descriptor ends the walk instead of being skipped, since
            // callers read the full structure.
            if (desc->bLength < USB_INTERFACE_DESCRIPTOR_SIZE)
                return nullptr;
            return reinterpret_cast<const usb_interface_descriptor*>(desc);
        }
    }
    return nullptr;
}

// Stops in front of the next interface without consuming it, so a following
// usb_desc_iter_next_interface() still finds it. This is why it peeks first and moves the cursor
// itself.
const usb_descriptor* usb_desc_iter_next_non_interface(usb_desc_iter* iter)
{
    const usb_descriptor* desc = usb_desc_iter_peek(iter);
    if (!desc || desc->bDescriptorType == UDESC_INTERFACE)
        return nullptr;
    iter->cur += desc->bLength;
    return desc;
}

// The subtype is the third byte, so a two-byte descriptor has none and matches only
// USBD_SUBTYPE_ANY.
static bool desc_matches(const usb_descriptor* desc, int type, int subtype)
{
    return desc->bDescriptorType == type &&
           (subtype == USBD_SUBTYPE_ANY || (desc->bLength > 2 && desc->bDescriptorSubtype == subtype));
}

const usb_descriptor* usb_find_desc(usbd_device* dev, int type, int subtype)
{
    usb_desc_iter iter;
    usb_desc_iter_init(dev, &iter);
    while (const usb_descriptor* desc = usb_desc_iter_next(&iter)) {
        if (desc_matches(desc, type, subtype))
            return desc;
    }
    return nullptr;
}

// Limits the search to the descriptors that follow idesc, up to the next interface descriptor; a
// null idesc searches the whole configuration. idesc must point into this device's ud_cdesc,
// because the end of the walk is taken from there.
const usb_descriptor* usb_find_desc_if(usbd_device* dev, int type, int subtype,
                                       const usb_interface_descriptor* idesc)
{
    if (!idesc)
        return usb_find_desc(dev, type, subtype);
    usb_desc_iter iter;
    usb_desc_iter_init(dev, &iter);
    // The initialisation is kept for its end pointer; only the start is moved to the interface.
    iter.cur = reinterpret_cast<const uint8_t*>(idesc);
    (void)usb_desc_iter_next(&iter); // past the interface itself
    while (const usb_descriptor* desc = usb_desc_iter_next_non_interface(&iter)) {
        if (desc_matches(desc, type, subtype))
            return desc;
    }
    return nullptr;
}
