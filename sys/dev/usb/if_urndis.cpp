// Remote NDIS network functions: control messages travel as CDC encapsulated commands and responses on the
// control interface, and every frame travels inside a packet message on the bulk pipes. The device has no
// PHY; its packet filter is set once, at attach.
//
// Every length and offset in a device's answer is checked, in 64 bits, against the message that holds it
// before anything is copied or allocated: messages sit at any offset of a transfer and are read bytewise.
#include "abi/errno.h"
#include "abi/usb.h"
#include "dev/usb/usb.h"
#include "dev/usb/usbnet.h"
#include "kern/alloc/kmem.h"
#include "kern/device/device.h"
#include "kern/log/printf.h"
#include "kern/module/module.h"
#include "kern/socket/mbuf.h"
#include "lib/string.h"
#include "net/if.h"

namespace {

// Drives a USB network function that speaks RNDIS, by supplying the generic usbnet layer with an
// init, a transmit and a receive hook and doing its own attach. A control exchange is strictly one
// send, one receive and one interpretation: urndis_ctrl_send() passes the message out,
// urndis_ctrl_recv() allocates the answer, and urndis_ctrl_handle() dispatches on its type and
// frees it. Attach finds the data interface and its bulk pipes, then initializes the device,
// queries the address and sets the packet filter, in that order, before the network interface is
// created. Frames bypass all that: they are wrapped and unwrapped in the bulk buffers by the
// transmit and receive hooks. The softc keeps the control interface number and the filter, which a
// device reset may require to be sent again.
constexpr uint8_t UICLASS_WIRELESS = 0xe0, UISUBCLASS_RF = 0x01, UIPROTO_RNDIS = 0x03;
constexpr int URNDIS_MATCH_CLASS = 5;
constexpr uint8_t UDESC_CS_INTERFACE = 0x24, UDESCSUB_CDC_UNION = 0x06, UDESC_IFACE_ASSOC = 0x0b;
constexpr uint8_t UR_SEND_ENCAPSULATED_COMMAND = 0, UR_GET_ENCAPSULATED_RESPONSE = 1;

// Size of both bulk buffers, and the largest transfer announced to the device. Less the 44-byte
// packet header it leaves 1518 bytes for a frame.
constexpr uint32_t URNDIS_BUFSZ = 1562;
constexpr uint32_t RNDIS_RESPONSE_LEN = 1024;

constexpr uint32_t REMOTE_NDIS_PACKET_MSG = 1, REMOTE_NDIS_INITIALIZE_MSG = 2, REMOTE_NDIS_QUERY_MSG = 4,
                   REMOTE_NDIS_SET_MSG = 5, REMOTE_NDIS_INDICATE_STATUS_MSG = 7;
constexpr uint32_t REMOTE_NDIS_INITIALIZE_CMPLT = 0x80000002, REMOTE_NDIS_QUERY_CMPLT = 0x80000004,
                   REMOTE_NDIS_SET_CMPLT = 0x80000005, REMOTE_NDIS_RESET_CMPLT = 0x80000006,
                   REMOTE_NDIS_KEEPALIVE_CMPLT = 0x80000008;
constexpr uint32_t RNDIS_STATUS_SUCCESS = 0, RNDIS_STATUS_FAILURE = 0xc0000001;
constexpr uint32_t RNDIS_STATUS_MEDIA_CONNECT = 0x4001000b, RNDIS_STATUS_MEDIA_DISCONNECT = 0x4001000c,
                   RNDIS_STATUS_OFFLOAD_CURRENT_CONFIG = 0x40020006;
constexpr uint32_t RNDIS_DF_CONNECTIONLESS = 1, RNDIS_MEDIUM_802_3 = 0;
constexpr uint32_t RNDIS_MAJOR_VERSION = 1, RNDIS_MINOR_VERSION = 0;
constexpr uint32_t OID_802_3_PERMANENT_ADDRESS = 0x01010101, OID_GEN_CURRENT_PACKET_FILTER = 0x0001010e;
constexpr uint32_t NDIS_PACKET_TYPE_BROADCAST = 0x08, NDIS_PACKET_TYPE_ALL_MULTICAST = 0x04;

// Offsets are counted from this far into a message: past its type and length.
constexpr uint32_t RNDIS_HEADER_OFFSET = 8;
// Eleven 32-bit words. Since offsets skip the first 8 bytes, a frame right behind the header has
// data offset 44 - 8 = 36.
constexpr uint32_t RNDIS_PACKET_HEADER = 44;
constexpr uint32_t RNDIS_PACKET_DATA_OFFSET = RNDIS_PACKET_HEADER - RNDIS_HEADER_OFFSET;

// Field offsets of the messages read here.
constexpr size_t MSG_TYPE = 0, MSG_LEN = 4;
constexpr size_t INIT_STATUS = 12, INIT_MAJOR = 16, INIT_MINOR = 20, INIT_DEVFLAGS = 24, INIT_MEDIUM = 28;
constexpr size_t QUERY_STATUS = 12, QUERY_BUFLEN = 16, QUERY_BUFOFFSET = 20;
constexpr size_t SET_STATUS = 12, RESET_STATUS = 8, RESET_ADDRESSING = 12, INDICATE_STATUS = 8;
constexpr size_t PACKET_DATAOFFSET = 8, PACKET_DATALEN = 12;

// The set message is the 28 bytes of its fixed fields plus the 4-byte filter, hence 32. The query
// has the same 28 bytes and nothing behind them.
constexpr size_t QUERY_MSG_LEN = 28, SET_MSG_LEN = 32, INIT_MSG_LEN = 24;
// The requests' own fields; the request id at 8 stays 0.
constexpr size_t INIT_REQ_MAJOR = 12, INIT_REQ_MINOR = 16, INIT_REQ_MAX_TRANSFER = 20;
constexpr size_t QUERY_REQ_OID = 12;
constexpr size_t SET_REQ_OID = 12, SET_REQ_BUFLEN = 16, SET_REQ_BUFOFFSET = 20, SET_REQ_BUFFER = 28;

struct urndis_softc {
    usbnet urndis_un;
    // Goes into wIndex of both control requests; it differs from the data interface's number when
    // the function has two interfaces.
    uint32_t ctl_iface_number;
    // Kept so that handle_reset() can send the same filter again.
    uint32_t packet_filter;
    bool restoring_filter; // a reset's filter set is under way: a further reset does not start another
};

// Devices accepted by vendor and product number, whatever class their interface reports.
constexpr usb_devno urndis_devs[] = {
    {0x0bb4, 0x0ffe},
    {0x04e8, 0x6881},
    {0x04e8, 0x6863},
    {0x2717, 0xff80},
};

urndis_softc* urndis_of(usbnet* un) { return static_cast<urndis_softc*>(usbnet_softc(un)); }
const char* name_of(usbnet* un) { return device_xname(un->dev); }

// A message to send: its 32-bit words.
template <size_t N>
struct message {
    // Zeroed, so that a field no put() touches, such as the request id, goes out as 0.
    uint8_t bytes[N] = {};
    // Stores little-endian at a byte offset. The offset is not checked against N: four bytes must
    // fit behind it.
    void put(size_t offset, uint32_t value) { usbnet_put_le32(bytes + offset, value); }
};

// Sends one message to the control interface. On a dying device it reports success without
// sending; the exchange still fails, because urndis_ctrl_recv() then returns null.
usbd_status urndis_ctrl_send(usbnet* un, void* buffer, size_t length)
{
    if (usbnet_isdying(un))
        return USBD_NORMAL_COMPLETION;
    const usb_device_request request = {.bmRequestType = UT_WRITE_CLASS_INTERFACE,
                                        .bRequest = UR_SEND_ENCAPSULATED_COMMAND,
                                        .wValue = 0,
                                        .wIndex = uint16_t(urndis_of(un)->ctl_iface_number),
                                        .wLength = uint16_t(length)};
    usbd_status err = usbd_do_request(un->udev, &request, buffer);
    if (err != USBD_NORMAL_COMPLETION)
        printf("%s: %s\n", name_of(un), usbd_errstr(err));
    return err;
}

// The response, in a buffer of RNDIS_RESPONSE_LEN bytes that urndis_ctrl_handle() frees; null on failure.
uint8_t* urndis_ctrl_recv(usbnet* un)
{
    if (usbnet_isdying(un))
        return nullptr;
    // Zeroed because the device may send less than the buffer holds: fields it left out then read
    // as 0 and not as stale memory. KM_SLEEP may block, so control exchanges need a context that
    // can sleep.
    auto* buffer = static_cast<uint8_t*>(kmem_zalloc(RNDIS_RESPONSE_LEN, KM_SLEEP));
    const usb_device_request request = {.bmRequestType = UT_READ_CLASS_INTERFACE,
                                        .bRequest = UR_GET_ENCAPSULATED_RESPONSE,
                                        .wValue = 0,
                                        .wIndex = uint16_t(urndis_of(un)->ctl_iface_number),
                                        .wLength = uint16_t(RNDIS_RESPONSE_LEN)};
    // Asks for the full 1024 bytes and accepts fewer, since an answer is normally much shorter
    // than the buffer.
    usbd_status err =
        usbd_do_request_flags(un->udev, &request, buffer, USBD_SHORT_XFER_OK, nullptr, USBD_DEFAULT_TIMEOUT);
    if (err != USBD_NORMAL_COMPLETION && err != USBD_SHORT_XFER) {
        printf("%s: %s\n", name_of(un), usbd_errstr(err));
        kmem_free(buffer, RNDIS_RESPONSE_LEN);
        return nullptr;
    }
    // The length the message claims for itself, not the number of bytes received. Capping it at
    // the buffer size is what lets handle_query() use it as the bound for its copy. The handlers'
    // fixed fields all lie within the first 32 bytes, so they can be read whatever the claimed
    // length is.
    uint32_t length = usbnet_le32(buffer + MSG_LEN);
    if (length > RNDIS_RESPONSE_LEN) {
        printf("%s: ctrl message error: wrong size %u > %u\n", name_of(un), unsigned(length),
               unsigned(RNDIS_RESPONSE_LEN));
        kmem_free(buffer, RNDIS_RESPONSE_LEN);
        return nullptr;
    }
    return buffer;
}

// Declared ahead because the calls form a cycle: handle_reset() sends a set, and the answer to
// that set comes back through urndis_ctrl_handle(), which may call handle_reset().
uint32_t urndis_ctrl_set(usbnet* un, uint32_t filter);

// Accepts the device only if it reports success, is connectionless, carries 802.3 frames and
// speaks version 1.0. The device's own failure status is passed on as it is; a mismatch found here
// becomes RNDIS_STATUS_FAILURE.
uint32_t handle_init(usbnet* un, const uint8_t* response)
{
    uint32_t status = usbnet_le32(response + INIT_STATUS);
    if (status != RNDIS_STATUS_SUCCESS) {
        printf("%s: init failed %#x\n", name_of(un), unsigned(status));
        return status;
    }
    uint32_t flags = usbnet_le32(response + INIT_DEVFLAGS), medium = usbnet_le32(response + INIT_MEDIUM);
    uint32_t major = usbnet_le32(response + INIT_MAJOR), minor = usbnet_le32(response + INIT_MINOR);
    if (flags != RNDIS_DF_CONNECTIONLESS) {
        printf("%s: wrong device type (current type: %#x)\n", name_of(un), unsigned(flags));
        return RNDIS_STATUS_FAILURE;
    }
    if (medium != RNDIS_MEDIUM_802_3) {
        printf("%s: medium not 802.3 (current medium: %#x)\n", name_of(un), unsigned(medium));
        return RNDIS_STATUS_FAILURE;
    }
    if (major != RNDIS_MAJOR_VERSION || minor != RNDIS_MINOR_VERSION) {
        printf("%s: version not %u.%u (current version: %u.%u)\n", name_of(un), unsigned(RNDIS_MAJOR_VERSION),
               unsigned(RNDIS_MINOR_VERSION), unsigned(major), unsigned(minor));
        return RNDIS_STATUS_FAILURE;
    }
    return status;
}

// The information buffer is copied into `out`, which holds `room` bytes, only when it lies inside the
// message and has exactly that length.
uint32_t handle_query(usbnet* un, const uint8_t* response, uint8_t* out, size_t room, size_t* out_length)
{
    uint32_t status = usbnet_le32(response + QUERY_STATUS);
    if (status != RNDIS_STATUS_SUCCESS) {
        printf("%s: query failed %#x\n", name_of(un), unsigned(status));
        return status;
    }
    uint32_t length = usbnet_le32(response + MSG_LEN);
    uint32_t buffer_length = usbnet_le32(response + QUERY_BUFLEN);
    uint32_t offset = usbnet_le32(response + QUERY_BUFOFFSET);
    // The offset counts from byte 8, so 8 is added to get the end within the message: offset 16
    // and length 6 end at 30, and a message of 30 bytes or more passes. The sum needs 64 bits:
    // offset 0xfffffff8 with length 6 gives 0x100000006, which 32 bits would cut to 6 and let
    // through.
    uint64_t end = uint64_t(offset) + buffer_length + RNDIS_HEADER_OFFSET;
    if (end > length) {
        printf("%s: ctrl message error: invalid query info len/offset/end_position(%u/%u/%llu) -> go out of "
               "buffer limit %u\n",
               name_of(un), unsigned(buffer_length), unsigned(offset), static_cast<unsigned long long>(end),
               unsigned(length));
        return RNDIS_STATUS_FAILURE;
    }
    // A caller that wants the data passes out and out_length together; the others leave both null.
    if (out != nullptr) {
        *out_length = buffer_length;
        // The device's length is reported even when it differs from room and nothing is copied.
        // The status stays success in that case, so the caller has to compare the length before
        // using out.
        if (buffer_length == room)
            memcpy(out, response + RNDIS_HEADER_OFFSET + offset, buffer_length);
    }
    return status;
}

uint32_t handle_reset(usbnet* un, const uint8_t* response)
{
    uint32_t status = usbnet_le32(response + RESET_STATUS);
    if (status != RNDIS_STATUS_SUCCESS) {
        printf("%s: reset failed %#x\n", name_of(un), unsigned(status));
        return status;
    }
    // A nonzero addressing field is taken to mean that the reset lost the filter, so it is set
    // again; with zero there is nothing to restore.
    if (usbnet_le32(response + RESET_ADDRESSING) != 0) {
        // The device chooses what answers the set made here: a device that answers each with another reset
        // would have the sets nest without end on the kernel stack. The filter is then not known to be set.
        urndis_softc* sc = urndis_of(un);
        if (sc->restoring_filter)
            return RNDIS_STATUS_FAILURE;
        sc->restoring_filter = true;
        // A complete exchange nested in the handling of the reset answer, with a response buffer
        // of its own. The outer buffer is freed only after this returns. The result of the set
        // replaces the status of the reset.
        status = urndis_ctrl_set(un, sc->packet_filter);
        sc->restoring_filter = false;
        if (status != RNDIS_STATUS_SUCCESS)
            printf("%s: unable to reset data filters\n", name_of(un));
    }
    return status;
}

// Interprets one response and frees it.
uint32_t urndis_ctrl_handle(usbnet* un, uint8_t* response, uint8_t* out = nullptr, size_t room = 0,
                            size_t* out_length = nullptr)
{
    // Cleared first because only a successful query fills it in. Any other answer leaves 0, which
    // the caller can tell from a real length.
    if (out_length != nullptr)
        *out_length = 0;
    uint32_t type = usbnet_le32(response + MSG_TYPE);
    uint32_t result;
    switch (type) {
    case REMOTE_NDIS_INITIALIZE_CMPLT:
        result = handle_init(un, response);
        break;
    case REMOTE_NDIS_QUERY_CMPLT:
        result = handle_query(un, response, out, room, out_length);
        break;
    // Both completions carry their status at offset 12, so one read serves the two.
    case REMOTE_NDIS_SET_CMPLT:
    case REMOTE_NDIS_KEEPALIVE_CMPLT:
        result = usbnet_le32(response + SET_STATUS);
        break;
    case REMOTE_NDIS_RESET_CMPLT:
        result = handle_reset(un, response);
        break;
    case REMOTE_NDIS_INDICATE_STATUS_MSG: {
        result = usbnet_le32(response + INDICATE_STATUS);
        // Link changes and the offload notice are news, not errors, and count as success. Any
        // other indicated status is printed and returned as the result.
        if (result == RNDIS_STATUS_MEDIA_CONNECT || result == RNDIS_STATUS_MEDIA_DISCONNECT ||
            result == RNDIS_STATUS_OFFLOAD_CURRENT_CONFIG)
            result = RNDIS_STATUS_SUCCESS;
        else
            printf("%s: status %#x\n", name_of(un), unsigned(result));
        break;
    }
    default:
        printf("%s: ctrl message error: unknown event %#x\n", name_of(un), unsigned(type));
        result = RNDIS_STATUS_FAILURE;
    }
    // The one place a response is freed, reached from every case. The handlers must neither free
    // it nor keep a pointer into it, and the size must match the allocation in urndis_ctrl_recv().
    kmem_free(response, RNDIS_RESPONSE_LEN);
    return result;
}

// Runs at attach and again whenever usbnet calls the init hook. A failed send returns the USB
// error itself and other failures an RNDIS status, so callers should only compare the result with
// RNDIS_STATUS_SUCCESS.
uint32_t urndis_ctrl_init(usbnet* un)
{
    message<INIT_MSG_LEN> m;
    m.put(MSG_TYPE, REMOTE_NDIS_INITIALIZE_MSG);
    m.put(MSG_LEN, INIT_MSG_LEN);
    m.put(INIT_REQ_MAJOR, RNDIS_MAJOR_VERSION);
    m.put(INIT_REQ_MINOR, RNDIS_MINOR_VERSION);
    // Tells the device the largest transfer to send, the same 1562 bytes that attach gives the
    // receive buffer.
    m.put(INIT_REQ_MAX_TRANSFER, URNDIS_BUFSZ);
    if (usbd_status err = urndis_ctrl_send(un, m.bytes, sizeof m.bytes); err != USBD_NORMAL_COMPLETION) {
        printf("%s: init failed\n", name_of(un));
        return err;
    }
    uint8_t* response = urndis_ctrl_recv(un);
    if (response == nullptr) {
        printf("%s: unable to get init response\n", name_of(un));
        return RNDIS_STATUS_FAILURE;
    }
    return urndis_ctrl_handle(un, response);
}

// Sets the packet filter, the one setting this driver writes. Used at attach and, through
// handle_reset(), whenever a reset asks for it.
uint32_t urndis_ctrl_set(usbnet* un, uint32_t filter)
{
    message<SET_MSG_LEN> m;
    m.put(MSG_TYPE, REMOTE_NDIS_SET_MSG);
    m.put(MSG_LEN, SET_MSG_LEN);
    m.put(SET_REQ_OID, OID_GEN_CURRENT_PACKET_FILTER);
    m.put(SET_REQ_BUFLEN, uint32_t(sizeof filter));
    // The filter stands at byte 28 of the message, so the offset field holds 28 - 8 = 20.
    m.put(SET_REQ_BUFOFFSET, uint32_t(SET_REQ_BUFFER - RNDIS_HEADER_OFFSET));
    m.put(SET_REQ_BUFFER, filter);
    if (urndis_ctrl_send(un, m.bytes, sizeof m.bytes) != USBD_NORMAL_COMPLETION) {
        printf("%s: set failed\n", name_of(un));
        return RNDIS_STATUS_FAILURE;
    }
    uint8_t* response = urndis_ctrl_recv(un);
    if (response == nullptr) {
        printf("%s: unable to get set response\n", name_of(un));
        return RNDIS_STATUS_FAILURE;
    }
    uint32_t status = urndis_ctrl_handle(un, response);
    if (status != RNDIS_STATUS_SUCCESS)
        printf("%s: set failed %#x\n", name_of(un), unsigned(status));
    return status;
}

// The permanent station address, which must be six bytes long.
bool urndis_query_address(usbnet* un)
{
    // A query sends no data of its own, so its buffer length and offset stay 0.
    message<QUERY_MSG_LEN> m;
    m.put(MSG_TYPE, REMOTE_NDIS_QUERY_MSG);
    m.put(MSG_LEN, QUERY_MSG_LEN);
    m.put(QUERY_REQ_OID, OID_802_3_PERMANENT_ADDRESS);
    bool ok = false;
    size_t length = 0;
    // Left unset until handle_query() copies into it, which it does only for exactly six bytes. It
    // must not be read before both checks below have passed.
    uint8_t address[ETHER_ADDR_LEN];
    if (urndis_ctrl_send(un, m.bytes, sizeof m.bytes) != USBD_NORMAL_COMPLETION) {
        printf("%s: query failed\n", name_of(un));
    } else if (uint8_t* response = urndis_ctrl_recv(un); response == nullptr) {
        printf("%s: unable to get query response\n", name_of(un));
    } else {
        // Hands over the response, which is freed by the time this returns.
        ok = urndis_ctrl_handle(un, response, address, sizeof address, &length) == RNDIS_STATUS_SUCCESS;
    }
    if (!ok) {
        aprint_error("%s: unable to get hardware address\n", name_of(un));
        return false;
    }
    // Success alone does not prove that an address arrived: an answer of another length is
    // reported without being copied, and a status indication counted as success leaves the length
    // at 0.
    if (length != ETHER_ADDR_LEN) {
        aprint_error("%s: invalid address\n", name_of(un));
        return false;
    }
    memcpy(un->mac_address, address, ETHER_ADDR_LEN);
    return true;
}

// Maps the RNDIS result to an errno value: 0 for success, EIO for every kind of failure.
int urndis_uno_init(ifnet* ifp)
{
    usbnet* un = static_cast<usbnet*>(ifp->if_softc);
    return urndis_ctrl_init(un) == RNDIS_STATUS_SUCCESS ? 0 : EIO;
}

// Builds one packet message in the slot's buffer and returns its size, or 0 when the frame does
// not fit. A 60-byte frame gives message length 104, data offset 36 and data length 60, with the
// frame copied to byte 44.
unsigned urndis_uno_tx_prepare(usbnet* un, mbuf* m, usbnet_slot* slot)
{
    uint32_t length = uint32_t(m->pkthdr.len);
    // The header is subtracted from the buffer size and not added to the frame length, so no frame
    // length can wrap the comparison. With 1562-byte buffers the limit is 1518.
    if (length > un->tx_buffer_size - RNDIS_PACKET_HEADER)
        return 0;
    uint8_t* p = slot->xfer_buffer;
    // Clears the header fields that are not set below; the buffer is reused from frame to frame
    // and would otherwise send what was left there.
    memset(p, 0, RNDIS_PACKET_HEADER);
    usbnet_put_le32(p + MSG_TYPE, REMOTE_NDIS_PACKET_MSG);
    usbnet_put_le32(p + MSG_LEN, length + RNDIS_PACKET_HEADER);
    usbnet_put_le32(p + PACKET_DATAOFFSET, RNDIS_PACKET_DATA_OFFSET);
    usbnet_put_le32(p + PACKET_DATALEN, length);
    m_copydata(m, 0, int(length), p + RNDIS_PACKET_HEADER);
    return length + RNDIS_PACKET_HEADER;
}

// Walks the packet messages packed into one transfer: a total of 208 may be two messages of 104
// bytes. The first malformed one ends the walk, because its length can no longer be relied on to
// find the next; frames queued before it stay queued.
void urndis_uno_rx_loop(usbnet* un, usbnet_slot* slot, uint32_t total)
{
    const uint8_t* p = slot->xfer_buffer;
    uint32_t remaining = total;
    const char* name = name_of(un);
    // A single byte left over ends the loop quietly, while 2 to 43 bytes are reported as a
    // truncated header.
    while (remaining >= 2) {
        if (remaining < RNDIS_PACKET_HEADER) {
            printf("%s: urndis_decap invalid buffer total_len %u < minimum header %zu\n", name,
                   unsigned(remaining), size_t(RNDIS_PACKET_HEADER));
            return;
        }
        uint32_t type = usbnet_le32(p + MSG_TYPE), length = usbnet_le32(p + MSG_LEN);
        if (type != REMOTE_NDIS_PACKET_MSG) {
            printf("%s: urndis_decap invalid type %#x != %#x\n", name, unsigned(type),
                   unsigned(REMOTE_NDIS_PACKET_MSG));
            return;
        }
        // This lower bound also keeps the loop moving: a message length of 0 would leave p and
        // remaining unchanged for ever.
        if (length < RNDIS_PACKET_HEADER) {
            printf("%s: urndis_decap invalid msg len %u < %zu\n", name, unsigned(length),
                   size_t(RNDIS_PACKET_HEADER));
            return;
        }
        if (length > remaining) {
            printf("%s: urndis_decap invalid msg len %u > buffer total_len %u\n", name, unsigned(length),
                   unsigned(remaining));
            return;
        }
        uint32_t offset = usbnet_le32(p + PACKET_DATAOFFSET), data = usbnet_le32(p + PACKET_DATALEN);
        // The same 64-bit sum as in handle_query(), here against the message and not the whole
        // transfer, so a frame cannot reach into the next message. Offset 36 with 60 bytes of data
        // ends at 104.
        uint64_t end = uint64_t(offset) + data + RNDIS_HEADER_OFFSET;
        if (end > length) {
            printf("%s: urndis_decap invalid data len/offset/end_position(%u/%u/%llu) -> go out of receive "
                   "buffer limit %u\n",
                   name, unsigned(data), unsigned(offset), static_cast<unsigned long long>(end),
                   unsigned(length));
            return;
        }
        // Too short to hold an Ethernet header. This is the one rejection here that is counted as
        // an input error; the others are only printed.
        if (data < ETHER_HDR_LEN) {
            if_statinc(usbnet_ifp(un), if_ierrors);
            printf("%s: urndis_decap invalid ethernet size %d < %zu\n", name, int(data),
                   size_t(ETHER_HDR_LEN));
            return;
        }
        usbnet_enqueue(un, p + RNDIS_HEADER_OFFSET + offset, data, 0, 0, 0);
        // Steps by the message length and not by the end of the frame, so padding behind the data
        // is skipped.
        p += length;
        remaining -= length;
    }
}

constexpr usbnet_ops urndis_ops = {
    .uno_init = urndis_uno_init,
    .uno_tx_prepare = urndis_uno_tx_prepare,
    .uno_rx_loop = urndis_uno_rx_loop,
};

// Matches on the interface class first and on the vendor and product table after that. Without an
// interface there is nothing to match, and attach relies on having one.
int urndis_match(device_t, cfdata*, void* aux)
{
    auto* uiaa = static_cast<usb_interface_attach_args*>(aux);
    if (uiaa->uiaa_iface == nullptr)
        return UMATCH_NONE;
    if (uiaa->uiaa_class == UICLASS_WIRELESS && uiaa->uiaa_subclass == UISUBCLASS_RF &&
        uiaa->uiaa_proto == UIPROTO_RNDIS)
        return URNDIS_MATCH_CLASS;
    return usb_lookup_match(urndis_devs, uiaa->uiaa_vendor, uiaa->uiaa_product);
}

// The interface number the union descriptor, or else an association starting at the control interface,
// names for the data; -1 for none.
int urndis_data_number(usbd_device* udev, uint32_t control)
{
    const usb_config_descriptor* cd = usbd_get_config_descriptor(udev);
    const auto* bytes = reinterpret_cast<const uint8_t*>(cd);
    size_t total = uint16_t(cd->wTotalLength);
    int associated = -1;
    // Each descriptor starts with its length and type, so two bytes must remain before either is
    // read. A zero length ends the walk, since it would never advance, and so does a descriptor
    // that runs past the total.
    for (size_t at = 0; at + 2 <= total && bytes[at] != 0; at += bytes[at]) {
        const uint8_t* d = bytes + at;
        if (at + d[0] > total)
            break;
        // A union descriptor settles the matter at once. Byte 4 is its first subordinate
        // interface, which exists only if the descriptor has at least five bytes.
        if (d[1] == UDESC_CS_INTERFACE && d[0] >= 5 && d[2] == UDESCSUB_CDC_UNION)
            return d[4];
        // Only remembered, because a union descriptor may still follow and takes precedence. The
        // association must start at the control interface and span at least two; the data
        // interface is then the next number, so control 0 gives 1.
        if (d[1] == UDESC_IFACE_ASSOC && d[0] > 7 && d[2] == control && d[3] > 1 && associated < 0)
            associated = int(control + 1);
    }
    return associated;
}

// Looks up the data interface by number among those offered for attachment. If none is named or
// the named one is not there, the control interface serves for data as well.
usbd_interface* urndis_data_iface(usb_interface_attach_args* uiaa, uint32_t control)
{
    int number = urndis_data_number(uiaa->uiaa_device, control);
    for (int i = 0; number >= 0 && i < uiaa->uiaa_nifaces; i++) {
        usbd_interface* iface = uiaa->uiaa_ifaces[i];
        if (iface != nullptr && usbd_get_interface_descriptor(iface)->bInterfaceNumber == number) {
            // Clearing the entry marks the interface as taken, so that it is not offered to
            // another driver.
            uiaa->uiaa_ifaces[i] = nullptr;
            return iface;
        }
    }
    return uiaa->uiaa_iface;
}

// Tries the alternate settings in turn and leaves the interface in the first one that has a bulk
// endpoint in each direction. An address of 0 means none was found.
bool urndis_find_endpoints(usbnet* un)
{
    const usb_interface_descriptor* id = usbd_get_interface_descriptor(un->iface);
    int alts = usbd_get_no_alts(usbd_get_config_descriptor(un->udev), id->bInterfaceNumber);
    for (int alt = 0; alt < alts; alt++) {
        if (usbd_set_interface(un->iface, alt) != USBD_NORMAL_COMPLETION) {
            aprint_error("%s: interface alternate setting %u failed\n", name_of(un), unsigned(alt));
            return false;
        }
        // Forgotten for each setting, so that the two endpoints come from the same one and not one
        // each from two settings.
        un->endpoints[USBNET_ENDPT_RX] = un->endpoints[USBNET_ENDPT_TX] = 0;
        // Fetched again because selecting a setting changes which descriptor is current.
        id = usbd_get_interface_descriptor(un->iface);
        for (uint8_t i = 0; i < id->bNumEndpoints; i++) {
            const usb_endpoint_descriptor* ed = usbd_interface2endpoint_descriptor(un->iface, i);
            if (ed == nullptr) {
                aprint_error("%s: no descriptor for bulk endpoint %u\n", name_of(un), unsigned(i));
                return false;
            }
            if (UE_GET_XFERTYPE(ed->bmAttributes) != UE_BULK)
                continue;
            if (UE_GET_DIR(ed->bEndpointAddress) == UE_DIR_IN)
                un->endpoints[USBNET_ENDPT_RX] = ed->bEndpointAddress;
            else
                un->endpoints[USBNET_ENDPT_TX] = ed->bEndpointAddress;
        }
        if (un->endpoints[USBNET_ENDPT_RX] != 0 && un->endpoints[USBNET_ENDPT_TX] != 0)
            return true;
    }
    if (un->endpoints[USBNET_ENDPT_RX] == 0)
        aprint_error("%s: could not find data bulk in\n", name_of(un));
    if (un->endpoints[USBNET_ENDPT_TX] == 0)
        aprint_error("%s: could not find data bulk out\n", name_of(un));
    return false;
}

// Any failure returns early, before usbnet_attach_ifp(), so a device that did not answer properly
// gets no network interface.
void urndis_attach(device_t, device_t self, void* aux)
{
    auto* sc = device_private<urndis_softc>(self);
    usbnet* un = &sc->urndis_un;
    auto* uiaa = static_cast<usb_interface_attach_args*>(aux);

    usbd_attach_banner(self, uiaa->uiaa_device);
    un->softc = sc;
    un->dev = self;
    un->udev = uiaa->uiaa_device;
    un->ops = &urndis_ops;
    un->rx_slot_count = un->tx_slot_count = 1;
    un->rx_buffer_size = un->tx_buffer_size = URNDIS_BUFSZ;
    un->rx_xfer_flags = XFER_SHORT_OK;
    // Makes a transfer that is an exact multiple of the endpoint's packet size end with an empty
    // packet, so the device can see where it stops.
    un->tx_xfer_flags = XFER_FORCE_SHORT;
    // Must be set before the first control message, which is addressed with it.
    sc->ctl_iface_number = usbd_get_interface_descriptor(uiaa->uiaa_iface)->bInterfaceNumber;
    un->iface = urndis_data_iface(uiaa, sc->ctl_iface_number);
    if (un->iface == nullptr) {
        aprint_error("%s: no data interface\n", device_xname(self));
        return;
    }
    if (!urndis_find_endpoints(un))
        return;

    usbnet_attach(un);
    if (urndis_ctrl_init(un) != RNDIS_STATUS_SUCCESS) {
        aprint_error("%s: unable to initialize hardware\n", device_xname(self));
        return;
    }
    if (!urndis_query_address(un))
        return;
    // 0x08 | 0x04 = 0x0c. Stored before it is sent, because a reset arriving as the answer makes
    // handle_reset() read it from here.
    sc->packet_filter = NDIS_PACKET_TYPE_BROADCAST | NDIS_PACKET_TYPE_ALL_MULTICAST;
    if (urndis_ctrl_set(un, sc->packet_filter) != RNDIS_STATUS_SUCCESS) {
        aprint_error("%s: unable to set data filters\n", device_xname(self));
        return;
    }
    // Comes last, when the station address is already in un->mac_address.
    usbnet_attach_ifp(un, IFF_SIMPLEX | IFF_BROADCAST | IFF_MULTICAST, 0, nullptr);
}

} // namespace

constinit cfattach urndis_ca = {
    .name = "urndis",
    .private_size = sizeof(urndis_softc),
    .match = urndis_match,
    .attach = urndis_attach,
    .detach = usbnet_detach,
    .activate = usbnet_activate,
};

MODULE(MODULE_CLASS_DRIVER, if_urndis, "usbnet");

// Loading and unloading need no work of their own; any other module command is refused with
// ENOTTY.
static int if_urndis_modcmd(module_cmd command, void*)
{
    return command == MODULE_CMD_INIT || command == MODULE_CMD_FINI ? 0 : ENOTTY;
}
