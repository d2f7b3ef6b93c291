// USB audio devices of the Audio Class, release 1.0: the AudioControl interface describes a graph of
// terminals and units, whose controls become mixer ports, and the AudioStreaming interfaces offer alternate
// settings, each one sample format on one isochronous endpoint. One `audio` unit is attached for the lot.
//
// The descriptors come from the device, so every count and ID in them is checked against the descriptor that
// holds it before it is used, and the walks of the unit graph are bounded.
#include "dev/usb/uaudiovar.h"

#include "dev/usb/usb_quirks.h"
#include "dev/usb/usbdi.h"
#include "dev/usb/usbdivar.h"
#include "kern/alloc/kmem.h"
#include "kern/device/device.h"
#include "kern/device/pmf.h"
#include "kern/log/printf.h"
#include "lib/string.h"
#include "lib/text_format.h"

namespace {

constexpr uint8_t UICLASS_AUDIO = 1, UISUBCLASS_AUDIOCONTROL = 1, UISUBCLASS_AUDIOSTREAM = 2;
constexpr uint16_t UAUDIO_VERSION = 0x0100;

// Format tags of the AudioStreaming general descriptor.
constexpr uint16_t UA_FMT_PCM = 1, UA_FMT_PCM8 = 2, UA_FMT_ALAW = 4, UA_FMT_MULAW = 5;
constexpr uint8_t FORMAT_TYPE_I = 1;

// Synchronisation types of an isochronous endpoint.
constexpr uint8_t UE_ISO_TYPE = 0x0c, UE_ISO_ASYNC = 0x04, UE_ISO_ADAPT = 0x08;

// The sampling-frequency control of an endpoint, and the devices that must not be sent it.
constexpr uint8_t UT_WRITE_CLASS_ENDPOINT = UT_WRITE | UT_CLASS | UT_ENDPOINT;
constexpr uint16_t SAMPLING_FREQ_CONTROL = 0x0100;
constexpr uint16_t NO_RATE_VENDOR = 0x0582, NO_RATE_PRODUCT = 0x0016;

constexpr int BLOCK_MS = 60;

// Field offsets and the shortest lengths of the class-specific descriptors.
constexpr int AC_HEADER_ADC = 3, AC_HEADER_MIN = 8;
// Units and terminals share this offset for their ID, and unit_fits refuses descriptors too short
// to hold it.
constexpr int UNIT_ID = 3;
constexpr int IT_TYPE = 4, IT_CHANNEL_CONFIG = 8, IT_MIN = 12;
constexpr int OT_MIN = 9;
constexpr int AS_GENERAL_TAG = 5, AS_GENERAL_MIN = 7;
constexpr int FMT_TYPE = 3, FMT_CHANNELS = 4, FMT_SUBFRAME = 5, FMT_BITS = 6, FMT_RATE_TYPE = 7,
              FMT_RATES = 8, FMT_RATE_SIZE = 3;
constexpr int CS_EP_ATTRIBUTES = 3, CS_EP_MIN = 4;

// Reads three bytes, low byte first: 80 bb 00 is 48000. The caller must have checked that they lie
// inside the descriptor.
uint32_t rate_at(const uint8_t* d, int at) { return uint32_t(d[at] | d[at + 1] << 8 | d[at + 2] << 16); }

} // namespace

// Terminal-type lists.

static uint16_t* list_new(int count)
{
    // The extra slot holds the length, so a list of n types takes n + 1 elements and an empty list
    // is a single zero.
    auto* list = kmem_new_array<uint16_t>(size_t(count) + 1);
    list[0] = uint16_t(count);
    return list;
}

// Takes null as well. The size passed to the allocator comes from slot 0, so that slot must still
// hold the length the list was made with.
static void list_free(uint16_t* list)
{
    if (list)
        kmem_delete_array(list, size_t(list[0]) + 1);
}

// Frees the lists as well as the array that points to them, and leaves the row empty so that a
// second call does no harm to it.
static void drop_inputs(uaudio_iot* it)
{
    for (int i = 0; i < it->inputs_size; i++)
        list_free(it->inputs[i]);
    kmem_delete_array(it->inputs, size_t(it->inputs_size));
    it->inputs = nullptr;
    it->inputs_size = 0;
}

// A list keeps its length in its first slot. Paths multiply through units that name one source many
// times, so a merge keeps the first MAX_TERMINAL_LIST of them.
constexpr int MAX_TERMINAL_LIST = UINT16_MAX;

// Joins the lists of a row's inputs into a new one that the caller must free. Null inputs are
// skipped and duplicates are kept: {1, a} and {2, a, b} give {3, a, a, b}.
static uint16_t* merge_terminal_list(const uaudio_iot* it)
{
    int count = 0;
    for (int i = 0; i < it->inputs_size; i++)
        if (it->inputs[i])
            count = min(count + it->inputs[i][0], MAX_TERMINAL_LIST);
    uint16_t* merged = list_new(count);
    int at = 1;
    for (int i = 0; i < it->inputs_size; i++)
        if (const uint16_t* l = it->inputs[i])
            for (int j = 1; j <= l[0] && at <= count; j++)
                merged[at++] = l[j];
    return merged;
}

// Tells where a unit's source IDs start and how many there are. A feature unit has one at a fixed
// place, while the others carry a count just ahead of the IDs. It reads the count unchecked, so
// the descriptor must have passed unit_fits. Terminals give zero.
int uaudio_source_list(const uint8_t* d, int* first)
{
    switch (d[2]) {
    case UDESCSUB_AC_FEATURE:
        *first = 4;
        return 1;
    case UDESCSUB_AC_MIXER:
    case UDESCSUB_AC_SELECTOR:
        *first = 5;
        return d[4];
    case UDESCSUB_AC_PROCESSING:
    case UDESCSUB_AC_EXTENSION:
        *first = 7;
        return d[6];
    default:
        *first = 0;
        return 0;
    }
}

constexpr int MAX_GRAPH_DEPTH = 25;

// The input-terminal types that reach `id`, as a new list (or null), recording on the way which output
// terminals each unit feeds.
static uint16_t* io_terminaltype(uint16_t outtype, uaudio_iot* table, int id, int depth)
{
    // Walks upstream from an output terminal towards the input terminals. A row's output list
    // gathers the output types it feeds, and its inputs hold one list per source. The caller owns
    // the returned list, while the rows keep their own until identify_ac frees them.
    uaudio_iot* it = &table[id];
    if (!it->d)
        return nullptr; // a source with no descriptor
    // Bounds the recursion for a long chain of units, since the graph comes from the device.
    if (depth > MAX_GRAPH_DEPTH) {
        aprint_error("uaudio_io_terminaltype: bad data\n");
        return nullptr;
    }
    // The row has been reached before. If it was for the same output type, its stored inputs
    // answer at once, which also ends a loop: a unit met again during its own walk still has no
    // inputs and returns an empty list.
    if (it->output) {
        for (int i = 1; i <= it->output[0]; i++)
            if (it->output[i] == outtype)
                return merge_terminal_list(it);
        // A new output type is added at the end: {2, a, b} becomes {3, a, b, c}. The sources have
        // to be walked again for it, so the old inputs are dropped.
        uint16_t* grown = list_new(it->output[0] + 1);
        memcpy(grown + 1, it->output + 1, size_t(it->output[0]) * sizeof(uint16_t));
        grown[grown[0]] = outtype;
        list_free(it->output);
        it->output = grown;
        drop_inputs(it);
    } else {
        it->output = list_new(1);
        it->output[1] = outtype;
        it->direct = false;
    }
    const uint8_t* d = it->d;
    switch (d[2]) {
    case UDESCSUB_AC_INPUT:
        drop_inputs(it);
        // An input terminal is the end of the walk and counts as its own single input. The caller
        // gets a merged copy, so the row and the caller do not share a list.
        it->inputs = kmem_new_array<uint16_t*>(1);
        it->inputs_size = 1;
        it->inputs[0] = list_new(1);
        it->inputs[0][1] = uaudio_get16(d, IT_TYPE);
        return merge_terminal_list(it);
    case UDESCSUB_AC_OUTPUT: {
        const int source = d[7];
        list_free(io_terminaltype(outtype, table, source, depth + 1));
        // Marks the unit or terminal that feeds an output terminal with nothing in between. It is
        // set after the walk because a first visit resets the flag to false.
        table[source].direct = true;
        return nullptr;
    }
    case UDESCSUB_AC_FEATURE:
    case UDESCSUB_AC_MIXER:
    case UDESCSUB_AC_SELECTOR:
    case UDESCSUB_AC_PROCESSING:
    case UDESCSUB_AC_EXTENSION: {
        int first;
        // The count and the position come from the descriptor. A mixer or selector that lists no
        // sources ends the walk with an empty list.
        const int count = uaudio_source_list(d, &first);
        drop_inputs(it);
        if (count == 0)
            return merge_terminal_list(it);
        // The lists are gathered in a local array and put in the row after the recursion, so a
        // loop that leads back here does not see a half-filled one.
        uint16_t** inputs = kmem_new_array<uint16_t*>(size_t(count));
        for (int i = 0; i < count; i++)
            inputs[i] = io_terminaltype(outtype, table, d[first + i], depth + 1);
        // The recursion may have come back here through a loop in the graph: keep only this walk's lists.
        drop_inputs(it);
        it->inputs = inputs;
        it->inputs_size = count;
        return merge_terminal_list(it);
    }
    default:
        return nullptr;
    }
}

// Whether a class-specific descriptor holds every field its subtype and counts call for.
static bool unit_fits(const uint8_t* d)
{
    // Run on a descriptor before its row is used, so that the later code can read by fixed offset.
    // Four bytes are the least, enough for the subtype and the ID; an unknown subtype with that
    // length passes and is reported by identify_ac.
    const int length = d[0];
    if (length < 4)
        return false;
    switch (d[2]) {
    case UDESCSUB_AC_HEADER:
        return length >= AC_HEADER_MIN;
    case UDESCSUB_AC_INPUT:
        return length >= IT_MIN;
    case UDESCSUB_AC_OUTPUT:
        return length >= OT_MIN;
    case UDESCSUB_AC_MIXER:
        // the sources, the output cluster (4 bytes) and the name
        return length >= 5 && 5 + d[4] + 4 + 1 <= length;
    case UDESCSUB_AC_SELECTOR:
        return length >= 5 && 5 + d[4] <= length;
    case UDESCSUB_AC_FEATURE:
        return length >= 7;
    case UDESCSUB_AC_PROCESSING:
    case UDESCSUB_AC_EXTENSION:
        // the sources, the cluster (4 bytes), the control size, and that many bytes of controls
        return length >= 7 && 7 + d[6] + 5 <= length && 7 + d[6] + 5 + d[11 + d[6]] <= length;
    default:
        return true;
    }
}

// Finds the AudioControl interface, files its units by ID, traces the terminal types through the
// graph and then creates the mixer controls. The table lasts for this call alone, and its rows
// point into the configuration descriptor.
[[nodiscard]] static usbd_status identify_ac(uaudio_device* sc, const usb_config_descriptor* cdesc)
{
    const auto* p = reinterpret_cast<const uint8_t*>(cdesc);
    const uint8_t* end = p + uint16_t(cdesc->wTotalLength);
    // The AudioControl interface.
    const uint8_t* at = p;
    for (; at + 2 <= end && at[0] >= 2; at += at[0]) {
        // The length is tested before the cast, so a truncated interface descriptor is passed over
        // instead of being read past its end.
        if (at[1] != UDESC_INTERFACE || at[0] < USB_INTERFACE_DESCRIPTOR_SIZE || at + at[0] > end)
            continue;
        const auto* id = reinterpret_cast<const usb_interface_descriptor*>(at);
        if (id->bInterfaceClass == UICLASS_AUDIO && id->bInterfaceSubClass == UISUBCLASS_AUDIOCONTROL)
            break;
    }
    // The loop ends here either at a match or at the end of the data; this tells the two apart.
    if (at + 2 > end || at[0] < 2)
        return USBD_INVAL;
    sc->ac_ifaceno = reinterpret_cast<const usb_interface_descriptor*>(at)->bInterfaceNumber;
    at += at[0];
    // The class header must come directly after the interface descriptor, whole and with the
    // header subtype.
    if (at + AC_HEADER_MIN > end || at[0] < AC_HEADER_MIN || at + at[0] > end ||
        at[1] != UDESC_CS_INTERFACE || at[2] != UDESCSUB_AC_HEADER)
        return USBD_INVAL;
    sc->audio_rev = uaudio_get16(at, AC_HEADER_ADC);
    // A device with the UQ_BAD_ADC quirk is accepted whatever release number it reports.
    if (sc->audio_rev != UAUDIO_VERSION && !(sc->quirks & UQ_BAD_ADC))
        return USBD_INVAL;

    auto* table = kmem_new_array<uaudio_iot>(UAUDIO_MAX_ID, KM_NOSLEEP);
    if (!table) {
        aprint_error("%s: no memory\n", "uaudio_identify_ac");
        return USBD_NOMEM;
    }
    // If no unit is found both loops below run zero times, and the call succeeds without mixer
    // controls.
    int highest = -1;
    usbd_status status = USBD_NORMAL_COMPLETION;
    for (at += at[0]; at + 2 <= end && at[1] == UDESC_CS_INTERFACE; at += at[0]) {
        // A length below two would stall the walk or step into the middle of a descriptor, so the
        // whole configuration is refused. A unit that is merely too short for its subtype is
        // skipped instead.
        if (at[0] < 2 || at + at[0] > end) {
            status = USBD_INVAL;
            break;
        }
        if (!unit_fits(at)) {
            aprint_verbose_dev(sc->dev, "skipped a short AC descriptor of subtype %d\n", at[2]);
            continue;
        }
        // A repeated ID replaces the earlier descriptor, so the last one counts.
        table[at[UNIT_ID]].d = at;
        highest = max(highest, int(at[UNIT_ID]));
    }
    if (status == USBD_NORMAL_COMPLETION) {
        // The terminal types are traced for the whole graph before controls are added, because
        // uaudio_add_unit_controls receives the table with those lists in it.
        for (int id = 0; id <= highest; id++)
            if (table[id].d && table[id].d[2] == UDESCSUB_AC_OUTPUT)
                list_free(io_terminaltype(uaudio_get16(table[id].d, IT_TYPE), table, id, 0));
        for (int id = 0; id <= highest; id++) {
            const uint8_t* d = table[id].d;
            if (!d)
                continue;
            switch (d[2]) {
            case UDESCSUB_AC_INPUT:
                // The channel layout comes from a streaming input terminal; with more than one,
                // the highest ID decides. identify_as copies it into the formats.
                if (uaudio_is_stream_type(uaudio_get16(d, IT_TYPE)))
                    sc->channel_config = uaudio_get16(d, IT_CHANNEL_CONFIG);
                break;
            case UDESCSUB_AC_OUTPUT:
                break;
            case UDESCSUB_AC_MIXER:
            case UDESCSUB_AC_SELECTOR:
            case UDESCSUB_AC_FEATURE:
            case UDESCSUB_AC_PROCESSING:
            case UDESCSUB_AC_EXTENSION:
                uaudio_add_unit_controls(sc, table, id);
                break;
            case UDESCSUB_AC_HEADER:
                aprint_error("uaudio_identify_ac: unexpected AC header\n");
                break;
            default:
                aprint_error("uaudio_identify_ac: bad AC desc subtype=0x%02x\n", d[2]);
                break;
            }
        }
    }
    // Runs over the full table, also after a bad descriptor, so that the lists are freed on both
    // paths.
    for (int id = 0; id < UAUDIO_MAX_ID; id++) {
        drop_inputs(&table[id]);
        list_free(table[id].output);
    }
    kmem_delete_array(table, UAUDIO_MAX_ID);
    return status;
}

// AudioStreaming settings.

static void add_alt(uaudio_device* sc, const uaudio_alt& alt)
{
    // The array grows by one for each accepted setting, and the old one is freed. A pointer to an
    // element is therefore good just until the next call, which is why identify_as links the
    // formats afterwards.
    auto* grown = kmem_new_array<uaudio_alt>(size_t(sc->nalts) + 1);
    if (sc->nalts)
        memcpy(grown, sc->alts, sizeof(uaudio_alt) * size_t(sc->nalts));
    kmem_delete_array(sc->alts, size_t(sc->nalts));
    grown[sc->nalts++] = alt;
    sc->alts = grown;
}

// Reads one alternate setting and, if it can be used, adds it to sc->alts. `at` points to the
// interface descriptor; a setting that does not fit is left out and the scan of the others goes
// on.
static void identify_as_alt(uaudio_device* sc, const uint8_t* at, const uint8_t* end)
{
    const auto* id = reinterpret_cast<const usb_interface_descriptor*>(at);
    if (id->bNumEndpoints == 0) {
        // A setting without endpoints uses no bandwidth. Its number is kept so that
        // uaudio_chan_close can switch the interface back to it.
        sc->nullalt = id->bAlternateSetting;
        return;
    }
    if (id->bNumEndpoints > 1) {
        aprint_normal_dev(sc->dev, "ignored audio interface with %d endpoints\n", id->bNumEndpoints);
        return;
    }
    const usb_endpoint_descriptor* ed = nullptr;
    const uint8_t* general = nullptr;
    const uint8_t* format = nullptr;
    const uint8_t* cs_endpoint = nullptr;
    // Collects the descriptors that belong to this setting, which ends at the next interface
    // descriptor. For each kind the first one is kept and a repeat falls through to the message.
    for (at += at[0]; at + 2 <= end && at[0] >= 2 && at + at[0] <= end; at += at[0]) {
        const uint8_t type = at[1];
        if (type == UDESC_INTERFACE || type == UDESC_DEVICE)
            break;
        // A two-byte descriptor has no subtype to read, so it gets zero.
        const uint8_t subtype = at[0] >= 3 ? at[2] : 0;
        if (type == UDESC_ENDPOINT && at[0] >= USB_ENDPOINT_DESCRIPTOR_SIZE && !ed) {
            ed = reinterpret_cast<const usb_endpoint_descriptor*>(at);
            if (UE_GET_XFERTYPE(ed->bmAttributes) != UE_ISOCHRONOUS)
                return;
        } else if (type == UDESC_CS_INTERFACE && subtype == AS_GENERAL && at[0] >= AS_GENERAL_MIN &&
                   !general) {
            general = at;
        } else if (type == UDESC_CS_INTERFACE && subtype == FORMAT_TYPE && at[0] >= FMT_RATES && !format) {
            if (at[FMT_TYPE] != FORMAT_TYPE_I) {
                aprint_normal_dev(sc->dev, "ignored setting with type %d format\n", at[FMT_TYPE]);
                return;
            }
            format = at;
        } else if (type == UDESC_CS_ENDPOINT && subtype == AS_GENERAL && at[0] >= CS_EP_MIN && !cs_endpoint) {
            cs_endpoint = at;
        } else {
            aprint_normal_dev(sc->dev, "ignored descriptor type %d subtype %d\n", type, subtype);
        }
    }
    // Without these four the format, the endpoint or its attributes would be unknown, so the
    // setting is dropped.
    if (!general || !format || !ed || !cs_endpoint)
        return;
    const bool input = UE_GET_DIR(ed->bEndpointAddress) == UE_DIR_IN;
    const uint8_t sync = ed->bmAttributes & UE_ISO_TYPE;
    // An asynchronous output runs on the device's own clock and needs a feedback endpoint, but
    // settings with a second endpoint were refused above.
    if (!input && sync == UE_ISO_ASYNC) {
        aprint_normal_dev(sc->dev, "ignored output endpoint of type async\n");
        return;
    }
    if (input && sync == UE_ISO_ADAPT && !(sc->quirks & UQ_AU_INP_ASYNC)) {
        aprint_normal_dev(sc->dev, "ignored input endpoint of type adaptive\n");
        return;
    }
    const int precision = format[FMT_BITS];
    if (precision != 8 && precision != 16 && precision != 24) {
        aprint_normal_dev(sc->dev, "ignored setting with precision %d\n", precision);
        return;
    }
    // The format's channels reach the framework's converters, which hold at most 12.
    const int channels = format[FMT_CHANNELS];
    if (channels == 0 || channels > int(AUDIO_MAX_CHANNELS)) {
        aprint_normal_dev(sc->dev, "ignored setting with %d channels\n", channels);
        return;
    }
    // A rate type of zero stands for a continuous range, given as two rates, the lowest and the
    // highest; another value is the number of rates listed.
    const int rates = format[FMT_RATE_TYPE] == 0 ? 2 : format[FMT_RATE_TYPE];
    // Two rates need 8 + 2 * 3 = 14 bytes. The minimum limits the test to the rates identify_as
    // will read, so a longer list than the framework takes is still accepted.
    if (FMT_RATES + FMT_RATE_SIZE * min(rates, int(AUDIO_FORMAT_RATES)) > format[0]) {
        aprint_normal_dev(sc->dev, "ignored setting with %d rates in a %d-byte descriptor\n", rates,
                          format[0]);
        return;
    }
    uaudio_alt alt = {};
    switch (uaudio_get16(general, AS_GENERAL_TAG)) {
    case UA_FMT_PCM:
        alt.encoding = AUDIO_ENCODING_SLINEAR_LE;
        // The format tag does not tell the sample width, so the flag is chosen by the precision
        // checked above.
        sc->altflags |= precision == 8 ? HAS_8 : precision == 16 ? HAS_16 : HAS_24;
        break;
    case UA_FMT_PCM8:
        alt.encoding = AUDIO_ENCODING_ULINEAR_LE;
        sc->altflags |= HAS_8U;
        break;
    case UA_FMT_ALAW:
        alt.encoding = AUDIO_ENCODING_ALAW;
        sc->altflags |= HAS_ALAW;
        break;
    case UA_FMT_MULAW:
        alt.encoding = AUDIO_ENCODING_ULAW;
        sc->altflags |= HAS_MULAW;
        break;
    default:
        aprint_normal_dev(sc->dev, "ignored setting with format %d\n", uaudio_get16(general, AS_GENERAL_TAG));
        return;
    }
    alt.alt_number = id->bAlternateSetting;
    alt.cs_attributes = cs_endpoint[CS_EP_ATTRIBUTES];
    // These three point into the configuration descriptor and are not copies, so that descriptor
    // has to outlive the settings.
    alt.idesc = id;
    alt.edesc = ed;
    alt.format_desc = format;
    add_alt(sc, alt);
    sc->mode |= input ? UA_RECORD : UA_PLAY;
}

// Builds sc->alts from the streaming interfaces and then a format table of the same length and
// order. It must run after identify_ac, which supplies the channel layout.
[[nodiscard]] static usbd_status identify_as(uaudio_device* sc, const usb_config_descriptor* cdesc)
{
    const auto* p = reinterpret_cast<const uint8_t*>(cdesc);
    const uint8_t* end = p + uint16_t(cdesc->wTotalLength);
    for (const uint8_t* at = p; at + 2 <= end && at[0] >= 2 && at + at[0] <= end; at += at[0]) {
        if (at[1] != UDESC_INTERFACE || at[0] < USB_INTERFACE_DESCRIPTOR_SIZE)
            continue;
        const auto* id = reinterpret_cast<const usb_interface_descriptor*>(at);
        // identify_as_alt moves its own copy of `at`. This walk then passes the same descriptors
        // again and skips them, as they are not interfaces.
        if (id->bInterfaceClass == UICLASS_AUDIO && id->bInterfaceSubClass == UISUBCLASS_AUDIOSTREAM)
            identify_as_alt(sc, at, end);
    }
    if (sc->nalts == 0) {
        aprint_error_dev(sc->dev, "no usable endpoint found\n");
        return USBD_INVAL;
    }
    // Allocated once the number of settings is final, so the pointers stored in alt.format stay
    // good. Entry i describes setting i, which lets set_channel_format use one index for both
    // tables.
    sc->formats = kmem_new_array<audio_hw_format>(size_t(sc->nalts));
    sc->nformats = sc->nalts;
    for (int i = 0; i < sc->nalts; i++) {
        uaudio_alt& alt = sc->alts[i];
        audio_hw_format& f = sc->formats[i];
        const uint8_t* d = alt.format_desc;
        f.mode = UE_GET_DIR(alt.edesc->bEndpointAddress) == UE_DIR_IN ? AUDIO_MODE_RECORD : AUDIO_MODE_PLAY;
        f.encoding = alt.encoding;
        f.precision = d[FMT_BITS];
        // The stride is the container size in bits and may exceed the precision: 24-bit samples in
        // 4-byte subframes have a stride of 32.
        f.stride = uint32_t(d[FMT_SUBFRAME]) * 8;
        f.channels = d[FMT_CHANNELS];
        f.channel_mask = sc->channel_config;
        f.rate_count = d[FMT_RATE_TYPE];
        // The count stays zero for a continuous range, with the bounds in the first two slots, so
        // the framework must not read zero as an empty list.
        if (f.rate_count == 0) {
            f.rates[0] = rate_at(d, FMT_RATES);
            f.rates[1] = rate_at(d, FMT_RATES + FMT_RATE_SIZE);
        } else {
            if (f.rate_count > AUDIO_FORMAT_RATES) {
                aprint_error("%s: please increase AUFMT_MAX_FREQUENCIES to %d\n", "uaudio_identify_as",
                             int(f.rate_count));
                // Extra rates are cut off here. Reading the remaining ones was covered by the
                // length test in identify_as_alt.
                f.rate_count = AUDIO_FORMAT_RATES;
            }
            for (uint32_t r = 0; r < f.rate_count; r++)
                f.rates[r] = rate_at(d, FMT_RATES + FMT_RATE_SIZE * int(r));
        }
        f.priority = 0;
        alt.format = &f;
    }
    return USBD_NORMAL_COMPLETION;
}

// Requests.

usbd_status uaudio_class_request(uaudio_device* sc, uint8_t type, uint8_t request, uint16_t value,
                                 uint16_t index, void* data, uint16_t length)
{
    const usb_device_request req = {
        .bmRequestType = type, .bRequest = request, .wValue = value, .wIndex = index, .wLength = length};
    return usbd_do_request(sc->udev, &req, data);
}

// The hardware interface.

static int uaudio_open(void* hdl, int flags)
{
    // Checks the wanted directions against those found in the descriptors. Nothing is sent to the
    // device here; the pipe is opened when the transfer is triggered.
    auto* sc = static_cast<uaudio_device*>(hdl);
    if (sc->dying)
        return EIO;
    if ((flags & AUDIO_OPEN_RECORD) && !(sc->mode & UA_RECORD))
        return EACCES;
    if ((flags & AUDIO_OPEN_PLAY) && !(sc->mode & UA_PLAY))
        return EACCES;
    return 0;
}

static int uaudio_query_format(void* hdl, audio_hw_format_query* query)
{
    auto* sc = static_cast<uaudio_device*>(hdl);
    TRY(audio_query_format(sc->formats, sc->nformats, query));
    query->format.driver_data = 0;
    return 0;
}

// The converter between the framework's samples and a format of the device, if it needs one.
[[nodiscard]] static int codec_for(const audio_pcm_format& f, bool play, audio_filter_reg* filter)
{
    *filter = {};
    if (audio_format_is_internal(f))
        return 0;
    audio_filter codec = nullptr;
    // The choice goes by container size and not by precision, so 24-bit samples in 32-bit
    // containers use the 32-bit converter. For recording the direction is reversed.
    switch (f.stride) {
    case 8:
        if (f.encoding == AUDIO_ENCODING_ULAW)
            codec = play ? audio_internal_to_mulaw : audio_mulaw_to_internal;
        else if (f.encoding == AUDIO_ENCODING_ALAW)
            codec = play ? audio_internal_to_alaw : audio_alaw_to_internal;
        else
            codec = play ? audio_internal_to_linear8 : audio_linear8_to_internal;
        break;
    case 16:
        codec = play ? audio_internal_to_linear16 : audio_linear16_to_internal;
        break;
    case 32:
        codec = play ? audio_internal_to_linear32 : audio_linear32_to_internal;
        break;
    default:
        return EINVAL; // packed 24-bit samples have no converter
    }
    filter->codec = codec;
    return 0;
}

static void set_channel_format(uaudio_device* sc, uaudio_chan* ch, int mode, const audio_pcm_format* p)
{
    // The setting used before is released first; -1 means that no format has been chosen yet.
    if (ch->altidx >= 0)
        sc->alts[ch->altidx].busy = false;
    // The index into the formats serves as the index into the settings too.
    ch->altidx = audio_indexof_format(sc->formats, sc->nformats, mode, p);
    ch->sample_size = p->channels * p->stride / 8;
    ch->sample_rate = p->rate;
    // The part of the rate that does not divide into 1 ms frames. At 44100 Hz in 16-bit stereo a
    // sample takes 4 bytes, a frame gets 44 samples or 176 bytes, and the fraction is 100.
    ch->fraction = p->rate % 1000;
    ch->bytes_per_frame = ch->sample_size * (p->rate / 1000);
    ch->residue = 0;
    if (mode == AUDIO_MODE_RECORD) {
        const uint32_t packet = UGETW_SIZE(uint16_t(sc->alts[ch->altidx].edesc->wMaxPacketSize));
        // A recording asks for the endpoint's full packet size, as the device decides how much it
        // sends, so there is no fraction to spread. If the endpoint states no size, the computed
        // values stand.
        if (packet) {
            ch->bytes_per_frame = packet;
            ch->fraction = 0;
        }
    }
    sc->alts[ch->altidx].busy = true;
}

static int uaudio_set_format(void* hdl, int mode, const audio_pcm_format* play,
                             const audio_pcm_format* record, audio_filter_reg* pfil, audio_filter_reg* rfil)
{
    auto* sc = static_cast<uaudio_device*>(hdl);
    if (sc->dying)
        return EIO;
    // Both converters are chosen before either channel is changed, so a format that has none
    // leaves the current settings as they were.
    if (mode & AUDIO_MODE_PLAY)
        TRY(codec_for(*play, true, pfil));
    if (mode & AUDIO_MODE_RECORD)
        TRY(codec_for(*record, false, rfil));
    if (mode & AUDIO_MODE_PLAY)
        set_channel_format(sc, &sc->playchan, AUDIO_MODE_PLAY, play);
    if (mode & AUDIO_MODE_RECORD)
        set_channel_format(sc, &sc->recchan, AUDIO_MODE_RECORD, record);
    return 0;
}

static int uaudio_round_blocksize(void* hdl, int blocksize, int mode, const audio_pcm_format* p)
{
    auto* sc = static_cast<uaudio_device*>(hdl);
    int unit;
    // Recording blocks are built from the packet size that set_channel_format stored. Before that
    // has happened, or for playback, the size follows from the rate.
    if (mode != AUDIO_MODE_PLAY && sc->recchan.bytes_per_frame)
        unit = BLOCK_MS * int(sc->recchan.bytes_per_frame);
    else
        unit = int(p->rate * BLOCK_MS / 1000 * (p->stride / 8) * p->channels);
    unit = max(unit, 1);
    // Rounds down to whole units but gives no less than one: with a unit of 11520, a request for
    // 25000 becomes 23040 and one for 4000 becomes 11520. The lower bound of 1 above keeps the
    // division from being by zero.
    return blocksize > unit ? blocksize / unit * unit : unit;
}

static int uaudio_getdev(void* hdl, audio_device_names* names)
{
    auto* sc = static_cast<uaudio_device*>(hdl);
    if (sc->dying)
        return EIO;
    *names = sc->names;
    return 0;
}

static int uaudio_get_props(void* hdl)
{
    const auto* sc = static_cast<uaudio_device*>(hdl);
    const bool play = sc->mode & UA_PLAY, record = sc->mode & UA_RECORD;
    // Playback and recording have a channel each, so a device with both can run them together and
    // with different formats.
    if (play && record)
        return AUDIO_PROP_FULL_DUPLEX | AUDIO_PROP_INDEPENDENT | AUDIO_PROP_PLAYBACK | AUDIO_PROP_CAPTURE;
    return (play ? AUDIO_PROP_PLAYBACK : 0) | (record ? AUDIO_PROP_CAPTURE : 0);
}

static void uaudio_get_locks(void* hdl, mutex** intr, mutex** thread)
{
    auto* sc = static_cast<uaudio_device*>(hdl);
    *intr = &sc->intr_lock;
    *thread = &sc->lock;
}

[[nodiscard]] static usbd_status uaudio_chan_open(uaudio_device* sc, uaudio_chan* ch)
{
    const uaudio_alt& alt = sc->alts[ch->altidx];
    const uint8_t endpoint = alt.edesc->bEndpointAddress;
    // Selecting the alternate setting comes first, as the endpoint belongs to that setting and its
    // pipe can be opened just while it is active.
    if (const usbd_status err = usbd_set_interface(alt.iface, alt.alt_number))
        return err;
    const usb_device_descriptor* dd = usbd_get_device_descriptor(sc->udev);
    if (uint16_t(dd->idVendor) != NO_RATE_VENDOR && uint16_t(dd->idProduct) != NO_RATE_PRODUCT) {
        // The rate goes out as three bytes, low byte first; 48000 is sent as 80 bb 00. The result
        // is ignored, so a device that refuses the request is still opened.
        uint8_t rate[3] = {uint8_t(ch->sample_rate), uint8_t(ch->sample_rate >> 8),
                           uint8_t(ch->sample_rate >> 16)};
        (void)uaudio_class_request(sc, UT_WRITE_CLASS_ENDPOINT, UAUDIO_SET_CUR, SAMPLING_FREQ_CONTROL,
                                   endpoint, rate, sizeof rate);
    }
    return usbd_open_pipe(alt.iface, endpoint, PIPE_MPSAFE, &ch->pipe);
}

static void uaudio_chan_close(uaudio_device* sc, uaudio_chan* ch)
{
    // An open pipe marks a running channel. Without one there is nothing to undo, so uaudio_detach
    // may call this after a halt or on a channel that was never started.
    if (!ch->pipe)
        return;
    uaudio_alt& alt = sc->alts[ch->altidx];
    alt.busy = false;
    if (sc->nullalt >= 0)
        (void)usbd_set_interface(alt.iface, sc->nullalt);
    // The abort ends the transfers, and after it their buffers can be freed. The pipe is closed
    // last, and the cleared pointer makes a second call return early.
    usbd_abort_pipe(ch->pipe);
    uaudio_chan_free_buffers(ch);
    usbd_close_pipe(ch->pipe);
    ch->pipe = nullptr;
    ch->intr = nullptr;
}

// Shared by both directions. It resets the ring position, opens the channel, allocates the buffers
// and starts the first transfers. uaudio_set_format must have chosen a setting before, or the
// index is still negative and the call fails with EIO.
template <bool Play>
static int trigger(void* hdl, void* start, void* end, int blocksize, audio_callback intr, void* arg)
{
    auto* sc = static_cast<uaudio_device*>(hdl);
    const char* who = Play ? "uaudio_trigger_output" : "uaudio_trigger_input";
    uaudio_chan* ch = Play ? &sc->playchan : &sc->recchan;
    if (sc->dying || ch->altidx < 0)
        return EIO;
    // The framework holds the interrupt lock; opening the channel sleeps.
    mutex_exit(&sc->intr_lock);
    int error = 0;
    ch->start = ch->cur = static_cast<uint8_t*>(start);
    ch->end = static_cast<uint8_t*>(end);
    ch->blksize = uint32_t(blocksize);
    ch->transferred = 0;
    ch->curchanbuf = 0;
    if (const usbd_status err = uaudio_chan_open(sc, ch)) {
        aprint_error_dev(sc->dev, "%s open channel err=%s\n", who, usbd_errstr(err));
        // Cleared after a failure so that uaudio_chan_close does not take the channel for a
        // running one.
        ch->pipe = nullptr;
        error = EIO;
    } else if (const usbd_status err = uaudio_chan_alloc_buffers(ch)) {
        usbd_close_pipe(ch->pipe);
        ch->pipe = nullptr;
        aprint_error_dev(sc->dev, "%s alloc buffers err=%s\n", who, usbd_errstr(err));
        error = EIO;
    } else {
        // The callback is stored before the first transfer starts, so it is there when a
        // completion needs it.
        ch->intr = intr;
        ch->arg = arg;
        // Several transfers are queued at the start, so that the stream has another one waiting
        // while a finished one is handled.
        for (int i = 0; i < (Play ? UAUDIO_NCHANBUFS : UAUDIO_NRECORDBUFS); i++)
            Play ? uaudio_chan_ptransfer(ch) : uaudio_chan_rtransfer(ch);
    }
    // Taken again on success and failure alike, because the caller goes on as the holder.
    mutex_enter(&sc->intr_lock);
    return error;
}

static int uaudio_trigger_output(void* hdl, void* start, void* end, int blocksize, audio_callback intr,
                                 void* arg, const audio_pcm_format*)
{
    return trigger<true>(hdl, start, end, blocksize, intr, arg);
}

static int uaudio_trigger_input(void* hdl, void* start, void* end, int blocksize, audio_callback intr,
                                void* arg, const audio_pcm_format*)
{
    return trigger<false>(hdl, start, end, blocksize, intr, arg);
}

template <bool Play>
static int halt(void* hdl)
{
    auto* sc = static_cast<uaudio_device*>(hdl);
    // Closing the channel may wait for transfers to end, and their completions may need this same
    // lock, so it is released for that time.
    mutex_exit(&sc->intr_lock);
    uaudio_chan_close(sc, Play ? &sc->playchan : &sc->recchan);
    mutex_enter(&sc->intr_lock);
    return 0;
}

static int uaudio_halt_out_dma(void* hdl) { return halt<true>(hdl); }
static int uaudio_halt_in_dma(void* hdl) { return halt<false>(hdl); }

static constexpr audio_hw_if uaudio_hw_if = {
    .open = uaudio_open,
    .query_format = uaudio_query_format,
    .set_format = uaudio_set_format,
    .round_blocksize = uaudio_round_blocksize,
    .halt_output = uaudio_halt_out_dma,
    .halt_input = uaudio_halt_in_dma,
    .getdev = uaudio_getdev,
    .set_port = uaudio_mixer_set_port,
    .get_port = uaudio_mixer_get_port,
    .query_devinfo = uaudio_query_devinfo,
    .get_props = uaudio_get_props,
    .trigger_output = uaudio_trigger_output,
    .trigger_input = uaudio_trigger_input,
    .get_locks = uaudio_get_locks,
};

// Autoconfiguration.

static int uaudio_match(device_t, cfdata*, void* aux)
{
    const auto* uiaa = static_cast<usb_interface_attach_args*>(aux);
    // Matching the control interface alone gives one instance for the function; its streaming
    // interfaces are taken later by claim_interfaces.
    if (uiaa->uiaa_class != UICLASS_AUDIO || uiaa->uiaa_subclass != UISUBCLASS_AUDIOCONTROL)
        return UMATCH_NONE;
    if (usbd_get_quirks(uiaa->uiaa_device)->uq_flags & UQ_BAD_AUDIO)
        return UMATCH_NONE;
    return UMATCH_IFACECLASS_IFACESUBCLASS;
}

// Gives every setting its interface, and takes those interfaces from the other drivers.
[[nodiscard]] static bool claim_interfaces(uaudio_device* sc, usb_interface_attach_args* uiaa)
{
    for (int i = 0; i < uiaa->uiaa_nifaces; i++) {
        usbd_interface* iface = uiaa->uiaa_ifaces[i];
        if (!iface)
            continue;
        const usb_interface_descriptor* id = usbd_get_interface_descriptor(iface);
        if (!id)
            continue;
        // Several settings can share an interface, so the inner loop goes on after a match and
        // gives the same handle to each of them.
        bool taken = false;
        for (int j = 0; j < sc->nalts; j++) {
            if (sc->alts[j].idesc->bInterfaceNumber == id->bInterfaceNumber) {
                sc->alts[j].iface = iface;
                taken = true;
            }
        }
        if (taken)
            uiaa->uiaa_ifaces[i] = nullptr;
    }
    for (int j = 0; j < sc->nalts; j++) {
        // A setting without an interface handle could not be selected later, so the attachment
        // stops here.
        if (!sc->alts[j].iface) {
            aprint_error_dev(sc->dev, "alt %d missing AS interface(s)\n", j);
            return false;
        }
    }
    return true;
}

static void uaudio_attach(device_t, device_t self, void* aux)
{
    auto* sc = device_private<uaudio_device>(self);
    auto* uiaa = static_cast<usb_interface_attach_args*>(aux);
    sc->dev = self;
    sc->udev = uiaa->uiaa_device;
    sc->quirks = usbd_get_quirks(sc->udev)->uq_flags;
    // Zero is a valid setting number and a valid index, so -1 stands for none here and in the two
    // channels below.
    sc->nullalt = -1;
    sc->playchan.altidx = sc->recchan.altidx = -1;
    // The locks are set up before the first early return, because uaudio_detach destroys them even
    // if the attachment failed.
    mutex_init(&sc->lock, MUTEX_DEFAULT, IPL_NONE);
    mutex_init(&sc->intr_lock, MUTEX_DEFAULT, IPL_SOFTUSB);
    // The transfer functions are handed just a channel, so each one carries pointers to the
    // device's lock and to its dying flag.
    for (uaudio_chan* ch : {&sc->playchan, &sc->recchan}) {
        ch->intr_lock = &sc->intr_lock;
        ch->dying = &sc->dying;
    }
    strlcpy(sc->names.name, "USB audio", sizeof sc->names.name);
    snprintf(sc->names.config, sizeof sc->names.config, "usb:%08x", uint32_t(sc->udev->ud_cookie));
    usbd_attach_banner(self, sc->udev);

    const usb_config_descriptor* cdesc = usbd_get_config_descriptor(sc->udev);
    if (!cdesc) {
        aprint_error_dev(self, "failed to get configuration descriptor\n");
        return;
    }
    usbd_status err = identify_ac(sc, cdesc);
    // The order matters, since the formats need the channel layout that identify_ac finds. A
    // failure there skips this step.
    if (!err)
        err = identify_as(sc, cdesc);
    if (err) {
        aprint_error_dev(self, "audio descriptors make no sense, error=%d\n", err);
        return;
    }
    if (!claim_interfaces(sc, uiaa))
        return;
    // The release number is binary-coded decimal, so 0x0100 prints as 1.00.
    aprint_normal_dev(self, "audio rev %d.%02x\n", sc->audio_rev >> 8, sc->audio_rev & 0xff);
    if (sc->quirks & UQ_AU_NO_FRAC)
        sc->altflags |= UA_NOFRAC;
    for (uaudio_chan* ch : {&sc->playchan, &sc->recchan})
        ch->whole_samples = sc->altflags & UA_NOFRAC;
    aprint_verbose_dev(self, "%d mixer controls\n", sc->nctls);
    usbd_add_drv_event(USB_EVENT_DRIVER_ATTACH, sc->udev, self);
    // Comes once the formats, interfaces and channels are complete, since the framework can call
    // the functions of uaudio_hw_if from here on.
    sc->audiodev = audio_attach_mi(&uaudio_hw_if, sc, self);
    if (!pmf_device_register(self, nullptr, nullptr))
        aprint_error_dev(self, "couldn't establish power handler\n");
}

static int uaudio_activate(device_t self, int action)
{
    if (action != CFACT_DEACTIVATE)
        return EOPNOTSUPP;
    // Open, set_format and trigger refuse new work from now on, and the channels see the flag
    // through their pointers.
    device_private<uaudio_device>(self)->dying = true;
    return 0;
}

static void uaudio_childdet(device_t self, device_t child)
{
    auto* sc = device_private<uaudio_device>(self);
    // Forgetting a child that has gone keeps uaudio_detach from detaching it a second time.
    if (sc->audiodev == child)
        sc->audiodev = nullptr;
}

// Stops new work and running transfers, detaches the audio unit, and then frees the tables and
// locks which that unit may have been using.
static int uaudio_detach(device_t self, int flags)
{
    auto* sc = device_private<uaudio_device>(self);
    sc->dying = true;
    pmf_device_deregister(self);
    if (sc->nalts) {
        uaudio_chan_close(sc, &sc->playchan);
        uaudio_chan_close(sc, &sc->recchan);
    }
    // If the child cannot be detached the call returns here, leaving the tables, controls and
    // locks in place for the unit that still refers to them.
    if (sc->audiodev)
        TRY(config_detach(sc->audiodev, flags));
    usbd_add_drv_event(USB_EVENT_DRIVER_DETACH, sc->udev, self);
    // Freed with the counts they were allocated with. After a failed attachment either array may
    // be missing, with a count of zero.
    kmem_delete_array(sc->formats, size_t(sc->nformats));
    sc->formats = nullptr;
    kmem_delete_array(sc->alts, size_t(sc->nalts));
    sc->alts = nullptr;
    uaudio_free_controls(sc);
    mutex_destroy(&sc->lock);
    mutex_destroy(&sc->intr_lock);
    return 0;
}

cfattach uaudio_ca = {
    .name = "uaudio",
    .private_size = sizeof(uaudio_device),
    .match = uaudio_match,
    .attach = uaudio_attach,
    .detach = uaudio_detach,
    .activate = uaudio_activate,
    .child_detached = uaudio_childdet,
};
