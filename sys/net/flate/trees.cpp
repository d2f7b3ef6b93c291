// The compressor's Huffman coder: it counts the symbols of a block, builds length-limited codes for them,
// and sends the block stored, with the fixed codes or with its own, whichever is shortest (RFC 1951 3.2).
#include <array>

#include "lib/cstring.h"
#include "net/flate/deflate_private.h"

namespace {

constexpr int STORED_BLOCK = 0, STATIC_TREES = 1, DYN_TREES = 2;
constexpr int REP_3_6 = 16, REPZ_3_10 = 17, REPZ_11_138 = 18; // the repeat codes of the code lengths
constexpr int L_CODES_FIXED = DEFLATE_L_CODES + 2;            // the fixed code has room for 288 symbols
constexpr int DIST_CODE_LEN = 512;

constexpr uint8_t extra_lbits[DEFLATE_LENGTH_CODES] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                       2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint8_t extra_dbits[DEFLATE_D_CODES] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                                  6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
constexpr uint8_t extra_blbits[DEFLATE_BL_CODES] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 3, 7};
// The order in which the code lengths of the code lengths are sent.
constexpr uint8_t bl_order[DEFLATE_BL_CODES] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                11, 4,  12, 3, 13, 2, 14, 1, 15};

// Each code's first value, built from the extra bits: lengths count from 3 (so 0-255), distances from 1.
template <size_t N>
constexpr std::array<int, N> bases(const uint8_t (&extra)[N])
{
    std::array<int, N> base{};
    int next = 0;
    for (size_t code = 0; code < N; code++) {
        base[code] = next;
        next += 1 << extra[code];
    }
    return base;
}

constexpr std::array<uint8_t, 256> length_codes()
{
    std::array<uint8_t, 256> map{};
    const auto base = bases(extra_lbits);
    for (int code = 0; code < DEFLATE_LENGTH_CODES - 1; code++)
        for (int n = 0; n < 1 << extra_lbits[code]; n++)
            map[base[code] + n] = uint8_t(code);
    // The longest match, 258, has a code of its own rather than the last value of code 27.
    map[DEFLATE_MAX_MATCH - DEFLATE_MIN_MATCH] = DEFLATE_LENGTH_CODES - 1;
    return map;
}

constexpr std::array<uint8_t, DIST_CODE_LEN> dist_codes()
{
    std::array<uint8_t, DIST_CODE_LEN> map{};
    const auto base = bases(extra_dbits);
    // Distances below 256 have an entry each; above, one entry stands for 128 distances.
    for (int code = 0; code < DEFLATE_D_CODES; code++)
        for (int n = 0; n < 1 << extra_dbits[code]; n++) {
            const int dist = base[code] + n;
            if (dist < 256)
                map[dist] = uint8_t(code);
            else
                map[256 + (dist >> 7)] = uint8_t(code);
        }
    return map;
}

constexpr uint16_t reversed(unsigned code, int length)
{
    unsigned result = 0;
    for (int n = 0; n < length; n++, code >>= 1)
        result = result << 1 | (code & 1);
    return uint16_t(result);
}

// Canonical codes for the lengths in `tree` (RFC 1951 3.2.2), bit-reversed for sending.
constexpr void gen_codes(deflate_tree_node* tree, int max_code, const uint16_t* bl_count)
{
    uint16_t next_code[DEFLATE_MAX_BITS + 1]{};
    unsigned code = 0;
    for (int bits = 1; bits <= DEFLATE_MAX_BITS; bits++) {
        code = (code + bl_count[bits - 1]) << 1;
        next_code[bits] = uint16_t(code);
    }
    for (int n = 0; n <= max_code; n++) {
        const int len = tree[n].len;
        if (len != 0)
            tree[n].code = reversed(next_code[len]++, len);
    }
}

constexpr std::array<deflate_tree_node, L_CODES_FIXED> fixed_literal_tree()
{
    std::array<deflate_tree_node, L_CODES_FIXED> tree{};
    uint16_t count[DEFLATE_MAX_BITS + 1]{};
    for (int n = 0; n < L_CODES_FIXED; n++) {
        tree[n].len = n < 144 ? 8 : n < 256 ? 9 : n < 280 ? 7 : 8;
        count[tree[n].len]++;
    }
    gen_codes(tree.data(), L_CODES_FIXED - 1, count);
    return tree;
}

constexpr std::array<deflate_tree_node, DEFLATE_D_CODES> fixed_distance_tree()
{
    std::array<deflate_tree_node, DEFLATE_D_CODES> tree{};
    for (int n = 0; n < DEFLATE_D_CODES; n++)
        tree[n] = {.freq = 0, .code = reversed(unsigned(n), 5), .dad = 0, .len = 5};
    return tree;
}

constexpr auto length_bases = bases(extra_lbits);
constexpr auto distance_bases = bases(extra_dbits);

constinit const std::array<uint8_t, 256> _length_code = length_codes();
constinit const std::array<uint8_t, DIST_CODE_LEN> _dist_code = dist_codes();
constinit const std::array<int, DEFLATE_LENGTH_CODES> base_length = length_bases;
constinit const std::array<int, DEFLATE_D_CODES> base_dist = distance_bases;
constinit const std::array<deflate_tree_node, L_CODES_FIXED> static_ltree = fixed_literal_tree();
constinit const std::array<deflate_tree_node, DEFLATE_D_CODES> static_dtree = fixed_distance_tree();

static_assert(length_codes()[0] == 0 && length_codes()[255] == 28 && length_codes()[254] == 27);
static_assert(dist_codes()[0] == 0 && dist_codes()[256 + (32767 >> 7)] == 29);
static_assert(fixed_literal_tree()[0].code == reversed(0x30, 8) && fixed_literal_tree()[256].code == 0);

constexpr deflate_static_tree static_l_desc = {.tree = static_ltree.data(),
                                               .extra_bits = extra_lbits,
                                               .extra_base = DEFLATE_LITERALS + 1,
                                               .elems = DEFLATE_L_CODES,
                                               .max_length = DEFLATE_MAX_BITS};
constexpr deflate_static_tree static_d_desc = {.tree = static_dtree.data(),
                                               .extra_bits = extra_dbits,
                                               .extra_base = 0,
                                               .elems = DEFLATE_D_CODES,
                                               .max_length = DEFLATE_MAX_BITS};
constexpr deflate_static_tree static_bl_desc = {.tree = nullptr,
                                                .extra_bits = extra_blbits,
                                                .extra_base = 0,
                                                .elems = DEFLATE_BL_CODES,
                                                .max_length = DEFLATE_MAX_BL_BITS};

unsigned d_code(unsigned dist) { return dist < 256 ? _dist_code[dist] : _dist_code[256 + (dist >> 7)]; }

void put_short(deflate_state* s, unsigned value)
{
    put_byte(s, uint8_t(value));
    put_byte(s, uint8_t(value >> 8));
}

// Bits go least significant first; whole 16-bit words leave the buffer as they fill.
void send_bits(deflate_state* s, unsigned value, int length)
{
    s->bi_buf |= uint32_t(value) << s->bi_valid;
    s->bi_valid += length;
    if (s->bi_valid >= 16) {
        put_short(s, s->bi_buf);
        s->bi_buf >>= 16;
        s->bi_valid -= 16;
    }
}

void send_code(deflate_state* s, int symbol, const deflate_tree_node* tree)
{
    send_bits(s, tree[symbol].code, tree[symbol].len);
}

// Leaves at most 7 bits in the buffer.
void bi_flush(deflate_state* s)
{
    if (s->bi_valid >= 8) {
        put_byte(s, uint8_t(s->bi_buf));
        s->bi_buf >>= 8;
        s->bi_valid -= 8;
    }
}

// Pads to a byte boundary.
void bi_windup(deflate_state* s)
{
    if (s->bi_valid > 8)
        put_short(s, s->bi_buf);
    else if (s->bi_valid > 0)
        put_byte(s, uint8_t(s->bi_buf));
    s->bi_buf = 0;
    s->bi_valid = 0;
}

void init_block(deflate_state* s)
{
    for (auto& node : s->dyn_ltree)
        node.freq = 0;
    for (auto& node : s->dyn_dtree)
        node.freq = 0;
    for (auto& node : s->bl_tree)
        node.freq = 0;
    s->dyn_ltree[DEFLATE_END_BLOCK].freq = 1;
    s->opt_len = s->static_len = 0;
    s->last_lit = s->matches = 0;
}

// Whether node n sorts before node m: by frequency, then by the depth of its subtree.
bool smaller(const deflate_state* s, const deflate_tree_node* tree, int n, int m)
{
    return tree[n].freq < tree[m].freq || (tree[n].freq == tree[m].freq && s->depth[n] <= s->depth[m]);
}

// Restores the heap order below position k.
void pqdownheap(deflate_state* s, const deflate_tree_node* tree, int k)
{
    const int v = s->heap[k];
    for (int j = k << 1; j <= s->heap_len; j <<= 1) {
        if (j < s->heap_len && smaller(s, tree, s->heap[j + 1], s->heap[j]))
            j++;
        if (smaller(s, tree, v, s->heap[j]))
            break;
        s->heap[k] = s->heap[j];
        k = j;
    }
    s->heap[k] = v;
}

// Gives the leaves their code lengths from their depth in the tree, limited to the tree's maximum: where a
// leaf would be deeper, codes are moved between lengths until the code is complete again, the rarest
// symbols taking the longest codes. Adds the block's length under this code and under the fixed one.
void gen_bitlen(deflate_state* s, deflate_tree_desc* desc)
{
    deflate_tree_node* tree = desc->dyn_tree;
    const int max_code = desc->max_code;
    const deflate_static_tree* stat = desc->stat_desc;
    const int max_length = stat->max_length;
    for (auto& count : s->bl_count)
        count = 0;

    tree[s->heap[s->heap_max]].len = 0; // the root
    int overflow = 0;
    int h = s->heap_max + 1;
    for (; h < DEFLATE_HEAP_SIZE; h++) {
        const int n = s->heap[h];
        int bits = tree[tree[n].dad].len + 1;
        if (bits > max_length) {
            bits = max_length;
            overflow++;
        }
        tree[n].len = uint16_t(bits);
        if (n > max_code)
            continue; // an inner node
        s->bl_count[bits]++;
        const int xbits = n >= stat->extra_base ? stat->extra_bits[n - stat->extra_base] : 0;
        const uint32_t f = tree[n].freq;
        s->opt_len += f * uint32_t(bits + xbits);
        if (stat->tree)
            s->static_len += f * uint32_t(stat->tree[n].len + xbits);
    }
    if (overflow == 0)
        return;

    // Each step takes a leaf of the longest allowed length down one level under a new inner node whose
    // other child is one of the overflowing leaves.
    do {
        int bits = max_length - 1;
        while (s->bl_count[bits] == 0)
            bits--;
        s->bl_count[bits]--;
        s->bl_count[bits + 1] += 2;
        s->bl_count[max_length]--;
        overflow -= 2;
    } while (overflow > 0);

    // The lengths are given again, the longest to the least frequent leaves.
    h = DEFLATE_HEAP_SIZE;
    for (int bits = max_length; bits != 0; bits--) {
        for (int n = s->bl_count[bits]; n != 0;) {
            const int m = s->heap[--h];
            if (m > max_code)
                continue;
            if (tree[m].len != bits) {
                s->opt_len += uint32_t(bits - tree[m].len) * tree[m].freq;
                tree[m].len = uint16_t(bits);
            }
            n--;
        }
    }
}

// Builds the Huffman tree of a descriptor from its frequencies and gives its codes.
void build_tree(deflate_state* s, deflate_tree_desc* desc)
{
    deflate_tree_node* tree = desc->dyn_tree;
    const deflate_tree_node* stree = desc->stat_desc->tree;
    const int elems = desc->stat_desc->elems;
    int max_code = -1;

    s->heap_len = 0;
    s->heap_max = DEFLATE_HEAP_SIZE;
    for (int n = 0; n < elems; n++) {
        if (tree[n].freq != 0) {
            s->heap[++s->heap_len] = max_code = n;
            s->depth[n] = 0;
        } else {
            tree[n].len = 0;
        }
    }
    // A code needs two symbols at least: rare symbols are made up, and their bits taken off again.
    while (s->heap_len < 2) {
        const int node = s->heap[++s->heap_len] = max_code < 2 ? ++max_code : 0;
        tree[node].freq = 1;
        s->depth[node] = 0;
        s->opt_len--;
        if (stree)
            s->static_len -= stree[node].len;
    }
    desc->max_code = max_code;

    for (int n = s->heap_len / 2; n >= 1; n--)
        pqdownheap(s, tree, n);

    // The two rarest nodes become the children of a new one, until one is left. The removed nodes are kept
    // at the heap's top end, in order, for gen_bitlen.
    int node = elems;
    do {
        const int n = s->heap[1];
        s->heap[1] = s->heap[s->heap_len--];
        pqdownheap(s, tree, 1);
        const int m = s->heap[1];
        s->heap[--s->heap_max] = n;
        s->heap[--s->heap_max] = m;
        tree[node].freq = uint16_t(tree[n].freq + tree[m].freq);
        s->depth[node] = uint8_t((s->depth[n] >= s->depth[m] ? s->depth[n] : s->depth[m]) + 1);
        tree[n].dad = tree[m].dad = uint16_t(node);
        s->heap[1] = node++;
        pqdownheap(s, tree, 1);
    } while (s->heap_len >= 2);
    s->heap[--s->heap_max] = s->heap[1];

    gen_bitlen(s, desc);
    gen_codes(tree, max_code, s->bl_count);
}

// How the run-length coding of a tree's code lengths goes, for both scanning and sending: the repeat
// limits after a length.
struct run_limits {
    int max_count, min_count;
};

constexpr run_limits limits_after(int curlen, int nextlen)
{
    if (nextlen == 0)
        return {138, 3};
    if (curlen == nextlen)
        return {6, 3};
    return {7, 4};
}

// Counts the code-length symbols that sending this tree's lengths takes.
void scan_tree(deflate_state* s, deflate_tree_node* tree, int max_code)
{
    int prevlen = -1, nextlen = tree[0].len, count = 0;
    run_limits limit = nextlen == 0 ? run_limits{138, 3} : run_limits{7, 4};
    tree[max_code + 1].len = 0xffff; // a guard that ends the last run
    for (int n = 0; n <= max_code; n++) {
        const int curlen = nextlen;
        nextlen = tree[n + 1].len;
        if (++count < limit.max_count && curlen == nextlen)
            continue;
        if (count < limit.min_count) {
            s->bl_tree[curlen].freq = uint16_t(s->bl_tree[curlen].freq + count);
        } else if (curlen != 0) {
            if (curlen != prevlen)
                s->bl_tree[curlen].freq++;
            s->bl_tree[REP_3_6].freq++;
        } else if (count <= 10) {
            s->bl_tree[REPZ_3_10].freq++;
        } else {
            s->bl_tree[REPZ_11_138].freq++;
        }
        count = 0;
        prevlen = curlen;
        limit = limits_after(curlen, nextlen);
    }
    tree[max_code + 1].len = 0;
}

// Sends a tree's code lengths with the bit-length code, in the runs scan_tree counted.
void send_tree(deflate_state* s, const deflate_tree_node* tree, int max_code)
{
    int prevlen = -1, nextlen = tree[0].len, count = 0;
    run_limits limit = nextlen == 0 ? run_limits{138, 3} : run_limits{7, 4};
    for (int n = 0; n <= max_code; n++) {
        const int curlen = nextlen;
        nextlen = n + 1 <= max_code ? tree[n + 1].len : 0xffff;
        if (++count < limit.max_count && curlen == nextlen)
            continue;
        if (count < limit.min_count) {
            do
                send_code(s, curlen, s->bl_tree);
            while (--count != 0);
        } else if (curlen != 0) {
            if (curlen != prevlen) {
                send_code(s, curlen, s->bl_tree);
                count--;
            }
            send_code(s, REP_3_6, s->bl_tree);
            send_bits(s, unsigned(count - 3), 2);
        } else if (count <= 10) {
            send_code(s, REPZ_3_10, s->bl_tree);
            send_bits(s, unsigned(count - 3), 3);
        } else {
            send_code(s, REPZ_11_138, s->bl_tree);
            send_bits(s, unsigned(count - 11), 7);
        }
        count = 0;
        prevlen = curlen;
        limit = limits_after(curlen, nextlen);
    }
}

// Builds the bit-length tree; returns the index in bl_order of the last length sent.
int build_bl_tree(deflate_state* s)
{
    scan_tree(s, s->dyn_ltree, s->l_desc.max_code);
    scan_tree(s, s->dyn_dtree, s->d_desc.max_code);
    build_tree(s, &s->bl_desc);
    int max_blindex = DEFLATE_BL_CODES - 1;
    for (; max_blindex >= 3; max_blindex--)
        if (s->bl_tree[bl_order[max_blindex]].len != 0)
            break;
    // The three counts, and three bits per bit-length code length.
    s->opt_len += 3 * uint32_t(max_blindex + 1) + 5 + 5 + 4;
    return max_blindex;
}

void send_all_trees(deflate_state* s, int lcodes, int dcodes, int blcodes)
{
    send_bits(s, unsigned(lcodes - 257), 5);
    send_bits(s, unsigned(dcodes - 1), 5);
    send_bits(s, unsigned(blcodes - 4), 4);
    for (int rank = 0; rank < blcodes; rank++)
        send_bits(s, s->bl_tree[bl_order[rank]].len, 3);
    send_tree(s, s->dyn_ltree, lcodes - 1);
    send_tree(s, s->dyn_dtree, dcodes - 1);
}

void compress_block(deflate_state* s, const deflate_tree_node* ltree, const deflate_tree_node* dtree)
{
    for (uint32_t i = 0; i < s->last_lit; i++) {
        const deflate_symbol& symbol = s->sym_buf[i];
        unsigned dist = unsigned(symbol.dist[0] | symbol.dist[1] << 8);
        const unsigned lc = symbol.lc;
        if (dist == 0) {
            send_code(s, int(lc), ltree);
            continue;
        }
        unsigned code = _length_code[lc];
        send_code(s, int(code) + DEFLATE_LITERALS + 1, ltree);
        if (extra_lbits[code] != 0)
            send_bits(s, lc - unsigned(base_length[code]), extra_lbits[code]);
        dist--;
        code = d_code(dist);
        send_code(s, int(code), dtree);
        if (extra_dbits[code] != 0)
            send_bits(s, dist - unsigned(base_dist[code]), extra_dbits[code]);
    }
    send_code(s, DEFLATE_END_BLOCK, ltree);
    s->last_eob_len = ltree[DEFLATE_END_BLOCK].len;
}

// Binary when the control and 8-bit literals are more than a quarter of the plain ones.
void set_data_type(deflate_state* s)
{
    unsigned binary = 0, text = 0;
    for (int n = 0; n < 7; n++)
        binary += s->dyn_ltree[n].freq;
    for (int n = 7; n < 128; n++)
        text += s->dyn_ltree[n].freq;
    for (int n = 128; n < DEFLATE_LITERALS; n++)
        binary += s->dyn_ltree[n].freq;
    s->strm->data_type = binary > (text >> 2) ? FLATE_BINARY : FLATE_TEXT;
}

} // namespace

void _tr_init(deflate_state* s)
{
    s->l_desc = {.dyn_tree = s->dyn_ltree, .max_code = 0, .stat_desc = &static_l_desc};
    s->d_desc = {.dyn_tree = s->dyn_dtree, .max_code = 0, .stat_desc = &static_d_desc};
    s->bl_desc = {.dyn_tree = s->bl_tree, .max_code = 0, .stat_desc = &static_bl_desc};
    s->bi_buf = 0;
    s->bi_valid = 0;
    s->last_eob_len = 8;
    init_block(s);
}

bool _tr_tally(deflate_state* s, unsigned dist, unsigned lc)
{
    s->sym_buf[s->last_lit++] = {.dist = {uint8_t(dist), uint8_t(dist >> 8)}, .lc = uint8_t(lc)};
    if (dist == 0) {
        s->dyn_ltree[lc].freq++;
    } else {
        s->matches++;
        s->dyn_ltree[_length_code[lc] + DEFLATE_LITERALS + 1].freq++;
        s->dyn_dtree[d_code(dist - 1)].freq++;
    }
    return s->last_lit == s->lit_bufsize - 1;
}

void _tr_stored_block(deflate_state* s, const uint8_t* buf, uint32_t stored_len, bool eof)
{
    send_bits(s, (STORED_BLOCK << 1) + unsigned(eof), 3);
    bi_windup(s);
    s->last_eob_len = 8;
    put_short(s, stored_len);
    put_short(s, ~stored_len & 0xffff);
    if (stored_len != 0) {
        memcpy(s->pending_buf + s->pending, buf, stored_len);
        s->pending += stored_len;
    }
}

void _tr_stored_type_only(deflate_state* s)
{
    send_bits(s, STORED_BLOCK << 1, 3);
    bi_windup(s);
    s->last_eob_len = 8;
}

// Gives the decompressor at least 9 bits of lookahead past the end of the data: an empty block with the
// fixed codes, twice when the previous end-of-block code and this one would not leave enough.
void _tr_align(deflate_state* s)
{
    send_bits(s, STATIC_TREES << 1, 3);
    send_code(s, DEFLATE_END_BLOCK, static_ltree.data());
    bi_flush(s);
    if (1 + s->last_eob_len + 10 - s->bi_valid < 9) {
        send_bits(s, STATIC_TREES << 1, 3);
        send_code(s, DEFLATE_END_BLOCK, static_ltree.data());
        bi_flush(s);
    }
    s->last_eob_len = 7;
}

void _tr_flush_block(deflate_state* s, const uint8_t* buf, uint32_t stored_len, bool eof)
{
    uint32_t opt_lenb, static_lenb;
    int max_blindex = 0;
    if (s->level > 0) {
        if (s->strm->data_type == FLATE_UNKNOWN)
            set_data_type(s);
        build_tree(s, &s->l_desc);
        build_tree(s, &s->d_desc);
        max_blindex = build_bl_tree(s);
        opt_lenb = (s->opt_len + 3 + 7) >> 3;
        static_lenb = (s->static_len + 3 + 7) >> 3;
        if (static_lenb <= opt_lenb)
            opt_lenb = static_lenb;
    } else {
        opt_lenb = static_lenb = stored_len + 5;
    }

    if (buf && stored_len + 4 <= opt_lenb) {
        _tr_stored_block(s, buf, stored_len, eof);
    } else if (static_lenb == opt_lenb) {
        send_bits(s, (STATIC_TREES << 1) + unsigned(eof), 3);
        compress_block(s, static_ltree.data(), static_dtree.data());
    } else {
        send_bits(s, (DYN_TREES << 1) + unsigned(eof), 3);
        send_all_trees(s, s->l_desc.max_code + 1, s->d_desc.max_code + 1, max_blindex + 1);
        compress_block(s, s->dyn_ltree, s->dyn_dtree);
    }
    init_block(s);
    if (eof)
        bi_windup(s);
}
