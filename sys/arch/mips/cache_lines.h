// The means by which the two processor families reach their cache lines.
#pragma once

#include "lib/base.h"

// Operation codes of the R4000's cache instruction.
enum r4k_cache_op : unsigned {
    ICACHE_INDEX_INV = 0x00,
    ICACHE_HIT_INV = 0x10,
    PDCACHE_INDEX_WB_INV = 0x01,
    PDCACHE_HIT_INV = 0x11,
    PDCACHE_HIT_WB_INV = 0x15,
    PDCACHE_HIT_WB = 0x19,
    SDCACHE_INDEX_WB_INV = 0x03,
    SDCACHE_HIT_INV = 0x13,
    SDCACHE_HIT_WB_INV = 0x17,
    SDCACHE_HIT_WB = 0x1b,
};

inline constexpr size_t R3K_CACHE_MIN = 512;
inline constexpr size_t R3K_CACHE_MAX = 256 * 1024;
inline constexpr size_t R3K_INVALIDATE_UNIT = 32;

// These isolate the R3000's cache that `status` selects.
extern "C" {
size_t r3k_size_cache(uint32_t status);
void r3k_invalidate(vaddr_t start, vaddr_t end, uint32_t status);
}
