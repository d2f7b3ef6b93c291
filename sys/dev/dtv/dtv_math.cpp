#include "dev/dtv/dtv_math.h"

namespace {

constexpr int FRACTION_BITS = 24;
constexpr uint32_t ONE = 1u << FRACTION_BITS, HALF = ONE / 2;
// 643/2136 approximates log10(2).
constexpr uint32_t LOG10_2_NUMERATOR = 643, LOG10_2_DENOMINATOR = 2136;

// The index of the highest set bit of a nonzero word.
int highest_bit(uint32_t x)
{
    int b = 0;
    for (int step = 16; step > 0; step /= 2) {
        if (x >> step) {
            x >>= step;
            b += step;
        }
    }
    return b;
}

} // namespace

uint32_t dtv_intlog10(uint32_t x)
{
    if (x == 0)
        return 0;
    const int b = highest_bit(x);
    // m = x with its top bit at bit 24: f = m / 2^24 lies in [1, 2).
    const uint32_t m = b <= FRACTION_BITS ? x << (FRACTION_BITS - b) : x >> (b - FRACTION_BITS);
    // 2^24 × (b + 1/2 + f/2 − 1/f): log2(x), exact at powers of two.
    const uint32_t log2 =
        (uint32_t(b) << FRACTION_BITS) + HALF + m / 2 - uint32_t((uint64_t{1} << (2 * FRACTION_BITS)) / m);
    return log2 / LOG10_2_DENOMINATOR * LOG10_2_NUMERATOR;
}
