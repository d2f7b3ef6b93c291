// Decoding a monitor's EDID block (version 1.x), and printing what it says.
#include "dev/videomode/edid.h"

#include "abi/errno.h"
#include "kern/log/printf.h"
#include "lib/endian.h"
#include "lib/string.h"

// Checks a 128-byte EDID block, unpacks it into an edid_description and prints that description.
// edid_parse drives the work: it validates and copies the block, clears the description, then
// reads identity, colour coordinates, established timings, standard timings and the four
// descriptors in that order, so later sources can replace what earlier ones stored. Mode sources
// append to one bounded list, and a detailed timing overwrites a listed mode of the same size and
// refresh rate. Text trimming and the final dot clock come last because they depend on what the
// descriptors left behind. edid_print only reads the finished description.
const edid_vendor edid_vendors[] = {
    {"AAC", "AcerView"},
    {"AOC", "AOC"},
    {"APP", "Apple Computer"},
    {"AST", "AST Research"},
    {"CPL", "Compal"},
    {"CPQ", "Compaq"},
    {"CTX", "CTX"},
    {"DEC", "DEC"},
    {"DEL", "Dell"},
    {"DPC", "Delta"},
    {"DWE", "Daewoo"},
    {"EIZ", "EIZO"},
    {"ELS", "ELSA"},
    {"EPI", "Envision"},
    {"FCM", "Funai"},
    {"FUJ", "Fujitsu"},
    {"GSM", "LG Electronics"},
    {"GWY", "Gateway 2000"},
    {"HEI", "Hyundai"},
    {"HIT", "Hitachi"},
    {"HSL", "Hansol"},
    {"HTC", "Hitachi/Nissei"},
    {"HWP", "HP"},
    {"IBM", "IBM"},
    {"ICL", "Fujitsu ICL"},
    {"IVM", "Iiyama"},
    {"KDS", "Korea Data Systems"},
    {"MEI", "Panasonic"},
    {"MEL", "Mitsubishi Electronics"},
    {"NAN", "Nanao"},
    {"NEC", "NEC"},
    {"NOK", "Nokia Data"},
    {"PHL", "Philips"},
    {"REL", "Relisys"},
    {"SAM", "Samsung"},
    {"SGI", "SGI"},
    {"SNY", "Sony"},
    {"SRC", "Shamrock"},
    {"SUN", "Sun Microsystems"},
    {"TAT", "Tatung"},
    {"TOS", "Toshiba"},
    {"TSB", "Toshiba"},
    {"VSC", "ViewSonic"},
    {"ZCM", "Zenith"},
};
const int edid_nvendors = sizeof(edid_vendors) / sizeof(edid_vendors[0]);
// Pins the table's length, so adding or removing a vendor means changing this number too.
static_assert(sizeof(edid_vendors) / sizeof(edid_vendors[0]) == 44);

// An entry applies only when both the vendor code and the product number match, since product
// numbers are the vendor's own. A name descriptor in the block still replaces the name found here.
const edid_product edid_products[] = {
    {"DEL", 0x139A, "Ultrascan 14XE"},
    {"DEL", 0x139B, "Ultrascan 14XE"},
    {"VSC", 0x0C00, "17GS"},
    {"VSC", 0x0C0F, "17PS"},
};
const int edid_nproducts = sizeof(edid_products) / sizeof(edid_products[0]);

// The established timings, from bit 7 of the first of their two bytes down to bit 0 of the second.
static const char* const _edid_modes[] = {
    "720x400x70",  "720x400x87",  "640x480x60",  "640x480x67",   "640x480x72", "640x480x75",
    "800x600x56",  "800x600x60",  "800x600x72",  "800x600x75",   "832x624x74", "1024x768x87i",
    "1024x768x60", "1024x768x70", "1024x768x75", "1280x1024x75",
};

namespace {

constexpr uint8_t header[] = {0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00};

// A detailed timing: sizes are split into a low byte and high bits packed with their neighbours'.
struct edid_detailed_timing {
    le16 pixel_clock; // in 10 kHz, never 0 here
    uint8_t h_active_low, h_blank_low;
    uint8_t h_high; // active in the high nibble, blanking in the low
    uint8_t v_active_low, v_blank_low;
    uint8_t v_high;
    uint8_t h_sync_offset_low, h_sync_width_low;
    uint8_t v_sync_low; // offset in the high nibble, width in the low
    uint8_t sync_high;  // bits 7-6 horizontal offset, 5-4 horizontal width, 3-2 vertical offset, 1-0 width
    uint8_t image_size[3];
    uint8_t borders[2];
    uint8_t flags;
};
// The struct is laid over raw monitor bytes, so a padding byte or a field of the wrong width would
// shift everything after it; the size check catches that at build time.
static_assert(sizeof(edid_detailed_timing) == 18);

// A display descriptor takes the place of a timing whose pixel clock is 0.
struct edid_display_descriptor {
    uint8_t zero[2];
    uint8_t reserved;
    uint8_t tag;
    uint8_t reserved2;
    uint8_t data[13];
};
static_assert(sizeof(edid_display_descriptor) == 18);

// The range limits, in a display descriptor's data.
struct edid_range_limits {
    uint8_t v_min, v_max; // Hz
    uint8_t h_min, h_max; // kHz
    uint8_t max_clock;    // in 10 MHz
    uint8_t timing_formula;
    uint8_t reserved;
    uint8_t gtf2_start_frequency; // in 2 kHz
    uint8_t gtf2_c;               // doubled
    le16 gtf2_m;
    uint8_t gtf2_k;
    uint8_t gtf2_j; // doubled
};
// The odd size also shows that le16 needs no alignment, since gtf2_m sits at offset 9 with no
// padding before it.
static_assert(sizeof(edid_range_limits) == 13);

// Both views start at the same two bytes: a nonzero value there is a pixel clock, and zero selects
// the display view. read_descriptor makes that choice.
union edid_descriptor {
    edid_detailed_timing timing;
    edid_display_descriptor display;
};
static_assert(sizeof(edid_descriptor) == 18);

// Mirrors the block byte for byte, so fields may not be reordered. Multi-byte numbers use
// fixed-endian types and need converting before arithmetic; vendor and serial are big-endian while
// product is little-endian.
struct edid_block {
    uint8_t header[8];
    be16 vendor; // three letters of five bits
    le16 product;
    be32 serial;
    uint8_t week, year; // years since 1990
    uint8_t version, revision;
    uint8_t video_input;
    uint8_t max_width, max_height; // cm
    uint8_t gamma;                 // (gamma × 100) - 100
    uint8_t features;
    uint8_t chroma_low_rg, chroma_low_bw;
    uint8_t chroma_high[8]; // red x, y, green x, y, blue x, y, white x, y
    uint8_t established[3];
    uint8_t standard_timings[8][2];
    edid_descriptor descriptors[4];
    uint8_t extension_count;
    uint8_t checksum;
};
static_assert(sizeof(edid_block) == EDID_BLOCK_SIZE);

enum : uint8_t {
    DESCRIPTOR_STD_TIMINGS = 0xfa,
    DESCRIPTOR_NAME = 0xfc,
    DESCRIPTOR_RANGE = 0xfd,
    DESCRIPTOR_TEXT = 0xfe,
    DESCRIPTOR_SERIAL = 0xff,
};
constexpr size_t DESCRIPTOR_TEXT_SIZE = sizeof(edid_display_descriptor::data);
constexpr uint8_t DETAILED_STEREO = 0x61, DETAILED_HSYNC_POSITIVE = 0x02, DETAILED_VSYNC_POSITIVE = 0x04,
                  DETAILED_INTERLACED = 0x80;
constexpr uint8_t RANGE_SECONDARY_GTF = 2;
constexpr uint8_t GAMMA_UNDEFINED = 0xff;

// The match is on the exact string, so a caller must spell the name as the table does, \"i\"
// suffix included. The result points into the shared mode table, which is why callers copy the
// mode rather than keep the pointer. Null means no entry has that name.
const display_mode* find_named_mode(const char* name)
{
    for (int i = 0; i < videomode_count; i++)
        if (strcmp(videomode_list[i].name, name) == 0)
            return &videomode_list[i];
    return nullptr;
}

// Once the list is full, further modes are dropped silently, so sources read earlier have the
// first claim on the slots. Duplicates are not looked for here; that is left to the caller.
void add_mode(edid_description* d, const display_mode& mode)
{
    if (d->mode_count < EDID_MAX_MODES)
        d->modes[d->mode_count++] = mode;
}

// An existing mode of the same size and rate wins over a standard timing, the reverse of
// add_detailed, because a standard timing carries no more than size, shape and rate.
void add_std_timing(edid_description* d, const uint8_t pair[2])
{
    display_mode mode;
    if (edid_std_timing(pair, &mode) && !edid_search_mode(d, &mode))
        add_mode(d, mode);
}

// Copies all 13 bytes and terminates after them, as the descriptor's text need not hold a zero.
// Taking the target as a reference to a 16-byte array makes the compiler refuse a smaller buffer.
// Line ends stay in until edid_parse calls cut_line.
void copy_text(char (&to)[16], const uint8_t* from)
{
    memcpy(to, from, DESCRIPTOR_TEXT_SIZE);
    to[DESCRIPTOR_TEXT_SIZE] = '\0';
}

// Ends the string at the first line feed or carriage return, which also drops the padding that
// follows it. Text without either is left whole.
void cut_line(char* text)
{
    for (; *text; text++) {
        if (*text == '\n' || *text == '\r') {
            *text = '\0';
            return;
        }
    }
}

// False for a timing that cannot be used.
bool decode_detailed(const edid_detailed_timing& t, display_mode* mode)
{
    constexpr unsigned CLOCK_UNIT_KHZ = 10;
    const auto high_nibble = [](uint8_t byte) { return unsigned(byte >> 4); };
    const auto low_nibble = [](uint8_t byte) { return unsigned(byte & 0x0f); };
    const auto pair = [](uint8_t byte, unsigned shift) { return unsigned(byte >> shift) & 3; };
    *mode = {};
    // The result is in kHz: a stored 14850 becomes 148500, or 148.5 MHz. The largest 16-bit value
    // gives 655350, well within an int.
    mode->dot_clock = int(uint16_t(t.pixel_clock) * CLOCK_UNIT_KHZ);
    // For h_high 0x71, h_active_low 0x80 and h_blank_low 0x18, the active width is 0x780 = 1920
    // and the blanking 0x118 = 280, so htotal is 2200. The block stores lengths, while
    // display_mode wants positions counted from the start of the line, hence the running sums.
    mode->hdisplay = int(high_nibble(t.h_high) << 8 | t.h_active_low);
    mode->htotal = mode->hdisplay + int(low_nibble(t.h_high) << 8 | t.h_blank_low);
    mode->hsync_start = mode->hdisplay + int(t.h_sync_offset_low | pair(t.sync_high, 6) << 8);
    mode->hsync_end = mode->hsync_start + int(t.h_sync_width_low | pair(t.sync_high, 4) << 8);
    mode->vdisplay = int(high_nibble(t.v_high) << 8 | t.v_active_low);
    mode->vtotal = mode->vdisplay + int(low_nibble(t.v_high) << 8 | t.v_blank_low);
    // Vertical sync has only four low bits per value, so its high pair shifts by 4 where the
    // horizontal ones shift by 8. With v_sync_low 0x45, sync_high 0 and 1080 lines, sync starts at
    // 1084 and ends at 1089.
    mode->vsync_start = mode->vdisplay + int(high_nibble(t.v_sync_low) | pair(t.sync_high, 2) << 4);
    mode->vsync_end = mode->vsync_start + int(low_nibble(t.v_sync_low) | pair(t.sync_high, 0) << 4);
    mode->flags = (t.flags & DETAILED_HSYNC_POSITIVE ? MODE_HSYNC_POSITIVE : MODE_HSYNC_NEGATIVE) |
                  (t.flags & DETAILED_VSYNC_POSITIVE ? MODE_VSYNC_POSITIVE : MODE_VSYNC_NEGATIVE) |
                  (t.flags & DETAILED_INTERLACED ? MODE_INTERLACED : 0);
    // A monitor that claims no blanking would have the refresh rate divided by zero.
    return mode->htotal != 0 && mode->vtotal != 0;
}

// Adds the timing, or overwrites the listed mode it matches, since exact figures from the monitor
// beat a table entry or a computed one. The first timing that gets a slot becomes the preferred
// mode; the feature bit for preferred timing is not consulted. Stereo timings, undecodable ones
// and new ones that meet a full list leave the description unchanged.
void add_detailed(edid_description* d, const edid_detailed_timing& timing)
{
    if (timing.flags & DETAILED_STEREO)
        return;
    display_mode mode;
    if (!decode_detailed(timing, &mode))
        return;
    // The search works out the refresh rate, so it must come after decode_detailed has ruled out
    // zero totals.
    display_mode* slot = edid_search_mode(d, &mode);
    if (slot) {
        *slot = mode;
    } else if (d->mode_count < EDID_MAX_MODES) {
        slot = &d->modes[d->mode_count++];
        *slot = mode;
    } else {
        return;
    }
    // This one monitor lists a lesser mode first.
    constexpr uint16_t iiyama_quirky_product = 0x4800;
    // preferred_mode points into this description's own modes array. A plain copy of the
    // description would still point into the source, and moving entries within the array would
    // change which mode is preferred.
    if (!d->preferred_mode)
        d->preferred_mode = slot;
    else if (strcmp(d->vendor_code, "IVM") == 0 && d->product_code == iiyama_quirky_product &&
             d->preferred_mode->dot_clock < mode.dot_clock)
        d->preferred_mode = slot;
}

void read_range(edid_description* d, const edid_range_limits& range)
{
    constexpr unsigned CLOCK_UNIT_MHZ = 10, GTF2_FREQUENCY_UNIT_KHZ = 2;
    d->have_range = 1;
    d->vmin = range.v_min;
    d->vmax = range.v_max;
    d->hmin = range.h_min;
    d->hmax = range.h_max;
    // A stored 17 means 170 MHz. This is the monitor's claim, and settle_dot_clock may raise it
    // later.
    d->max_dot_clock = uint16_t(range.max_clock * CLOCK_UNIT_MHZ);
    // The GTF2 fields have meaning only under this formula; otherwise they keep the zeros from
    // edid_parse and have_gtf2 stays 0.
    if (range.timing_formula == RANGE_SECONDARY_GTF) {
        d->have_gtf2 = 1;
        d->gtf2_hfreq = uint16_t(range.gtf2_start_frequency * GTF2_FREQUENCY_UNIT_KHZ);
        // C and J are stored doubled, so halving gives the whole part and drops a half: a stored
        // 81 becomes 40.
        d->gtf2_c = uint16_t(range.gtf2_c / 2);
        d->gtf2_m = uint16_t(range.gtf2_m);
        d->gtf2_k = range.gtf2_k;
        d->gtf2_j = uint16_t(range.gtf2_j / 2);
    }
}

// Sorts one 18-byte slot by its first two bytes, then by tag. Tags not listed in the switch are
// ignored.
void read_descriptor(edid_description* d, const edid_descriptor& descriptor)
{
    const edid_display_descriptor& display = descriptor.display;
    if (display.zero[0] != 0 || display.zero[1] != 0)
        return add_detailed(d, descriptor.timing);
    switch (display.tag) {
    case DESCRIPTOR_STD_TIMINGS:
        // Six pairs, and a byte left over.
        for (size_t i = 0; i + 2 < sizeof(display.data); i += 2)
            add_std_timing(d, &display.data[i]);
        break;
    case DESCRIPTOR_NAME:
        // Replaces any name read_identity took from the product table, as the monitor's own name
        // is more specific.
        copy_text(d->product_name, display.data);
        break;
    case DESCRIPTOR_RANGE: {
        edid_range_limits range;
        memcpy(&range, display.data, sizeof(range));
        read_range(d, range);
        break;
    }
    case DESCRIPTOR_TEXT:
        memset(d->comment, 0, sizeof(d->comment));
        copy_text(d->comment, display.data);
        break;
    case DESCRIPTOR_SERIAL:
        // Replaces the hexadecimal serial number that read_identity printed into this field.
        copy_text(d->serial, display.data);
        break;
    }
}

// Fills the fields that sit at fixed places in the block. It must run before the descriptors are
// read: they may override the name and serial set here, and add_detailed compares vendor_code and
// product_code.
void read_identity(const edid_block& block, edid_description* d)
{
    constexpr unsigned LETTER_BITS = 5, LETTER_MASK = 0x1f, FIRST_YEAR = 1990, GAMMA_BASE = 100;
    const unsigned vendor = uint16_t(block.vendor);
    // Each letter is stored as 1 to 26, and adding '@' gives 'A' to 'Z'. For 0x10AC the three
    // groups are 4, 5 and 12, which spell \"DEL\".
    for (unsigned i = 0; i < 3; i++)
        d->vendor_code[i] = char(((vendor >> (LETTER_BITS * (2 - i))) & LETTER_MASK) + '@');
    d->vendor_code[3] = '\0';
    // With no match the vendor name stays empty, thanks to the clearing in edid_parse.
    for (const edid_vendor& v : edid_vendors)
        if (strcmp(v.code, d->vendor_code) == 0)
            strlcpy(d->vendor_name, v.name, sizeof(d->vendor_name));
    d->product_code = uint16_t(block.product);
    for (const edid_product& p : edid_products)
        if (strcmp(p.vendor, d->vendor_code) == 0 && p.product == d->product_code)
            strlcpy(d->product_name, p.name, sizeof(d->product_name));
    snprintf(d->serial, sizeof(d->serial), "%08x", unsigned(uint32_t(block.serial)));
    d->week = block.week;
    d->year = int(block.year + FIRST_YEAR);
    d->version = block.version;
    d->revision = block.revision;
    d->video_input = block.video_input;
    d->max_width = block.max_width;
    d->max_height = block.max_height;
    // Gamma is kept in hundredths: a stored 120 becomes 220, or 2.20. The undefined marker is read
    // as 1.00.
    d->gamma = uint16_t(block.gamma == GAMMA_UNDEFINED ? GAMMA_BASE : block.gamma + GAMMA_BASE);
    d->features = block.features;
}

// Ten-bit coordinates: the high eight bits, and two low bits from the packed bytes, in thousandths.
void read_chromaticity(const edid_block& block, edid_description* d)
{
    uint16_t* const values[] = {&d->red_x,  &d->red_y,  &d->green_x, &d->green_y,
                                &d->blue_x, &d->blue_y, &d->white_x, &d->white_y};
    for (unsigned i = 0; i < 8; i++) {
        const uint8_t low_byte = i < 4 ? block.chroma_low_rg : block.chroma_low_bw;
        // Each packed byte holds four pairs, the first in bits 7-6 and the last in bits 1-0, so i
        // % 4 of 0 to 3 shifts by 6, 4, 2 and 0.
        const unsigned low = (low_byte >> (6 - 2 * (i % 4))) & 3;
        // A high byte of 163 with low bits 3 gives 655, and 655 * 125 >> 7 is 639, or 0.639. The
        // factor 125/128 equals 1000/1024, and the largest input, 1023, gives 999, so three digits
        // always suffice for printing.
        const unsigned value = unsigned(block.chroma_high[i]) << 2 | low;
        *values[i] = uint16_t((value * 125) >> 7); // value / 1024 in thousandths
    }
}

// Makes max_dot_clock cover every listed mode, even if the monitor's range limits claim less. It
// needs the complete mode list and the range, so it runs after all descriptors.
void settle_dot_clock(edid_description* d)
{
    int highest = 0;
    for (int i = 0; i < d->mode_count; i++)
        highest = max(highest, d->modes[i].dot_clock);
    aprint_debug("max_dotclock according to supported modes: %d\n", highest);
    if (d->mode_count == 0) {
        if (!d->have_range)
            d->max_dot_clock = 0;
        return;
    }
    // Modes are in kHz and the limit in MHz; rounding up keeps the fastest mode within it. 148500
    // kHz gives 149, where plain division would give 148.
    const int megahertz = (highest + 999) / 1000;
    if (!d->have_range || d->max_dot_clock < megahertz)
        d->max_dot_clock = uint16_t(megahertz);
}

} // namespace

// Returns 0 for a good block and EINVAL otherwise, so the result must be compared with 0 and not
// used as a truth value.
int edid_is_valid(const uint8_t data[EDID_BLOCK_SIZE])
{
    if (memcmp(data, header, sizeof(header)) != 0)
        return EINVAL;
    // All 128 bytes, the checksum included, must add up to 0 modulo 256; the 8-bit sum wraps to do
    // this.
    uint8_t sum = 0;
    for (size_t i = 0; i < EDID_BLOCK_SIZE; i++)
        sum = uint8_t(sum + data[i]);
    return sum == 0 ? 0 : EINVAL;
}

// Returns 1 with the mode filled in, or 0 for an unused pair, in which case the mode is untouched.
// A table entry is preferred, and GTF computes the timing for sizes and rates the table lacks.
int edid_std_timing(const uint8_t pair[2], display_mode* mode)
{
    const uint8_t b0 = pair[0], b1 = pair[1];
    if ((b0 == 0 && b1 == 0) || (b0 == 1 && b1 == 1) || (b0 == 0x20 && b1 == 0x20))
        return 0;
    // Bytes 0x81, 0x80 give a width of (129 + 31) * 8 = 1280 and an eighth of 160; the top bits
    // select 5:4, so the height is 160 * 32 / 5 = 1024 and the refresh 60. Multiplying before
    // dividing keeps the fraction until the end: dividing first would lose up to four fifths of an
    // eighth.
    const int width = (b0 + 31) * 8, eighth = width / 8;
    int height = 0;
    switch (b1 >> 6) {
    case 0:
        height = eighth * 5;
        break; // 16:10
    case 1:
        height = eighth * 6;
        break; // 4:3
    case 2:
        height = eighth * 32 / 5;
        break; // 5:4
    case 3:
        height = eighth * 72 / 16;
        break; // 16:9
    }
    const int refresh = (b1 & 0x3f) + 60;
    char name[32];
    snprintf(name, sizeof(name), "%dx%dx%d", width, height, refresh);
    if (const display_mode* known = find_named_mode(name)) {
        *mode = *known;
        return 1;
    }
    *mode = {};
    vesagtf_mode(unsigned(width), unsigned(height), unsigned(refresh), mode);
    // Set after the call so that these polarities stand whatever the computed mode holds.
    mode->flags = MODE_HSYNC_NEGATIVE | MODE_VSYNC_POSITIVE;
    return 1;
}

// Compares only size and refresh rate, so modes that differ in dot clock, sync positions or flags
// count as the same. The pointer leads into d's list, which lets add_detailed overwrite the entry
// in place.
display_mode* edid_search_mode(edid_description* d, const display_mode* mode)
{
    const int refresh = display_mode_refresh(*mode);
    for (int i = 0; i < d->mode_count; i++) {
        display_mode& m = d->modes[i];
        if (m.hdisplay == mode->hdisplay && m.vdisplay == mode->vdisplay &&
            display_mode_refresh(m) == refresh)
            return &m;
    }
    return nullptr;
}

// Returns 0 on success and -1 for a block that fails edid_is_valid; in that case d is not touched.
int edid_parse(const uint8_t data[EDID_BLOCK_SIZE], edid_description* d)
{
    constexpr int ESTABLISHED_TIMINGS = 16; // in the first two bytes, from bit 7 of the first down
    if (edid_is_valid(data) != 0)
        return -1;
    edid_block block;
    memcpy(&block, data, sizeof(block));
    // The helpers rely on this clearing: mode_count, have_range and preferred_mode are tested
    // before anything else sets them.
    memset(d, 0, sizeof(*d));
    read_identity(block, d);
    read_chromaticity(block, d);
    d->extension_count = block.extension_count;

    // Joining the bytes lets one shift walk the table in order. A first byte of 0x20 sets bit 13,
    // which is index 2, \"640x480x60\". A set bit whose name is not in the mode table is skipped.
    const unsigned established = unsigned(block.established[0]) << 8 | block.established[1];
    for (int i = 0; i < ESTABLISHED_TIMINGS; i++)
        if (established >> (ESTABLISHED_TIMINGS - 1 - i) & 1)
            if (const display_mode* known = find_named_mode(_edid_modes[i]))
                add_mode(d, *known);
    for (const auto& pair : block.standard_timings)
        add_std_timing(d, pair);
    for (const edid_descriptor& descriptor : block.descriptors)
        read_descriptor(d, descriptor);

    // Runs once the descriptors are in, since they write raw text over three of these fields.
    for (char* text : {d->vendor_name, d->product_name, d->serial, d->comment})
        cut_line(text);
    settle_dot_clock(d);
    return 0;
}

static void print_video_input(uint8_t input)
{
    printf("Video Input: %x\n", input);
    // Bit 7 changes the meaning of the lower bits, so the digital branch returns before the analog
    // levels and sync signals are read.
    if (input & 0x80) {
        printf("\tDigital");
        if (input & 0x01)
            printf(" (DFP 1.x compatible)");
        printf("\n");
        return;
    }
    static const char* const levels[] = {"\t-0.7, 0.3V\n", "\t-0.714, 0.286V\n", "\t-1.0, 0.4V\n",
                                         "\t-0.7, 0.0V\n"};
    printf("\tAnalog\n");
    // Bits 6-5 pick the level pair: 0x68 gives index 3, and its bit 0x08 then prints separate
    // syncs.
    printf("%s", levels[(input >> 5) & 3]);
    static const struct {
        uint8_t bit;
        const char* text;
    } signals[] = {{0x10, "\tBlank-to-black setup\n"},
                   {0x08, "\tSeparate syncs\n"},
                   {0x04, "\tComposite sync\n"},
                   {0x02, "\tSync on green\n"},
                   {0x01, "\tSerration vsync\n"}};
    for (const auto& s : signals)
        if (input & s.bit)
            printf("%s", s.text);
}

static void print_features(uint8_t features)
{
    printf("Features: %x\n", features);
    if (features & 0x80)
        printf("\tDPMS standby\n");
    if (features & 0x40)
        printf("\tDPMS suspend\n");
    if (features & 0x20)
        printf("\tDPMS active-off\n");
    static const char* const types[] = {"\tMonochrome\n", "\tRGB\n", "\tMulticolor\n",
                                        "\tUndefined monitor type\n"};
    // Bits 4-3 index the type table: 0xEA gives 1, RGB, along with all three DPMS lines and
    // preferred timing.
    printf("%s", types[(features >> 3) & 3]);
    if (features & 0x04)
        printf("\tStandard color space\n");
    if (features & 0x02)
        printf("\tPreferred timing\n");
    if (features & 0x01)
        printf("\tDefault GTF supported\n");
}

// Expects a description filled by edid_parse; a null pointer prints nothing.
void edid_print(const edid_description* d)
{
    if (!d)
        return;
    printf("Vendor: [%s] %s\n", d->vendor_code, d->vendor_name);
    printf("Product: [%04X] %s\n", d->product_code, d->product_name);
    printf("Serial number: %s\n", d->serial);
    printf("Manufactured %d Week %d\n", d->year, d->week);
    printf("EDID Version %d.%d\n", d->version, d->revision);
    printf("EDID Comment: %s\n", d->comment);
    print_video_input(d->video_input);
    // The zero padding matters: a gamma of 205 must print as 2.05, and the chroma values below
    // need it in the same way, 60 being 0.060.
    printf("Gamma: %d.%02d\n", d->gamma / 100, d->gamma % 100);
    printf("Max Size: %d cm x %d cm\n", d->max_width, d->max_height);
    print_features(d->features);
    printf("Chroma Info:\n");
    printf("\tRed X: 0.%03d\n", d->red_x);
    printf("\tRed Y: 0.%03d\n", d->red_y);
    printf("\tGrn X: 0.%03d\n", d->green_x);
    printf("\tGrn Y: 0.%03d\n", d->green_y);
    printf("\tBlu X: 0.%03d\n", d->blue_x);
    printf("\tBlu Y: 0.%03d\n", d->blue_y);
    printf("\tWht X: 0.%03d\n", d->white_x);
    printf("\tWht Y: 0.%03d\n", d->white_y);
    if (d->have_range) {
        printf("Range:\n");
        printf("\tHorizontal: %d - %d kHz\n", d->hmin, d->hmax);
        printf("\tVertical: %d - %d Hz\n", d->vmin, d->vmax);
        printf("\tMax Dot Clock: %d MHz\n", d->max_dot_clock);
        if (d->have_gtf2) {
            printf("\tGTF2 hfreq: %d\n", d->gtf2_hfreq);
            printf("\tGTF2 C: %d\n", d->gtf2_c);
            printf("\tGTF2 M: %d\n", d->gtf2_m);
            printf("\tGTF2 J: %d\n", d->gtf2_j);
            printf("\tGTF2 K: %d\n", d->gtf2_k);
        }
    }
    printf("Video modes:\n");
    for (int i = 0; i < d->mode_count; i++) {
        const display_mode& m = d->modes[i];
        printf("\t%dx%d @ %dHz", m.hdisplay, m.vdisplay, display_mode_refresh(m));
        printf(" (%d %d %d %d %d %d %d", m.dot_clock, m.hsync_start, m.hsync_end, m.htotal, m.vsync_start,
               m.vsync_end, m.vtotal);
        // Each polarity flag prints its own sign, so a mode with neither flag for an axis shows a
        // bare H or V.
        printf(" %s%sH %s%sV)\n", m.flags & MODE_HSYNC_POSITIVE ? "+" : "",
               m.flags & MODE_HSYNC_NEGATIVE ? "-" : "", m.flags & MODE_VSYNC_POSITIVE ? "+" : "",
               m.flags & MODE_VSYNC_NEGATIVE ? "-" : "");
    }
    // Null when no detailed timing was accepted, so there is nothing to report.
    if (d->preferred_mode)
        printf("Preferred mode: %dx%d @ %dHz\n", d->preferred_mode->hdisplay, d->preferred_mode->vdisplay,
               display_mode_refresh(*d->preferred_mode));
    printf("Number of extension blocks: %d\n", d->extension_count);
}
