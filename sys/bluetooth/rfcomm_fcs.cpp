// The RFCOMM frame check sequence: the reflected CRC-8 of the serial multiplexer standard (polynomial
// x^8 + x^2 + x + 1), started at 0xff, its complement sent.
#include "bluetooth/rfcomm_fcs.h"

namespace {

// Bit-reflected, the polynomial is 0xe0.
constexpr auto crctable = [] {
    struct {
        uint8_t v[256];
    } t = {};
    for (unsigned i = 0; i < 256; i++) {
        unsigned c = i;
        for (int bit = 0; bit < 8; bit++)
            c = c & 1 ? (c >> 1) ^ 0xe0 : c >> 1;
        t.v[i] = uint8_t(c);
    }
    return t;
}();

} // namespace

uint8_t rfcomm_fcs_sum(const uint8_t* bytes, size_t length, uint8_t sum)
{
    for (size_t i = 0; i < length; i++)
        sum = crctable.v[sum ^ bytes[i]];
    return sum;
}

uint8_t rfcomm_fcs(const uint8_t* bytes, size_t length)
{
    return uint8_t(0xff - rfcomm_fcs_sum(bytes, length));
}

bool rfcomm_fcs_good(const uint8_t* bytes, size_t length, uint8_t fcs)
{
    const uint8_t sum = rfcomm_fcs_sum(bytes, length);
    return crctable.v[sum ^ fcs] == RFCOMM_FCS_GOOD;
}
