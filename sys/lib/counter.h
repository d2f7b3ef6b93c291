// Event counters of 64 bits on a processor of 32.
//
// Like `++counter`, and no more atomic than that, but the high word is touched only when the low one wraps:
// a counted event on a hot path costs a load, an add and a store.
#pragma once

#include "lib/base.h"

#include <bit>

static_assert(std::endian::native == std::endian::little || std::endian::native == std::endian::big);
inline constexpr unsigned COUNTER_LOW_WORD = std::endian::native == std::endian::little ? 0 : 1;

[[gnu::always_inline]] inline void count_event(uint64_t& counter)
{
    auto* words = reinterpret_cast<uint32_t*>(&counter);
    if (unlikely(++words[COUNTER_LOW_WORD] == 0))
        ++words[1 - COUNTER_LOW_WORD];
}

// Like `--counter`, the high word touched only when the low one was zero.
[[gnu::always_inline]] inline void uncount_event(uint64_t& counter)
{
    auto* words = reinterpret_cast<uint32_t*>(&counter);
    if (unlikely(words[COUNTER_LOW_WORD]-- == 0))
        --words[1 - COUNTER_LOW_WORD];
}
