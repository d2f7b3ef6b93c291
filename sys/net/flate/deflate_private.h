// The compressor's state, shared by the matcher (deflate.cpp) and the Huffman coder (trees.cpp).
//
// Only the library includes this. Positions in the window fit 16 bits: the window is at most 2 × 32 KB.
#pragma once

#include "net/flate/flate.h"

inline constexpr int DEFLATE_LENGTH_CODES = 29; // length codes, not counting the end-of-block code
inline constexpr int DEFLATE_LITERALS = 256;
inline constexpr int DEFLATE_END_BLOCK = 256;
inline constexpr int DEFLATE_L_CODES = DEFLATE_LITERALS + 1 + DEFLATE_LENGTH_CODES;
inline constexpr int DEFLATE_D_CODES = 30;
inline constexpr int DEFLATE_BL_CODES = 19; // codes of the code lengths
inline constexpr int DEFLATE_HEAP_SIZE = 2 * DEFLATE_L_CODES + 1;
inline constexpr int DEFLATE_MAX_BITS = 15;
inline constexpr int DEFLATE_MAX_BL_BITS = 7;
inline constexpr int DEFLATE_MIN_MATCH = 3, DEFLATE_MAX_MATCH = 258;
// The lookahead kept when input allows: a whole match, and the next string to hash after it.
inline constexpr int DEFLATE_MIN_LOOKAHEAD = DEFLATE_MAX_MATCH + DEFLATE_MIN_MATCH + 1;

inline constexpr int DEFLATE_INIT_STATE = 42, DEFLATE_BUSY_STATE = 113, DEFLATE_FINISH_STATE = 666;

// A node of a Huffman tree while it is built, and then the code sent for it (bit-reversed, as it travels).
struct deflate_tree_node {
    uint16_t freq;
    uint16_t code;
    uint16_t dad;
    uint16_t len;
};

struct deflate_static_tree {
    const deflate_tree_node* tree; // the fixed codes, or null for the bit-length tree
    const uint8_t* extra_bits;
    int extra_base; // the first symbol with extra bits
    int elems;
    int max_length;
};

struct deflate_tree_desc {
    deflate_tree_node* dyn_tree;
    int max_code; // the largest symbol used
    const deflate_static_tree* stat_desc;
};

// A symbol of the block in hand: a literal (distance 0) or a match, sent once the block's trees are built.
struct deflate_symbol {
    uint8_t dist[2]; // little-endian distance, 0 for a literal
    uint8_t lc;      // the literal, or the match length minus 3
};
static_assert(sizeof(deflate_symbol) == 3);

struct deflate_state {
    flate_stream* strm;
    int status; // DEFLATE_INIT_STATE, _BUSY_STATE or _FINISH_STATE
    uint8_t* pending_buf;
    uint32_t pending_buf_size;
    uint8_t* pending_out; // next byte of pending output to hand over
    uint32_t pending;     // bytes waiting there
    int noheader;         // 1 for raw deflate, -1 once the trailer is written
    int last_flush;       // the flush of the previous call, or -1 when output ran out

    uint32_t w_size, w_bits, w_mask;
    uint8_t* window;      // 2 × w_size bytes: input enters the upper half, and the lower half is history
    uint32_t window_size; // 2 × w_size
    uint16_t* prev;       // the previous position of the string at each position (AND w_mask), 0 for none
    uint16_t* head;       // the last position of each hashed string
    uint32_t ins_h;       // the hash of the string being inserted
    uint32_t hash_size, hash_bits, hash_mask, hash_shift;

    long block_start; // where the block in hand began; negative once that data left the window
    uint32_t match_length, prev_match, match_available, strstart, match_start, lookahead;
    uint32_t prev_length;
    uint32_t max_chain_length, max_lazy_match, good_match;
    int nice_match;
    int level, strategy;

    deflate_tree_node dyn_ltree[DEFLATE_HEAP_SIZE];
    deflate_tree_node dyn_dtree[2 * DEFLATE_D_CODES + 1];
    deflate_tree_node bl_tree[2 * DEFLATE_BL_CODES + 1];
    deflate_tree_desc l_desc, d_desc, bl_desc;
    uint16_t bl_count[DEFLATE_MAX_BITS + 1];
    int heap[DEFLATE_HEAP_SIZE];
    int heap_len, heap_max;
    uint8_t depth[DEFLATE_HEAP_SIZE];

    // The block's symbols. They have a buffer of their own rather than sharing the pending output's: a block
    // whose first symbols take long codes could otherwise overwrite symbols not yet sent.
    deflate_symbol* sym_buf;
    uint32_t lit_bufsize;
    uint32_t last_lit;   // symbols in sym_buf
    uint32_t opt_len;    // the block's bit length with the dynamic trees
    uint32_t static_len; // and with the fixed codes
    uint32_t matches;
    int last_eob_len; // bits of the last end-of-block code sent

    uint32_t bi_buf; // bits not yet in pending output, least significant first; fewer than 16 between calls
    int bi_valid;
};

// Bytes of pending output, and the bit writer.
inline void put_byte(deflate_state* s, uint8_t c) { s->pending_buf[s->pending++] = c; }
void _tr_init(deflate_state* s);
// Records a literal (dist 0) or a match; true when the symbol buffer is full and the block must end.
bool _tr_tally(deflate_state* s, unsigned dist, unsigned lc);
void _tr_flush_block(deflate_state* s, const uint8_t* buf, uint32_t stored_len, bool eof);
void _tr_stored_block(deflate_state* s, const uint8_t* buf, uint32_t stored_len, bool eof);
void _tr_stored_type_only(deflate_state* s);
void _tr_align(deflate_state* s);
