// The processor's caches: their geometry, and the operations that mips_config_cache() chose for them.
//
// "Range" operations work by address and need the range mapped; "index" operations use the address only to
// select lines. The R3000's caches are physically indexed: give it direct-mapped addresses.
#pragma once

#include "arch/mips/param.h"

struct mips_cache_geometry {
    size_t size, line_size;
    unsigned ways;
    size_t way_size;
    vaddr_t way_mask;
    bool write_through;
};

struct mips_cache_description {
    mips_cache_geometry picache, pdcache, sdcache; // primary instruction and data; secondary
    bool sdcache_unified;
    size_t dcache_align; // the longest line, which DMA must not share with other data
    vaddr_t dcache_align_mask;
    vaddr_t prefer_mask;
    vaddr_t dcache_alias_mask, icache_alias_mask; // the address bits that make a page's colour
    bool dcache_virtual_alias, icache_virtual_alias;
};

struct mips_cache_operations {
    using whole = void (*)();
    using range = void (*)(vaddr_t va, size_t length);

    whole icache_sync_all;
    range icache_sync_range, icache_sync_range_index;

    whole pdcache_wbinv_all;
    range pdcache_wbinv_range, pdcache_wbinv_range_index, pdcache_inv_range, pdcache_wb_range;

    // What the operations above are composed of.
    range intern_icache_sync_range_index, intern_icache_sync_range;
    range intern_pdcache_wbinv_range_index, intern_sdcache_wbinv_range_index;

    // Null without a secondary cache.
    whole sdcache_wbinv_all;
    range sdcache_wbinv_range, sdcache_wbinv_range_index, sdcache_inv_range, sdcache_wb_range;
};

extern mips_cache_description mips_cache_info;
extern mips_cache_operations mips_cache_ops;

void mips_config_cache();

inline void mips_icache_sync_all() { mips_cache_ops.icache_sync_all(); }
inline void mips_icache_sync_range(vaddr_t va, size_t n) { mips_cache_ops.icache_sync_range(va, n); }
inline void mips_icache_sync_range_index(vaddr_t va, size_t n)
{
    mips_cache_ops.icache_sync_range_index(va, n);
}

// The data cache at both levels.
void mips_dcache_wbinv_all();
void mips_dcache_wbinv_range(vaddr_t va, size_t length);
void mips_dcache_wbinv_range_index(vaddr_t va, size_t length);
void mips_dcache_inv_range(vaddr_t va, size_t length);
void mips_dcache_wb_range(vaddr_t va, size_t length);

// Every cache, whole.
void mips_cache_sync_all();
