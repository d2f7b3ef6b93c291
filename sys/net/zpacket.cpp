// Deflate for packets: the coder of RFC 1951, one packet at a time over a shared history.
#include "net/zpacket.h"

#include "lib/string.h"

namespace {

// Compresses and expands packets in the Deflate format, with earlier packets as history at both
// ends. zp_deflate_packet looks for repeats through a table of three-byte hashes and writes a
// block of fixed codes, then an empty stored block without its four length bytes.
// zp_inflate_packet gets those bytes back from bit_reader, accepts stored, fixed and dynamic
// blocks, and passes output through inflater::put, which also fills the window. Packets must be
// expanded in the order of their compression, since a match may reach into an earlier one; the
// reset methods start a history afresh.
constexpr int MAX_BITS = 15, MAX_LCODES = 286, MAX_DCODES = 30, FIX_LCODES = 288, MAX_CODES = 320;
constexpr uint32_t MIN_MATCH = 3, MAX_MATCH = 258;
constexpr int END_OF_BLOCK = 256;
constexpr int STORED = 0, FIXED = 1, DYNAMIC = 2;
constexpr uint8_t SYNC_TRAILER[] = {0x00, 0x00, 0xff, 0xff};

constexpr uint16_t length_base[] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                    31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t length_extra[] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                    2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint16_t dist_base[] = {1,    2,    3,    4,    5,    7,    9,    13,    17,    25,
                                  33,   49,   65,   97,   129,  193,  257,  385,   513,   769,
                                  1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr uint8_t dist_extra[] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                  6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
constexpr uint8_t code_length_order[] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
static_assert(sizeof length_base / sizeof length_base[0] == 29 &&
              sizeof dist_base / sizeof dist_base[0] == 30);

// Decoding.

using huffman = zp_huffman;
static_assert(sizeof huffman::count / sizeof(int16_t) == MAX_BITS + 1 &&
              sizeof huffman::symbol / sizeof(int16_t) == FIX_LCODES);

// False when the lengths over-subscribe the code space. An incomplete code is allowed; its unused codes fail
// when met.
bool build(huffman* h, const uint8_t* lengths, int n)
{
    memset(h->count, 0, sizeof h->count);
    for (int symbol = 0; symbol < n; symbol++)
        h->count[lengths[symbol]]++;
    // Counts the codes still free: it doubles with each added bit and loses those in use. Three
    // codes of one bit give 2 - 3 = -1, more than the space holds.
    int left = 1;
    for (int len = 1; len <= MAX_BITS; len++) {
        left <<= 1;
        left -= h->count[len];
        if (left < 0)
            return false;
    }
    // offsets[len] is where the symbols of that length start, so symbol lists them by length, then
    // by value. Lengths 2, 1, 3, 3 for symbols 0 to 3 give the order 1, 0, 2, 3.
    int16_t offsets[MAX_BITS + 1];
    offsets[1] = 0;
    for (int len = 1; len < MAX_BITS; len++)
        offsets[len + 1] = int16_t(offsets[len] + h->count[len]);
    for (int symbol = 0; symbol < n; symbol++)
        if (lengths[symbol] != 0)
            h->symbol[offsets[lengths[symbol]]++] = int16_t(symbol);
    return true;
}

// Hands out bits lowest first and fetches bytes on demand. Past the trailer it yields zeros and
// sets overrun, which the decoding methods test after reading.
struct bit_reader {
    const uint8_t* in;
    size_t length;
    size_t at = 0; // the next byte
    uint32_t bits = 0;
    int count = 0;
    bool overrun = false;

    // The packet's bytes, then the sync flush's four bytes that the sender left out.
    int byte()
    {
        if (at < length)
            return in[at++];
        if (at < length + sizeof SYNC_TRAILER)
            return SYNC_TRAILER[at++ - length];
        overrun = true;
        return 0;
    }
    uint32_t take(int need)
    {
        // No more bytes are fetched than needed, so fewer than eight bits are left after each
        // call.
        while (count < need) {
            bits |= uint32_t(byte()) << count;
            count += 8;
        }
        const uint32_t value = bits & ((1u << need) - 1);
        bits >>= need;
        count -= need;
        return value;
    }
    // Stored data starts on a byte boundary. Less than a byte is waiting here, so no whole byte is
    // lost.
    void align()
    {
        bits = 0;
        count = 0;
    }
    bool done() const { return at >= length + sizeof SYNC_TRAILER && count < 8; }
};

int decode(bit_reader& r, const huffman* h)
{
    int code = 0, first = 0, index = 0;
    for (int len = 1; len <= MAX_BITS; len++) {
        code |= int(r.take(1));
        const int count = h->count[len];
        // Codes of one length are consecutive from first on, so the code belongs to this length if
        // it is below first + count. With the lengths 2, 1, 3, 3, the bits 1, 1, 0 make code 6 at
        // length three, where first is 6 and index 2: symbol[2] is 2.
        if (code - count < first)
            return h->symbol[index + (code - first)];
        index += count;
        first += count;
        first <<= 1;
        code <<= 1;
        if (r.overrun)
            return -1;
    }
    return -1; // a code the lengths left unused
}

struct inflater {
    zp_inflate_state* s;
    uint8_t* out;
    size_t room;
    size_t produced = 0;

    int fail(const char* why)
    {
        s->message = why;
        return ZP_DATA_ERROR;
    }

    // Writes to the output and to the circular window, which later packets refer to. The mask
    // requires ZP_WINDOW to be a power of two. written stops at window_size and so limits how far
    // back a distance may reach.
    bool put(uint8_t byte)
    {
        if (produced >= room) {
            s->message = "exceeded the room";
            return false;
        }
        out[produced++] = byte;
        s->window[s->next] = byte;
        s->next = (s->next + 1) & (ZP_WINDOW - 1);
        if (s->written < s->window_size)
            s->written++;
        return true;
    }
};

int codes(bit_reader& r, inflater& o, const huffman* lencode, const huffman* distcode)
{
    for (;;) {
        int symbol = decode(r, lencode);
        if (symbol < 0 || r.overrun)
            return o.fail("invalid literal/length code");
        if (symbol < END_OF_BLOCK) {
            if (!o.put(uint8_t(symbol)))
                return ZP_BUFFER_ERROR;
            continue;
        }
        if (symbol == END_OF_BLOCK)
            return 0;
        symbol -= END_OF_BLOCK + 1;
        if (symbol >= int(sizeof length_base / sizeof length_base[0]))
            return o.fail("invalid literal/length code");
        // Symbol 266 has become index 9 here: base 13 with one extra bit, hence a length of 13 or
        // 14.
        const uint32_t len = length_base[symbol] + r.take(length_extra[symbol]);
        const int dsymbol = decode(r, distcode);
        if (dsymbol < 0 || dsymbol >= MAX_DCODES)
            return o.fail("invalid distance code");
        const uint32_t dist = dist_base[dsymbol] + r.take(dist_extra[dsymbol]);
        if (r.overrun)
            return o.fail("invalid distance code");
        // Only what has been written since the last reset may be copied.
        if (dist > o.s->written)
            return o.fail("invalid distance too far back");
        // Goes byte by byte because source and output may overlap: distance 1 and length 5 repeat
        // the last byte five times, each copy reading what the previous one put.
        for (uint32_t n = 0; n < len; n++) {
            const uint8_t byte = o.s->window[(o.s->next - dist) & (ZP_WINDOW - 1)];
            if (!o.put(byte))
                return ZP_BUFFER_ERROR;
        }
    }
}

int stored(bit_reader& r, inflater& o)
{
    r.align();
    const uint32_t len = uint32_t(r.byte()) | uint32_t(r.byte()) << 8;
    const uint32_t nlen = uint32_t(r.byte()) | uint32_t(r.byte()) << 8;
    // The second number is the complement of the first. The trailer passes as an empty block:
    // 0x0000 against 0xffff.
    if (r.overrun || len != (~nlen & 0xffff))
        return o.fail("invalid stored block lengths");
    for (uint32_t n = 0; n < len; n++) {
        const int byte = r.byte();
        if (r.overrun)
            return o.fail("invalid stored block lengths");
        if (!o.put(uint8_t(byte)))
            return ZP_BUFFER_ERROR;
    }
    return 0;
}

int fixed(bit_reader& r, inflater& o)
{
    static huffman lencode, distcode;
    static bool built;
    // The tables follow from constant code lengths, so they are built at the first fixed block and
    // reused after that.
    if (!built) {
        uint8_t lengths[FIX_LCODES];
        int symbol = 0;
        for (; symbol < 144; symbol++)
            lengths[symbol] = 8;
        for (; symbol < 256; symbol++)
            lengths[symbol] = 9;
        for (; symbol < 280; symbol++)
            lengths[symbol] = 7;
        for (; symbol < FIX_LCODES; symbol++)
            lengths[symbol] = 8;
        (void)build(&lencode, lengths, FIX_LCODES);
        for (symbol = 0; symbol < MAX_DCODES; symbol++)
            lengths[symbol] = 5;
        (void)build(&distcode, lengths, MAX_DCODES);
        built = true;
    }
    return codes(r, o, &lencode, &distcode);
}

int dynamic(bit_reader& r, inflater& o)
{
    const int nlen = int(r.take(5)) + 257, ndist = int(r.take(5)) + 1, ncode = int(r.take(4)) + 4;
    // The five-bit fields can express 288 and 32, above the limits. Within the limits the sum is
    // at most 316, which fits lengths.
    if (nlen > MAX_LCODES || ndist > MAX_DCODES)
        return o.fail("too many length or distance symbols");
    // Code lengths that the block does not send must read as zero, meaning unused.
    uint8_t lengths[MAX_CODES] = {};
    for (int n = 0; n < ncode; n++)
        lengths[code_length_order[n]] = uint8_t(r.take(3));
    // lencode serves twice, first for the code that packs the lengths and then for the literals.
    // build keeps no reference to lengths, so the array can be overwritten while lencode decodes.
    huffman& lencode = o.s->lencode;
    huffman& distcode = o.s->distcode;
    if (!build(&lencode, lengths, 19))
        return o.fail("oversubscribed dynamic bit lengths tree");
    for (int index = 0; index < nlen + ndist;) {
        int symbol = decode(r, &lencode);
        if (symbol < 0 || r.overrun)
            return o.fail("invalid bit length repeat");
        if (symbol < 16) {
            lengths[index++] = uint8_t(symbol);
            continue;
        }
        uint8_t value = 0;
        int repeat;
        if (symbol == 16) {
            if (index == 0)
                return o.fail("invalid bit length repeat");
            value = lengths[index - 1];
            repeat = 3 + int(r.take(2));
        } else if (symbol == 17) {
            repeat = 3 + int(r.take(3));
        } else {
            repeat = 11 + int(r.take(7));
        }
        // Literal and distance lengths form one sequence: a repeat may cross from the first into
        // the second, but not run past the end.
        if (index + repeat > nlen + ndist)
            return o.fail("invalid bit length repeat");
        while (repeat-- > 0)
            lengths[index++] = value;
    }
    // Without a code for it, the block could not end.
    if (lengths[END_OF_BLOCK] == 0)
        return o.fail("invalid literal/length code");
    if (!build(&lencode, lengths, nlen))
        return o.fail("oversubscribed literal/length tree");
    if (!build(&distcode, lengths + nlen, ndist))
        return o.fail("oversubscribed distance tree");
    return codes(r, o, &lencode, &distcode);
}

// Encoding.

struct bit_writer {
    uint8_t* out;
    size_t room;
    size_t at = 0;
    uint32_t bits = 0;
    int count = 0;
    bool full = false;

    // value must fit in n bits, or it would spill into the next field. Once the room is used up,
    // bytes are dropped and full stays set, so zp_deflate_packet needs to test it only at the end.
    void put(uint32_t value, int n)
    {
        bits |= value << count;
        count += n;
        while (count >= 8) {
            if (at < room)
                out[at++] = uint8_t(bits);
            else
                full = true;
            bits >>= 8;
            count -= 8;
        }
    }
    // Huffman codes go most significant bit first.
    void code(uint32_t value, int n)
    {
        // 0x30 in 8 bits, 00110000, becomes 00001100; put sends the lowest bit first, so the
        // code's top bit leads.
        uint32_t reversed = 0;
        for (int i = 0; i < n; i++)
            reversed |= ((value >> i) & 1) << (n - 1 - i);
        put(reversed, n);
    }
    void flush_byte()
    {
        if (count > 0)
            put(0, 8 - count);
    }
};

// Writes any symbol of the fixed literal/length code, end of block and match lengths included. 65
// becomes 0x30 + 65 = 0x71 in 8 bits, and 256 becomes seven zero bits.
void literal(bit_writer& w, int symbol)
{
    if (symbol < 144)
        w.code(0x30 + uint32_t(symbol), 8);
    else if (symbol < 256)
        w.code(0x190 + uint32_t(symbol - 144), 9);
    else if (symbol < 280)
        w.code(uint32_t(symbol - 256), 7);
    else
        w.code(0xc0 + uint32_t(symbol - 280), 8);
}

// Takes the largest base not above the value and sends the rest as extra bits. Length 14 gives
// symbol 266 and extra bit 1; distance 6 gives code 4, base 5 and extra bit 1.
void match(bit_writer& w, uint32_t len, uint32_t dist)
{
    int l = 0;
    while (l + 1 < int(sizeof length_base / sizeof length_base[0]) && length_base[l + 1] <= len)
        l++;
    literal(w, END_OF_BLOCK + 1 + l);
    w.put(len - length_base[l], length_extra[l]);
    int d = 0;
    while (d + 1 < MAX_DCODES && dist_base[d + 1] <= dist)
        d++;
    w.code(uint32_t(d), 5);
    w.put(dist - dist_base[d], dist_extra[d]);
}

// Reads three bytes, so callers first check that MIN_MATCH of them remain. Different triples can
// share a value, which is why the bytes are compared before a match is sent.
uint32_t hash3(const uint8_t* p)
{
    return ((uint32_t(p[0]) << 8) ^ (uint32_t(p[1]) << 4) ^ p[2]) & ((1u << ZP_HASH_BITS) - 1);
}

} // namespace

// window_size limits the distances sent, so window_bits must not exceed what the receiver was
// reset with. A head of -1 means no position yet.
void zp_deflate_reset(zp_deflate_state* s, int window_bits)
{
    s->window_size = 1u << window_bits;
    s->fill = 0;
    for (int32_t& head : s->head)
        head = -1;
}

// Returns the number of bytes written, or -1 if they did not fit. The history has taken in the
// packet either way; a receiver that gets it uncompressed keeps in step through
// zp_inflate_history. An empty packet gives two bytes, 0x02 and 0x00.
int zp_deflate_packet(zp_deflate_state* s, const uint8_t* data, size_t length, uint8_t* out, size_t room)
{
    bit_writer w{out, room};
    w.put(0, 1);     // not the last block
    w.put(FIXED, 2); // fixed codes
    while (length > 0) {
        // The history keeps the last window; a packet longer than it goes in pieces.
        const size_t piece = length < ZP_WINDOW ? length : ZP_WINDOW;
        if (s->fill + piece > sizeof s->history) {
            // Slides the last window to the front and moves the heads along, dropping those that
            // fall off. A piece is at most one window, so if history holds two, fill is above
            // ZP_WINDOW here and the difference is positive.
            const uint32_t shift = s->fill - ZP_WINDOW;
            memmove(s->history, s->history + shift, ZP_WINDOW);
            s->fill = ZP_WINDOW;
            for (int32_t& head : s->head)
                head = head >= int32_t(shift) ? head - int32_t(shift) : -1;
        }
        memcpy(s->history + s->fill, data, piece);
        const uint32_t end = s->fill + uint32_t(piece);
        for (uint32_t i = s->fill; i < end;) {
            uint32_t len = 0, dist = 0;
            if (i + MIN_MATCH <= end) {
                const uint32_t h = hash3(s->history + i);
                const int32_t candidate = s->head[h];
                // Each hash keeps its latest position, so a single candidate is tried, the nearest
                // one.
                s->head[h] = int32_t(i);
                if (candidate >= 0 && i - uint32_t(candidate) <= s->window_size) {
                    // A match ends with the piece, since the history holds nothing valid beyond
                    // it.
                    const uint32_t most = end - i < MAX_MATCH ? end - i : MAX_MATCH;
                    while (len < most && s->history[uint32_t(candidate) + len] == s->history[i + len])
                        len++;
                    dist = i - uint32_t(candidate);
                }
            }
            if (len >= MIN_MATCH) {
                match(w, len, dist);
                // Positions inside the match are entered too, so later data can match from its
                // middle. The last two bytes of a piece start no full triple and are left out.
                for (uint32_t k = i + 1; k < i + len && k + MIN_MATCH <= end; k++)
                    s->head[hash3(s->history + k)] = int32_t(k);
                i += len;
            } else {
                literal(w, s->history[i]);
                i++;
            }
        }
        s->fill = end;
        data += piece;
        length -= piece;
    }
    literal(w, END_OF_BLOCK);
    // The sync flush: an empty stored block, of which the receiver supplies the length bytes.
    w.put(0, 1);
    w.put(STORED, 2);
    w.flush_byte();
    return w.full ? -1 : int(w.at);
}

// With written at zero, any distance is refused until bytes have been decoded or fed in.
void zp_inflate_reset(zp_inflate_state* s, int window_bits)
{
    s->window_size = 1u << window_bits;
    s->next = 0;
    s->written = 0;
    memset(s->window, 0, sizeof s->window);
}

// Returns the number of bytes produced, or an error code with the reason in message. Bytes decoded
// before an error stay in the window.
int zp_inflate_packet(zp_inflate_state* s, const uint8_t* in, size_t length, uint8_t* out, size_t room)
{
    bit_reader r{in, length};
    inflater o{s, out, room};
    s->message = nullptr;
    // Usually ends through done, once the sender's empty stored block has used up the trailer. A
    // block marked last ends it too, and whatever follows is ignored.
    while (!r.done()) {
        const bool last = r.take(1);
        const uint32_t type = r.take(2);
        int result;
        switch (type) {
        case STORED:
            result = stored(r, o);
            break;
        case FIXED:
            result = fixed(r, o);
            break;
        case DYNAMIC:
            result = dynamic(r, o);
            break;
        default:
            return o.fail("invalid block type");
        }
        if (result != 0)
            return result;
        if (r.overrun)
            return o.fail("need more for packet flush");
        if (last)
            break;
    }
    return int(o.produced);
}

// Takes plain bytes into the window just as inflater::put does, without producing output. Data
// longer than the window overwrites its own beginning.
void zp_inflate_history(zp_inflate_state* s, const uint8_t* data, size_t length)
{
    for (size_t n = 0; n < length; n++) {
        s->window[s->next] = data[n];
        s->next = (s->next + 1) & (ZP_WINDOW - 1);
        if (s->written < s->window_size)
            s->written++;
    }
}
