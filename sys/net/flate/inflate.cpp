// The decompressor's stream interface: the RFC 1950 wrapper around the block decoder, and the packet flush.
#include "lib/cstring.h"
#include "net/flate/inflate_private.h"

namespace {

// Unwraps one RFC 1950 stream, or a raw deflate stream, as a state machine that inflate() drives
// until it ends, fails or runs short. Header and trailer states take one byte each, so a call may
// stop between any two of them; the compressed data itself goes to inflate_blocks(), which manages
// its own input. The mode kept in the state carries the position from call to call, and an error
// leaves it where later calls fail too. inflateInit2_() must succeed before the other calls, and
// inflateEnd() releases what it allocated.
constexpr int MIN_WBITS = 8;
constexpr unsigned PRESET_DICT = 0x20;
constexpr unsigned HEADER_CHECK = 31; // the two header bytes, big-endian, are a multiple of this

} // namespace

// The mode names the next thing to read, so a four-byte field needs one mode per byte and no
// separate counter.
struct inflate_state {
    enum class inflate_mode : uint8_t {
        method,
        flag,
        dict4,
        dict3,
        dict2,
        dict1,
        dict0,
        blocks,
        check4,
        check3,
        check2,
        check1,
        done,
        bad,
    };
    inflate_mode mode;
    // Kept between calls because the header check needs both bytes, and the second may arrive in a
    // later call.
    unsigned method;    // the header's first byte
    uint32_t was, need; // the Adler-32 computed, and the one read from the trailer or dictionary identifier
    bool nowrap;        // raw deflate: no header or trailer
    unsigned wbits;
    inflate_blocks_state* blocks;
};

using inflate_mode = inflate_state::inflate_mode;

namespace {

// Only the first character of the version counts. The size comparison catches a caller built with
// another layout of the stream record, which is why it runs before any field is touched.
bool version_ok(const char* version, int stream_size)
{
    return version && version[0] == FLATE_VERSION[0] && stream_size == int(sizeof(flate_stream));
}

int bad(inflate_state* s, flate_stream* z, const char* message)
{
    s->mode = inflate_mode::bad;
    z->msg = message;
    return FLATE_DATA_ERROR;
}

// The caller must have checked that avail_in is not 0, since the unsigned count would wrap.
uint8_t next_byte(flate_stream* z)
{
    z->avail_in--;
    z->total_in++;
    return *z->next_in++;
}

} // namespace

// Starts a new stream with the same window size and wrapping; no memory is allocated or released.
int inflateReset(flate_stream* z)
{
    if (!z || !z->state.inflater)
        return FLATE_STREAM_ERROR;
    inflate_state* s = z->state.inflater;
    z->total_in = z->total_out = 0;
    z->msg = nullptr;
    s->mode = s->nowrap ? inflate_mode::blocks : inflate_mode::method;
    inflate_blocks_reset(s->blocks, z, nullptr);
    return FLATE_OK;
}

// Also cleans up a half-finished initialisation, when blocks may still be null.
int inflateEnd(flate_stream* z)
{
    if (!z || !z->state.inflater || !z->zfree)
        return FLATE_STREAM_ERROR;
    inflate_state* s = z->state.inflater;
    if (s->blocks)
        inflate_blocks_free(s->blocks, z);
    z->zfree(z->opaque, s);
    // A second call then gets a stream error instead of freeing the same memory twice.
    z->state.inflater = nullptr;
    return FLATE_OK;
}

int inflateInit2_(flate_stream* z, int window_bits, const char* version, int stream_size)
{
    if (!version_ok(version, stream_size))
        return FLATE_VERSION_ERROR;
    if (!z)
        return FLATE_STREAM_ERROR;
    z->msg = nullptr;
    if (!z->zalloc || !z->zfree)
        return FLATE_STREAM_ERROR;
    auto* s = static_cast<inflate_state*>(z->zalloc(z->opaque, 1, sizeof(inflate_state)));
    if (!s)
        return FLATE_MEM_ERROR;
    memset(s, 0, sizeof *s);
    // Attached before the remaining checks so that inflateEnd() can find and release it when one
    // of them fails.
    z->state.inflater = s;
    // A negative size asks for raw deflate: -15 means no wrapper and a window of 32768 bytes.
    if (window_bits < 0) {
        s->nowrap = true;
        window_bits = -window_bits;
    }
    if (window_bits < MIN_WBITS || window_bits > FLATE_MAX_WBITS) {
        inflateEnd(z);
        return FLATE_STREAM_ERROR;
    }
    s->wbits = unsigned(window_bits);
    // Raw data has no trailer to compare with, so the block decoder is told not to compute a
    // checksum.
    s->blocks = inflate_blocks_new(z, !s->nowrap, 1u << window_bits);
    if (!s->blocks) {
        inflateEnd(z);
        return FLATE_MEM_ERROR;
    }
    return inflateReset(z);
}

int inflate(flate_stream* z, int flush)
{
    // A null output pointer is accepted only with no room claimed behind it.
    if (!z || !z->state.inflater || !z->next_in || (!z->next_out && z->avail_out != 0))
        return FLATE_STREAM_ERROR;
    if (flush < FLATE_NO_FLUSH || flush > FLATE_FINISH)
        return FLATE_STREAM_ERROR;
    inflate_state* s = z->state.inflater;
    const uint32_t in_before = z->total_in, out_before = z->total_out;
    auto progress = [&] { return z->total_in != in_before || z->total_out != out_before; };

    for (;;) {
        // The modes left out here either manage their own input or read none. For the others this
        // guarantees the one byte that next_byte() takes.
        if (s->mode != inflate_mode::blocks && s->mode != inflate_mode::dict0 &&
            s->mode != inflate_mode::done && s->mode != inflate_mode::bad && z->avail_in == 0) {
            if (flush == FLATE_PACKET_FLUSH)
                return bad(s, z, "need more for packet flush");
            // Under FLATE_FINISH the input was meant to be complete, so running out is an error
            // even after progress.
            return progress() && flush != FLATE_FINISH ? FLATE_OK : FLATE_BUF_ERROR;
        }
        switch (s->mode) {
        case inflate_mode::method:
            s->method = next_byte(z);
            if ((s->method & 0x0f) != FLATE_DEFLATED)
                return bad(s, z, "unknown compression method");
            // A first byte of 0x78 gives 7 + 8 = 15, a 32 KB window, which is refused if this
            // stream was opened with less.
            if ((s->method >> 4) + 8 > s->wbits)
                return bad(s, z, "invalid window size");
            s->mode = inflate_mode::flag;
            break;
        case inflate_mode::flag: {
            const unsigned flags = next_byte(z);
            // For example 0x78 0x9c is 30876, which is 31 × 996, and passes.
            if ((s->method << 8 | flags) % HEADER_CHECK != 0)
                return bad(s, z, "incorrect header check");
            s->mode = flags & PRESET_DICT ? inflate_mode::dict4 : inflate_mode::blocks;
            break;
        }
        case inflate_mode::dict4:
            s->need = uint32_t(next_byte(z)) << 24;
            s->mode = inflate_mode::dict3;
            break;
        case inflate_mode::dict3:
            s->need += uint32_t(next_byte(z)) << 16;
            s->mode = inflate_mode::dict2;
            break;
        case inflate_mode::dict2:
            s->need += uint32_t(next_byte(z)) << 8;
            s->mode = inflate_mode::dict1;
            break;
        case inflate_mode::dict1:
            s->need += next_byte(z);
            // Tells the caller which dictionary the stream wants; the next call then fails in
            // dict0.
            z->adler = s->need;
            s->mode = inflate_mode::dict0;
            return FLATE_NEED_DICT;
        case inflate_mode::dict0:
            // No dictionary can be given to this library.
            s->mode = inflate_mode::bad;
            z->msg = "need dictionary";
            return FLATE_STREAM_ERROR;
        case inflate_mode::blocks: {
            const int r = inflate_blocks(s->blocks, z);
            if (r == FLATE_DATA_ERROR) {
                s->mode = inflate_mode::bad;
                return FLATE_DATA_ERROR;
            }
            if (r == FLATE_OK) {
                // Room left in the output means everything decoded has been handed over, so the
                // packet's data is complete.
                if (flush == FLATE_PACKET_FLUSH && z->avail_in == 0 && z->avail_out != 0) {
                    // The packet must end just after the type bits of an empty stored block.
                    if (inflate_packet_flush(s->blocks) != FLATE_OK)
                        return bad(s, z, "need more for packet flush");
                    return FLATE_OK;
                }
                return progress() ? FLATE_OK : FLATE_BUF_ERROR;
            }
            // Fetches the final checksum before restarting it, and drops the unused bits of the
            // last byte so that the trailer starts on a byte boundary.
            inflate_blocks_reset(s->blocks, z, &s->was);
            s->mode = s->nowrap ? inflate_mode::done : inflate_mode::check4;
            break;
        }
        case inflate_mode::check4:
            s->need = uint32_t(next_byte(z)) << 24;
            s->mode = inflate_mode::check3;
            break;
        case inflate_mode::check3:
            s->need += uint32_t(next_byte(z)) << 16;
            s->mode = inflate_mode::check2;
            break;
        case inflate_mode::check2:
            s->need += uint32_t(next_byte(z)) << 8;
            s->mode = inflate_mode::check1;
            break;
        case inflate_mode::check1:
            s->need += next_byte(z);
            if (s->was != s->need)
                return bad(s, z, "incorrect data check");
            s->mode = inflate_mode::done;
            break;
        case inflate_mode::done:
            // Input after the trailer is left unread, and further calls give the same result.
            return FLATE_STREAM_END;
        case inflate_mode::bad:
            return FLATE_DATA_ERROR;
        }
    }
}

int inflateIncomp(flate_stream* z)
{
    if (!z || !z->state.inflater)
        return FLATE_STREAM_ERROR;
    inflate_state* s = z->state.inflater;
    // With a wrapper, the header must have been read before history can be added.
    if (s->mode != inflate_mode::blocks)
        return FLATE_DATA_ERROR;
    return inflate_addhistory(s->blocks, z);
}
