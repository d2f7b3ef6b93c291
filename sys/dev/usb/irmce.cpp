// A USB infrared remote-control transceiver, offered as a consumer-infrared device. The device streams
// packets of pulse and space durations; a reader gets either the raw packets or one 32-bit RC6 code per
// key press. It cannot transmit. Reads are synchronous in the opener's thread, and the consumer-infrared
// device admits one open, so nothing here needs a lock.
#include "abi/errno.h"
#include "dev/ir/ir.h"
#include "dev/usb/usbdivar.h"
#include "kern/device/device.h"
#include "kern/device/pmf.h"
#include "kern/fd/uio.h"
#include "kern/log/printf.h"
#include "kern/module/module.h"

#include <cstring>

namespace {

// Turns the receiver's bulk-in bytes into RC6 key codes, or hands the packets through untouched.
// irmce_read fetches a packet at a time and feeds it to parse_byte, whose phase and counters live
// in the softc, so that a header and its arguments may straddle two packets. A full set of
// durations goes to decode_durations, which unrolls them into half-bits; a long gap makes
// rc6_decode check the word and copy it to the reader. Attach sets up pipes and transfers before
// it offers the child device, and detach removes the child before it releases them.
constexpr usb_devno irmce_devs[] = {{0x0609, 0x031d}};

constexpr size_t IRMCE_DURATIONS = 16; // the most one header announces
// The bound is odd, so a word that fills the buffer cannot be padded to an even count; rc6_decode
// looks for room before it pads.
constexpr size_t IRMCE_HALFBITS = 259; // a code word's half-bits, at the most
// Also keeps the three-byte reset command within the bulk-out buffer, which is one packet long.
constexpr int IRMCE_MIN_PACKET = 16;
constexpr uint32_t IRMCE_TIMEOUT = 5000; // ms
constexpr uint8_t IRMCE_RESET[] = {0x00, 0xff, 0xaa};

// Where parse_byte stands in the stream. A header leads to PHASE_DURATIONS or PHASE_COMMAND, a
// command with arguments goes on to PHASE_SKIP, and each path ends in PHASE_HEADER again.
enum phase : uint8_t { PHASE_HEADER = 0, PHASE_DURATIONS = 1, PHASE_COMMAND = 2, PHASE_SKIP = 3 };

// The top three bits tell durations from the rest and the low five count them: 0x84 announces four
// durations. 0x9f has the same top bits, but its count marks a command.
constexpr uint8_t HEADER_MASK = 0xe0, HEADER_DURATIONS = 0x80, COUNT_MASK = 0x1f, COUNT_COMMAND = 0x1f;
constexpr uint8_t LEVEL_PULSE = 0x80, DURATION_MASK = 0x7f;
// A duration byte holds at most 127 units, 6350 µs. As lengths come in steps of 50, a word ends
// from 61 units (3050 µs) on, while 60 units (3000 µs) match no range and spoil the word.
constexpr unsigned DURATION_UNIT_US = 50, WORD_END_US = 3001;

// A received duration in half-bits of RC6 (444 µs each): the inclusive ranges of 1, 2, 3 and 6 of them.
struct halfbit_range {
    unsigned low, high, count;
};
// The ranges do not overlap, and a length between them, such as 650 µs, is an error. Three
// half-bits arise where a double-width trailer half meets a single half of the same level: 888 +
// 444 = 1332 µs.
constexpr halfbit_range halfbit_ranges[] = {{300, 600, 1}, {680, 1080, 2}, {1150, 1450, 3}, {2400, 2800, 6}};

// The command and response headers whose arguments follow their command byte, and how many there are.
struct skip_rule {
    uint8_t header, command, skip;
};
// Without these counts the arguments would be read as headers. A pair that is not listed is taken
// to have no arguments.
constexpr skip_rule skip_rules[] = {
    {0x00, 0x9f, 1}, {0xff, 0x0b, 2}, {0x9f, 0x04, 2}, {0x9f, 0x06, 2}, {0x9f, 0x0c, 2},
    {0x9f, 0x15, 2}, {0x9f, 0x01, 1}, {0x9f, 0x08, 1}, {0x9f, 0x14, 1},
};

// RC6: a leader of 6 units of pulse and 2 of space, the start bit, three mode bits, a double-width
// trailer bit, then the data bits, each a pair of half-bits.
constexpr size_t RC6_MIN = 20, RC6_START = 8, RC6_MODE = 10, RC6_DATA = 20;

} // namespace

struct irmce_softc {
    device* sc_dev;
    device* sc_cirdev;
    usbd_device* sc_udev;
    usbd_interface* sc_iface;

    // An endpoint address, or -1 when attach found none.
    int sc_bulkin_ep;
    uint16_t sc_bulkin_maxpktsize;
    usbd_pipe* sc_bulkin_pipe;
    usbd_xfer* sc_bulkin_xfer;
    uint8_t* sc_bulkin_buffer;

    int sc_bulkout_ep;
    uint16_t sc_bulkout_maxpktsize;
    usbd_pipe* sc_bulkout_pipe;
    usbd_xfer* sc_bulkout_xfer;
    uint8_t* sc_bulkout_buffer;

    uint8_t sc_raw;
    bool sc_dying; // the transceiver is going: reads end

    // The durations of the current header in the order received, decoded once the last one is in.
    uint8_t sc_ir_buf[IRMCE_DURATIONS];
    size_t sc_ir_bufused;
    // Bytes still to come in the current phase: durations to store or arguments to skip.
    size_t sc_ir_resid;
    phase sc_ir_state;
    uint8_t sc_ir_header;

    // The word so far, one level per half-bit: 1 for pulse, 0 for space. It is kept across headers
    // and packets until a long gap or a bad duration.
    uint8_t sc_rc6_halfbits[IRMCE_HALFBITS];
    size_t sc_rc6_nhalfbits;
};

namespace {

int irmce_open(void* h, int, int, proc*)
{
    auto* sc = static_cast<irmce_softc*>(h);
    memcpy(sc->sc_bulkout_buffer, IRMCE_RESET, sizeof IRMCE_RESET);
    uint32_t length = sizeof IRMCE_RESET;
    // A failed reset is logged, and the open succeeds all the same.
    if (usbd_status status = usbd_bulk_transfer(sc->sc_bulkout_xfer, sc->sc_bulkout_pipe, XFER_FORCE_SHORT,
                                                IRMCE_TIMEOUT, sc->sc_bulkout_buffer, &length))
        aprint_error_dev(sc->sc_dev, "couldn't reset device: %s\n", usbd_errstr(status));
    // An earlier reader may have stopped in mid-packet. sc_ir_resid needs no reset, because the
    // header phase sets it before another phase uses it.
    sc->sc_ir_state = PHASE_HEADER;
    sc->sc_rc6_nhalfbits = 0;
    return 0;
}

int irmce_close(void* h, int, int, proc*)
{
    auto* sc = static_cast<irmce_softc*>(h);
    // Stops transfers under way but leaves the pipes open for the next open; release() is what
    // closes them.
    if (sc->sc_bulkin_pipe)
        usbd_abort_pipe(sc->sc_bulkin_pipe);
    if (sc->sc_bulkout_pipe)
        usbd_abort_pipe(sc->sc_bulkout_pipe);
    return 0;
}

int irmce_write(void*, uio*, int) { return EIO; }

int irmce_setparams(void* h, cir_params* params)
{
    if (params->raw > 1)
        return EINVAL;
    static_cast<irmce_softc*>(h)->sc_raw = uint8_t(params->raw);
    return 0;
}

// Ends a code word at a long gap: the word's value, copied out, or the reason it is no word.
int rc6_decode(irmce_softc* sc, uint8_t gap_level, uio* io)
{
    uint8_t* bits = sc->sc_rc6_halfbits;
    // When a word ends in a space, that half runs into the gap and the count comes out odd, so the
    // gap's level supplies it. With 21 halves, the last a pulse, a space gap stores 0 in entry 21
    // and the final bit reads as 1.
    if (sc->sc_rc6_nhalfbits % 2 && sc->sc_rc6_nhalfbits < IRMCE_HALFBITS)
        bits[sc->sc_rc6_nhalfbits++] = gap_level;
    const size_t n = sc->sc_rc6_nhalfbits;
    // Cleared before the checks, so the next duration starts a new word whether this one is good
    // or bad.
    sc->sc_rc6_nhalfbits = 0;
    const char* fault = nullptr;
    uint32_t value = 0;
    // The fixed part is leader, start, mode and trailer: 8 + 2 + 6 + 4 halves. A word with nothing
    // after it gives the value 0.
    if (n < RC6_MIN) {
        fault = "not enough RC6 data\n";
    } else if (!(bits[0] && bits[1] && bits[2] && bits[3] && bits[4] && bits[5]) || bits[6] || bits[7]) {
        fault = "bad RC6 leader\n";
    } else if (!bits[RC6_START] || bits[RC6_START + 1]) {
        fault = "missing RC6 start bit\n";
    } else if (bits[RC6_MODE] == bits[RC6_MODE + 1] || bits[RC6_MODE + 2] == bits[RC6_MODE + 3] ||
               bits[RC6_MODE + 4] == bits[RC6_MODE + 5]) {
        fault = "bad RC6 mode bits\n";
    } else {
        // The trailer, entries 16 to 19, is passed over unchecked, and the mode bits are checked
        // but not reported. A pair that starts with a pulse is a 1: 1,0 0,1 1,0 gives binary 101.
        // Past 32 bits the oldest are shifted out.
        for (size_t i = RC6_DATA; i + 1 < n; i += 2) {
            if (bits[i] == bits[i + 1]) {
                fault = "bad RC6 data bits\n";
                break;
            }
            value = value << 1 | (bits[i] ? 1 : 0);
        }
    }
    // A bad word is no error to the reader: returning 0 keeps irmce_read waiting for the next one.
    if (fault) {
        aprint_debug_dev(sc->sc_dev, "%s", fault);
        return 0;
    }
    // The reader must hear of a copy that failed, or it would wait for ever.
    return uiomove(&value, sizeof value, io);
}

// Decodes the durations of one header. After a code word ends or fails, the rest are not looked at.
int decode_durations(irmce_softc* sc, uio* io)
{
    for (size_t i = 0; i < sc->sc_ir_bufused; i++) {
        const uint8_t byte = sc->sc_ir_buf[i];
        const unsigned duration = (byte & DURATION_MASK) * DURATION_UNIT_US;
        const uint8_t level = byte & LEVEL_PULSE ? 1 : 0;
        // The level is not tested here, so a pulse of this length ends the word as well.
        if (duration >= WORD_END_US)
            return rc6_decode(sc, level, io);
        // Byte 0xb5 is a pulse of 53 units, 2650 µs, and so becomes six entries of 1, the leader's
        // pulse.
        unsigned count = 0;
        for (const halfbit_range& r : halfbit_ranges)
            if (duration >= r.low && duration <= r.high)
                count = r.count;
        // A word longer than its buffer is no word either.
        if (count == 0 || sc->sc_rc6_nhalfbits + count > IRMCE_HALFBITS) {
            aprint_debug_dev(sc->sc_dev, "error parsing RC6 stream (pulse=%u)\n", duration);
            sc->sc_rc6_nhalfbits = 0;
            return 0;
        }
        while (count--)
            sc->sc_rc6_halfbits[sc->sc_rc6_nhalfbits++] = level;
    }
    return 0;
}

// Feeds one byte of a packet to the parser.
int parse_byte(irmce_softc* sc, uint8_t byte, uio* io)
{
    switch (sc->sc_ir_state) {
    case PHASE_HEADER:
        sc->sc_ir_header = byte;
        if ((byte & HEADER_MASK) == HEADER_DURATIONS && (byte & COUNT_MASK) != COUNT_COMMAND) {
            // The count field can say up to 30 here, but the buffer holds 16. On the error the
            // phase stays as it was, so the next byte parsed is taken as a header.
            const size_t n = byte & COUNT_MASK;
            if (n > IRMCE_DURATIONS)
                return EIO;
            sc->sc_ir_resid = n;
            sc->sc_ir_bufused = 0;
            // A count of zero stays in the header phase: PHASE_DURATIONS decrements before it
            // tests, and zero would wrap.
            if (n)
                sc->sc_ir_state = PHASE_DURATIONS;
        } else {
            sc->sc_ir_resid = 0;
            sc->sc_ir_state = PHASE_COMMAND;
        }
        return 0;
    case PHASE_DURATIONS:
        sc->sc_ir_buf[sc->sc_ir_bufused++] = byte;
        if (--sc->sc_ir_resid == 0) {
            // The phase changes before decoding, so an error from the copy leaves the parser ready
            // for a header.
            sc->sc_ir_state = PHASE_HEADER;
            return decode_durations(sc, io);
        }
        return 0;
    case PHASE_COMMAND:
        for (const skip_rule& rule : skip_rules)
            if (rule.header == sc->sc_ir_header && rule.command == byte)
                sc->sc_ir_resid = rule.skip;
        // sc_ir_resid is still the zero stored with the header unless a rule matched. After 0x9f
        // 0x06 two bytes are skipped and the third is a header.
        sc->sc_ir_state = sc->sc_ir_resid ? PHASE_SKIP : PHASE_HEADER;
        return 0;
    case PHASE_SKIP:
        if (--sc->sc_ir_resid == 0)
            sc->sc_ir_state = PHASE_HEADER;
        return 0;
    }
    return 0;
}

int irmce_read(void* h, uio* io, int)
{
    auto* sc = static_cast<irmce_softc*>(h);
    // Decoded reads go on until the request is filled, at four bytes a code.
    while (io->resid > 0) {
        // Transfers to a transceiver that has gone only time out, which would keep the read here for ever.
        if (sc->sc_dying)
            return EIO;
        uint32_t length = sc->sc_bulkin_maxpktsize;
        const usbd_status status = usbd_bulk_transfer(sc->sc_bulkin_xfer, sc->sc_bulkin_pipe, XFER_SHORT_OK,
                                                      IRMCE_TIMEOUT, sc->sc_bulkin_buffer, &length);
        if (status == USBD_INTERRUPTED)
            return EINTR;
        // Silence between key presses is normal; the loop goes round and looks at sc_dying again.
        if (status == USBD_TIMEOUT)
            continue;
        if (status != USBD_NORMAL_COMPLETION)
            return EIO;
        // A raw read returns after one packet, cut to the room the reader gave.
        if (sc->sc_raw)
            return uiomove(sc->sc_bulkin_buffer, min<size_t>(length, io->resid), io);
        // The packet is parsed to its end even when the reader already has a code, because the
        // parser must stay in step with the stream.
        for (uint32_t i = 0; i < length; i++)
            TRY(parse_byte(sc, sc->sc_bulkin_buffer[i], io));
    }
    return 0;
}

constexpr cir_methods irmce_cir_methods = {
    .im_open = irmce_open,
    .im_close = irmce_close,
    .im_read = irmce_read,
    .im_write = irmce_write,
    .im_setparams = irmce_setparams,
};

int irmce_print(void*, const char* parent_name)
{
    if (parent_name)
        aprint_normal("cir at %s", parent_name);
    return PRINT_UNCONFIGURED;
}

// Called by attach and again on later rescans; sc_cirdev keeps a second child from being attached.
int irmce_rescan(device_t self, const char*, const int*)
{
    auto* sc = device_private<irmce_softc>(self);
    if (sc->sc_cirdev == nullptr) {
        ir_attach_args ia = {.ia_type = IR_TYPE_CIR, .ia_methods = &irmce_cir_methods, .ia_handle = sc};
        sc->sc_cirdev = config_found(self, &ia, irmce_print, {.iattr = "irbus"});
    }
    return 0;
}

// Forgets a child that has gone, so that irmce_rescan can attach another and irmce_detach does not
// use a stale pointer.
void irmce_childdet(device_t self, device_t child)
{
    auto* sc = device_private<irmce_softc>(self);
    if (sc->sc_cirdev == child)
        sc->sc_cirdev = nullptr;
}

int irmce_match(device_t, cfdata*, void* aux)
{
    const auto* uiaa = static_cast<usb_interface_attach_args*>(aux);
    return usb_lookup_match(irmce_devs, uiaa->uiaa_vendor, uiaa->uiaa_product);
}

// Bits 0 to 10 of wMaxPacketSize are the size, bits 11 and 12 the extra transactions per
// microframe: 0x1400 gives 1024 * 3 = 3072.
uint16_t packet_size(const usb_endpoint_descriptor* ed)
{
    const unsigned size = uint16_t(ed->wMaxPacketSize);
    return uint16_t((size & 0x7ff) * (((size >> 11) & 3) + 1));
}

// Serves both failed attaches and detach, so each pointer may be null. Transfers are stopped
// first, then destroyed while the pipes they were created on are open, and the pipes close last.
// Storing null makes a second call do nothing.
void release(irmce_softc* sc)
{
    for (usbd_pipe* pipe : {sc->sc_bulkin_pipe, sc->sc_bulkout_pipe})
        if (pipe)
            usbd_abort_pipe(pipe);
    for (usbd_xfer** xfer : {&sc->sc_bulkin_xfer, &sc->sc_bulkout_xfer})
        if (*xfer)
            usbd_destroy_xfer(std::exchange(*xfer, nullptr));
    for (usbd_pipe** pipe : {&sc->sc_bulkin_pipe, &sc->sc_bulkout_pipe})
        if (*pipe)
            usbd_close_pipe(std::exchange(*pipe, nullptr));
}

void irmce_attach(device_t, device_t self, void* aux)
{
    auto* sc = device_private<irmce_softc>(self);
    const auto* uiaa = static_cast<usb_interface_attach_args*>(aux);
    sc->sc_dev = self;
    sc->sc_udev = uiaa->uiaa_device;
    sc->sc_iface = uiaa->uiaa_iface;
    if (!pmf_device_register(self, nullptr, nullptr))
        aprint_error_dev(self, "couldn't establish power handler\n");
    char* info = usbd_devinfo_alloc(sc->sc_udev, false);
    aprint_normal(": %s\n", info);
    usbd_devinfo_free(info);

    sc->sc_bulkin_ep = sc->sc_bulkout_ep = -1;
    const usb_interface_descriptor* id = usbd_get_interface_descriptor(sc->sc_iface);
    for (uint8_t i = 0; i < id->bNumEndpoints; i++) {
        const usb_endpoint_descriptor* ed = usbd_interface2endpoint_descriptor(sc->sc_iface, i);
        if (ed == nullptr) {
            aprint_error_dev(self, "couldn't read endpoint descriptor %d\n", i);
            continue;
        }
        if (UE_GET_XFERTYPE(ed->bmAttributes) != UE_BULK)
            continue;
        // The first bulk endpoint in each direction is taken and later ones are ignored.
        if (UE_GET_DIR(ed->bEndpointAddress) == UE_DIR_IN && sc->sc_bulkin_ep == -1) {
            sc->sc_bulkin_ep = ed->bEndpointAddress;
            sc->sc_bulkin_maxpktsize = packet_size(ed);
        } else if (UE_GET_DIR(ed->bEndpointAddress) == UE_DIR_OUT && sc->sc_bulkout_ep == -1) {
            sc->sc_bulkout_ep = ed->bEndpointAddress;
            sc->sc_bulkout_maxpktsize = packet_size(ed);
        }
    }
    aprint_debug_dev(self, "in 0x%02x/%d out 0x%02x/%d\n", sc->sc_bulkin_ep, sc->sc_bulkin_maxpktsize,
                     sc->sc_bulkout_ep, sc->sc_bulkout_maxpktsize);
    // This also stops an attach that lacks an endpoint, since its size is then still the zero the
    // softc starts with.
    if (sc->sc_bulkin_maxpktsize < IRMCE_MIN_PACKET || sc->sc_bulkout_maxpktsize < IRMCE_MIN_PACKET) {
        aprint_error_dev(self, "bad maxpktsize\n");
        return;
    }
    if (usbd_status err =
            usbd_open_pipe(sc->sc_iface, uint8_t(sc->sc_bulkin_ep), PIPE_EXCLUSIVE, &sc->sc_bulkin_pipe)) {
        aprint_error_dev(self, "couldn't open bulk-in pipe: %s\n", usbd_errstr(err));
        // Nothing else is held yet, so release() is not needed, but detach still tests this
        // pointer.
        sc->sc_bulkin_pipe = nullptr;
        return;
    }
    if (usbd_status err =
            usbd_open_pipe(sc->sc_iface, uint8_t(sc->sc_bulkout_ep), PIPE_EXCLUSIVE, &sc->sc_bulkout_pipe)) {
        aprint_error_dev(self, "couldn't open bulk-out pipe: %s\n", usbd_errstr(err));
        sc->sc_bulkout_pipe = nullptr;
        release(sc);
        return;
    }
    // The second may fail with the first already made; release() handles either case.
    if (usbd_create_xfer(sc->sc_bulkin_pipe, sc->sc_bulkin_maxpktsize, 0, 0, &sc->sc_bulkin_xfer) ||
        usbd_create_xfer(sc->sc_bulkout_pipe, sc->sc_bulkout_maxpktsize, XFER_FORCE_SHORT, 0,
                         &sc->sc_bulkout_xfer)) {
        release(sc);
        return;
    }
    // The buffers must be in place before the child is attached below, as an open writes to the
    // bulk-out one.
    sc->sc_bulkin_buffer = static_cast<uint8_t*>(usbd_get_buffer(sc->sc_bulkin_xfer));
    sc->sc_bulkout_buffer = static_cast<uint8_t*>(usbd_get_buffer(sc->sc_bulkout_xfer));
    (void)irmce_rescan(self, nullptr, nullptr);
}

int irmce_detach(device_t self, int flags)
{
    auto* sc = device_private<irmce_softc>(self);
    // The device's detach waits for a read in progress: end it.
    sc->sc_dying = true;
    if (sc->sc_bulkin_pipe)
        usbd_abort_pipe(sc->sc_bulkin_pipe);
    if (sc->sc_cirdev)
        TRY(config_detach(sc->sc_cirdev, flags));
    // Comes after the child has detached, because its read and close methods use these pipes and
    // transfers.
    release(sc);
    pmf_device_deregister(self);
    return 0;
}

int irmce_activate(device_t, int) { return 0; }

int irmce_modcmd(module_cmd command, void*)
{
    return command == MODULE_CMD_INIT || command == MODULE_CMD_FINI ? 0 : ENOTTY;
}

} // namespace

MODULE_WITH_COMMAND(MODULE_CLASS_DRIVER, irmce, nullptr, irmce_modcmd);

cfattach irmce_ca = {
    .name = "irmce",
    .private_size = sizeof(irmce_softc),
    .match = irmce_match,
    .attach = irmce_attach,
    .detach = irmce_detach,
    .activate = irmce_activate,
    .rescan = irmce_rescan,
    .child_detached = irmce_childdet,
};
