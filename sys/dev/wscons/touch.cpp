/*
 * Fits a map from raw panel coordinates to screen places and applies it to reports. A calibration
 * request checks its samples, fits each axis by least squares in exact 128-bit products, and then
 * replaces the whole state at once. tpcalib_trans() uses that state for each report, or passes the
 * report through while the saved sample count is TOUCH_UNCALIBRATED.
 */
#include "dev/wscons/touch.h"

#include <bit>
#include <optional>
#include <span>

#include "arch/mips/intr.h"
#include "kern/log/printf.h"

// Only the count is changed: it alone decides whether the factors and limits are used.
void tpcalib_reset(tpcalib_state* state) { state->saved.sample_count = TOUCH_UNCALIBRATED; }

int tpcalib_init(tpcalib_state* state)
{
    tpcalib_reset(state);
    return 0;
}

// Samples' coordinates lie within this of 0, far beyond any panel or screen: so the sums and their products
// below stay within 128 bits.
static constexpr int32_t COORDINATE_LIMIT = 1 << 24;
// A factor above this could not multiply a report's coordinate within 64 bits.
static constexpr int64_t FACTOR_LIMIT = int64_t{1} << 30;

namespace {

// A signed 128-bit number in two's complement, with the few operations the fit needs.
struct wide {
    // The order matters, as values are written {high, low}. Both halves are unsigned, so that
    // overflow wraps as two's complement needs.
    uint64_t high, low;

    static wide of(int64_t value) { return {value < 0 ? ~uint64_t{0} : 0, uint64_t(value)}; }
    bool negative() const { return high >> 63; }
    wide operator+(wide other) const
    {
        const uint64_t sum = low + other.low;
        // The low sum wrapped exactly if it came out smaller than one of its terms; that is the
        // carry. All ones plus 1 gives 0, and carries 1.
        return {high + other.high + (sum < low), sum};
    }
    wide operator-() const { return wide{~high, ~low} + of(1); }
    wide operator-(wide other) const { return *this + -other; }
    wide magnitude() const { return negative() ? -*this : *this; }
    // For shifts of 1 to 63 only: a shift of 0 would move `low` by 64 bits, which is undefined.
    wide shifted_left(int bits) const { return {high << bits | low >> (64 - bits), low << bits}; }
    // Compares without regard to sign, so it is meant for magnitudes.
    bool below(wide other) const { return high < other.high || (high == other.high && low < other.low); }
};

wide multiply(int64_t x, int64_t y)
{
    // Negated after the conversion, since negating the lowest int64_t itself would overflow.
    const uint64_t a = x < 0 ? -uint64_t(x) : uint64_t(x), b = y < 0 ? -uint64_t(y) : uint64_t(y);
    const uint64_t a0 = uint32_t(a), a1 = a >> 32, b0 = uint32_t(b), b1 = b >> 32;
    const uint64_t low = a0 * b0, cross = a0 * b1, other_cross = a1 * b0;
    // Three terms, each below 2^32, so the sum cannot overflow. Its upper half is the carry into
    // the high word.
    const uint64_t middle = (low >> 32) + uint32_t(cross) + uint32_t(other_cross);
    const wide product = {a1 * b1 + (cross >> 32) + (other_cross >> 32) + (middle >> 32),
                          middle << 32 | uint32_t(low)};
    return (x < 0) != (y < 0) ? -product : product;
}

// The quotient truncated toward zero, if it lies within `limit` of 0.
std::optional<int64_t> divide(wide dividend, wide divisor, int64_t limit)
{
    // Long division in binary, on magnitudes: each round brings down one bit and subtracts the
    // divisor if it fits. The sign is put back at the end, so -7 / 2 gives -3. The divisor must
    // not be 0, which the caller rules out.
    const wide n = dividend.magnitude(), d = divisor.magnitude();
    wide quotient = {0, 0}, rest = {0, 0};
    for (int bit = 127; bit >= 0; bit--) {
        const uint64_t next = (bit >= 64 ? n.high >> (bit - 64) : n.low >> bit) & 1;
        rest = rest.shifted_left(1);
        rest.low |= next;
        quotient = quotient.shifted_left(1);
        if (!rest.below(d)) {
            rest = rest - d;
            quotient.low |= 1;
        }
    }
    if (quotient.high != 0 || quotient.low > uint64_t(limit))
        return std::nullopt;
    const auto size = int64_t(quotient.low);
    return dividend.negative() != divisor.negative() ? -size : size;
}

} // namespace

// Fits y = (a * x1 + b * x2) / scale + c, where x1 and x2 are the raw coordinates and y is that member of the
// samples. False if they lie on a line, or if the factors are too large to be used.
static bool mra_Y_AX1_BX2_C(std::span<const touch_sample> samples, int32_t touch_sample::*y,
                            tpcalib_axis* fit)
{
    // The fit scales by shifting, which equals multiplying by the scale only for a power of two.
    static_assert(std::has_single_bit(unsigned(TPCALIB_SCALE)));
    constexpr int SCALE_BITS = std::countr_zero(unsigned(TPCALIB_SCALE));
    constexpr auto x1 = &touch_sample::raw_x, x2 = &touch_sample::raw_y;
    // Signed, because dividing a negative sum by an unsigned count would give a huge positive
    // mean.
    const int64_t n = samples.size();
    const auto mean = [&](auto column) {
        int64_t sum = 0;
        for (const touch_sample& sample : samples)
            sum += sample.*column;
        return sum / n;
    };
    const auto spread = [&](auto first, auto second) {
        int64_t sum = 0;
        for (const touch_sample& sample : samples)
            sum += int64_t{sample.*first} * sample.*second;
        // The sum of products of the distances from the means. For 0 and 10 in both columns the
        // mean is 5, and 100 - 2 * 25 = 50, which is 25 + 25.
        return sum - n * mean(first) * mean(second);
    };

    const int64_t s11 = spread(x1, x1), s22 = spread(x2, x2), s12 = spread(x1, x2);
    const int64_t s1y = spread(x1, y), s2y = spread(x2, y);
    // A single sample has spreads of 0 and so ends here, as it cannot fix two factors.
    const wide determinant = multiply(s11, s22) - multiply(s12, s12);
    if (determinant.high == 0 && determinant.low == 0)
        return false;
    // Solves the two normal equations by Cramer's rule. The shift comes before the division to
    // keep the fraction: a ratio of 1 to 2 becomes 1024 / 2 = 512, not 0.
    const auto a =
        divide((multiply(s22, s1y) - multiply(s12, s2y)).shifted_left(SCALE_BITS), determinant, FACTOR_LIMIT);
    const auto b =
        divide((multiply(s11, s2y) - multiply(s12, s1y)).shifted_left(SCALE_BITS), determinant, FACTOR_LIMIT);
    if (!a || !b)
        return false;
    // Chosen so that the mean raw point maps to the mean place.
    const int64_t c = mean(y) - (mean(x1) * *a + mean(x2) * *b) / TPCALIB_SCALE;
    if (c < INT32_MIN || c > INT32_MAX)
        return false;
    *fit = {int(*a), int(*b), int(c)};
    return true;
}

static bool within_limits(const touch_sample& sample)
{
    const auto within = [](int32_t coordinate) {
        return coordinate >= -COORDINATE_LIMIT && coordinate <= COORDINATE_LIMIT;
    };
    return within(sample.raw_x) && within(sample.raw_y) && within(sample.x) && within(sample.y);
}

static int set_calibration(tpcalib_state* state, const touch_calibration* wanted)
{
    if (wanted->sample_count > TOUCH_MAX_SAMPLES)
        return EINVAL;
    // The fits work on copies, so a failure on the second axis cannot leave a new x beside an old
    // y. With no samples the old factors stay, and only the saved record with its limits changes.
    tpcalib_axis x = state->x, y = state->y;
    if (wanted->sample_count > 0) {
        const std::span samples(wanted->samples, wanted->sample_count);
        for (const touch_sample& sample : samples)
            if (!within_limits(sample))
                return EINVAL;
        if (!mra_Y_AX1_BX2_C(samples, &touch_sample::x, &x) ||
            !mra_Y_AX1_BX2_C(samples, &touch_sample::y, &y)) {
            printf("tpcalib: MRA error\n");
            // A failed fit also drops the earlier calibration, whereas a sample out of range
            // leaves it in force.
            tpcalib_reset(state);
            return EINVAL;
        }
    }
    // Keeps interrupts at this level from converting a report with half of the new state. It is
    // taken only after the slow fit.
    spl_guard blocked(IPL_VM);
    *state = {x, y, *wanted};
    return 0;
}

int tpcalib_ioctl(tpcalib_state* state, ioctl_word cmd, void* data, int, lwp*)
{
    auto* calibration = static_cast<touch_calibration*>(data);
    switch (cmd) {
    case MSIOC_SET_CALIBRATION:
        return set_calibration(state, calibration);
    case MSIOC_GET_CALIBRATION:
        *calibration = state->saved;
        return 0;
    default:
        return EPASSON;
    }
}

void tpcalib_trans(const tpcalib_state* state, int raw_x, int raw_y, int* x, int* y)
{
    const auto convert = [=](const tpcalib_axis& axis, int low, int high) {
        // With a = 512, b = 0 and c = 10, a raw x of 100 gives 10 + 51200 / 1024 = 60; if the
        // upper limit is 50, the result is 50. The products need 64 bits.
        const int64_t place = axis.c + (int64_t{axis.a} * raw_x + int64_t{axis.b} * raw_y) / TPCALIB_SCALE;
        return int(min<int64_t>(max<int64_t>(place, low), high));
    };
    const touch_calibration& saved = state->saved;
    const bool raw = saved.sample_count == TOUCH_UNCALIBRATED;
    *x = raw ? raw_x : convert(state->x, saved.min_x, saved.max_x);
    *y = raw ? raw_y : convert(state->y, saved.min_y, saved.max_y);
}
