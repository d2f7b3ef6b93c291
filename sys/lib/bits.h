// Bit counting, bit fields and bitmaps.
#pragma once

#include "lib/base.h"

constexpr uint32_t bit(unsigned number) { return uint32_t{1} << number; }

// The mask of bits `high` down to `low`, both included.
constexpr uint32_t bits(unsigned high, unsigned low)
{
    return (~uint32_t{0} >> (31 - high)) & (~uint32_t{0} << low);
}

// The place of the lowest set bit of a word that has one, counted from 0, without a call: the bit alone times
// a de Bruijn sequence puts a different pattern in the top five bits for each place.
inline constexpr uint8_t DE_BRUIJN_PLACE[32] = {0,  1,  28, 2,  29, 14, 24, 3, 30, 22, 20, 15, 25, 17, 4,  8,
                                                31, 27, 13, 23, 21, 19, 16, 7, 26, 12, 18, 6,  11, 5,  10, 9};
constexpr int lowest_set_bit(uint32_t value)
{
    constexpr uint32_t SEQUENCE = 0x077cb531;
    return DE_BRUIJN_PLACE[((value & -value) * SEQUENCE) >> 27];
}

// The position of the lowest and of the highest set bit, counted from 1; 0 for 0.
constexpr int ffs(uint32_t value) { return value ? __builtin_ctz(value) + 1 : 0; }
constexpr int fls(uint32_t value) { return value ? 32 - __builtin_clz(value) : 0; }
constexpr int ffs64(uint64_t value)
{
    return uint32_t(value) ? ffs(value) : value ? 32 + ffs(value >> 32) : 0;
}
constexpr int fls64(uint64_t value) { return value >> 32 ? 32 + fls(value >> 32) : fls(value); }

// Rounds down; the value must not be 0.
constexpr int ilog2(uint32_t value) { return fls(value) - 1; }

constexpr unsigned popcount32(uint32_t value)
{
    value -= value >> 1 & 0x55555555;
    value = (value & 0x33333333) + (value >> 2 & 0x33333333);
    value = (value + (value >> 4)) & 0x0f0f0f0f;
    return value * 0x01010101 >> 24;
}

constexpr unsigned popcount(unsigned value) { return popcount32(value); }
constexpr unsigned popcountl(unsigned long value)
{
    return popcount32(value) + popcount32(static_cast<uint64_t>(value) >> 32);
}

// Reads the field under `mask` as a number, and places a number there.
constexpr uint32_t field_get(uint32_t word, uint32_t mask) { return (word & mask) / (mask & -mask); }
constexpr uint32_t field_put(uint32_t value, uint32_t mask) { return value * (mask & -mask) & mask; }

// Bitmaps in arrays of any unsigned type, lowest bit first.
template <typename Word>
constexpr bool bitmap_test(const Word* map, size_t index)
{
    return map[index / (8 * sizeof(Word))] >> index % (8 * sizeof(Word)) & 1;
}

template <typename Word>
constexpr void bitmap_set(Word* map, size_t index)
{
    map[index / (8 * sizeof(Word))] |= Word{1} << index % (8 * sizeof(Word));
}

template <typename Word>
constexpr void bitmap_clear(Word* map, size_t index)
{
    map[index / (8 * sizeof(Word))] &= ~(Word{1} << index % (8 * sizeof(Word)));
}
