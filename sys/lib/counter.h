// Event counters of 64 bits on a processor of 32.
//
// Like `++counter`, and no more atomic than that, but the high word is touched only when the low one wraps:
// a counted event on a hot path costs a load, an add and a store.
#pragma once

#include "lib/base.h"

#include <bit>

[[gnu::always_inline]] inline void count_event(uint64_t& counter)
{
    static_assert(std::endian::native == std::endian::little || std::endian::native == std::endian::big);
    constexpr unsigned LOW = std::endian::native == std::endian::little ? 0 : 1;
    auto* words = reinterpret_cast<uint32_t*>(&counter);
    if (unlikely(++words[LOW] == 0))
        ++words[1 - LOW];
}
