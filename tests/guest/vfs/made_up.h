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

// Any of the twelve permission and set-id bits.
inline mode_t made_up_mode(test_random& dice) { return made_up_number(dice) & 07777; }

// Root or one of two users, as owner or group.
inline uint32_t made_up_owner(test_random& dice) { return dice.below(3) * 100; }

// Gives a name a made-up mode, or a made-up owner and group, as any caller may try; failures are the point.
inline void change_mode(test_random& dice, const char* name) { chmod(name, made_up_mode(dice)); }
inline void change_owner(test_random& dice, const char* name)
{
    chown(name, made_up_owner(dice), made_up_owner(dice));
}
