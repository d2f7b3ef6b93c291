// The decompressor's block decoder and its decoding tables, shared by inflate.cpp, inflate_blocks.cpp and
// inflate_trees.cpp. Only the library includes this.
#pragma once

#include "net/flate/flate.h"

// An entry of a decoding table. A first-level table is indexed by the next `root` bits of input (least
// significant first); an entry there either decodes a code of at most that many bits, or links to a
// second-level table indexed by the bits that follow.
struct inflate_huft {
    uint8_t op;    // HUFT_*: what the entry decodes
    uint8_t bits;  // bits of the code taken at this level; for HUFT_LINK, the second table's index width
    uint32_t base; // the literal or symbol, a length or distance base, or the second table's offset from this
                   // table's start
};
static_assert(sizeof(inflate_huft) == 8);

inline constexpr uint8_t HUFT_LITERAL = 0; // base is the byte (or, for the code-length code, the symbol)
inline constexpr uint8_t HUFT_BASE = 16; // HUFT_BASE + n: a length or distance base followed by n extra bits
inline constexpr uint8_t HUFT_LINK = 64;
inline constexpr uint8_t HUFT_END = 96;      // end of block
inline constexpr uint8_t HUFT_INVALID = 112; // no code: the entry's bits are its table's whole width

inline constexpr unsigned INFLATE_MANY = 1440; // table entries for the trees of a dynamic block
inline constexpr int INFLATE_BITS_ROOT = 7, INFLATE_LITERAL_ROOT = 9, INFLATE_DISTANCE_ROOT = 6;
inline constexpr int INFLATE_MAX_LENGTHS = 286 + 30; // literal/length and distance code lengths of a block

extern const uint16_t inflate_mask[17];

[[nodiscard]] int inflate_trees_bits(const uint16_t* lengths, unsigned* root, const inflate_huft** table,
                                     inflate_huft* area, flate_stream* z);
[[nodiscard]] int inflate_trees_dynamic(unsigned nl, unsigned nd, const uint16_t* lengths, unsigned* lroot,
                                        unsigned* droot, const inflate_huft** ltable,
                                        const inflate_huft** dtable, inflate_huft* area, flate_stream* z);
void inflate_trees_fixed(unsigned* lroot, unsigned* droot, const inflate_huft** ltable,
                         const inflate_huft** dtable);

// Modes of the block decoder.
enum class blocks_mode : uint8_t { type, lens, stored, table, btree, dtree, codes, dry, done, bad };
// Steps of the code decoder.
enum class codes_mode : uint8_t { start, len, lenext, dist, distext, copy, lit, end };

struct inflate_codes_state {
    codes_mode mode;
    unsigned lbits, dbits; // first-level widths of the two tables
    const inflate_huft* ltree;
    const inflate_huft* dtree;
    unsigned len;  // the literal, or the match length
    unsigned dist; // the match distance
    unsigned get;  // extra bits still to read
};

struct inflate_blocks_state {
    blocks_mode mode;
    bool last;      // the block in hand is the stream's last
    uint32_t left;  // stored bytes still to copy
    unsigned table; // a dynamic block's header: the three counts
    unsigned index; // code lengths read so far
    unsigned bb;    // the code-length table's width
    const inflate_huft* tb;
    uint16_t blens[INFLATE_MAX_LENGTHS];
    inflate_codes_state codes;

    uint32_t bitb; // bits read and not yet used, least significant first; those above bitk are zero
    unsigned bitk;
    inflate_huft* hufts; // INFLATE_MANY entries

    uint8_t* window;
    uint8_t* end;   // one past the window
    uint8_t* read;  // the next byte to hand to the stream
    uint8_t* write; // where the next byte decoded goes
    uint32_t have;  // bytes of history, up to the window size: no distance may reach further back
    bool checked;   // Adler-32 over the output (wrapped streams)
    uint32_t check;
};

[[nodiscard]] inflate_blocks_state* inflate_blocks_new(flate_stream* z, bool checked, uint32_t window_size);
void inflate_blocks_reset(inflate_blocks_state* s, flate_stream* z, uint32_t* check);
void inflate_blocks_free(inflate_blocks_state* s, flate_stream* z);
// FLATE_OK when it stopped for want of input or output room, FLATE_STREAM_END after the last block, or
// FLATE_DATA_ERROR with the stream's message set.
[[nodiscard]] int inflate_blocks(inflate_blocks_state* s, flate_stream* z);
[[nodiscard]] int inflate_addhistory(inflate_blocks_state* s, flate_stream* z);
[[nodiscard]] int inflate_packet_flush(inflate_blocks_state* s);
