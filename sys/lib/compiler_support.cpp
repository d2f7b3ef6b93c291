// The routines that the compiler calls for what MIPS I has no instruction for. Nothing here may use the
// operation that it implements.
#include "lib/atomic.h"
#include "lib/bits.h"
#include "lib/endian.h"

namespace {

struct halves {
    uint32_t low, high;

    halves(uint32_t low_half, uint32_t high_half) : low(low_half), high(high_half) {}
    halves(uint64_t value) : low(value), high(value >> 32) {}
    operator uint64_t() const { return uint64_t{high} << 32 | low; }
};

// One 16-bit digit of a long division by a divisor whose top bit is set (Knuth's algorithm D).
// `remainder` is below the divisor, and takes `digit` as its new low digit.
uint32_t quotient_digit(uint32_t& remainder, uint16_t digit, uint32_t divisor)
{
    const uint32_t divisor_high = divisor >> 16, divisor_low = divisor & UINT16_MAX;
    uint32_t guess = remainder / divisor_high;

    for (uint32_t rest = remainder % divisor_high; rest <= UINT16_MAX; rest += divisor_high, --guess) {
        if (guess <= UINT16_MAX && guess * divisor_low <= (rest << 16 | digit))
            break;
    }
    remainder = (remainder << 16 | digit) - guess * divisor;
    return guess;
}

// The dividend's high half is below the divisor, so the quotient fits one word.
uint32_t divide_narrow(uint64_t dividend, uint32_t divisor)
{
    const int shift = __builtin_clz(divisor);
    auto [low, remainder] = halves(dividend << shift);
    const uint32_t upper = quotient_digit(remainder, low >> 16, divisor << shift);
    return upper << 16 | quotient_digit(remainder, low, divisor << shift);
}

uint64_t magnitude(int64_t value) { return value < 0 ? -static_cast<uint64_t>(value) : value; }

} // namespace

extern "C" {

uint64_t __udivdi3(uint64_t dividend, uint64_t divisor)
{
    const halves n(dividend), d(divisor);

    if (d.high == 0) {
        if (n.high == 0)
            return n.low / d.low;
        return halves(divide_narrow(halves(n.low, n.high % d.low), d.low), n.high / d.low);
    }
    if (dividend < divisor)
        return 0;

    // An estimate from the divisor's top 32 bits is the quotient or one more.
    const int shift = __builtin_clz(d.high);
    const uint32_t estimate = divide_narrow(dividend >> 1, halves(divisor << shift).high) >> (31 - shift);
    const uint32_t quotient = estimate - 1;
    return quotient + (dividend - quotient * divisor >= divisor);
}

uint64_t __umoddi3(uint64_t dividend, uint64_t divisor)
{
    return dividend - __udivdi3(dividend, divisor) * divisor;
}

int64_t __divdi3(int64_t dividend, int64_t divisor)
{
    const uint64_t quotient = __udivdi3(magnitude(dividend), magnitude(divisor));
    return (dividend < 0) != (divisor < 0) ? -quotient : quotient;
}

int64_t __moddi3(int64_t dividend, int64_t divisor)
{
    const uint64_t remainder = __umoddi3(magnitude(dividend), magnitude(divisor));
    return dividend < 0 ? -remainder : remainder;
}

uint64_t __ashldi3(uint64_t value, int count)
{
    const halves v(value);
    return count >= 32 ? halves(0, v.low << (count - 32))
                       : halves(v.low << count, v.high << count | v.low >> 1 >> (31 - count));
}

uint64_t __lshrdi3(uint64_t value, int count)
{
    const halves v(value);
    return count >= 32 ? halves(v.high >> (count - 32), 0)
                       : halves(v.low >> count | v.high << 1 << (31 - count), v.high >> count);
}

int64_t __ashrdi3(int64_t value, int count)
{
    return value < 0 ? ~__lshrdi3(~value, count) : __lshrdi3(value, count);
}

// 0, 1 or 2 for less, equal or greater.
int __ucmpdi2(uint64_t left, uint64_t right)
{
    const halves a(left), b(right);
    return a.high != b.high ? 2 * (a.high > b.high) : 1 + (a.low > b.low) - (a.low < b.low);
}

int __clzsi2(uint32_t value)
{
    int zeros = 0;
#pragma GCC unroll 5
    for (int width = 16; width != 0; width /= 2) {
        if (value >> (32 - width) == 0) {
            zeros += width;
            value <<= width;
        }
    }
    return zeros;
}

int __ctzsi2(uint32_t value) { return value ? lowest_set_bit(value) : 32; }
int __clzdi2(uint64_t value) { return value >> 32 ? __clzsi2(value >> 32) : 32 + __clzsi2(value); }
int __ctzdi2(uint64_t value) { return uint32_t(value) ? __ctzsi2(value) : 32 + __ctzsi2(value >> 32); }
int __popcountsi2(uint32_t value) { return popcount32(value); }
uint32_t __bswapsi2(uint32_t value) { return bswap32(value); }
uint64_t __bswapdi2(uint64_t value) { return bswap64(value); }

// The compiler's fetch-and-operate built-ins, on the one compare-and-swap there is.
uint32_t __sync_fetch_and_add_4(volatile void* word, uint32_t value)
{
    return atomic_fetch_add(static_cast<volatile uint32_t*>(word), value);
}

uint32_t __sync_fetch_and_or_4(volatile void* word, uint32_t bits)
{
    return atomic_fetch_or(static_cast<volatile uint32_t*>(word), bits);
}

uint32_t __sync_fetch_and_and_4(volatile void* word, uint32_t bits)
{
    return atomic_fetch_and(static_cast<volatile uint32_t*>(word), bits);
}
}
