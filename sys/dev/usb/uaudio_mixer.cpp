// The mixer of a USB audio device: controls made from the units of the AudioControl graph, offered as the
// framework's mixer ports after the four class entries, and read and written with class requests.
#include "dev/usb/uaudiovar.h"
#include "dev/usb/usb_quirks.h"
#include "dev/usb/usbdi.h"
#include "kern/alloc/kmem.h"
#include "kern/log/printf.h"
#include "lib/string.h"
#include "lib/text_format.h"

namespace {

constexpr int LEVELS = 255; // the framework's 0-255 scale
// Bounds the walk in uaudio_get_cluster. Sources come from the device's descriptors and could form
// a loop, which this turns into the error return.
constexpr int MAX_CLUSTER_STEPS = 25;

// Feature-unit control selectors.
enum : int {
    // A selector is used in two ways by add_feature: bit selector - 1 of the control masks tells
    // whether the control exists, and selector << 8 goes into wValue. Mute is thus bit 0 and
    // 0x0100.
    MUTE_CONTROL = 1,
    VOLUME_CONTROL = 2,
    BASS_CONTROL = 3,
    MID_CONTROL = 4,
    TREBLE_CONTROL = 5,
    GRAPHIC_EQUALIZER_CONTROL = 6,
    AGC_CONTROL = 7,
    DELAY_CONTROL = 8,
    BASS_BOOST_CONTROL = 9,
};

struct feature_control {
    // Also fixes the transfer size: the two 16-bit types move two bytes, the others one.
    uaudio_ctl_type type;
    const char* word; // null: the terminal name alone
    const char* unit;
};

// Indexed by selector; an empty type offers no control.
constexpr feature_control feature_controls[] = {
    [0] = {},
    [MUTE_CONTROL] = {UAUDIO_CTL_ON_OFF, "mute", ""},
    [VOLUME_CONTROL] = {UAUDIO_CTL_SIGNED_16, nullptr, "volume"},
    [BASS_CONTROL] = {UAUDIO_CTL_SIGNED_8, "bass", "bass"},
    [MID_CONTROL] = {UAUDIO_CTL_SIGNED_8, "mid", "mid"},
    [TREBLE_CONTROL] = {UAUDIO_CTL_SIGNED_8, "treble", "treble"},
    [GRAPHIC_EQUALIZER_CONTROL] = {},
    [AGC_CONTROL] = {UAUDIO_CTL_ON_OFF, "agc", ""},
    [DELAY_CONTROL] = {UAUDIO_CTL_UNSIGNED_16, "delay", "4 ms"},
    [BASS_BOOST_CONTROL] = {UAUDIO_CTL_ON_OFF, "bassboost", ""},
};

// Processing units.
constexpr uint16_t UPDOWNMIX_PROCESS = 1;
// Already shifted into the high byte, so these go into wValue as they stand, unlike the
// feature-unit selectors above.
constexpr uint16_t ENABLE_CONTROL = 0x0100, MODE_SELECT_CONTROL = 0x0200;

// Where a unit's channel cluster lies: the channel count, then wChannelConfig.
constexpr int IT_CLUSTER = 7, OT_SOURCE = 7, FU_SOURCE = 4, FU_CONTROL_SIZE = 5, FU_CONTROLS = 6,
              FU_FIXED = 7;
// Byte offset of the 16-bit process type in a processing unit's descriptor.
constexpr int PU_TYPE = 4;

// The position is the port number of the class entry and also the class_index that controls refer
// to, so the order must agree with the UAC_ constants.
constexpr const char* class_names[UAC_NCLASSES] = {"outputs", "inputs", "equalization", "record"};

// A range of terminal types sharing one name; both ends are included, so a single type has first
// equal to last.
struct terminal_name {
    uint16_t first, last;
    const char* name;
};

// The ranges do not overlap, so the order of rows does not matter. A type in a gap, such as
// 0x0303, gets the fallback name.
constexpr terminal_name terminal_names[] = {
    {0x0101, 0x0101, "dac"},        {0x0201, 0x0206, "mic"},     {0x0301, 0x0301, "speaker"},
    {0x0302, 0x0302, "headphones"}, {0x0304, 0x0306, "speaker"}, {0x0307, 0x0307, "lfe"},
    {0x0500, 0x0503, "phone"},      {0x0601, 0x0601, "line"},    {0x0602, 0x0602, "aux"},
    {0x0603, 0x0604, "line"},       {0x0605, 0x0607, "aux"},     {0x0703, 0x0703, "cd"},
    {0x070a, 0x070c, "video"},      {0x0713, 0x0713, "fmsynth"},
};

const char* term_name(uint16_t type, int class_index)
{
    // Type 0 is what uaudio_determine_class returns when no single input can be named; on the
    // record path that means a mix of sources.
    if (class_index == UAC_RECORD && type == 0)
        return "mixerout";
    for (const terminal_name& t : terminal_names)
        if (type >= t.first && type <= t.last)
            return t.name;
    return "master";
}

// A zeroed cluster is the failure value of uaudio_get_cluster, so callers see zero channels when
// nothing was found.
struct cluster {
    uint8_t channels;
    uint16_t config;
};

// Which class a unit's controls fall in, and the terminal type that names them.
uint16_t uaudio_determine_class(const uaudio_iot* it, uaudio_ctl* ctl)
{
    // The type of the only terminal feeding the unit. Entry 0 of a list is its length and the
    // types follow, so exactly one list holding exactly one type is required. The -1 cannot be
    // mistaken for a 16-bit terminal type.
    const auto single_input = [it]() -> int {
        if (it->inputs_size == 1 && it->inputs[0] && it->inputs[0][0] == 1)
            return it->inputs[0][1];
        return -1;
    };
    if (!it || !it->output) {
        ctl->class_index = UAC_OUTPUT;
        return 0;
    }
    const bool one_output = it->output[0] == 1;
    // Tested first, because a path that ends in a USB stream is a recording path whatever feeds
    // it. It is named after its source: a lone input of type 0x0201 gives class record and the
    // name "mic".
    if (one_output && uaudio_is_stream_type(it->output[1])) {
        ctl->class_index = UAC_RECORD;
        const int in = single_input();
        return in < 0 ? 0 : uint16_t(in);
    }
    // A unit tied directly to one output terminal is named after that terminal, in preference to
    // its input.
    if (one_output && it->output[1] != 0 && it->direct) {
        ctl->class_index = UAC_OUTPUT;
        return it->output[1];
    }
    // Not a record path and not direct to an output: a unit with one identifiable source is
    // treated as that input's control.
    if (const int in = single_input(); in >= 0) {
        ctl->class_index = UAC_INPUT;
        return uint16_t(in);
    }
    // Several inputs, or none known. The name comes from the output if there is just one;
    // otherwise type 0 leads term_name to "master".
    ctl->class_index = UAC_OUTPUT;
    return one_output ? it->output[1] : 0;
}

} // namespace

// The channel cluster that reaches unit `id`, following sources through the units that keep it.
static cluster uaudio_get_cluster(const uaudio_iot* table, int id)
{
    for (int step = 0; step < MAX_CLUSTER_STEPS; step++) {
        const uint8_t* d = table[id].d;
        if (!d)
            break;
        int first;
        const int sources = uaudio_source_list(d, &first);
        switch (d[2]) {
        case UDESCSUB_AC_INPUT:
            return {d[IT_CLUSTER], uaudio_get16(d, IT_CLUSTER + 1)};
        case UDESCSUB_AC_MIXER:
        case UDESCSUB_AC_PROCESSING:
        case UDESCSUB_AC_EXTENSION:
            // These units make a new cluster, described right after their source list, so the walk
            // ends here.
            return {d[first + sources], uaudio_get16(d, first + sources + 1)};
        case UDESCSUB_AC_OUTPUT:
            id = d[OT_SOURCE];
            continue;
        case UDESCSUB_AC_SELECTOR:
            // This break leaves only the switch; the one after the switch ends the loop and leads
            // to the error message.
            if (sources == 0)
                break;
            // The first pin stands for all of them, whichever one is selected at the moment.
            id = d[first];
            continue;
        case UDESCSUB_AC_FEATURE:
            id = d[FU_SOURCE];
            continue;
        default:
            break;
        }
        break;
    }
    aprint_error("uaudio_get_cluster: bad data\n");
    return {};
}

// A GET request of a control's channel-0 value, read as its type reads; -1 when the request fails.
static int get_value(uaudio_device* sc, uint8_t request, const uaudio_ctl& ctl, uint16_t value)
{
    const bool wide = ctl.type == UAUDIO_CTL_SIGNED_16 || ctl.type == UAUDIO_CTL_UNSIGNED_16;
    uint8_t data[2] = {};
    if (uaudio_class_request(sc, UT_READ_CLASS_INTERFACE, request, value, ctl.wIndex, data, wide ? 2 : 1))
        return -1;
    // The low byte comes first on the wire. The casts below restore the sign: bytes 00 80 make
    // 0x8000, returned as -32768 for a signed 16-bit control.
    const int v = wide ? data[0] | data[1] << 8 : data[0];
    switch (ctl.type) {
    case UAUDIO_CTL_SIGNED_16:
        return int16_t(v);
    case UAUDIO_CTL_SIGNED_8:
        return int8_t(v);
    default:
        return v;
    }
}

// Completes a control and appends it to sc->ctls. Type, wIndex and wValue[0] must be set
// beforehand, since the limits are asked for with them; a selector must bring its own minimum and
// maximum. The position in the array decides the port number, so the order of calls is the order
// of ports.
static void uaudio_mixer_add_ctl(uaudio_device* sc, uaudio_ctl ctl)
{
    if (ctl.type == UAUDIO_CTL_ON_OFF) {
        ctl.min_value = 0;
        ctl.max_value = 1;
    } else if (ctl.type != UAUDIO_CTL_SELECTOR) {
        ctl.min_value = get_value(sc, UAUDIO_GET_MIN, ctl, ctl.wValue[0]);
        // One past the device's maximum, so that range counts the values: limits -100 and 99 are
        // kept as -100 and 100, with a range of 200.
        ctl.max_value = get_value(sc, UAUDIO_GET_MAX, ctl, ctl.wValue[0]) + 1;
    }
    // Never zero, because the scale conversions divide by it.
    ctl.range = ctl.max_value == ctl.min_value ? 1 : ctl.max_value - ctl.min_value;
    if (ctl.type != UAUDIO_CTL_ON_OFF && ctl.type != UAUDIO_CTL_SELECTOR) {
        const int resolution = get_value(sc, UAUDIO_GET_RES, ctl, ctl.wValue[0]);
        // The device's step expressed on the 0-255 scale, rounded: a resolution of 10 in a range
        // of 200 gives (2550 + 100) / 200 = 13. A failed or zero answer leaves mul at 0.
        if (resolution > 0)
            ctl.mul = (resolution * LEVELS + ctl.range / 2) / ctl.range;
    }
    auto* grown = kmem_new_array<uaudio_ctl>(size_t(sc->nctls) + 1);
    if (sc->nctls)
        memcpy(grown, sc->ctls, sizeof(uaudio_ctl) * size_t(sc->nctls));
    // The old array must be released with its old count, so this precedes the increment below.
    // Pointers into the previous array are stale from here on.
    kmem_delete_array(sc->ctls, size_t(sc->nctls));
    grown[sc->nctls++] = ctl;
    sc->ctls = grown;
}

// Leaves the empty state that uaudio_mixer_add_ctl can start from again; with nctls at 0,
// port_control finds no control.
void uaudio_free_controls(uaudio_device* sc)
{
    kmem_delete_array(sc->ctls, size_t(sc->nctls));
    sc->ctls = nullptr;
    sc->nctls = 0;
}

static uaudio_ctl new_ctl(uaudio_device* sc, int id)
{
    uaudio_ctl ctl = {};
    // Marks every channel slot as unused; the callers fill in those that exist.
    for (uint16_t& v : ctl.wValue)
        v = UAUDIO_NO_CHANNEL;
    // The unit id goes in the high byte and the AudioControl interface in the low one: unit 5 on
    // interface 0 is 0x0500.
    ctl.wIndex = uint16_t(id << 8 | sc->ac_ifaceno);
    ctl.unit = "";
    return ctl;
}

// Two bytes are enough for the highest selector handled, bass boost at bit 8; a one-byte mask
// cannot announce it.
static uint32_t control_mask(const uint8_t* d, int size) { return size == 1 ? d[0] : uaudio_get16(d, 0); }

// Makes at most one control per selector, covering either the master channel or the individual
// channels.
static void add_feature(uaudio_device* sc, const uaudio_iot* table, int id)
{
    const uint8_t* d = table[id].d;
    const int size = d[FU_CONTROL_SIZE];
    // The size is a divisor below.
    if (size == 0)
        return;
    // Counts the masks, master included: a descriptor of 10 bytes with one-byte masks gives 3,
    // that is master, left and right.
    int n = (d[0] - FU_FIXED) / size;
    if (n < 1)
        return;
    const uint32_t master = control_mask(d + FU_CONTROLS, size);
    uint32_t channels = 0;
    for (int chan = 1; chan < n; chan++)
        channels |= control_mask(d + FU_CONTROLS + chan * size, size);
    n = min(n, UAUDIO_MAX_CHANNELS);
    uaudio_ctl probe = {};
    const char* terminal = term_name(uaudio_determine_class(&table[id], &probe), probe.class_index);
    for (int selector = MUTE_CONTROL; selector <= BASS_BOOST_CONTROL; selector++) {
        const feature_control& kind = feature_controls[selector];
        const uint32_t bit = 1u << (selector - 1);
        if (kind.type == UAUDIO_CTL_NONE || !((master | channels) & bit))
            continue;
        uaudio_ctl ctl = new_ctl(sc, id);
        ctl.class_index = probe.class_index;
        // The master control wins when both exist, and the per-channel ones are then not offered.
        // Channel number 0 in the low byte addresses the master.
        if (master & bit) {
            ctl.nchan = 1;
            ctl.wValue[0] = uint16_t(selector << 8);
        } else {
            ctl.nchan = uint8_t(n - 1);
            // Slot i belongs to channel i + 1, so volume on channel 2 is 0x0202 in slot 1. A
            // channel without the control keeps UAUDIO_NO_CHANNEL in its slot.
            for (int i = 0; i < n - 1; i++)
                if (control_mask(d + FU_CONTROLS + (i + 1) * size, size) & bit)
                    ctl.wValue[i] = uint16_t(selector << 8 | (i + 1));
        }
        ctl.type = kind.type;
        ctl.unit = kind.unit;
        if (kind.word)
            snprintf(ctl.name, sizeof ctl.name, "%s.%s", terminal, kind.word);
        else
            strlcpy(ctl.name, terminal, sizeof ctl.name);
        uaudio_mixer_add_ctl(sc, ctl);
    }
}

static void add_selector(uaudio_device* sc, const uaudio_iot* table, int id)
{
    const uint8_t* d = table[id].d;
    int first;
    const int pins = uaudio_source_list(d, &first);
    uaudio_ctl ctl = new_ctl(sc, id);
    (void)uaudio_determine_class(&table[id], &ctl);
    ctl.wValue[0] = 0;
    ctl.nchan = 1;
    ctl.type = UAUDIO_CTL_SELECTOR;
    // Values are pin numbers, counted from 1, not the ids of the connected units.
    ctl.min_value = 1;
    ctl.max_value = pins;
    snprintf(ctl.name, sizeof ctl.name, "sel%d-", id);
    // Appends the source ids, so unit 8 fed by 3 and 5 becomes "sel8-i3i5". Ids that no longer fit
    // are dropped.
    for (int i = 0; i < pins && strlen(ctl.name) < MIXER_NAME_LENGTH - 1; i++) {
        const size_t used = strlen(ctl.name);
        snprintf(ctl.name + used, sizeof ctl.name - used, "i%d", d[first + i]);
    }
    uaudio_mixer_add_ctl(sc, ctl);
}

// Offers one level control per input pin, provided that each channel of the pin has exactly one
// programmable crosspoint. Other routings would need more than one value per channel and get no
// control.
static void add_mixer(uaudio_device* sc, const uaudio_iot* table, int id)
{
    const uint8_t* d = table[id].d;
    int first;
    const int pins = uaudio_source_list(d, &first);
    const int outputs = d[first + pins];
    // The output cluster takes four bytes: channel count, two of configuration and a name index.
    const int controls = first + pins + 4; // after the output cluster
    const int controls_end = d[0] - 1;     // the name comes last
    const auto crosspoint = [&](int in, int out) {
        // The bitmap has a row of output bits for each input channel, highest bit first. With two
        // outputs, input 1 and output 0 make bit 2, which is mask 0x20 of the first byte. Bits
        // beyond the bitmap count as clear.
        const int bit = in * outputs + out;
        const int at = controls + bit / 8;
        return at < controls_end && (d[at] >> (7 - bit % 8)) & 1;
    };
    // Number of input channels on the pins before this one; the unit numbers its inputs across all
    // pins.
    int in_base = 0;
    for (int pin = 0; pin < pins; pin++) {
        const int source = d[first + pin];
        const int c = uaudio_get_cluster(table, source).channels;
        uaudio_ctl ctl = new_ctl(sc, id);
        (void)uaudio_determine_class(&table[id], &ctl);
        ctl.type = UAUDIO_CTL_SIGNED_16;
        ctl.unit = "volume";
        snprintf(ctl.name, sizeof ctl.name, "mix%d-i%d", id, source);
        if (c == 0) {
            uaudio_mixer_add_ctl(sc, ctl);
            continue;
        }
        // More channels than wValue has slots cannot be represented.
        bool one_each = c <= UAUDIO_MAX_CHANNELS;
        int out_of[UAUDIO_MAX_CHANNELS] = {};
        for (int k = 0; k < c && one_each; k++) {
            int found = 0;
            for (int o = 0; o < outputs; o++)
                if (crosspoint(in_base + k, o)) {
                    found++;
                    out_of[k] = o;
                }
            one_each = found == 1;
        }
        if (one_each) {
            ctl.nchan = uint8_t(c);
            // Input channel in the high byte and output channel in the low one, both counted from
            // 1: the first channel of a pin after a stereo pin, routed to output 1, is 0x0301.
            for (int k = 0; k < c; k++)
                ctl.wValue[k] = uint16_t((in_base + k + 1) << 8 | (out_of[k] + 1));
            uaudio_mixer_add_ctl(sc, ctl);
        }
        // Advances even when the pin got no control, or later pins would address the wrong inputs.
        in_base += c;
    }
}

static void add_processing(uaudio_device* sc, const uaudio_iot* table, int id, bool extension)
{
    const uint8_t* d = table[id].d;
    int first;
    const int pins = uaudio_source_list(d, &first);
    // As in a mixer unit, four bytes of output cluster follow the sources; then come the size of
    // the control bitmap and the bitmap itself.
    const int control_size = d[first + pins + 4];
    if (control_size == 0)
        return;
    const uint8_t controls = d[first + pins + 5];
    uaudio_ctl ctl = new_ctl(sc, id);
    (void)uaudio_determine_class(&table[id], &ctl);
    ctl.nchan = 1;
    ctl.type = UAUDIO_CTL_ON_OFF;
    if (extension) {
        // Bit 0 announces the enable switch, the only control offered for an extension unit. The
        // quirk suppresses even that.
        if (sc->quirks & UQ_AU_NO_XU || !(controls & 1))
            return;
        ctl.wValue[0] = ENABLE_CONTROL;
        snprintf(ctl.name, sizeof ctl.name, "ext%d-enable", id);
        uaudio_mixer_add_ctl(sc, ctl);
        return;
    }
    const uint16_t process = uaudio_get16(d, PU_TYPE);
    if (controls & 1) {
        ctl.wValue[0] = ENABLE_CONTROL;
        snprintf(ctl.name, sizeof ctl.name, "pro%d.%d-enable", id, process);
        uaudio_mixer_add_ctl(sc, ctl);
    }
    // Bit 1 has this meaning only for the up/down-mix process. The same ctl is reused, as the list
    // received its own copy above.
    if (process == UPDOWNMIX_PROCESS && (controls & 2)) {
        ctl.wValue[0] = MODE_SELECT_CONTROL;
        snprintf(ctl.name, sizeof ctl.name, "pro%d-mode", id);
        uaudio_mixer_add_ctl(sc, ctl);
    }
}

// Requires table[id].d to be set. Unit types without controls, terminals among them, add nothing.
void uaudio_add_unit_controls(uaudio_device* sc, const uaudio_iot* table, int id)
{
    switch (table[id].d[2]) {
    case UDESCSUB_AC_FEATURE:
        add_feature(sc, table, id);
        break;
    case UDESCSUB_AC_SELECTOR:
        add_selector(sc, table, id);
        break;
    case UDESCSUB_AC_MIXER:
        add_mixer(sc, table, id);
        break;
    case UDESCSUB_AC_PROCESSING:
        add_processing(sc, table, id, false);
        break;
    case UDESCSUB_AC_EXTENSION:
        add_processing(sc, table, id, true);
        break;
    default:
        break;
    }
}

// Mixer ports.

static bool is_enumeration(const uaudio_ctl& ctl)
{
    // Also decides which member of a request's union is valid: un.ord for enumerations, un.value
    // for levels.
    return ctl.type == UAUDIO_CTL_ON_OFF || ctl.type == UAUDIO_CTL_SELECTOR;
}

// The control behind a port, or null for a class entry or an index out of range.
static uaudio_ctl* port_control(uaudio_device* sc, int32_t dev)
{
    // Widened first, so that a very negative dev cannot overflow in the subtraction. Controls
    // start right after the classes.
    const int64_t n = int64_t(dev) - UAC_NCLASSES;
    return n >= 0 && n < sc->nctls ? &sc->ctls[n] : nullptr;
}

int uaudio_query_devinfo(void* hdl, mixer_device_info* info)
{
    auto* sc = static_cast<uaudio_device*>(hdl);
    if (sc->dying)
        return EIO;
    const int32_t index = info->index;
    if (index < 0)
        return ENXIO;
    // Each port stands alone, without a chain to related ones.
    info->next = info->prev = MIXER_NONE;
    if (index < UAC_NCLASSES) {
        info->type = MIXER_CLASS;
        info->mixer_class = index;
        strlcpy(info->label.name, class_names[index], sizeof info->label.name);
        return 0;
    }
    const uaudio_ctl* ctl = port_control(sc, index);
    if (!ctl)
        return ENXIO;
    strlcpy(info->label.name, ctl->name, sizeof info->label.name);
    info->mixer_class = ctl->class_index;
    switch (ctl->type) {
    case UAUDIO_CTL_ON_OFF:
        info->type = MIXER_ENUM;
        info->un.e.num_mem = 2;
        strlcpy(info->un.e.member[0].name, "off", sizeof info->un.e.member[0].name);
        info->un.e.member[0].value = 0;
        strlcpy(info->un.e.member[1].name, "on", sizeof info->un.e.member[1].name);
        info->un.e.member[1].value = 1;
        break;
    case UAUDIO_CTL_SELECTOR: {
        info->type = MIXER_ENUM;
        int members = 0;
        // The record holds 32 members, whatever the number of pins.
        for (int32_t v = ctl->min_value; v <= ctl->max_value && members < int(MIXER_MEMBERS); v++) {
            mixer_member& m = info->un.e.member[members++];
            snprintf(m.name, sizeof m.name, "%d", v);
            m.value = v;
        }
        info->un.e.num_mem = members;
        break;
    }
    default:
        info->type = MIXER_VALUE;
        snprintf(info->un.v.units, MIXER_NAME_LENGTH, "%s", ctl->unit);
        info->un.v.num_channels = ctl->nchan;
        // Smallest useful step for the caller, on the same 0-255 scale as the levels.
        info->un.v.delta = ctl->mul;
        break;
    }
    return 0;
}

// A control's current value of one channel, on the 0-255 scale for levels; with `lock` let go meanwhile.
static int read_channel(uaudio_device* sc, const uaudio_ctl& ctl, int chan)
{
    mutex_exit(&sc->lock);
    const int v = get_value(sc, UAUDIO_GET_CUR, ctl, ctl.wValue[chan]);
    mutex_enter(&sc->lock);
    switch (ctl.type) {
    case UAUDIO_CTL_ON_OFF:
        return v != 0;
    case UAUDIO_CTL_SELECTOR:
        // A failed read, -1, or an unknown pin is reported as the first pin.
        return v >= ctl.min_value && v <= ctl.max_value ? v : ctl.min_value;
    default: {
        // Adding half the range rounds to nearest. With minimum -100 and range 200, a device value
        // of 0 gives (0 + 100 + 25500) / 200 = 128. The clamp covers readings outside the limits.
        const int level = (v * LEVELS + ctl.range / 2 - ctl.min_value * LEVELS) / ctl.range;
        return clamp(level, 0, LEVELS);
    }
    }
}

static void write_channel(uaudio_device* sc, const uaudio_ctl& ctl, int chan, int value)
{
    int32_t device_value;
    switch (ctl.type) {
    case UAUDIO_CTL_ON_OFF:
        device_value = value != 0;
        break;
    case UAUDIO_CTL_SELECTOR:
        device_value = value >= ctl.min_value && value <= ctl.max_value ? value : ctl.min_value;
        break;
    default:
        // The way back from the 0-255 scale, nudged by half a step: with minimum -100, range 200
        // and mul 1, level 128 gives -100 + 25600 / 255 = 0.
        device_value = ctl.min_value + ctl.range * (value + ctl.mul / 2) / LEVELS;
        break;
    }
    const bool wide = ctl.type == UAUDIO_CTL_SIGNED_16 || ctl.type == UAUDIO_CTL_UNSIGNED_16;
    uint8_t data[2] = {uint8_t(device_value), uint8_t(device_value >> 8)};
    // The caller must hold the lock; it is released for the transfer and held again on return. The
    // bytes to send are worked out before that.
    mutex_exit(&sc->lock);
    (void)uaudio_class_request(sc, UT_WRITE_CLASS_INTERFACE, UAUDIO_SET_CUR, ctl.wValue[chan], ctl.wIndex,
                               data, wide ? 2 : 1);
    mutex_enter(&sc->lock);
}

// The control a request names, once the request is of the control's kind.
[[nodiscard]] static int requested_control(uaudio_device* sc, const mixer_control* control,
                                           const uaudio_ctl** ctl)
{
    if (sc->dying)
        return EIO;
    *ctl = port_control(sc, control->dev);
    if (!*ctl)
        return ENXIO;
    // A kind that does not match is refused, since the wrong union member would be read or
    // written.
    return control->type == (is_enumeration(**ctl) ? MIXER_ENUM : MIXER_VALUE) ? 0 : EINVAL;
}

int uaudio_mixer_get_port(void* hdl, mixer_control* control)
{
    auto* sc = static_cast<uaudio_device*>(hdl);
    const uaudio_ctl* ctl;
    TRY(requested_control(sc, control, &ctl));
    if (is_enumeration(*ctl)) {
        control->un.ord = read_channel(sc, *ctl, 0);
        return 0;
    }
    // A caller asking for one channel gets the average of them all: levels 100 and 51 give 75.
    if (control->un.value.num_channels == 1 && ctl->nchan > 1) {
        int sum = 0;
        for (int i = 0; i < ctl->nchan; i++)
            sum += read_channel(sc, *ctl, i);
        control->un.value.level[0] = uint8_t(sum / ctl->nchan);
        return 0;
    }
    // Otherwise the counts must agree, so that each level has its channel.
    if (control->un.value.num_channels != ctl->nchan)
        return EINVAL;
    for (int i = 0; i < ctl->nchan; i++)
        control->un.value.level[i] = uint8_t(read_channel(sc, *ctl, i));
    return 0;
}

// Shares the checks of uaudio_mixer_get_port; here too the lock must be held on entry, because
// write_channel lets it go.
int uaudio_mixer_set_port(void* hdl, mixer_control* control)
{
    auto* sc = static_cast<uaudio_device*>(hdl);
    const uaudio_ctl* ctl;
    TRY(requested_control(sc, control, &ctl));
    if (is_enumeration(*ctl)) {
        write_channel(sc, *ctl, 0, control->un.ord);
        return 0;
    }
    // One level is applied to all channels, which evens out any balance between them.
    if (control->un.value.num_channels == 1) {
        for (int i = 0; i < ctl->nchan; i++)
            write_channel(sc, *ctl, i, control->un.value.level[0]);
        return 0;
    }
    if (control->un.value.num_channels != ctl->nchan)
        return EINVAL;
    for (int i = 0; i < ctl->nchan; i++)
        write_channel(sc, *ctl, i, control->un.value.level[i]);
    return 0;
}
