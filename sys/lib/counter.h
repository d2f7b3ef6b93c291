// Event counters of 64 bits on a processor of 32.
//
// Like `++counter`, and no more atomic than that, but the high word is touched only when the low one wraps:
// a counted event on a hot path costs a load, an add and a store.
#pragma once

#include "lib/base.h"

#include <bit>

static_assert(std::endian::native == std::endian::little || std::endian::native == std::endian::big);
inline constexpr unsigned COUNTER_LOW_WORD = std::endian::native == std::endian::little ? 0 : 1;

// count_event() in two halves, for a caller that reads the low word early, where its load fills a delay:
// the low word as the count makes it, and its store. Nothing may change the counter in between.
[[gnu::always_inline]] inline uint32_t counted_low_word(const uint64_t& counter)
{
    return reinterpret_cast<const uint32_t*>(&counter)[COUNTER_LOW_WORD] + 1;
}

[[gnu::always_inline]] inline void store_count(uint64_t& counter, uint32_t low)
{
    auto* words = reinterpret_cast<uint32_t*>(&counter);
    words[COUNTER_LOW_WORD] = low;
    if (unlikely(low == 0))
        ++words[1 - COUNTER_LOW_WORD];
}

[[gnu::always_inline]] inline void count_event(uint64_t& counter)
{
    store_count(counter, counted_low_word(counter));
}

// Like `--counter`, the high word touched only when the low one was zero.
[[gnu::always_inline]] inline void uncount_event(uint64_t& counter)
{
    auto* words = reinterpret_cast<uint32_t*>(&counter);
    if (unlikely(words[COUNTER_LOW_WORD]-- == 0))
        --words[1 - COUNTER_LOW_WORD];
}
