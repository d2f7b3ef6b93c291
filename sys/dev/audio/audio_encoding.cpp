// The encoding converters: G.711 mu-law and a-law, and linear samples of 8, 16 and 32 bits in either
// signedness and byte order, to and from the framework's signed 16-bit native samples.
//
// Each converts count x channels samples of the source format in one pass and keeps no state.
#include <array>
#include <bit>

#include "dev/audio/audio_if.h"
#include "lib/endian.h"

namespace {

// Sample conversion is done by one loop, convert_each, which every exported converter calls with a
// function for a single sample. The companded formats decode through tables built at compile time;
// mu-law is encoded by arithmetic and a-law by a table on the sample's top byte. The linear
// converters first ask layout_of about the outside format, srcfmt on the way in and dstfmt on the
// way out, and then flip the sign bit and swap bytes as it says.
constexpr int ULAW_BIAS = 132; // 0x84
constexpr uint8_t ULAW_SIGN = 0x80, ULAW_CLIPPED_MINUS_FOUR = 0x7f;
constexpr int ULAW_LARGEST = 32764;
constexpr uint8_t ALAW_POSITIVE_MASK = 0xd5, ALAW_NEGATIVE_MASK = 0x55, ALAW_OVERFLOW = 0x7f;
constexpr uint16_t UNSIGNED_16 = 0x8000;
constexpr uint8_t UNSIGNED_8 = 0x80;
constexpr unsigned CODE_IN_WORD_SHIFT = 16; // the codec's byte within a 32-bit DMA word

constexpr std::array<int16_t, 256> make_ulaw_table()
{
    std::array<int16_t, 256> table = {};
    for (unsigned code = 0; code < 256; code++) {
        // Mu-law codes are stored inverted, so the bits are turned back before the fields are
        // read. Code 0x00 gives u = 0xff, exponent 7 and mantissa 15: ((120 + 132) << 7) - 132 =
        // 32124, negated because the sign bit is set.
        const unsigned u = ~code & 0xff;
        const unsigned exponent = u >> 4 & 7, mantissa = u & 0xf;
        const int magnitude = (((int(mantissa) << 3) + ULAW_BIAS) << exponent) - ULAW_BIAS;
        table[code] = int16_t(u & ULAW_SIGN ? -magnitude : magnitude);
    }
    // The one code that does not follow the rule.
    table[ULAW_CLIPPED_MINUS_FOUR] = -4;
    // By the rule, code 0x7f would decode to 0, the same as 0xff. With -4 in its place, the sample
    // -4 survives encoding and decoding.
    return table;
}

constexpr std::array<int16_t, 256> make_alaw_table()
{
    std::array<int16_t, 256> table = {};
    for (unsigned code = 0; code < 256; code++) {
        const unsigned a = code ^ ALAW_NEGATIVE_MASK;
        const unsigned exponent = a >> 4 & 7, mantissa = a & 0xf;
        // Exponent 0 has no implied leading bit and exponent 1 has the same step of 16, so the
        // ranges join: mantissa 15 of exponent 0 gives 248, and mantissa 0 of exponent 1 gives
        // 264.
        const int magnitude =
            exponent == 0 ? int(mantissa << 4) + 8 : (int(mantissa << 4) + 0x108) << (exponent - 1);
        table[code] = int16_t(a & 0x80 ? magnitude : -magnitude);
    }
    return table;
}

// Indexed by the top byte of a sample.
constexpr std::array<uint8_t, 256> make_slinear8_to_alaw()
{
    constexpr int segment_ends[] = {0x1f, 0x3f, 0x7f, 0xff, 0x1ff, 0x3ff, 0x7ff, 0xfff};
    std::array<uint8_t, 256> table = {};
    for (unsigned byte = 0; byte < 256; byte++) {
        const int x = int(int8_t(byte)) * 256;
        int p = x >> 3;
        uint8_t mask = ALAW_POSITIVE_MASK;
        if (p < 0) {
            mask = ALAW_NEGATIVE_MASK;
            // Taking one off keeps both signs in the range 0 to 4095: the lowest byte, 0x80, gives
            // p = -4096 and so 4095.
            p = -p - 1;
        }
        // The first two segments share a step, hence the shift of 1 for both. Byte 0x10 gives p =
        // 512, which is segment 5 with mantissa 0, so 0x50 ^ 0xd5 = 0x85 is stored.
        int segment = 0;
        while (segment < 8 && p > segment_ends[segment])
            segment++;
        if (segment == 8)
            table[byte] = ALAW_OVERFLOW ^ mask;
        else
            table[byte] = uint8_t(((segment << 4) | ((segment < 2 ? p >> 1 : p >> segment) & 0xf)) ^ mask);
    }
    return table;
}

constexpr auto mulaw_to_slinear16 = make_ulaw_table();
constexpr auto alaw_to_slinear16 = make_alaw_table();
constexpr auto slinear8_to_alaw = make_slinear8_to_alaw();

// Adding the bias puts the highest set bit of m at bit 7 or above, so the bit's position gives the
// segment directly. For 100, m is 232: segment 0, and 232 >> 3 & 15 is 13, which gives 0xf2.
constexpr uint8_t compress_ulaw(int16_t sample)
{
    uint8_t sign;
    int m;
    if (sample >= 0) {
        sign = ULAW_SIGN;
        m = sample + ULAW_BIAS;
    } else {
        sign = 0;
        // The extra -1 makes -1 start at the same m as 0, namely 132, so that the two differ in
        // the sign bit alone: 0x7f and 0xff.
        m = -int(sample) + ULAW_BIAS - 1;
    }
    // Clipping must come before the segment is worked out: -32768 gives m = 32899, whose top bit
    // would make segment 8 and a negative exponent field.
    if (m >= ULAW_LARGEST)
        return sign;
    const int segment = (31 - std::countl_zero(uint32_t(m))) - 7;
    return uint8_t(sign | (7 - segment) << 4 | (15 - (m >> (segment + 3) & 15)));
}

static_assert(compress_ulaw(0) == 0xff && compress_ulaw(32767) == 0x80 && compress_ulaw(-32768) == 0x00);
static_assert(compress_ulaw(-1) == 0x7f && compress_ulaw(32632) == 0x80 && compress_ulaw(100) == 0xf2);
static_assert(mulaw_to_slinear16[0xff] == 0 && mulaw_to_slinear16[0x00] == -32124);
static_assert(mulaw_to_slinear16[0x80] == 32124 && alaw_to_slinear16[0xd5] == 8 &&
              alaw_to_slinear16[0x55] == -8);
static_assert(slinear8_to_alaw[0] == 0xd5 && slinear8_to_alaw[0xff] == 0x5a);

struct linear_layout {
    bool is_unsigned;
    bool swapped; // the other byte order than the machine's
};

// Big-endian encodings are the ones marked as swapped, which takes the machine to be
// little-endian. Samples of 8 bits have no byte order and are left alone.
linear_layout layout_of(const audio_pcm_format& f)
{
    const bool is_unsigned =
        f.encoding == AUDIO_ENCODING_ULINEAR_LE || f.encoding == AUDIO_ENCODING_ULINEAR_BE;
    const bool big = f.encoding == AUDIO_ENCODING_SLINEAR_BE || f.encoding == AUDIO_ENCODING_ULINEAR_BE;
    return {is_unsigned, f.stride != 8 && big};
}

constexpr uint16_t bswap(uint16_t v) { return bswap16(v); }
constexpr uint32_t bswap(uint32_t v) { return bswap32(v); }

// The source's channels count for both sides, so the destination must have room for as many
// samples; a converter never changes the number of channels.
int samples_of(const audio_filter_arg* arg) { return arg->count * int(arg->srcfmt->channels); }

// One body for every converter: read a sample of the source's kind, write one of the destination's.
template <typename From, typename To, typename Convert>
void convert_each(audio_filter_arg* arg, Convert convert)
{
    // Where To is wider than From, the buffers must not overlap, since writes would overtake the
    // samples still to be read.
    const auto* from = static_cast<const From*>(arg->src);
    auto* to = static_cast<To*>(arg->dst);
    for (int i = samples_of(arg); i > 0; i--)
        *to++ = convert(*from++);
}

} // namespace

void audio_mulaw_to_internal(audio_filter_arg* arg)
{
    convert_each<uint8_t, int16_t>(arg, [](uint8_t code) { return mulaw_to_slinear16[code]; });
}

void audio_internal_to_mulaw(audio_filter_arg* arg) { convert_each<int16_t, uint8_t>(arg, compress_ulaw); }

void audio_alaw_to_internal(audio_filter_arg* arg)
{
    convert_each<uint8_t, int16_t>(arg, [](uint8_t code) { return alaw_to_slinear16[code]; });
}

void audio_internal_to_alaw(audio_filter_arg* arg)
{
    // The cast to unsigned keeps the index within 0 to 255 for negative samples. The low byte has
    // no influence: 0 to 255 all become 0xd5.
    convert_each<int16_t, uint8_t>(arg, [](int16_t s) { return slinear8_to_alaw[uint16_t(s) >> 8]; });
}

void audio_mulaw32_to_internal(audio_filter_arg* arg)
{
    convert_each<uint32_t, int16_t>(
        arg, [](uint32_t word) { return mulaw_to_slinear16[uint8_t(word >> CODE_IN_WORD_SHIFT)]; });
}

void audio_internal_to_mulaw32(audio_filter_arg* arg)
{
    convert_each<int16_t, uint32_t>(
        arg, [](int16_t s) { return uint32_t(compress_ulaw(s)) << CODE_IN_WORD_SHIFT; });
}

void audio_linear8_to_internal(audio_filter_arg* arg)
{
    const uint8_t flip = layout_of(*arg->srcfmt).is_unsigned ? UNSIGNED_8 : 0;
    // Flipping the top bit moves the unsigned midpoint 0x80 to 0. The low byte is filled with
    // zeros, so the signed byte 0x7f becomes 32512, not 32767.
    convert_each<uint8_t, int16_t>(arg, [flip](uint8_t b) { return int16_t(uint16_t((b ^ flip) << 8)); });
}

void audio_internal_to_linear8(audio_filter_arg* arg)
{
    const uint8_t flip = layout_of(*arg->dstfmt).is_unsigned ? UNSIGNED_8 : 0;
    // The low byte is cut off, without rounding or dither.
    convert_each<int16_t, uint8_t>(arg, [flip](int16_t s) { return uint8_t((uint16_t(s) >> 8) ^ flip); });
}

void audio_linear16_to_internal(audio_filter_arg* arg)
{
    // The swap comes before the flip, because the sign bit is in its place only in native order.
    // Unsigned big-endian silence, bytes 80 00, is read as 0x0080, swapped to 0x8000 and flipped
    // to 0.
    const auto [is_unsigned, swapped] = layout_of(*arg->srcfmt);
    const uint16_t flip = is_unsigned ? UNSIGNED_16 : 0;
    convert_each<uint16_t, int16_t>(
        arg, [flip, swapped](uint16_t v) { return int16_t((swapped ? bswap(v) : v) ^ flip); });
}

void audio_internal_to_linear16(audio_filter_arg* arg)
{
    const auto [is_unsigned, swapped] = layout_of(*arg->dstfmt);
    const uint16_t flip = is_unsigned ? UNSIGNED_16 : 0;
    convert_each<int16_t, uint16_t>(arg, [flip, swapped](int16_t s) {
        // Going out, the order is reversed: the flip works on the native value and the swap comes
        // last.
        const uint16_t v = uint16_t(s) ^ flip;
        return swapped ? bswap(v) : v;
    });
}

void audio_linear32_to_internal(audio_filter_arg* arg)
{
    const auto [is_unsigned, swapped] = layout_of(*arg->srcfmt);
    const uint16_t flip = is_unsigned ? UNSIGNED_16 : 0;
    convert_each<uint32_t, int16_t>(arg, [flip, swapped](uint32_t v) {
        // The upper 16 bits of the native word are the sample and the rest is dropped, so a 16-bit
        // flip is enough here too.
        return int16_t(uint16_t((swapped ? bswap(v) : v) >> 16) ^ flip);
    });
}

void audio_internal_to_linear32(audio_filter_arg* arg)
{
    const auto [is_unsigned, swapped] = layout_of(*arg->dstfmt);
    const uint16_t flip = is_unsigned ? UNSIGNED_16 : 0;
    convert_each<int16_t, uint32_t>(arg, [flip, swapped](int16_t s) {
        const uint32_t v = uint32_t(uint16_t(s) ^ flip) << 16;
        return swapped ? bswap(v) : v;
    });
}
