// The block decoder (RFC 1951 section 3.2.3): stored, fixed-code and dynamic blocks, decoded through a
// circular window that is both the history the matches copy from and the output not yet handed over.
//
// Every step may stop for want of input or output room and resume on the next call; nothing is read
// before it is needed, so that a packet's last byte ends its decoding. Distances are checked against the
// history written since the last reset, which may be shorter than the window.
#include "lib/cstring.h"
#include "net/flate/inflate_private.h"

namespace {

// Turns compressed bits into bytes with a state machine that can stop for input or room and carry
// on in the next call. inflate_blocks() runs run_blocks(), which steps through block headers and
// contents and leaves coded symbols to inflate_codes(), which in turn uses inflate_fast() while
// both buffers have slack. They share the bit buffer (bitb, bitk), the window's read and write
// pointers, and have, the number of history bytes a distance may reach. Decoded bytes leave
// through inflate_flush(), which also advances the checksum. Between packets,
// inflate_packet_flush() and inflate_addhistory() adjust the same state without losing the
// history.
constexpr unsigned MAX_MATCH = 258;
// A 15-bit length code with 5 extra bits and a 15-bit distance code with 13 come to 48 bits, or 6
// bytes.
constexpr unsigned FAST_INPUT = 10; // the most input a length/distance pair takes, rounded up
constexpr unsigned BL_CODES = 19;
constexpr unsigned STORED_LENGTHS_BITS = 32, HEADER_BITS = 14;
// The order in which the lengths of the code-length code arrive. A header may stop early, and the
// symbols left at the end then get length 0.
constexpr uint8_t border[BL_CODES] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
// Symbol 16 repeats the previous length and 18 gives a long run of zeros; 17, a short run of
// zeros, is what remains between them.
constexpr unsigned REP_3_6 = 16, REPZ_11_138 = 18;

// The 14 header bits hold three counts, each less its minimum, so a header of 0 means 257
// literal/length codes, 1 distance code and 4 bit-length codes.
unsigned literal_codes(unsigned table) { return 257 + (table & 0x1f); }
unsigned distance_codes(unsigned table) { return 1 + ((table >> 5) & 0x1f); }
// Needs no mask, because the value was already cut to 14 bits: at most 4 + 15 = 19.
unsigned bit_length_codes(unsigned table) { return 4 + (table >> 10); }

// Takes one more byte of input into the bit buffer; false when there is none.
bool pull_byte(inflate_blocks_state* s, flate_stream* z)
{
    if (z->avail_in == 0)
        return false;
    // The new byte goes above the bits in hand, so bitk must be at most 24 here or its top bits
    // would be lost.
    s->bitb |= uint32_t(*z->next_in++) << s->bitk;
    s->bitk += 8;
    z->avail_in--;
    z->total_in++;
    return true;
}

// Bytes taken before a failure stay in the buffer, so the caller can return and ask for the same
// bits again. Asking for all 32 works only from a byte-aligned buffer.
bool need_bits(inflate_blocks_state* s, flate_stream* z, unsigned n)
{
    while (s->bitk < n)
        if (!pull_byte(s, z))
            return false;
    return true;
}

// The count must not exceed bitk and must be below 32, as a 32-bit value cannot be shifted by its
// full width.
void dump_bits(inflate_blocks_state* s, unsigned n)
{
    s->bitb >>= n;
    s->bitk -= n;
}

// The entry for the code at the front of the bit buffer, with the bits it takes; null when more bits are
// needed to tell. Bits above those read are zero, and every entry is repeated over the bits it ignores, so
// an entry whose code is no longer than the bits in hand is the right one.
const inflate_huft* lookup(const inflate_huft* t, unsigned root, uint32_t b, unsigned k, unsigned* used)
{
    const inflate_huft* e = t + (b & inflate_mask[root]);
    // The code is longer than root bits: the first root bits select a second table, and the bits
    // after them index it.
    if (e->op == HUFT_LINK) {
        if (k < root)
            return nullptr;
        e = t + e->base + ((b >> root) & inflate_mask[e->bits]);
        // Now the second table's entry, whose bits field counts only what lies beyond the root.
        if (root + e->bits > k)
            return nullptr;
        *used = root + e->bits;
        return e;
    }
    if (e->bits > k)
        return nullptr;
    *used = e->bits;
    return e;
}

uint32_t window_size(const inflate_blocks_state* s) { return uint32_t(s->end - s->window); }

// Bytes that may be written at the write pointer without wrapping or reaching unread output.
uint32_t room(const inflate_blocks_state* s)
{
    // One byte below the read pointer stays free, so that equal pointers mean an empty window.
    // With read at 100 and write at 40, 59 bytes fit.
    return uint32_t(s->write < s->read ? s->read - s->write - 1 : s->end - s->write);
}

void add_history(inflate_blocks_state* s, uint32_t n)
{
    const uint32_t size = window_size(s);
    // Stops at the window size, past which older bytes have been overwritten. With a 32768-byte
    // window and 32700 bytes of history, adding 100 gives 32768.
    s->have = n >= size - s->have ? size : s->have + n;
}

// Copies one unbroken run, so the limit must not lie below the read pointer; a wrapped window
// takes two calls.
void copy_out(inflate_blocks_state* s, flate_stream* z, const uint8_t* limit)
{
    uint32_t n = uint32_t(limit - s->read);
    if (n > z->avail_out)
        n = z->avail_out;
    // Also keeps memcpy away from a null next_out, which inflate() accepts when there is no room.
    if (n == 0)
        return;
    // The checksum covers bytes as they are handed over, so it is complete only once the window
    // has been emptied.
    if (s->checked)
        z->adler = s->check = adler32(s->check, s->read, n);
    memcpy(z->next_out, s->read, n);
    z->next_out += n;
    z->avail_out -= n;
    z->total_out += n;
    s->read += n;
}

// Hands decoded bytes from the window to the stream's output, as far as there is room.
void inflate_flush(inflate_blocks_state* s, flate_stream* z)
{
    // When the write pointer has wrapped, the older output runs to the window's end and the rest
    // starts again at the bottom.
    copy_out(s, z, s->write >= s->read ? s->write : s->end);
    if (s->read == s->end) {
        s->read = s->window;
        // Both pointers must wrap together here, or an empty window would look as if it held a
        // full window of output.
        if (s->write == s->end)
            s->write = s->window;
        copy_out(s, z, s->write);
    }
}

// Makes room for at least one byte at the write pointer, wrapping it and handing output over as needed.
bool need_out(inflate_blocks_state* s, flate_stream* z)
{
    if (room(s) != 0)
        return true;
    // With read still at the bottom, wrapping would make the pointers equal and a full window
    // would pass for an empty one.
    if (s->write == s->end && s->read != s->window)
        s->write = s->window;
    if (room(s) != 0)
        return true;
    inflate_flush(s, z);
    // The flush may have moved read off the bottom without reaching the end, which makes the wrap
    // possible now.
    if (s->write == s->end && s->read != s->window)
        s->write = s->window;
    return room(s) != 0;
}

// Where the byte `dist` back from the write pointer is, in the circular window.
uint32_t source_of(const inflate_blocks_state* s, const uint8_t* write, uint32_t dist)
{
    const uint32_t pos = uint32_t(write - s->window);
    // In a 32768-byte window, a distance of 15 from position 10 leads to 32763.
    return pos >= dist ? pos - dist : pos + window_size(s) - dist;
}

void codes_init(inflate_blocks_state* s, unsigned bl, unsigned bd, const inflate_huft* tl,
                const inflate_huft* td)
{
    // The tables are referred to, not copied, so they must stay unchanged until the block ends.
    s->codes = {.mode = codes_mode::start,
                .lbits = bl,
                .dbits = bd,
                .ltree = tl,
                .dtree = td,
                .len = 0,
                .dist = 0,
                .get = 0};
}

// Such an entry stores its number of extra bits as op minus HUFT_BASE; a literal, end or invalid
// entry in the distance table is refused.
bool is_distance(const inflate_huft* e) { return e->op >= HUFT_BASE && e->op < HUFT_LINK; }

// Decodes whole literals and matches while there is room for the longest match and input for the longest
// pair, without saving its place between symbols. Whole bytes taken into the bit buffer but not used are
// given back to the input.
int inflate_fast(inflate_blocks_state* s, flate_stream* z)
{
    const inflate_codes_state* c = &s->codes;
    uint32_t b = s->bitb;
    unsigned k = s->bitk;
    const uint8_t* p = z->next_in;
    uint32_t n = z->avail_in;
    uint8_t* q = s->write;
    // Room is counted as one unbroken run, so the write pointer never wraps inside this loop.
    uint32_t m = room(s);
    const uint32_t size = window_size(s);
    uint32_t have = s->have;
    int result = FLATE_OK;

    // Does not check for the end of input: the loop condition guarantees enough bytes for a whole
    // pair.
    auto need = [&](unsigned bits) {
        while (k < bits) {
            b |= uint32_t(*p++) << k;
            k += 8;
            n--;
        }
    };
    auto take = [&](unsigned bits) {
        b >>= bits;
        k -= bits;
    };
    // Unlike lookup(), it never reports a shortage, because the 15 bits asked for beforehand cover
    // the longest code.
    auto decode = [&](const inflate_huft* t, unsigned root) {
        const inflate_huft* e = t + (b & inflate_mask[root]);
        if (e->op == HUFT_LINK) {
            take(root);
            e = t + e->base + (b & inflate_mask[e->bits]);
        }
        take(e->bits);
        return e;
    };

    do {
        need(15);
        const inflate_huft* e = decode(c->ltree, c->lbits);
        if (e->op == HUFT_LITERAL) {
            *q++ = uint8_t(e->base);
            m--;
            if (have < size)
                have++;
            // In a do-while loop this goes to the condition below, so room and input are checked
            // again after each literal.
            continue;
        }
        if (e->op == HUFT_END) {
            result = FLATE_STREAM_END;
            break;
        }
        if (e->op == HUFT_INVALID) {
            z->msg = "invalid literal/length code";
            result = FLATE_DATA_ERROR;
            break;
        }
        unsigned extra = e->op - HUFT_BASE;
        need(extra);
        const unsigned len = e->base + (b & inflate_mask[extra]);
        take(extra);

        need(15);
        e = decode(c->dtree, c->dbits);
        if (!is_distance(e)) {
            z->msg = "invalid distance code";
            result = FLATE_DATA_ERROR;
            break;
        }
        extra = e->op - HUFT_BASE;
        need(extra);
        const unsigned dist = e->base + (b & inflate_mask[extra]);
        take(extra);
        // Bytes beyond the recorded history do not belong to this stream, even though the window
        // has memory there.
        if (dist > have) {
            z->msg = "invalid distance too far back";
            result = FLATE_DATA_ERROR;
            break;
        }
        uint32_t from = source_of(s, q, dist);
        // Copied byte by byte because source and destination may overlap: distance 1 and length 5
        // repeat the last byte five times, each copy reading the one before.
        for (unsigned i = 0; i < len; i++) {
            *q++ = s->window[from];
            if (++from == size)
                from = 0;
        }
        m -= len;
        have = len >= size - have ? size : have + len;
    } while (m >= MAX_MATCH && n >= FAST_INPUT);

    // With 19 bits in hand, 2 whole bytes go back and 3 bits stay. This keeps the decoder from
    // holding bytes that belong to the trailer or the next packet.
    unsigned back = k >> 3;
    // Only bytes taken during this call can be returned, since the input pointer must not move
    // before its start.
    if (back > uint32_t(p - z->next_in))
        back = uint32_t(p - z->next_in);
    p -= back;
    n += back;
    k -= back << 3;
    // Clears the bits of the returned bytes, because lookup() and pull_byte() rely on zeros above
    // bitk. A full buffer is handled apart, as a shift by 32 is undefined.
    b &= k < 32 ? (uint32_t{1} << k) - 1 : ~uint32_t{0};
    z->total_in += uint32_t(p - z->next_in);
    z->next_in = p;
    z->avail_in = n;
    s->write = q;
    s->bitb = b;
    s->bitk = k;
    s->have = have;
    return result;
}

// The codes of one block, one step at a time: FLATE_STREAM_END at its end, FLATE_OK when input or output
// room ran out, FLATE_DATA_ERROR for a bad code or distance.
int inflate_codes(inflate_blocks_state* s, flate_stream* z)
{
    inflate_codes_state* c = &s->codes;
    unsigned used = 0;
    const inflate_huft* e = nullptr;
    for (;;) {
        switch (c->mode) {
        case codes_mode::start:
            // The fast loop tests its condition only after the first symbol, so the same limits
            // must hold on entry.
            if (room(s) >= MAX_MATCH && z->avail_in >= FAST_INPUT) {
                const int r = inflate_fast(s, z);
                if (r != FLATE_OK)
                    return r;
            }
            c->mode = codes_mode::len;
            [[fallthrough]];
        case codes_mode::len:
            // Takes one byte at a time until the code is certain, so no byte past the end-of-block
            // code is consumed.
            while (!(e = lookup(c->ltree, c->lbits, s->bitb, s->bitk, &used)))
                if (!pull_byte(s, z))
                    return FLATE_OK;
            if (e->op == HUFT_INVALID) {
                z->msg = "invalid literal/length code";
                return FLATE_DATA_ERROR;
            }
            dump_bits(s, used);
            if (e->op == HUFT_LITERAL) {
                // The literal waits in len until there is room for it, so a full window does not
                // lose it between calls.
                c->len = e->base;
                c->mode = codes_mode::lit;
                break;
            }
            if (e->op == HUFT_END) {
                c->mode = codes_mode::start;
                return FLATE_STREAM_END;
            }
            c->len = e->base;
            c->get = e->op - HUFT_BASE;
            c->mode = codes_mode::lenext;
            [[fallthrough]];
        case codes_mode::lenext:
            // A zero count passes at once. Otherwise the mode is already saved, and a later call
            // resumes here with the base length kept.
            if (!need_bits(s, z, c->get))
                return FLATE_OK;
            c->len += s->bitb & inflate_mask[c->get];
            dump_bits(s, c->get);
            c->mode = codes_mode::dist;
            [[fallthrough]];
        case codes_mode::dist:
            while (!(e = lookup(c->dtree, c->dbits, s->bitb, s->bitk, &used)))
                if (!pull_byte(s, z))
                    return FLATE_OK;
            if (!is_distance(e)) {
                z->msg = "invalid distance code";
                return FLATE_DATA_ERROR;
            }
            dump_bits(s, used);
            c->dist = e->base;
            c->get = e->op - HUFT_BASE;
            c->mode = codes_mode::distext;
            [[fallthrough]];
        case codes_mode::distext:
            if (!need_bits(s, z, c->get))
                return FLATE_OK;
            c->dist += s->bitb & inflate_mask[c->get];
            dump_bits(s, c->get);
            // The slow path's counterpart of the fast loop's check; here too, nothing has been
            // copied yet when it fails.
            if (c->dist > s->have) {
                z->msg = "invalid distance too far back";
                return FLATE_DATA_ERROR;
            }
            c->mode = codes_mode::copy;
            [[fallthrough]];
        case codes_mode::copy:
            // The length left counts down in the state, so a match may be spread over several
            // calls. The source is computed after need_out(), which may have wrapped the write
            // pointer.
            while (c->len != 0) {
                if (!need_out(s, z))
                    return FLATE_OK;
                *s->write = s->window[source_of(s, s->write, c->dist)];
                s->write++;
                add_history(s, 1);
                c->len--;
            }
            c->mode = codes_mode::start;
            break;
        case codes_mode::lit:
            if (!need_out(s, z))
                return FLATE_OK;
            *s->write++ = uint8_t(c->len);
            add_history(s, 1);
            c->mode = codes_mode::start;
            break;
        case codes_mode::end:
            return FLATE_STREAM_END;
        }
    }
}

int block_error(inflate_blocks_state* s, flate_stream* z, const char* message)
{
    // A null message leaves the stream's text as it stands, for failures reported by the table
    // builders.
    if (message)
        z->msg = message;
    s->mode = blocks_mode::bad;
    return FLATE_DATA_ERROR;
}

// Reads the code lengths of a dynamic block through its code-length code, then builds its tables.
int read_code_lengths(inflate_blocks_state* s, flate_stream* z)
{
    // Both sets of lengths are read as one sequence, so a repeat may run from the literal/length
    // codes into the distance codes.
    const unsigned total = literal_codes(s->table) + distance_codes(s->table);
    while (s->index < total) {
        unsigned used = 0;
        const inflate_huft* e;
        while (!(e = lookup(s->tb, s->bb, s->bitb, s->bitk, &used)))
            if (!pull_byte(s, z))
                return FLATE_OK;
        if (e->op != HUFT_LITERAL)
            return block_error(s, z, "invalid bit length repeat");
        const unsigned code = e->base;
        if (code < REP_3_6) {
            dump_bits(s, used);
            s->blens[s->index++] = uint16_t(code);
            continue;
        }
        // Symbol 16 has 2 extra bits for 3 to 6 copies, 17 has 3 for 3 to 10 zeros, and 18 has 7
        // for 11 to 138 zeros.
        const unsigned extra = code == REPZ_11_138 ? 7 : code - 14;
        unsigned repeat = code == REPZ_11_138 ? 11 : 3;
        // Nothing is dropped until the code and its extra bits are both present, since no mode
        // records a half-read repeat.
        if (!need_bits(s, z, used + extra))
            return FLATE_OK; // the code is read again with its extra bits
        dump_bits(s, used);
        repeat += s->bitb & inflate_mask[extra];
        dump_bits(s, extra);
        // Checked before writing, so a repeat cannot run past the announced total, and symbol 16
        // cannot come first with no length to copy.
        if (s->index + repeat > total || (code == REP_3_6 && s->index < 1))
            return block_error(s, z, "invalid bit length repeat");
        const uint16_t value = code == REP_3_6 ? s->blens[s->index - 1] : 0;
        while (repeat-- != 0)
            s->blens[s->index++] = value;
    }
    unsigned bl = INFLATE_LITERAL_ROOT, bd = INFLATE_DISTANCE_ROOT;
    const inflate_huft* tl = nullptr;
    const inflate_huft* td = nullptr;
    // The builder gets the same storage as the code-length table, which is no longer needed once
    // the last length is read.
    if (inflate_trees_dynamic(literal_codes(s->table), distance_codes(s->table), s->blens, &bl, &bd, &tl, &td,
                              s->hufts, z) != FLATE_OK)
        return block_error(s, z, nullptr);
    codes_init(s, bl, bd, tl, td);
    s->mode = blocks_mode::codes;
    return FLATE_OK;
}

int run_blocks(inflate_blocks_state* s, flate_stream* z)
{
    for (;;) {
        switch (s->mode) {
        case blocks_mode::type: {
            if (!need_bits(s, z, 3))
                return FLATE_OK;
            const unsigned type = s->bitb & 7;
            s->last = type & 1;
            dump_bits(s, 3);
            switch (type >> 1) {
            case 0:
                // Fewer than 8 bits are left here, so this empties the buffer and the 32 bits of
                // the length fields will fit.
                dump_bits(s, s->bitk & 7); // to the byte boundary
                s->mode = blocks_mode::lens;
                break;
            case 1: {
                unsigned bl, bd;
                const inflate_huft* tl;
                const inflate_huft* td;
                inflate_trees_fixed(&bl, &bd, &tl, &td);
                codes_init(s, bl, bd, tl, td);
                s->mode = blocks_mode::codes;
                break;
            }
            case 2:
                s->mode = blocks_mode::table;
                break;
            default:
                return block_error(s, z, "invalid block type");
            }
            break;
        }
        case blocks_mode::lens:
            if (!need_bits(s, z, STORED_LENGTHS_BITS))
                return FLATE_OK;
            // The second field is the complement of the first. Length 5 arrives as 0xfffa0005,
            // whose inverted upper half is 5 again.
            if (((~s->bitb >> 16) & 0xffff) != (s->bitb & 0xffff))
                return block_error(s, z, "invalid stored block lengths");
            s->left = s->bitb & 0xffff;
            // Cleared directly because dump_bits() cannot shift by 32.
            s->bitb = 0;
            s->bitk = 0;
            // An empty stored block has no data to wait for and goes straight on to the next block
            // or the end.
            s->mode = s->left != 0 ? blocks_mode::stored : s->last ? blocks_mode::dry : blocks_mode::type;
            break;
        case blocks_mode::stored: {
            // Past this test there is at least one byte of input and one of room, so each pass
            // makes progress.
            if (z->avail_in == 0 || !need_out(s, z))
                return FLATE_OK;
            uint32_t n = s->left;
            if (n > z->avail_in)
                n = z->avail_in;
            // The copy must also stay within one unbroken run of the window; the rest follows on
            // the next pass.
            if (n > room(s))
                n = room(s);
            memcpy(s->write, z->next_in, n);
            s->write += n;
            add_history(s, n);
            z->next_in += n;
            z->avail_in -= n;
            z->total_in += n;
            s->left -= n;
            if (s->left == 0)
                s->mode = s->last ? blocks_mode::dry : blocks_mode::type;
            break;
        }
        case blocks_mode::table: {
            if (!need_bits(s, z, HEADER_BITS))
                return FLATE_OK;
            const unsigned table = s->bitb & inflate_mask[HEADER_BITS];
            // Larger counts would announce more than 286 literal/length or 30 distance codes.
            if ((table & 0x1f) > 29 || ((table >> 5) & 0x1f) > 29)
                return block_error(s, z, "too many length or distance symbols");
            s->table = table;
            dump_bits(s, HEADER_BITS);
            s->index = 0;
            s->mode = blocks_mode::btree;
            [[fallthrough]];
        }
        case blocks_mode::btree:
            // The index lives in the state, so a call that ran out of input continues with the
            // next length.
            while (s->index < bit_length_codes(s->table)) {
                if (!need_bits(s, z, 3))
                    return FLATE_OK;
                s->blens[border[s->index++]] = uint16_t(s->bitb & 7);
                dump_bits(s, 3);
            }
            while (s->index < BL_CODES)
                s->blens[border[s->index++]] = 0;
            s->bb = INFLATE_BITS_ROOT;
            if (inflate_trees_bits(s->blens, &s->bb, &s->tb, s->hufts, z) != FLATE_OK)
                return block_error(s, z, nullptr);
            s->index = 0;
            s->mode = blocks_mode::dtree;
            [[fallthrough]];
        case blocks_mode::dtree:
            // FLATE_OK with the mode unchanged means input ran out; once the tables are built the
            // mode is codes and the loop goes on.
            if (const int r = read_code_lengths(s, z); r != FLATE_OK || s->mode == blocks_mode::dtree)
                return r;
            break;
        case blocks_mode::codes:
            if (const int r = inflate_codes(s, z); r != FLATE_STREAM_END) {
                if (r == FLATE_DATA_ERROR)
                    s->mode = blocks_mode::bad;
                return r;
            }
            s->mode = s->last ? blocks_mode::dry : blocks_mode::type;
            break;
        case blocks_mode::dry:
            // The end is reported only after the last byte is handed over, so a caller short of
            // room gets FLATE_OK and calls again.
            inflate_flush(s, z);
            if (s->read != s->write)
                return FLATE_OK;
            s->mode = blocks_mode::done;
            [[fallthrough]];
        case blocks_mode::done:
            return FLATE_STREAM_END;
        case blocks_mode::bad:
            return FLATE_DATA_ERROR;
        }
    }
}

} // namespace

// Returns null if any allocation fails, with the others already released.
inflate_blocks_state* inflate_blocks_new(flate_stream* z, bool checked, uint32_t size)
{
    auto* s = static_cast<inflate_blocks_state*>(z->zalloc(z->opaque, 1, sizeof(inflate_blocks_state)));
    if (!s)
        return nullptr;
    // The pointers must be null before the next allocations, as inflate_blocks_free() uses them to
    // tell what exists.
    memset(s, 0, sizeof *s);
    s->hufts = static_cast<inflate_huft*>(z->zalloc(z->opaque, INFLATE_MANY, sizeof(inflate_huft)));
    s->window = static_cast<uint8_t*>(z->zalloc(z->opaque, 1, size));
    if (!s->hufts || !s->window) {
        inflate_blocks_free(s, z);
        return nullptr;
    }
    // A window never written must not hand out what its memory held before, whatever a distance says.
    memset(s->window, 0, size);
    s->end = s->window + size;
    s->checked = checked;
    s->mode = blocks_mode::type;
    inflate_blocks_reset(s, z, nullptr);
    return s;
}

// Does not clear the window: setting have to 0 is what puts the old bytes out of a distance's
// reach.
void inflate_blocks_reset(inflate_blocks_state* s, flate_stream* z, uint32_t* check)
{
    // Must come before the restart below, which overwrites the sum.
    if (check && s->checked)
        *check = s->check;
    s->mode = blocks_mode::type;
    s->bitb = 0;
    s->bitk = 0;
    s->read = s->write = s->window;
    s->have = 0;
    if (s->checked)
        z->adler = s->check = adler32(0, nullptr, 0);
}

void inflate_blocks_free(inflate_blocks_state* s, flate_stream* z)
{
    if (s->window)
        z->zfree(z->opaque, s->window);
    if (s->hufts)
        z->zfree(z->opaque, s->hufts);
    z->zfree(z->opaque, s);
}

int inflate_blocks(inflate_blocks_state* s, flate_stream* z)
{
    const int r = run_blocks(s, z);
    // Runs after errors too, so bytes decoded before the bad spot still reach the caller.
    inflate_flush(s, z);
    return r;
}

// Runs the input through the history and checksum as if it had been decoded, but writes nothing to
// next_out.
int inflate_addhistory(inflate_blocks_state* s, flate_stream* z)
{
    // Undelivered output would be skipped when the read pointer is moved at the end.
    if (s->read != s->write)
        return FLATE_STREAM_ERROR;
    // Data can be added only between blocks, where no half-read header or match depends on the
    // write pointer.
    if (s->mode != blocks_mode::type)
        return FLATE_DATA_ERROR;
    while (z->avail_in != 0) {
        // Never 0, because inflate_flush() wraps both pointers when an emptied window ends at the
        // top. Input longer than this run continues at the bottom.
        uint32_t n = uint32_t(s->end - s->write);
        if (n > z->avail_in)
            n = z->avail_in;
        memcpy(s->write, z->next_in, n);
        if (s->checked)
            z->adler = s->check = adler32(s->check, s->write, n);
        s->write += n;
        if (s->write == s->end)
            s->write = s->window;
        add_history(s, n);
        z->next_in += n;
        z->avail_in -= n;
        z->total_in += n;
        z->total_out += n;
    }
    // Marks the added bytes as already delivered, so the next flush does not hand them out.
    s->read = s->write;
    return FLATE_OK;
}

// Drops the wait for the two length fields the sender left out, so the next packet starts with a
// block type. The window and its history stay as they are.
int inflate_packet_flush(inflate_blocks_state* s)
{
    if (s->mode != blocks_mode::lens)
        return FLATE_DATA_ERROR;
    s->mode = blocks_mode::type;
    s->bitb = 0;
    s->bitk = 0;
    return FLATE_OK;
}
