// Decoding tables for the canonical Huffman codes of RFC 1951 section 3.2.2, built from code lengths.
//
// A table has a first level of 2^root entries; a code longer than root bits is found in a second-level
// table linked from the entry of its first root bits, made as wide as the codes sharing that prefix need.
// Each code fills every entry whose low bits are its own, so a lookup needs no search.
#include <array>

#include "net/flate/inflate_private.h"

const uint16_t inflate_mask[17] = {0x0000, 0x0001, 0x0003, 0x0007, 0x000f, 0x001f, 0x003f, 0x007f, 0x00ff,
                                   0x01ff, 0x03ff, 0x07ff, 0x0fff, 0x1fff, 0x3fff, 0x7fff, 0xffff};

namespace {

constexpr unsigned MAX_CODE_BITS = 15;
constexpr unsigned SIMPLE_LITERALS = 257; // literals and end of block: the symbols below the lengths
constexpr unsigned FIXED_LITERALS = 288, FIXED_DISTANCES = 32;
constexpr unsigned FIXED_LITERAL_ROOT = 9, FIXED_DISTANCE_ROOT = 5;

// Bases and extra bits of the length codes 257-287 and the distance codes 0-31; codes that never occur
// carry HUFT_INVALID as their extra bits.
constexpr uint16_t cplens[31] = {3,  4,  5,  6,  7,  8,  9,  10,  11,  13,  15,  17,  19,  23, 27, 31,
                                 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258, 0,  0};
constexpr uint8_t cplext[31] = {0,           0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                2,           3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0, HUFT_INVALID,
                                HUFT_INVALID};
constexpr uint16_t cpdist[32] = {1,    2,    3,    4,    5,    7,     9,     13,    17,  25,   33,
                                 49,   65,   97,   129,  193,  257,   385,   513,   769, 1025, 1537,
                                 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 0,   0};
constexpr uint8_t cpdext[32] = {0,
                                0,
                                0,
                                0,
                                1,
                                1,
                                2,
                                2,
                                3,
                                3,
                                4,
                                4,
                                5,
                                5,
                                6,
                                6,
                                7,
                                7,
                                8,
                                8,
                                9,
                                9,
                                10,
                                10,
                                11,
                                11,
                                12,
                                12,
                                13,
                                13,
                                HUFT_INVALID,
                                HUFT_INVALID};

constexpr int HUFT_TOO_BIG = 1; // beyond FLATE_* codes: the tables would not fit the area

// What symbol `symbol` decodes to. Symbols below `simple` stand for themselves (256 ends a block when the
// table is the literal/length one); the others take a base and extra bits from the tables.
constexpr inflate_huft entry_for(unsigned symbol, unsigned simple, const uint16_t* base, const uint8_t* extra,
                                 unsigned bits)
{
    if (symbol < simple) {
        if (simple == SIMPLE_LITERALS && symbol == 256)
            return {.op = HUFT_END, .bits = uint8_t(bits), .base = 0};
        return {.op = HUFT_LITERAL, .bits = uint8_t(bits), .base = symbol};
    }
    const uint8_t e = extra[symbol - simple];
    if (e == HUFT_INVALID)
        return {.op = HUFT_INVALID, .bits = uint8_t(bits), .base = 0};
    return {.op = uint8_t(HUFT_BASE + e), .bits = uint8_t(bits), .base = base[symbol - simple]};
}

constexpr unsigned reverse_bits(unsigned code, unsigned length)
{
    unsigned result = 0;
    for (unsigned n = 0; n < length; n++, code >>= 1)
        result = result << 1 | (code & 1);
    return result;
}

// Builds the table for the code lengths `lengths` of n symbols at area[*used], advancing *used, with a
// first level of *root bits at most (set to the width chosen). Returns FLATE_OK; FLATE_DATA_ERROR for an
// oversubscribed code; FLATE_BUF_ERROR for an incomplete one, or an empty one (then *root is 0);
// HUFT_TOO_BIG when the area cannot hold it.
constexpr int huft_build(const uint16_t* lengths, unsigned n, unsigned simple, const uint16_t* base,
                         const uint8_t* extra, const inflate_huft** table, unsigned* root, inflate_huft* area,
                         unsigned* used, unsigned area_size)
{
    unsigned count[MAX_CODE_BITS + 1] = {};
    for (unsigned i = 0; i < n; i++)
        count[lengths[i]]++;
    if (count[0] == n) {
        *root = 0;
        return FLATE_BUF_ERROR;
    }
    int left = 1;
    for (unsigned len = 1; len <= MAX_CODE_BITS; len++) {
        left <<= 1;
        left -= int(count[len]);
        if (left < 0)
            return FLATE_DATA_ERROR;
    }
    if (left > 0)
        return FLATE_BUF_ERROR;

    unsigned min_len = 1, max_len = MAX_CODE_BITS;
    while (count[min_len] == 0)
        min_len++;
    while (count[max_len] == 0)
        max_len--;
    unsigned width = *root;
    if (width > max_len)
        width = max_len;
    if (width < min_len)
        width = min_len;

    // The symbols in canonical order: by length, then by value.
    unsigned offset[MAX_CODE_BITS + 2] = {};
    for (unsigned len = 1; len <= MAX_CODE_BITS; len++)
        offset[len + 1] = offset[len] + count[len];
    uint16_t sorted[FIXED_LITERALS] = {};
    for (unsigned i = 0; i < n; i++)
        if (lengths[i] != 0)
            sorted[offset[lengths[i]]++] = uint16_t(i);
    const unsigned symbols = offset[MAX_CODE_BITS];

    if (*used + (1u << width) > area_size)
        return HUFT_TOO_BIG;
    inflate_huft* first = area + *used;
    *used += 1u << width;
    for (unsigned i = 0; i < 1u << width; i++)
        first[i] = {.op = HUFT_INVALID, .bits = uint8_t(width), .base = 0};

    unsigned code = 0; // the canonical code of the symbol in hand, most significant bit first
    unsigned prefix = ~0u, sub_width = 0;
    inflate_huft* second = nullptr;
    for (unsigned i = 0; i < symbols; i++) {
        const unsigned symbol = sorted[i], len = lengths[symbol];
        const unsigned rev = reverse_bits(code, len);
        if (len <= width) {
            const inflate_huft e = entry_for(symbol, simple, base, extra, len);
            for (unsigned k = rev; k < 1u << width; k += 1u << len)
                first[k] = e;
        } else {
            const unsigned low = rev & ((1u << width) - 1);
            if (low != prefix) {
                // A new second-level table: as wide as the codes left that begin with these bits need.
                prefix = low;
                sub_width = len - width;
                int room = 1 << sub_width;
                while (sub_width + width < max_len) {
                    room -= int(count[sub_width + width]);
                    if (room <= 0)
                        break;
                    sub_width++;
                    room <<= 1;
                }
                if (*used + (1u << sub_width) > area_size)
                    return HUFT_TOO_BIG;
                second = area + *used;
                *used += 1u << sub_width;
                for (unsigned k = 0; k < 1u << sub_width; k++)
                    second[k] = {.op = HUFT_INVALID, .bits = uint8_t(sub_width), .base = 0};
                first[low] = {.op = HUFT_LINK, .bits = uint8_t(sub_width), .base = uint32_t(second - first)};
            }
            const unsigned drop = len - width;
            const inflate_huft e = entry_for(symbol, simple, base, extra, drop);
            for (unsigned k = rev >> width; k < 1u << sub_width; k += 1u << drop)
                second[k] = e;
        }
        count[len]--;
        if (i + 1 < symbols)
            code = (code + 1) << (lengths[sorted[i + 1]] - len);
    }
    *table = first;
    *root = width;
    return FLATE_OK;
}

template <unsigned ROOT>
struct fixed_table {
    std::array<inflate_huft, 1u << ROOT> entries{};
};

constexpr fixed_table<FIXED_LITERAL_ROOT> build_fixed_tl()
{
    uint16_t lengths[FIXED_LITERALS] = {};
    for (unsigned i = 0; i < FIXED_LITERALS; i++)
        lengths[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
    fixed_table<FIXED_LITERAL_ROOT> t;
    const inflate_huft* table = nullptr;
    unsigned root = FIXED_LITERAL_ROOT, used = 0;
    huft_build(lengths, FIXED_LITERALS, SIMPLE_LITERALS, cplens, cplext, &table, &root, t.entries.data(),
               &used, t.entries.size());
    return t;
}

constexpr fixed_table<FIXED_DISTANCE_ROOT> build_fixed_td()
{
    uint16_t lengths[FIXED_DISTANCES] = {};
    for (auto& length : lengths)
        length = 5;
    fixed_table<FIXED_DISTANCE_ROOT> t;
    const inflate_huft* table = nullptr;
    unsigned root = FIXED_DISTANCE_ROOT, used = 0;
    huft_build(lengths, FIXED_DISTANCES, 0, cpdist, cpdext, &table, &root, t.entries.data(), &used,
               t.entries.size());
    return t;
}

constinit const auto fixed_tl = build_fixed_tl();
constinit const auto fixed_td = build_fixed_td();

// The fixed code sends literal 0 as 00110000 and end of block as seven zero bits.
static_assert(build_fixed_tl().entries[0b00001100].op == HUFT_LITERAL &&
              build_fixed_tl().entries[0b00001100].base == 0 && build_fixed_tl().entries[0].op == HUFT_END &&
              build_fixed_tl().entries[0].bits == 7);
static_assert(build_fixed_td().entries[0b11111].op == HUFT_INVALID);

} // namespace

int inflate_trees_bits(const uint16_t* lengths, unsigned* root, const inflate_huft** table,
                       inflate_huft* area, flate_stream* z)
{
    unsigned used = 0;
    const int r = huft_build(lengths, 19, 19, nullptr, nullptr, table, root, area, &used, INFLATE_MANY);
    if (r == FLATE_DATA_ERROR) {
        z->msg = "oversubscribed dynamic bit lengths tree";
        return FLATE_DATA_ERROR;
    }
    if (r != FLATE_OK || *root == 0) {
        z->msg = "incomplete dynamic bit lengths tree";
        return FLATE_DATA_ERROR;
    }
    return FLATE_OK;
}

int inflate_trees_dynamic(unsigned nl, unsigned nd, const uint16_t* lengths, unsigned* lroot, unsigned* droot,
                          const inflate_huft** ltable, const inflate_huft** dtable, inflate_huft* area,
                          flate_stream* z)
{
    unsigned used = 0;
    int r =
        huft_build(lengths, nl, SIMPLE_LITERALS, cplens, cplext, ltable, lroot, area, &used, INFLATE_MANY);
    if (r == FLATE_DATA_ERROR) {
        z->msg = "oversubscribed literal/length tree";
        return FLATE_DATA_ERROR;
    }
    if (r == HUFT_TOO_BIG) {
        z->msg = "literal/length tree too big to decode";
        return FLATE_DATA_ERROR;
    }
    if (r != FLATE_OK || *lroot == 0) {
        z->msg = "incomplete literal/length tree";
        return FLATE_DATA_ERROR;
    }

    r = huft_build(lengths + nl, nd, 0, cpdist, cpdext, dtable, droot, area, &used, INFLATE_MANY);
    if (r == FLATE_BUF_ERROR && *droot == 0) {
        // No distances: right only for a block without lengths, whose distance table is never read.
        if (nl > SIMPLE_LITERALS) {
            z->msg = "empty distance tree with lengths";
            return FLATE_DATA_ERROR;
        }
        if (used + 2 > INFLATE_MANY) {
            z->msg = "distance tree too big to decode";
            return FLATE_DATA_ERROR;
        }
        area[used] = {.op = HUFT_INVALID, .bits = 1, .base = 0};
        area[used + 1] = area[used];
        *dtable = area + used;
        *droot = 1;
        return FLATE_OK;
    }
    if (r == FLATE_DATA_ERROR) {
        z->msg = "oversubscribed distance tree";
        return FLATE_DATA_ERROR;
    }
    if (r == HUFT_TOO_BIG) {
        z->msg = "distance tree too big to decode";
        return FLATE_DATA_ERROR;
    }
    if (r != FLATE_OK) {
        z->msg = "incomplete distance tree";
        return FLATE_DATA_ERROR;
    }
    return FLATE_OK;
}

void inflate_trees_fixed(unsigned* lroot, unsigned* droot, const inflate_huft** ltable,
                         const inflate_huft** dtable)
{
    *lroot = FIXED_LITERAL_ROOT;
    *droot = FIXED_DISTANCE_ROOT;
    *ltable = fixed_tl.entries.data();
    *dtable = fixed_td.entries.data();
}
