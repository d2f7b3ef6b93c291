// Numbers made up for the arguments of calls: mostly the edges where a check may be missing.
#pragma once

#include "check.h"

// Any word, a small count, 0 or all ones, or a single bit.
inline uint32_t made_up_number(test_random& dice)
{
    switch (dice.below(4)) {
    case 0:
        return dice.next();
    case 1:
        return dice.below(8);
    case 2:
        return -dice.below(2);
    default:
        return 1u << dice.below(32);
    }
}

// A small offset, a negative one, any 64 bits, or one just below the largest.
inline int64_t made_up_offset(test_random& dice)
{
    switch (dice.below(4)) {
    case 0:
        return dice.below(1 << 16);
    case 1:
        return -int64_t{dice.below(1 << 16)};
    case 2:
        return int64_t{dice.next()} << 32 | dice.next();
    default:
        return INT64_MAX - dice.below(1 << 16);
    }
}
