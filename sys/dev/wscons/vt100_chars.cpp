// The VT100/VT220 emulation's character sets, and the sequences its special keys send.
#include <array>

#include "dev/wscons/vt100_state.h"

namespace {

// DEC special graphics from 0x5f on; below that the codes are ASCII.
constexpr uint16_t decspcgr2uni_high[] = {
    0x00a0, 0x25c6, 0x2592, 0x2409, 0x240c, 0x240d, 0x240a, 0x00b0, 0x00b1, 0xe006, 0x240b,
    0x2518, 0x2510, 0x250c, 0x2514, 0x253c, 0x23ba, 0x23bb, 0x2500, 0x23bc, 0x23bd, 0x251c,
    0x2524, 0x2534, 0x252c, 0x2502, 0x2264, 0x2265, 0x03c0, 0x2260, 0x00a3, 0x00b7, 0x007f,
};
constexpr unsigned SPECIAL_GRAPHICS_FIRST = 0x5f;
// 0x5f is 95, and 33 entries make 128. A lost entry would shift all those after it, so the build
// stops instead.
static_assert(SPECIAL_GRAPHICS_FIRST + countof(decspcgr2uni_high) == VT100_CHARSET_SIZE);

// DEC technical from 0x21 on.
constexpr uint16_t dectech2uni_high[] = {
    0x221a, 0x250c, 0x2212, 0x2320, 0x2321, 0x2502, 0x2308, 0x230a, 0x2309, 0x230b, 0xe007, 0xe008,
    0xe009, 0xe00a, 0xe00b, 0xe00c, 0xe00d, 0xe00e, 0x2216, 0x2215, 0x00ac, 0xe00f, 0x232a, 0xe000,
    0xe000, 0xe000, 0xe000, 0x2264, 0x2260, 0x2265, 0x222b, 0x2234, 0x221d, 0x221e, 0x00f7, 0x2206,
    0x2207, 0x03a6, 0x0393, 0x223c, 0x2243, 0x0398, 0x00d7, 0x039b, 0x21d4, 0x21d2, 0x2261, 0x03a0,
    0x03a8, 0xe000, 0x03a3, 0xe000, 0xe000, 0x221a, 0x03a9, 0x039e, 0x03a5, 0x2282, 0x2283, 0x2229,
    0x222a, 0x2227, 0x2228, 0x00ac, 0x03b1, 0x03b2, 0x03c7, 0x03b4, 0x03b5, 0x03c6, 0x03b3, 0x03b7,
    0x03b9, 0x03b8, 0x03ba, 0x03bb, 0xe000, 0x03bd, 0x2202, 0x03c0, 0x03c8, 0x03c1, 0x03c3, 0x03c4,
    0xe000, 0x0192, 0x03c9, 0x03be, 0x03c5, 0x03b6, 0x2190, 0x2191, 0x2192, 0x2193, 0x007f,
};
constexpr unsigned TECHNICAL_FIRST = 0x21;
static_assert(TECHNICAL_FIRST + countof(dectech2uni_high) == VT100_CHARSET_SIZE);

// A whole set: ASCII below `first`, and the given characters from there on.
template <size_t N>
constexpr std::array<uint16_t, VT100_CHARSET_SIZE> charset(unsigned first, const uint16_t (&high)[N])
{
    std::array<uint16_t, VT100_CHARSET_SIZE> set{};
    // In special graphics, 'q' is 0x71, so it takes high[0x71 - 0x5f], entry 18, which is 0x2500,
    // a horizontal line.
    for (unsigned i = 0; i < VT100_CHARSET_SIZE; i++)
        set[i] = i < first ? uint16_t(i) : high[i - first];
    return set;
}

// Both tables hold Unicode values. vt100_initchartables turns them into glyph numbers for the
// screen's font.
constexpr auto decspcgr2uni = charset(SPECIAL_GRAPHICS_FIRST, decspcgr2uni_high);
constexpr auto dectech2uni = charset(TECHNICAL_FIRST, dectech2uni_high);

// The positions that a national set replaces, and what each set puts there.
constexpr uint8_t nrcovlpos[12] = {0x23, 0x40, 0x5b, 0x5c, 0x5d, 0x5e, 0x5f, 0x60, 0x7b, 0x7c, 0x7d, 0x7e};

// The values pick rows of nrctable, so the two have to keep the same order.
enum national_set : unsigned {
    NRC_BRITISH,
    NRC_DUTCH,
    NRC_FINNISH,
    NRC_FRENCH,
    NRC_FRENCH_CANADIAN,
    NRC_GERMAN,
    NRC_ITALIAN,
    NRC_NORWEGIAN_DANISH,
    NRC_PORTUGUESE,
    NRC_SPANISH,
    NRC_SWEDISH,
    NRC_SWISS,
};

// One row for each set, one column for each position in nrcovlpos. German is row 5, and its column
// 2, for 0x5b, gives 0x00c4. A position that a set leaves alone repeats its ASCII code.
constexpr uint16_t nrctable[12][12] = {
    {0x00a3, 0x0040, 0x005b, 0x005c, 0x005d, 0x005e, 0x005f, 0x0060, 0x007b, 0x007c, 0x007d, 0x007e},
    {0x00a3, 0x00be, 0x00dc, 0x00ab, 0x007c, 0x005e, 0x005f, 0x0060, 0x00a8, 0x0192, 0x00bc, 0x00b4},
    {0x0023, 0x0040, 0x00c4, 0x00d6, 0x00c5, 0x00dc, 0x005f, 0x00e9, 0x00e4, 0x00f6, 0x00e5, 0x00fc},
    {0x00a3, 0x00e0, 0x00b0, 0x00e7, 0x00a7, 0x005e, 0x005f, 0x0060, 0x00e9, 0x00f9, 0x00e8, 0x00a8},
    {0x0023, 0x00e0, 0x00e2, 0x00e7, 0x00ea, 0x00ee, 0x005f, 0x00f4, 0x00e9, 0x00f9, 0x00e8, 0x00fb},
    {0x0023, 0x00a7, 0x00c4, 0x00d6, 0x00dc, 0x005e, 0x005f, 0x0060, 0x00e4, 0x00f6, 0x00fc, 0x00df},
    {0x00a3, 0x00a7, 0x00b0, 0x00e7, 0x00e9, 0x005e, 0x005f, 0x00f9, 0x00e0, 0x00f2, 0x00e8, 0x00ec},
    {0x0023, 0x0040, 0x00c6, 0x00d8, 0x00c5, 0x005e, 0x005f, 0x0060, 0x00e6, 0x00f8, 0x00e5, 0x007e},
    {0x0023, 0x0040, 0x00c3, 0x00c7, 0x00d5, 0x005e, 0x005f, 0x0060, 0x00e3, 0x00e7, 0x00f5, 0x007e},
    {0x00a3, 0x00a7, 0x00a1, 0x00d1, 0x00bf, 0x005e, 0x005f, 0x0060, 0x0060, 0x00b0, 0x00f1, 0x00e7},
    {0x0023, 0x00c9, 0x00c4, 0x00d6, 0x00c5, 0x00dc, 0x005f, 0x00e9, 0x00e4, 0x00f6, 0x00e5, 0x00fc},
    {0x00f9, 0x00e0, 0x00e9, 0x00e7, 0x00ea, 0x00ee, 0x00e8, 0x00f4, 0x00e4, 0x00f6, 0x00fc, 0x00fb},
};

// The national set that a final byte of a 96-character designation names, or -1.
int national_set_of(uint8_t final)
{
    // British and Portuguese have no case here: vt100_initchartables loads the first, and the
    // second is named by two bytes, '%' and '6', so wsemul_vt100_output_scs96_percent picks it.
    switch (final) {
    case '4':
        return NRC_DUTCH;
    case '5':
    case 'C':
        return NRC_FINNISH;
    case 'R':
        return NRC_FRENCH;
    case 'Q':
        return NRC_FRENCH_CANADIAN;
    case 'K':
        return NRC_GERMAN;
    case 'Y':
        return NRC_ITALIAN;
    case '6':
    case 'E':
        return NRC_NORWEGIAN_DANISH;
    case 'Z':
        return NRC_SPANISH;
    case '7':
    case 'H':
        return NRC_SWEDISH;
    case '=':
        return NRC_SWISS;
    default:
        return -1;
    }
}

unsigned glyph_of(vt100_emulation* e, unsigned character)
{
    // The start value is what the caller gets if mapchar stores nothing.
    unsigned glyph = 0;
    (void)e->ops->mapchar(e->cookie, character, &glyph); // a missing one still gives a replacement
    return glyph;
}

} // namespace

// Needs the four tables allocated and the screen's ops set. It runs again after a font change, and
// each run ends with the British set in the national table, whichever was there before.
void vt100_initchartables(vt100_emulation* e)
{
    for (unsigned i = 0; i < VT100_CHARSET_SIZE; i++) {
        e->latin1[i] = glyph_of(e, 0x80 + i);
        e->special_graphics[i] = glyph_of(e, decspcgr2uni[i]);
        e->technical[i] = glyph_of(e, dectech2uni[i]);
    }
    vt100_setnrc(e, NRC_BRITISH);
}

// Rewrites the one national table in place, so each g entry that points to it changes at once. The
// table has to be allocated, which the designation methods test first, and set has to be below 12.
void vt100_setnrc(vt100_emulation* e, unsigned set)
{
    // Starting from plain ASCII removes what the previous set had put in its twelve positions.
    for (unsigned i = 0; i < VT100_CHARSET_SIZE; i++)
        e->national[i] = glyph_of(e, i);
    for (unsigned i = 0; i < countof(nrcovlpos); i++)
        e->national[nrcovlpos[i]] = glyph_of(e, nrctable[set][i]);
}

// Designation. Before the display attaches, the console has no tables: everything stays ASCII.

vt100_state wsemul_vt100_output_scs94(vt100_emulation* e, uint8_t c)
{
    const unsigned** set = &e->g[e->designating];
    switch (c) {
    case 'B':
        *set = nullptr;
        break;
    case 'A':
        *set = e->national;
        break;
    case '<':
        *set = e->latin1;
        break;
    case '0':
        *set = e->special_graphics;
        break;
    case '>':
        *set = e->technical;
        break;
    case '%':
        // The set is named by one more byte. designating keeps its value, so the next state still
        // knows which g entry to fill.
        return VT100_SCS94_PERCENT;
    default:
        // National sets are 94-character sets too; like their 96-character designation, this one only
        // changes what the national table holds.
        if (const int nrc = national_set_of(c); nrc >= 0 && e->national)
            vt100_setnrc(e, unsigned(nrc));
        break;
    }
    return VT100_NORMAL;
}

vt100_state wsemul_vt100_output_scs94_percent(vt100_emulation* e, uint8_t c)
{
    // Any other byte after the '%' ends the designation without effect.
    if (c == '5')
        e->g[e->designating] = e->latin1;
    return VT100_NORMAL;
}

vt100_state wsemul_vt100_output_scs96(vt100_emulation* e, uint8_t c)
{
    // 'A' means Latin-1 here, while in a 94-character designation it picks the national table.
    if (c == 'A') {
        e->g[e->designating] = e->latin1;
    } else if (c == '%') {
        return VT100_SCS96_PERCENT;
    } else if (const int set = national_set_of(c); set >= 0 && e->national) {
        vt100_setnrc(e, unsigned(set));
    }
    return VT100_NORMAL;
}

vt100_state wsemul_vt100_output_scs96_percent(vt100_emulation* e, uint8_t c)
{
    if (c == '6' && e->national)
        vt100_setnrc(e, NRC_PORTUGUESE);
    return VT100_NORMAL;
}

// Keys

namespace {

#define CSI "\033["
#define SS3 "\033O"

// The numbers skip 16, 22, 27 and 30, so they are listed and not computed from the key: entry 5
// sends 17.
const char* const vt100_fkeys[20] = {
    CSI "11~", CSI "12~", CSI "13~", CSI "14~", CSI "15~", CSI "17~", CSI "18~",
    CSI "19~", CSI "20~", CSI "21~", CSI "23~", CSI "24~", CSI "25~", CSI "26~",
    CSI "28~", CSI "29~", CSI "31~", CSI "32~", CSI "33~", CSI "34~",
};
const char* const vt100_pfkeys[4] = {SS3 "P", SS3 "Q", SS3 "R", SS3 "S"};
const char* const vt100_numpad[10] = {
    SS3 "p", SS3 "q", SS3 "r", SS3 "s", SS3 "t", SS3 "u", SS3 "v", SS3 "w", SS3 "x", SS3 "y",
};
const char* const keypad_ops[6] = {SS3 "j", SS3 "k", SS3 "l", SS3 "m", SS3 "n", SS3 "o"}; // * + , - . /

// A key with a single keysym repeats it in both fields, so the search needs no special case.
struct key_sequence {
    keysym first, second; // the two keysyms that send it
    const char* bytes;
};

const key_sequence editing_keys[] = {
    {0xf295, 0xf381, CSI "7~"},  {0xf29a, 0xf382, CSI "5~"},  {0xf29b, 0xf383, CSI "6~"},
    {0xf29c, 0xf388, CSI "8~"},  {0xf29e, 0xf389, CSI "2~"},  {0xf29f, 0xf29f, CSI "3~"},
    {0xf38a, 0xf38a, CSI "28~"}, {0xf38b, 0xf38b, CSI "29~"}, {0xf38c, 0xf38c, CSI "1~"},
    {0xf38d, 0xf38d, CSI "4~"},
};

// Only the last byte is stored, because the one before it depends on VT100_APP_CURSOR.
struct cursor_key {
    keysym first, second;
    char direction;
};

const cursor_key cursor_keys[] = {
    {0xf297, 0xf384, 'A'}, {0xf299, 0xf385, 'B'}, {0xf298, 0xf387, 'C'}, {0xf296, 0xf386, 'D'}};

#undef CSI
#undef SS3

// Returns the length without the closing null. The bytes have to outlive the call, as string
// literals do.
unsigned answer(const char* sequence, const char** bytes)
{
    *bytes = sequence;
    return unsigned(__builtin_strlen(sequence));
}

} // namespace

unsigned wsemul_vt100_translate(void* instance, keysym sym, const char** bytes)
{
    auto* e = static_cast<vt100_emulation*>(instance);
    // The caller receives a pointer to these two, so they are static. A later call, for any
    // instance, may overwrite them, so the bytes have to be used before then.
    static char byte;
    static char cursor_sequence[3];
    const auto one_byte = [&] {
        byte = char(sym & 0xff);
        *bytes = &byte;
        return 1u;
    };

    // Characters go out as their low byte. What is left, 0x300 to 0x36f and 0xe000 to 0xf7ff, is
    // looked up below.
    if (sym < 0x300 || (sym >= 0x370 && sym < 0xe000) || sym >= 0xf800)
        return one_byte();
    // Both function key ranges have to be tested before the one-byte case further down, because
    // their low bytes are under 0x80: 0xf300 would go out as a null byte.
    if (sym >= 0xf300 && sym <= 0xf313)
        return answer(vt100_fkeys[sym - 0xf300], bytes);
    if (sym >= 0xf340 && sym <= 0xf353)
        return answer(vt100_fkeys[sym - 0xf340], bytes);
    if (sym >= 0xf291 && sym <= 0xf294)
        return answer(vt100_pfkeys[sym - 0xf291], bytes);
    // In application mode the keypad sends sequences: 0xf235 gives ESC O u. Otherwise the low byte
    // is the ASCII character, so 0xf235 sends '5' and 0xf20d a carriage return. The editing and
    // cursor keys have low bytes from 0x80 up, so they go on to the tables in both modes.
    if (e->flags & VT100_APP_KEYPAD) {
        if (sym == 0xf209)
            return answer("\033OI", bytes);
        if (sym == 0xf20d)
            return answer("\033OM", bytes);
        // The low bytes 0x2a to 0x2f are the ASCII codes of '*' to '/', in the order of
        // keypad_ops.
        if (sym >= 0xf22a && sym <= 0xf22f)
            return answer(keypad_ops[sym - 0xf22a], bytes);
        if (sym >= 0xf230 && sym <= 0xf239)
            return answer(vt100_numpad[sym - 0xf230], bytes);
    } else if ((sym & 0xff) < 0x80) {
        return one_byte();
    }
    for (const key_sequence& key : editing_keys)
        if (sym == key.first || sym == key.second)
            return answer(key.bytes, bytes);
    for (const cursor_key& key : cursor_keys) {
        if (sym == key.first || sym == key.second) {
            cursor_sequence[0] = '\033';
            // Up is ESC O A in application mode and ESC [ A otherwise. The array has no closing
            // null, so the caller has to go by the length of 3.
            cursor_sequence[1] = e->flags & VT100_APP_CURSOR ? 'O' : '[';
            cursor_sequence[2] = key.direction;
            *bytes = cursor_sequence;
            return 3;
        }
    }
    // The key sends nothing, and *bytes is left as the caller had it.
    return 0;
}
