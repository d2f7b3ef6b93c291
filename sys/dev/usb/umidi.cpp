// USB MIDI interfaces: the class's own devices and a table of devices that need special handling. The
// bulk endpoints carry 4-byte event packets for up to 16 cables each; an output jack and an input jack make a
// port, and each port is a `midi` unit.
//
// One device lock (the MIDI framework's lock of every port) covers endpoints, jacks and ports; USB
// submissions are made with it dropped.
#include <array>

#include "abi/usb.h"
#include "arch/mips/intr.h"
#include "dev/midi/midi_if.h"
#include "dev/usb/usbdi.h"
#include "dev/usb/usbdivar.h"
#include "kern/alloc/kmem.h"
#include "kern/device/device.h"
#include "kern/fd/file.h"
#include "kern/log/printf.h"
#include "kern/sched/softint.h"
#include "kern/sync/condvar.h"
#include "kern/sync/sleepq.h"
#include "kern/time/time.h"
#include "lib/string.h"
#include "lib/text_format.h"

namespace {

// Also the width of the schedule masks, one bit a cable, and the size of an endpoint's jack table.
constexpr int CABLES = 16;
// Must stay a power of two: sizes are rounded down to whole packets with a mask of PACKET - 1.
constexpr int PACKET = 4;
constexpr uint8_t UICLASS_AUDIO = 1, UISUBCLASS_MIDISTREAM = 3;
constexpr uint8_t UDESC_CS_INTERFACE = 0x24, UDESC_CS_ENDPOINT = 0x25;
constexpr uint8_t UMIDI_MS_HEADER = 1, UMIDI_IN_JACK = 2, UMIDI_OUT_JACK = 3;
constexpr int MS_ENDPOINT_MIN = 4, ENDPOINT_MIN = 7;
// ANY is negative, so it matches no real product or interface number. NONE has to fit the bytes of
// a unit mapping.
constexpr int ANY = -1, NONE = 255;
constexpr int WAIT_MS = 10, DETACH_SECONDS = 60;

// The values serve twice, as the bit position t - 1 in quirk::types and as the index into
// quirk_name, so a new type needs its name at the same place.
enum quirk_type : uint8_t {
    QUIRK_END = 0,
    QUIRK_FIXED_ENDPOINT = 1,
    QUIRK_YAMAHA = 2,
    QUIRK_MIDIMAN_GARBLE = 3,
    QUIRK_CN_SEQ_PER_EP = 4,
    QUIRK_CN_SEQ_GLOBAL = 5,
    QUIRK_CN_FIXED = 6,
    QUIRK_MD_FIXED = 7,
};
constexpr const char* quirk_name[] = {
    "",
    "Fixed Endpoint",
    "Yamaha Specific",
    "Midiman Packet Garbling",
    "Cable Numbers per Endpoint",
    "Cable Numbers Global",
    "Cable Numbers Fixed",
    "Unit Mapping Fixed",
};

// The data of a fixed-endpoint quirk: output endpoints, then input endpoints, each {index, jacks}.
struct fixed_endpoints {
    // The first `outputs` entries of the array are outputs, the next `inputs` are inputs; their
    // sum must not exceed 3. An index is the endpoint's position within the interface, not its
    // address.
    int outputs, inputs;
    struct endpoint {
        int index, jacks;
    } endpoints[3];
};

// One row of the device table. Product and interface are wider than their USB fields so that they
// can hold ANY.
struct quirk {
    uint16_t vendor;
    int product, interface;
    fixed_endpoints fixed; // outputs 0: none
    uint32_t types;        // bit t - 1 for each quirk type t
    // One cable number for each jack, read in the order in which alloc_all_jacks walks the
    // endpoints. It is used with QUIRK_CN_FIXED.
    const uint8_t* cable_numbers;
    const uint8_t* unit_mapping; // pairs {output jack, input jack}, NONE for none
    int unit_count;
};

// QUIRK_FIXED_ENDPOINT (1) gives 0x01 and QUIRK_MD_FIXED (7) gives 0x40. QUIRK_END must not be
// passed, as it would shift by a negative count.
constexpr uint32_t bit(quirk_type t) { return 1u << (t - 1); }
// Row for the common layout: the endpoint at position 0 is the output with `outs` jacks, the one
// at position 1 the input with `ins` jacks.
constexpr quirk fixed(uint16_t vendor, int product, int interface, int outs, int ins)
{
    return {vendor,  product, interface, {1, 1, {{0, outs}, {1, ins}}}, bit(QUIRK_FIXED_ENDPOINT),
            nullptr, nullptr, 0};
}

// The two output endpoints take 0, 2 and 1, 3 for their two jacks each, and the input endpoint
// takes 0, 1.
constexpr uint8_t midisport_cables[] = {0, 2, 1, 3, 0, 1};
// Pairs of jack indexes, not cable numbers. Output jacks 0, 2, 1, 3 carry cables 0, 1, 2, 3 by the
// table above, so unit n sends on cable n. The last two units have no input.
constexpr uint8_t midisport_units[] = {0, 0, 2, 1, 1, NONE, 3, NONE};

// Searched from the top with the first match taken, so a row for one product must stand before the
// ANY row of the same vendor, as the first two do.
constexpr quirk umidi_quirklist[] = {
    fixed(0x0499, 0x1000, ANY, 16, 8),
    {0x0499, ANY, ANY, {}, bit(QUIRK_YAMAHA), nullptr, nullptr, 0},
    fixed(0x0582, 0x0009, 2, 1, 1),
    fixed(0x0582, 0x0003, 2, 6, 6),
    fixed(0x0582, 0x0016, 2, 4, 4),
    fixed(0x0582, 0x0014, 0, 9, 9),
    fixed(0x0582, 0x0000, 2, 3, 3),
    fixed(0x0582, 0x0002, 2, 4, 4),
    fixed(0x0582, 0x0004, 2, 2, 2),
    fixed(0x0582, 0x0005, 2, 2, 2),
    fixed(0x0582, 0x0007, 2, 5, 5),
    fixed(0x0582, 0x0008, 2, 1, 1),
    fixed(0x0582, 0x000b, 2, 5, 5),
    fixed(0x0582, 0x000c, 2, 3, 3),
    fixed(0x0582, 0x0012, 0, 1, 1),
    fixed(0x0582, 0x0023, 0, 6, 6),
    fixed(0x0582, 0x0027, 0, 2, 3),
    fixed(0x0582, 0x0029, 0, 4, 4),
    fixed(0x0582, 0x002b, 3, 2, 2),
    fixed(0x0582, 0x0044, 3, 2, 2),
    fixed(0x0582, 0x007d, 2, 2, 2),
    fixed(0x0582, 0x008d, 2, 2, 2),
    fixed(0x0582, 0x006d, 0, 1, 1),
    fixed(0x0582, 0x0034, 0, 3, 3),
    fixed(0x0582, 0x009a, 0, 3, 3),
    fixed(0x0582, 0x0074, 2, 1, 1),
    fixed(0x0582, 0x00a3, 2, 1, 1),
    fixed(0x0582, 0x00c2, 2, 1, 1),
    fixed(0x0582, 0x012a, ANY, 1, 1),
    {0x0763,
     0x1041,
     ANY,
     {2, 1, {{2, 2}, {4, 2}, {0, 2}}},
     bit(QUIRK_FIXED_ENDPOINT) | bit(QUIRK_CN_FIXED) | bit(QUIRK_MD_FIXED) | bit(QUIRK_MIDIMAN_GARBLE),
     midisport_cables,
     midisport_units,
     4},
};

const quirk* umidi_search_quirk(int vendor, int product, int interface)
{
    for (const quirk& q : umidi_quirklist)
        if (q.vendor == vendor && (q.product == ANY || q.product == product) &&
            (q.interface == ANY || q.interface == interface))
            return &q;
    return nullptr;
}

} // namespace

struct umidi_device;
struct umidi_jack;

// One bulk or interrupt pipe with its single transfer and buffer, shared by up to 16 jacks. For
// output, the bytes from `buffer` to `next_slot` are packets waiting or being sent. Room is
// rationed so that an open jack which has nothing scheduled still finds a free slot.
struct umidi_endpoint {
    umidi_device* sc;
    uint8_t addr;
    bool is_input;
    usbd_pipe* pipe;
    usbd_xfer* xfer;
    uint8_t* buffer;
    uint8_t* next_slot;
    uint32_t buffer_size;
    // Goes up with each message queued and down with each jack served by out_solicit_locked.
    // num_open less this count is the number of slots held back for the other open jacks.
    int num_scheduled;
    int num_open;
    int num_jacks;
    // Set while a solicit is scheduled or running, so that a second one is not started.
    bool soliciting;
    softint_handler* solicit_cookie;
    // Set while the output transfer is in flight. Packets may still be appended behind the part
    // being sent, but the transfer must not be submitted again.
    bool armed;
    umidi_jack* jacks[CABLES];
    // Two rounds of cable bits. Jacks are served from the first, while jacks that queue output
    // meanwhile are noted in the second. A busy cable so cannot be served twice before the others
    // of its round.
    uint16_t this_schedule, next_schedule;
};

// One cable of an endpoint. The framework's callbacks and their argument are stored on open and
// called with the device lock held.
struct umidi_jack {
    umidi_endpoint* endpoint;
    int cable_number;
    void* arg;
    // Set while the jack belongs to a port. Both data paths check it, so clearing it cuts the jack
    // off even if it is still open.
    bool bound;
    bool opened;
    // Points into the endpoint's buffer at a packet with fewer than three data bytes, or is null.
    // It has to follow when the buffer is compacted, and be dropped when the packet is sent.
    uint8_t* midiman_partial;
    midi_input_fn in_intr;
    midi_output_done_fn out_intr;
};

// A port: up to one jack in each direction. Either may be null, which makes the port one-way.
struct umidi_mididev {
    umidi_device* sc;
    device* mdev;
    umidi_jack* in_jack;
    umidi_jack* out_jack;
    char* label;
    size_t label_len;
    bool opened;
    // Set while a close is under way, because closing may sleep with the lock dropped. It refuses
    // new output and a second close, and stays set once detach has unbound the port.
    bool closing;
    int flags;
};

struct umidi_device {
    device* dev;
    usbd_device* udev;
    usbd_interface* iface;
    const quirk* quirk_row;
    bool dying;
    int out_num_jacks, in_num_jacks;
    // out_jacks and in_jacks point into the one allocation `jacks`, outputs first, so `jacks`
    // alone is freed. The endpoints below are laid out the same way.
    umidi_jack* out_jacks;
    umidi_jack* in_jacks;
    umidi_jack* jacks;
    int num_mididevs;
    umidi_mididev* mididevs;
    int out_num_endpoints, in_num_endpoints;
    umidi_endpoint* out_ep;
    umidi_endpoint* in_ep;
    umidi_endpoint* endpoints;
    size_t endpoints_len;
    bool cable_numbers_global;
    mutex lock;
    // Signalled when an output transfer completes: a waiting open then looks for room, and a
    // waiting close looks whether its cable has been served.
    condvar open_close_cv;
    condvar detach_cv;
    // Number of closes in progress, less one once detach has begun. With one close running, detach
    // takes it from 1 to 0 and waits; the close then takes it to -1 and wakes detach.
    int refcnt;
};

static bool has_quirk(const umidi_device* sc, quirk_type t)
{
    return sc->quirk_row && (sc->quirk_row->types & bit(t));
}
static bool midiman(const umidi_device* sc) { return has_quirk(sc, QUIRK_MIDIMAN_GARBLE); }

static int umidi_match(device_t, cfdata*, void* aux)
{
    const auto* uiaa = static_cast<usb_interface_attach_args*>(aux);
    // A table row wins over the interface class, so listed devices match even if they don't
    // announce themselves as MIDI streaming.
    if (umidi_search_quirk(uiaa->uiaa_vendor, uiaa->uiaa_product, uiaa->uiaa_ifaceno))
        return UMATCH_IFACECLASS_IFACESUBCLASS;
    if (uiaa->uiaa_class == UICLASS_AUDIO && uiaa->uiaa_subclass == UISUBCLASS_MIDISTREAM)
        return UMATCH_IFACECLASS_IFACESUBCLASS;
    return UMATCH_NONE;
}

static void umidi_print_quirk(const quirk* q)
{
    if (!q) {
        aprint_normal("(genuine USB-MIDI)\n");
        return;
    }
    aprint_normal("(");
    bool first = true;
    for (int t = QUIRK_FIXED_ENDPOINT; t <= QUIRK_MD_FIXED; t++) {
        if (!(q->types & bit(quirk_type(t))))
            continue;
        aprint_normal("%s%s", first ? "" : ", ", quirk_name[t]);
        first = false;
    }
    aprint_normal(")\n");
}

// Endpoints.

static void out_solicit(void* arg);

// Opens the pipe, creates its transfer and sets the buffer up as empty. On an error the endpoint
// may be half made; free_all_endpoints copes, since it tests each pointer.
[[nodiscard]] static int open_endpoint(umidi_device* sc, umidi_endpoint* ep,
                                       const usb_endpoint_descriptor* ed)
{
    ep->sc = sc;
    ep->addr = ed->bEndpointAddress;
    ep->is_input = UE_GET_DIR(ep->addr) == UE_DIR_IN;
    // Whole packets only, so that no MIDI packet is split over the end of the buffer: 64 stays 64,
    // 10 becomes 8, 3 becomes 0 and is refused.
    ep->buffer_size = uint32_t(uint16_t(ed->wMaxPacketSize)) & ~uint32_t(PACKET - 1);
    // A packet size below one MIDI packet would leave output no slot ever, and input nothing to receive.
    if (ep->buffer_size == 0) {
        aprint_error_dev(sc->dev, "endpoint 0x%02x: packets of %d bytes hold no MIDI packet\n", ep->addr,
                         int(uint16_t(ed->wMaxPacketSize)));
        return EINVAL;
    }
    if (usbd_open_pipe(sc->iface, ep->addr, PIPE_MPSAFE, &ep->pipe) != USBD_NORMAL_COMPLETION)
        return EIO;
    if (usbd_create_xfer(ep->pipe, ep->buffer_size, XFER_MPSAFE, 0, &ep->xfer)) {
        usbd_close_pipe(ep->pipe);
        // Cleared so that free_all_endpoints does not close the pipe a second time.
        ep->pipe = nullptr;
        return USBD_NOMEM;
    }
    ep->buffer = static_cast<uint8_t*>(usbd_get_buffer(ep->xfer));
    ep->next_slot = ep->buffer;
    ep->solicit_cookie = softint_establish(SOFTINT_CLOCK | SOFTINT_MPSAFE, out_solicit, ep);
    return 0;
}

// The order matters: the pipe is aborted so that the transfer is idle, then the transfer is
// destroyed, and then the pipe it was made on is closed. It also serves an attach that stopped
// halfway, where some pointers are still null.
static void free_all_endpoints(umidi_device* sc)
{
    for (size_t i = 0; i < sc->endpoints_len; i++) {
        umidi_endpoint& ep = sc->endpoints[i];
        if (ep.pipe)
            usbd_abort_pipe(ep.pipe);
        if (ep.xfer)
            usbd_destroy_xfer(ep.xfer);
        if (ep.pipe)
            usbd_close_pipe(ep.pipe);
        if (ep.solicit_cookie)
            softint_disestablish(ep.solicit_cookie);
    }
    if (sc->endpoints)
        kmem_delete_array(sc->endpoints, sc->endpoints_len);
    sc->endpoints = nullptr;
    sc->endpoints_len = 0;
}

// Allocates one array with the outputs first and points out_ep and in_ep into it. Zeroing is
// needed: a later failure leaves endpoints that were not opened, and their null pointers tell
// free_all_endpoints to pass them by.
static void make_endpoints(umidi_device* sc, int outs, int ins)
{
    sc->out_num_endpoints = outs;
    sc->in_num_endpoints = ins;
    sc->endpoints_len = size_t(outs + ins);
    sc->endpoints = kmem_new_array<umidi_endpoint>(sc->endpoints_len);
    memset(sc->endpoints, 0, sizeof(umidi_endpoint) * sc->endpoints_len);
    sc->out_ep = outs ? sc->endpoints : nullptr;
    sc->in_ep = ins ? sc->endpoints + outs : nullptr;
}

// Takes endpoints and jack counts from the quirk row and asks the device just for the endpoint
// descriptors. In the row with two outputs, entries 0 and 1 name positions 2 and 4, and entry 2
// names the input at position 0.
[[nodiscard]] static int alloc_fixed_endpoints(umidi_device* sc)
{
    const fixed_endpoints& f = sc->quirk_row->fixed;
    make_endpoints(sc, f.outputs, f.inputs);
    for (int i = 0; i < f.outputs + f.inputs; i++) {
        const bool out = i < f.outputs;
        const int index = f.endpoints[i].index;
        const usb_endpoint_descriptor* ed = usbd_interface2endpoint_descriptor(sc->iface, uint8_t(index));
        if (!ed) {
            aprint_error_dev(sc->dev,
                             out ? "cannot get endpoint descriptor(out:%d)\n"
                                 : "cannot get endpoint descriptor(in:%d)\n",
                             index);
            return EINVAL;
        }
        const uint8_t type = UE_GET_XFERTYPE(ed->bmAttributes);
        const bool is_in = UE_GET_DIR(ed->bEndpointAddress) == UE_DIR_IN;
        // Output has to be bulk, input may be bulk or interrupt, and the direction bit must agree
        // with the table.
        if (out ? (type != UE_BULK || is_in) : ((type != UE_BULK && type != UE_INTERRUPT) || !is_in)) {
            aprint_error_dev(sc->dev, out ? "illegal endpoint(out:%d)\n" : "illegal endpoint(in:%d)\n",
                             index);
            return EINVAL;
        }
        umidi_endpoint& ep = sc->endpoints[i];
        ep.num_jacks = f.endpoints[i].jacks;
        TRY(open_endpoint(sc, &ep, ed));
    }
    return 0;
}

// Takes one bulk endpoint in each direction and counts the jacks from the class-specific
// descriptors, instead of relying on descriptors behind each endpoint.
[[nodiscard]] static int alloc_yamaha_endpoints(umidi_device* sc)
{
    // Stays 0 if the call fails, and then no endpoint is looked at.
    uint8_t count = 0;
    (void)usbd_endpoint_count(sc->iface, &count);
    const usb_endpoint_descriptor* out = nullptr;
    const usb_endpoint_descriptor* in = nullptr;
    // Runs from the last endpoint down and keeps the first hit, so of several bulk endpoints in
    // one direction the one with the highest position is used.
    for (int i = int(count) - 1; i >= 0; i--) {
        const usb_endpoint_descriptor* ed = usbd_interface2endpoint_descriptor(sc->iface, uint8_t(i));
        if (!ed || UE_GET_XFERTYPE(ed->bmAttributes) != UE_BULK)
            continue;
        const usb_endpoint_descriptor*& slot = UE_GET_DIR(ed->bEndpointAddress) == UE_DIR_IN ? in : out;
        if (!slot)
            slot = ed;
    }
    // The class-specific descriptors behind the interface count the jacks, within the header's length,
    // which the device gives, and within the configuration.
    constexpr int MS_HEADER_SIZE = 7, MS_HEADER_TOTAL = 5, JACK_SUBTYPE_END = 3;
    const usb_config_descriptor* cd = usbd_get_config_descriptor(sc->udev);
    const usb_interface_descriptor* id = usbd_get_interface_descriptor(sc->iface);
    const auto* p = reinterpret_cast<const uint8_t*>(id) + id->bLength;
    const auto* end = reinterpret_cast<const uint8_t*>(cd) + uint16_t(cd->wTotalLength);
    // The length is tested first, since the bytes at 1, 2, 5 and 6 are read only if a full header
    // fits before the end of the configuration.
    if (end - p < MS_HEADER_SIZE || p[1] != UDESC_CS_INTERFACE || p[2] != UMIDI_MS_HEADER)
        return EINVAL;
    // The total is stored low byte first, so 0x41 0x00 means 65. The smaller of that and the bytes
    // left bounds the walk.
    const int total = min(int(p[MS_HEADER_TOTAL] | p[MS_HEADER_TOTAL + 1] << 8), int(end - p));
    int outs = 0, ins = 0;
    // Starts at the header itself, which is stepped over as neither kind of jack. A length of at
    // least 3 keeps the subtype byte within the descriptor and makes the walk advance; a zero
    // length would loop forever.
    for (int at = 0; at + JACK_SUBTYPE_END <= total && p[at] >= JACK_SUBTYPE_END && at + p[at] <= total;) {
        if (p[at + 1] == UDESC_CS_INTERFACE) {
            if (p[at + 2] == UMIDI_OUT_JACK)
                outs = min(outs + 1, CABLES);
            else if (p[at + 2] == UMIDI_IN_JACK)
                ins = min(ins + 1, CABLES);
        }
        at += p[at];
    }
    // A direction needs both an endpoint and a jack; otherwise it is left out, and the device can
    // still work one way.
    const bool use_out = out && outs, use_in = in && ins;
    make_endpoints(sc, use_out ? 1 : 0, use_in ? 1 : 0);
    if (use_out) {
        sc->out_ep->num_jacks = outs;
        TRY(open_endpoint(sc, sc->out_ep, out));
    }
    if (use_in) {
        sc->in_ep->num_jacks = ins;
        TRY(open_endpoint(sc, sc->in_ep, in));
    }
    return 0;
}

// Reads the layout from the descriptors: a bulk endpoint counts if its class-specific endpoint
// descriptor follows directly. The pairs are collected on the stack and sorted before the endpoint
// array is made, because that array needs the outputs first.
[[nodiscard]] static int alloc_genuine_endpoints(umidi_device* sc)
{
    const usb_interface_descriptor* id = usbd_get_interface_descriptor(sc->iface);
    const int most = id->bNumEndpoints;
    struct found {
        const usb_endpoint_descriptor* ed;
        int jacks;
    };
    found endpoints[CABLES] = {};
    int count = 0;
    usb_desc_iter iter;
    usb_desc_iter_init(sc->udev, &iter);
    // Find this interface, then walk what follows it.
    for (const usb_interface_descriptor* d; (d = usb_desc_iter_next_interface(&iter));)
        if (d->bInterfaceNumber == id->bInterfaceNumber && d->bAlternateSetting == id->bAlternateSetting)
            break;
    // The bulk endpoint whose class-specific descriptor is expected next. Any other descriptor in
    // between clears it, so a jack count is not credited to the wrong endpoint.
    const usb_endpoint_descriptor* pending = nullptr;
    for (const usb_descriptor* d;
         count < most && count < CABLES && (d = usb_desc_iter_next_non_interface(&iter));) {
        if (d->bDescriptorType == UDESC_ENDPOINT && d->bLength >= ENDPOINT_MIN) {
            const auto* ed = reinterpret_cast<const usb_endpoint_descriptor*>(d);
            pending = UE_GET_XFERTYPE(ed->bmAttributes) == UE_BULK ? ed : nullptr;
            continue;
        }
        // Byte 3 is the number of jacks on the endpoint, and the minimum length of 4 makes sure it
        // is there.
        if (pending && d->bDescriptorType == UDESC_CS_ENDPOINT && d->bLength >= MS_ENDPOINT_MIN)
            endpoints[count++] = {pending, reinterpret_cast<const uint8_t*>(d)[3]};
        pending = nullptr;
    }
    // Output endpoints first, each direction by endpoint number.
    for (int i = 1; i < count; i++)
        for (int j = i; j > 0; j--) {
            // Inputs get 0x100 added and so sort behind the outputs: address 0x02 gives 0x002,
            // 0x81 gives 0x101. For equal keys the swap stops, which keeps descriptor order.
            auto key = [](const found& f) {
                return (UE_GET_DIR(f.ed->bEndpointAddress) == UE_DIR_IN ? 0x100 : 0) |
                       UE_GET_ADDR(f.ed->bEndpointAddress);
            };
            if (key(endpoints[j - 1]) <= key(endpoints[j]))
                break;
            std::swap(endpoints[j - 1], endpoints[j]);
        }
    int outs = 0;
    while (outs < count && UE_GET_DIR(endpoints[outs].ed->bEndpointAddress) == UE_DIR_OUT)
        outs++;
    // Relies on the sort: the first `outs` entries are outputs, the rest inputs, matching the
    // split made in the array.
    make_endpoints(sc, outs, count - outs);
    for (int i = 0; i < count; i++) {
        sc->endpoints[i].num_jacks = endpoints[i].jacks;
        TRY(open_endpoint(sc, &sc->endpoints[i], endpoints[i].ed));
    }
    return 0;
}

// Jacks and ports.

[[nodiscard]] static int alloc_all_jacks(umidi_device* sc)
{
    // Adds up the jacks by direction, allocates them in one array, then gives each its endpoint
    // and cable number and enters it in the endpoint's table. That table is how incoming packets
    // and scheduled cables find their jack.
    sc->out_num_jacks = sc->in_num_jacks = 0;
    for (size_t i = 0; i < sc->endpoints_len; i++)
        (sc->endpoints[i].is_input ? sc->in_num_jacks : sc->out_num_jacks) += sc->endpoints[i].num_jacks;
    // Numbers run on over the endpoints of a direction unless the row asks for numbering per
    // endpoint. A device without a row numbers globally too.
    sc->cable_numbers_global = !sc->quirk_row || !has_quirk(sc, QUIRK_CN_SEQ_PER_EP);
    const int total = sc->out_num_jacks + sc->in_num_jacks;
    sc->jacks = total ? kmem_new_array<umidi_jack>(size_t(total)) : nullptr;
    if (total)
        memset(sc->jacks, 0, sizeof(umidi_jack) * size_t(total));
    sc->out_jacks = sc->out_num_jacks ? sc->jacks : nullptr;
    sc->in_jacks = sc->in_num_jacks ? sc->jacks + sc->out_num_jacks : nullptr;
    aprint_normal_dev(sc->dev, "out=%d, in=%d\n", sc->out_num_jacks, sc->in_num_jacks);

    int next_out = 0, next_in = 0;
    const uint8_t* fixed_numbers = has_quirk(sc, QUIRK_CN_FIXED) ? sc->quirk_row->cable_numbers : nullptr;
    int fixed_at = 0;
    for (size_t e = 0; e < sc->endpoints_len; e++) {
        umidi_endpoint& ep = sc->endpoints[e];
        for (int j = 0; j < ep.num_jacks; j++) {
            int& next = ep.is_input ? next_in : next_out;
            umidi_jack* jack = (ep.is_input ? sc->in_jacks : sc->out_jacks) + next;
            // For two output endpoints of two jacks each, global numbering gives 0, 1, 2, 3 and
            // numbering per endpoint gives 0, 1, 0, 1. A fixed table overrides both, with one
            // running index over outputs and inputs together.
            const int number = fixed_numbers              ? fixed_numbers[fixed_at++]
                               : sc->cable_numbers_global ? next
                                                          : j;
            next++;
            // A cable number is four bits: a device whose jacks count past them has none for the rest.
            if (number >= CABLES)
                return EINVAL;
            jack->endpoint = &ep;
            jack->cable_number = number;
            ep.jacks[number] = jack;
        }
    }
    return 0;
}

// Joins up to two jacks to a port. The checks come before the first write, so a refusal with
// USBD_IN_USE leaves port and jacks as they were.
[[nodiscard]] static int bind(umidi_mididev* md, umidi_jack* out, umidi_jack* in)
{
    if ((out && out->bound) || (in && in->bound) || md->out_jack || md->in_jack)
        return USBD_IN_USE;
    md->out_jack = out;
    md->in_jack = in;
    if (out)
        out->bound = true;
    if (in)
        in->bound = true;
    return 0;
}

[[nodiscard]] static int assign_jacks(umidi_device* sc)
{
    // Jacks are paired by index, and the longer direction sets the count: with 2 outputs and 1
    // input there are 2 ports, the second for output alone.
    sc->num_mididevs = max(sc->out_num_jacks, sc->in_num_jacks);
    if (has_quirk(sc, QUIRK_MD_FIXED))
        sc->num_mididevs = sc->quirk_row->unit_count;
    sc->mididevs = kmem_new_array<umidi_mididev>(size_t(sc->num_mididevs));
    memset(sc->mididevs, 0, sizeof(umidi_mididev) * size_t(sc->num_mididevs));
    for (int i = 0; i < sc->num_mididevs; i++) {
        umidi_mididev* md = &sc->mididevs[i];
        md->sc = sc;
        umidi_jack* out = i < sc->out_num_jacks ? &sc->out_jacks[i] : nullptr;
        umidi_jack* in = i < sc->in_num_jacks ? &sc->in_jacks[i] : nullptr;
        if (has_quirk(sc, QUIRK_MD_FIXED)) {
            // Entries come in pairs, so port 1 reads elements 2 and 3. NONE or an index past the
            // jacks that exist leaves that side of the port empty.
            const uint8_t* pair = &sc->quirk_row->unit_mapping[2 * i];
            out = pair[0] != NONE && pair[0] < sc->out_num_jacks ? &sc->out_jacks[pair[0]] : nullptr;
            in = pair[1] != NONE && pair[1] < sc->in_num_jacks ? &sc->in_jacks[pair[1]] : nullptr;
        }
        if (const int error = bind(md, out, in)) {
            aprint_error_dev(sc->dev, "assign_all_jacks_automatically failed. (err=%d)\n", error);
            return error;
        }
    }
    return 0;
}

// Builds the port's name from its cable numbers, such as "<0 >0 on umidi0". Where numbering per
// endpoint lets a cable number occur twice, the endpoint address in hex is added, as in "<0(81) ".
static void describe(umidi_device* sc, umidi_mididev* md)
{
    char in[16] = "", out[16] = "";
    if (umidi_jack* j = md->in_jack) {
        if (!sc->cable_numbers_global && sc->in_num_endpoints > 1)
            snprintf(in, sizeof in, "<%d(%x) ", j->cable_number, j->endpoint->addr);
        else
            snprintf(in, sizeof in, "<%d ", j->cable_number);
    }
    if (umidi_jack* j = md->out_jack) {
        if (!sc->cable_numbers_global && sc->out_num_endpoints > 1)
            snprintf(out, sizeof out, ">%d(%x) ", j->cable_number, j->endpoint->addr);
        else
            snprintf(out, sizeof out, ">%d ", j->cable_number);
    }
    md->label = kmem_asprintf("%s%son %s", in, out, device_xname(sc->dev));
    md->label_len = strlen(md->label) + 1;
}

// Output.

static void out_solicit_locked(umidi_endpoint* ep);

// Whole packets that still fit: a 64-byte buffer with 12 bytes filled has 13 slots left.
static int slots_free(const umidi_endpoint* ep)
{
    return int((ep->buffer + ep->buffer_size - ep->next_slot) / PACKET);
}

// Appends one message of up to three bytes to the endpoint's buffer and marks the cable for its
// next turn; sending is left to the solicit. It must run with the device lock held, as it moves
// next_slot and the schedule counts.
[[nodiscard]] static int out_jack_output(umidi_jack* jack, const uint8_t* bytes, int count, uint8_t cin)
{
    umidi_endpoint* ep = jack->endpoint;
    umidi_device* sc = ep->sc;
    if (sc->dying)
        return EIO;
    if (!jack->bound)
        return ENODEV;
    // The cable goes into the high half of the packet's control byte. A note-on (cin 9) for cable
    // 2 so starts with 0x29.
    const uint8_t cable = uint8_t(jack->cable_number << 4);
    if (!midiman(sc)) {
        if (slots_free(ep) < 1)
            return EIO;
        uint8_t* slot = ep->next_slot;
        ep->next_slot += PACKET;
        memset(slot, 0, PACKET);
        slot[0] = cable | cin;
        memcpy(slot + 1, bytes, size_t(count));
    } else {
        // In this format the data comes first, and byte 3 holds the cable and the number of bytes.
        // Example on cable 1: a packet holding two bytes ends in 0x12. A three-byte message gives
        // it one byte, turning that into 0x13, and the other two open a new packet ending in 0x12.
        if (uint8_t* partial = jack->midiman_partial) {
            int held = partial[3] & 0xf;
            while (held < 3 && count > 0) {
                partial[held++] = *bytes++;
                count--;
            }
            partial[3] = uint8_t(cable | held);
            if (held == 3)
                jack->midiman_partial = nullptr;
        }
        if (count > 0) {
            if (slots_free(ep) < 1)
                return EIO;
            uint8_t* slot = ep->next_slot;
            ep->next_slot += PACKET;
            memset(slot, 0, PACKET);
            memcpy(slot, bytes, size_t(count));
            slot[3] = uint8_t(cable | count);
            jack->midiman_partial = count < 3 ? slot : nullptr;
        }
    }
    ep->next_schedule |= uint16_t(1u << jack->cable_number);
    ep->num_scheduled++;
    // With a transfer in flight, its completion will solicit anyway. Otherwise the work goes to a
    // soft interrupt, so that the submission, which drops the lock, does not happen inside the
    // caller's output call.
    if (!ep->armed && !ep->soliciting) {
        ep->soliciting = true;
        softint_schedule(ep->solicit_cookie);
    }
    return 0;
}

static void out_intr(usbd_xfer* xfer, void* priv, usbd_status);

// The heart of output, run with the lock held. It first lets scheduled jacks hand over more data
// while there is room, then submits what has gathered if no transfer is in flight. The caller must
// have seen to it that `soliciting` is set.
static void out_solicit_locked(umidi_endpoint* ep)
{
    umidi_device* sc = ep->sc;
    // One slot stays free for each open jack that is not scheduled. With 3 jacks open and 1
    // scheduled, 3 free slots let the scheduled jack be served, but 2 do not, as those belong to
    // the other two.
    while (slots_free(ep) > ep->num_open - ep->num_scheduled) {
        if (ep->this_schedule == 0) {
            ep->this_schedule = ep->next_schedule;
            ep->next_schedule = 0;
        }
        if (ep->this_schedule == 0)
            break;
        // Lowest cable first: a mask of 0110 serves cable 1 and leaves 0100 for the next turn.
        const int cable = __builtin_ctz(ep->this_schedule);
        ep->this_schedule &= uint16_t(~(1u << cable));
        ep->num_scheduled--;
        umidi_jack* jack = ep->jacks[cable];
        // The callback may queue its next message straight away through out_jack_output. As
        // `soliciting` is still set, that adds to the buffer and next_schedule without scheduling
        // another soft interrupt.
        if (jack && jack->opened && jack->out_intr)
            jack->out_intr(jack->arg);
    }
    if (!ep->armed && ep->next_slot > ep->buffer) {
        const auto length = uint32_t(ep->next_slot - ep->buffer);
        // Packets now being handed to the controller must not change any more, so a jack's next
        // bytes open a new packet.
        if (midiman(sc))
            for (int i = 0; i < sc->out_num_jacks; i++)
                sc->out_jacks[i].midiman_partial = nullptr;
        usbd_setup_xfer(ep->xfer, ep, ep->buffer, length, 0, USBD_NO_TIMEOUT, out_intr);
        // Set before the lock is dropped: code that takes the lock during the submission then sees
        // the transfer as taken and does not submit it again.
        ep->armed = true;
        mutex_exit(&sc->lock);
        const usbd_status status = usbd_transfer(ep->xfer);
        mutex_enter(&sc->lock);
        if (status != USBD_IN_PROGRESS && status != USBD_NORMAL_COMPLETION)
            ep->armed = false;
    }
    ep->soliciting = false;
}

static void out_solicit(void* arg)
{
    auto* ep = static_cast<umidi_endpoint*>(arg);
    mutex_guard held(ep->sc->lock);
    out_solicit_locked(ep);
}

// Completion of an output transfer. It removes the sent packets from the front of the buffer,
// wakes those waiting for room, and solicits again, which sends what was queued in the meantime.
static void out_intr(usbd_xfer* xfer, void* priv, usbd_status)
{
    auto* ep = static_cast<umidi_endpoint*>(priv);
    umidi_device* sc = ep->sc;
    if (sc->dying)
        return;
    uint32_t count = 0;
    usbd_get_xfer_status(xfer, nullptr, nullptr, &count, nullptr);
    mutex_guard held(sc->lock);
    count &= ~uint32_t(PACKET - 1);
    const auto queued = uint32_t(ep->next_slot - ep->buffer);
    // Keeps the subtraction below from going under zero if the reported count exceeds what is
    // queued.
    count = min(count, queued);
    // With 40 bytes queued and 32 sent, the last 8 move to the start and next_slot ends up at 8.
    // The ranges may overlap, hence memmove.
    memmove(ep->buffer, ep->buffer + count, queued - count);
    ep->next_slot -= count;
    // A packet begun while the transfer was on its way moved down with the rest; the next bytes of its jack
    // go on filling it there.
    for (int i = 0; i < sc->out_num_jacks; i++) {
        umidi_jack& jack = sc->out_jacks[i];
        if (jack.endpoint == ep && jack.midiman_partial)
            jack.midiman_partial =
                jack.midiman_partial >= ep->buffer + count ? jack.midiman_partial - count : nullptr;
    }
    cv_broadcast(&sc->open_close_cv);
    // Must come before the solicit, which submits only if no transfer is in flight. If a solicit
    // is already scheduled, that one carries on instead.
    ep->armed = false;
    if (!ep->soliciting) {
        ep->soliciting = true;
        out_solicit_locked(ep);
    }
}

// Input.

constexpr int packet_length[16] = {0, 0, 2, 3, 3, 1, 2, 3, 3, 3, 3, 3, 2, 2, 3, 1};

static void in_intr(usbd_xfer* xfer, void* priv, usbd_status status);

// Asks for a full buffer but accepts less, since a device sends as few packets as it has. Callers
// drop the device lock first.
[[nodiscard]] static usbd_status start_input(umidi_endpoint* ep)
{
    usbd_setup_xfer(ep->xfer, ep, ep->buffer, ep->buffer_size, XFER_SHORT_OK, USBD_NO_TIMEOUT, in_intr);
    return usbd_transfer(ep->xfer);
}

// Completion of an input transfer: sorts the packets to their jacks by cable number and starts the
// next transfer. Input so keeps itself going until one of the conditions below ends it.
static void in_intr(usbd_xfer* xfer, void* priv, usbd_status status)
{
    auto* ep = static_cast<umidi_endpoint*>(priv);
    umidi_device* sc = ep->sc;
    // Returning here also means not starting again. close_in_jack counts on this: it takes
    // num_open to 0 before it aborts the pipe.
    if (sc->dying || ep->num_open == 0 || status == USBD_CANCELLED)
        return;
    uint32_t count = 0;
    usbd_get_xfer_status(xfer, nullptr, nullptr, &count, nullptr);
    {
        mutex_guard held(sc->lock);
        // An incomplete packet at the end is ignored.
        for (uint32_t at = 0; at + PACKET <= count; at += PACKET) {
            const uint8_t* packet = ep->buffer + at;
            int cable, length;
            const uint8_t* data;
            if (midiman(sc)) {
                cable = packet[3] >> 4;
                length = packet[3] & 0xf;
                data = packet;
            } else {
                cable = packet[0] >> 4;
                // The low half of the first byte gives the length: 0x9, a note-on, has 3 data
                // bytes, 0xc, a program change, has 2. Codes 0 and 1 have length 0 and deliver
                // nothing.
                length = packet_length[packet[0] & 0xf];
                data = packet + 1;
            }
            umidi_jack* jack = ep->jacks[cable];
            // A packet for a cable with no jack is skipped: it must not end all input on the endpoint.
            if (!jack || jack->cable_number != cable || !jack->bound || !jack->opened || !jack->in_intr)
                continue;
            // The length in the other packet format comes from the device and can be up to 15,
            // while a packet has three data bytes.
            for (int i = 0; i < min(length, 3); i++)
                jack->in_intr(jack->arg, data[i]);
        }
    }
    (void)start_input(ep);
}

// The MIDI framework's operations.

static int umidi_open(void* hdl, int flags, midi_input_fn input, midi_output_done_fn done, void* arg)
{
    // Entered with the device lock held, which the waits below release and the input start drops
    // for a while. The output jack is opened first and waits for its share of the buffer, then the
    // input jack; a failure later on takes back what was done before.
    auto* md = static_cast<umidi_mididev*>(hdl);
    umidi_device* sc = md->sc;
    if (md->opened)
        return EBUSY;
    if (sc->dying)
        return EIO;
    md->opened = true;
    md->flags = flags;
    // Asking for a direction the port lacks is no error; that side is simply not opened.
    umidi_jack* out = (flags & FWRITE) ? md->out_jack : nullptr;
    if (out) {
        if (out->opened) {
            md->opened = false;
            return EBUSY;
        }
        out->arg = arg;
        out->out_intr = done;
        out->midiman_partial = nullptr;
        out->opened = true;
        umidi_endpoint* ep = out->endpoint;
        // Counted before the room is checked, so that the check includes the slot this jack needs.
        // Example: with 14 of 16 slots filled, 3 jacks open and 1 scheduled, 2 slots are free and
        // 2 are needed, which is enough.
        ep->num_open++;
        // Room is made only by output, which stops when the device goes: the wait ends then too, and the
        // room that the detach's close of the other ports leaves is not taken for an open.
        for (;;) {
            const bool room = !sc->dying && slots_free(ep) >= ep->num_open - ep->num_scheduled;
            if (room)
                break;
            // A timeout is not a failure: it leads to another look at the room. Only a signal or
            // the loss of the device ends the wait without success.
            if (sc->dying ||
                cv_timedwait_sig(&sc->open_close_cv, &sc->lock, max(1, hz * WAIT_MS / 1000)) == EINTR) {
                out->opened = false;
                ep->num_open--;
                md->opened = false;
                return EIO;
            }
        }
    }
    umidi_jack* in = (flags & FREAD) ? md->in_jack : nullptr;
    if (in) {
        // Takes back the output half, including its count in num_open; otherwise a slot would stay
        // reserved for a jack nobody uses.
        auto undo_out = [&] {
            if (out) {
                out->opened = false;
                out->endpoint->num_open--;
            }
            md->opened = false;
        };
        if (in->opened) {
            undo_out();
            return EBUSY;
        }
        in->arg = arg;
        in->in_intr = input;
        in->opened = true;
        umidi_endpoint* ep = in->endpoint;
        // The first input jack to open starts the transfer, and later ones share it. The count
        // goes up before the lock is dropped, because in_intr gives up when it finds 0.
        if (ep->num_open++ == 0 && ep->is_input) {
            mutex_exit(&sc->lock);
            const usbd_status status = start_input(ep);
            mutex_enter(&sc->lock);
            if (status != USBD_IN_PROGRESS && status != USBD_NORMAL_COMPLETION) {
                in->opened = false;
                ep->num_open--;
                undo_out();
                return status == USBD_IN_USE ? EBUSY : EIO;
            }
        }
    }
    return 0;
}

// Waits until the jack's cable is no longer scheduled, then gives up its claim on the buffer. The
// wait drops the lock, so other ports and the transfer completion carry on.
static void close_out_jack(umidi_jack* jack)
{
    umidi_endpoint* ep = jack->endpoint;
    umidi_device* sc = ep->sc;
    const uint16_t mask = uint16_t(1u << jack->cable_number);
    // What the jack has still to send goes only while the device is there: the detach's close, which no
    // signal ends, must not wait for it.
    while (((ep->this_schedule | ep->next_schedule) & mask) && !sc->dying) {
        if (cv_timedwait_sig(&sc->open_close_cv, &sc->lock, max(1, hz * WAIT_MS / 1000)) == EINTR)
            break;
    }
    jack->opened = false;
    ep->num_open--;
    // Needed when the wait ended early, by a signal or because the device is going: a bit left
    // behind would still bring up a closed jack.
    ep->this_schedule &= uint16_t(~mask);
    ep->next_schedule &= uint16_t(~mask);
}

// The transfer serves all the input jacks of the endpoint, so it is stopped with the last of them.
// The lock is dropped for the abort because in_intr, which may be running, takes the same lock.
static void close_in_jack(umidi_jack* jack)
{
    umidi_endpoint* ep = jack->endpoint;
    jack->opened = false;
    if (--ep->num_open == 0) {
        mutex_exit(&ep->sc->lock);
        usbd_abort_pipe(ep->pipe);
        mutex_enter(&ep->sc->lock);
    }
}

static void umidi_close(void* hdl)
{
    auto* md = static_cast<umidi_mididev*>(hdl);
    umidi_device* sc = md->sc;
    if (md->closing)
        return;
    md->closing = true;
    // Held over the close, which may sleep, so that detach does not free the port and its jacks
    // meanwhile.
    sc->refcnt++;
    if (md->out_jack && md->out_jack->opened)
        close_out_jack(md->out_jack);
    if (md->in_jack && md->in_jack->opened)
        close_in_jack(md->in_jack);
    if (--sc->refcnt < 0)
        cv_broadcast(&sc->detach_cv);
    md->opened = md->closing = false;
}

// Checks that apply to each kind of output. Neither an unopened port nor one being closed may put
// new packets in the buffer.
static bool can_send(const umidi_mididev* md) { return md->out_jack && md->opened && !md->closing; }

// Sends a single byte with code 0xf, which stands for one byte without further parsing: 0xf8 on
// cable 0 becomes 0f f8 00 00.
static int umidi_rtmsg(void* hdl, int byte)
{
    auto* md = static_cast<umidi_mididev*>(hdl);
    if (!can_send(md))
        return EIO;
    const uint8_t b = uint8_t(byte);
    return out_jack_output(md->out_jack, &b, 1, 0xf);
}

static int umidi_channelmsg(void* hdl, int status, int, const uint8_t* message, int length)
{
    auto* md = static_cast<umidi_mididev*>(hdl);
    if (!can_send(md))
        return EIO;
    // For channel messages the packet code equals the high half of the status byte: 0x90 gives 9
    // and 0xc0 gives 0xc.
    return out_jack_output(md->out_jack, message, length, uint8_t(status >> 4));
}

static int umidi_commonmsg(void* hdl, int, const uint8_t* message, int length)
{
    auto* md = static_cast<umidi_mididev*>(hdl);
    if (!can_send(md) || length < 1 || length > 3)
        return EIO;
    // Indexed by length: one byte has code 5, two bytes 2, three bytes 3. Entry 0 is a filler, as
    // the check above refuses length 0.
    constexpr uint8_t cin_by_length[] = {0, 5, 2, 3};
    return out_jack_output(md->out_jack, message, length, cin_by_length[length]);
}

static int umidi_sysex(void* hdl, const uint8_t* chunk, int length)
{
    auto* md = static_cast<umidi_mididev*>(hdl);
    if (!can_send(md) || length < 1 || length > 3)
        return EIO;
    // Code 4 means that more follows; 5, 6 and 7 end the message with one, two or three bytes. So
    // f0 7e 7f gets 4 and 01 02 f7 gets 7. A chunk shorter than three bytes is taken as the last
    // one.
    const uint8_t cin = length == 3 ? (chunk[2] == 0xf7 ? 7 : 4) : length == 2 ? 6 : 5;
    return out_jack_output(md->out_jack, chunk, length, cin);
}

static constexpr midi_hw_if_ext umidi_hw_if_ext = {
    .channel = umidi_channelmsg, .common = umidi_commonmsg, .sysex = umidi_sysex, .flags = 0};
static constexpr midi_hw_if_ext umidi_hw_if_mm = {
    .channel = umidi_channelmsg, .common = umidi_commonmsg, .sysex = umidi_sysex, .flags = MIDI_EXT_COMPRESS};

// Hands out the label itself, not a copy, so it has to live as long as the midi unit. The
// extension table chosen here differs only in MIDI_EXT_COMPRESS, set for devices with the other
// packet format.
static void umidi_getinfo(void* hdl, midi_info* info)
{
    auto* md = static_cast<umidi_mididev*>(hdl);
    info->name = md->label;
    info->props = MIDI_INFO_OUT_INTR | (md->in_jack ? MIDI_INFO_CAN_INPUT : 0);
    midi_register_hw_if_ext(midiman(md->sc) ? &umidi_hw_if_mm : &umidi_hw_if_ext);
}

// Gives the framework the device's own lock, which is why the operations here use the shared state
// without taking it.
static void umidi_get_locks(void* hdl, mutex** intr, mutex** thread)
{
    *intr = &static_cast<umidi_mididev*>(hdl)->sc->lock;
    *thread = nullptr;
}

static constexpr midi_hw_if umidi_hw_if = {
    .open = umidi_open,
    .close = umidi_close,
    .output = umidi_rtmsg,
    .getinfo = umidi_getinfo,
    .ioctl = nullptr,
    .get_locks = umidi_get_locks,
};

// Attachment.

static void umidi_attach(device_t, device_t self, void* aux)
{
    auto* sc = device_private<umidi_device>(self);
    const auto* uiaa = static_cast<usb_interface_attach_args*>(aux);
    sc->dev = self;
    sc->udev = uiaa->uiaa_device;
    sc->iface = uiaa->uiaa_iface;
    usbd_attach_banner(self, sc->udev);
    sc->quirk_row = umidi_search_quirk(uiaa->uiaa_vendor, uiaa->uiaa_product, uiaa->uiaa_ifaceno);
    aprint_normal("%s: ", device_xname(self));
    umidi_print_quirk(sc->quirk_row);
    // Initialised before anything can fail, because detach takes and destroys the lock and the
    // condition variables even when the device was disabled.
    mutex_init(&sc->lock, MUTEX_DEFAULT, IPL_SOFTUSB);
    cv_init(&sc->open_close_cv, "umidopcl");
    cv_init(&sc->detach_cv, "umidetcv");

    // Fixed endpoints come before the vendor rule, and a device with neither quirk is read by its
    // own descriptors.
    int error = has_quirk(sc, QUIRK_FIXED_ENDPOINT) ? alloc_fixed_endpoints(sc)
                : has_quirk(sc, QUIRK_YAMAHA)       ? alloc_yamaha_endpoints(sc)
                                                    : alloc_genuine_endpoints(sc);
    if (error) {
        aprint_error_dev(self, "alloc_all_endpoints failed. (err=%d)\n", error);
    } else if ((error = alloc_all_jacks(sc))) {
        aprint_error_dev(self, "alloc_all_jacks failed. (err=%d)\n", error);
    } else if ((error = assign_jacks(sc))) {
        // reported by assign_jacks
    }
    if (error) {
        aprint_error_dev(self, "disabled.\n");
        // What was allocated so far stays until detach, which frees it by the pointers and counts
        // recorded here.
        sc->dying = true;
        return;
    }
    for (int i = 0; i < sc->num_mididevs; i++) {
        umidi_mididev* md = &sc->mididevs[i];
        // The label comes first, since umidi_getinfo may be asked for it as soon as the unit is
        // attached.
        describe(sc, md);
        md->mdev = midi_attach_mi(&umidi_hw_if, md, self);
    }
    usbd_add_drv_event(USB_EVENT_DRIVER_ATTACH, sc->udev, self);
}

// Closes what is open of a port and takes its jacks from it; with the lock held.
static void unbind_jacks_from_mididev(umidi_mididev* md)
{
    // Not cleared again, unlike in umidi_close: from here on the port accepts no output, and a
    // later close returns at once.
    md->closing = true;
    if (md->out_jack && md->out_jack->opened)
        close_out_jack(md->out_jack);
    if (md->in_jack && md->in_jack->opened)
        close_in_jack(md->in_jack);
    for (umidi_jack* j : {md->out_jack, md->in_jack})
        if (j)
            j->bound = false;
    md->out_jack = md->in_jack = nullptr;
}

// Called when the device is gone. It cuts the jacks off but leaves the ports' pointers to them,
// which detach still needs to close jacks that are open.
static int umidi_activate(device_t self, int action)
{
    if (action != CFACT_DEACTIVATE)
        return EOPNOTSUPP;
    auto* sc = device_private<umidi_device>(self);
    sc->dying = true;
    for (int i = 0; i < sc->num_mididevs; i++) {
        umidi_mididev* md = &sc->mididevs[i];
        for (umidi_jack* j : {md->out_jack, md->in_jack})
            if (j)
                j->bound = false;
    }
    return 0;
}

// Forgets a midi unit that went away by itself, so that umidi_detach does not detach it again.
static void umidi_childdet(device_t self, device_t child)
{
    auto* sc = device_private<umidi_device>(self);
    for (int i = 0; i < sc->num_mididevs; i++)
        if (sc->mididevs[i].mdev == child)
            sc->mididevs[i].mdev = nullptr;
}

static int umidi_detach(device_t self, int flags)
{
    auto* sc = device_private<umidi_device>(self);
    {
        mutex_guard held(sc->lock);
        // Set before waiting: opens and closes asleep on open_close_cv then give up at their next
        // look, within about WAIT_MS.
        sc->dying = true;
        sc->refcnt--;
        while (sc->refcnt >= 0) {
            // Each wakeup starts a new period of 60 seconds. If one runs out, a message is printed
            // and the teardown goes on.
            if (cv_timedwait(&sc->detach_cv, &sc->lock, hz * DETACH_SECONDS) == EWOULDBLOCK) {
                aprint_error_dev(self, ": didn't detach\n");
                break;
            }
        }
    }
    for (int i = 0; i < sc->num_mididevs; i++) {
        umidi_mididev* md = &sc->mididevs[i];
        {
            mutex_guard held(sc->lock);
            // Done under the lock, while the unit below is detached without it, as the framework
            // shares this lock.
            unbind_jacks_from_mididev(md);
        }
        if (md->mdev)
            (void)config_detach(md->mdev, flags);
        // Freed after the unit is detached, because the unit was given this very pointer as its
        // name.
        if (md->label)
            kmem_strfree(md->label);
    }
    if (sc->mididevs)
        kmem_delete_array(sc->mididevs, size_t(sc->num_mididevs));
    if (sc->jacks)
        kmem_delete_array(sc->jacks, size_t(sc->out_num_jacks + sc->in_num_jacks));
    // Jack and port memory is already gone here, so the ports had to be unbound first. The lock
    // and condition variables outlast the endpoints, whose callbacks use them.
    free_all_endpoints(sc);
    usbd_add_drv_event(USB_EVENT_DRIVER_DETACH, sc->udev, self);
    mutex_destroy(&sc->lock);
    cv_destroy(&sc->open_close_cv);
    cv_destroy(&sc->detach_cv);
    return 0;
}

cfattach umidi_ca = {
    .name = "umidi",
    .private_size = sizeof(umidi_device),
    .match = umidi_match,
    .attach = umidi_attach,
    .detach = umidi_detach,
    .activate = umidi_activate,
    .child_detached = umidi_childdet,
};
