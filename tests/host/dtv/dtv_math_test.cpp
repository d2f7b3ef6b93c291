// The demodulators' fixed-point logarithm, against values worked out from its defining formula, and against
// the true logarithm within the formula's error.
#include <gtest/gtest.h>

#include <cmath>

#include "dev/dtv/dtv_math.h"

namespace {

TEST(dtv_math, intlog10_gives_the_formulas_values)
{
    const std::pair<uint32_t, uint32_t> cases[] = {
        {0, 0},          {1, 0},           {2, 5050122},      {10, 16792588},
        {100, 33540809}, {1000, 50325038}, {65536, 80807096}, {4294967295u, 161614192},
    };
    for (auto [x, wanted] : cases)
        EXPECT_EQ(dtv_intlog10(x), wanted) << x;
}

TEST(dtv_math, intlog10_stays_near_the_true_logarithm)
{
    for (uint64_t x = 1; x <= 0xffffffffu; x = x * 3 + 1) {
        const double truth = std::log10(double(x)) * (1 << 24);
        EXPECT_NEAR(double(dtv_intlog10(uint32_t(x))), truth, truth * 0.002 + 2000) << x;
    }
}

} // namespace
