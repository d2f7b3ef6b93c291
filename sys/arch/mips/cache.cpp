/*
 * Chooses the routines that write back and invalidate the processor's caches, and records the
 * geometry they work from. mips_config_cache() fills two shared records, mips_cache_info and
 * mips_cache_ops, and has to run before the other entry points, whose function pointers are null
 * until then. R3000-style processors get routines that end in r3k_invalidate(); the R4000 gets
 * template instances made for its line sizes. The mips_dcache functions then work on the primary
 * cache first and on the secondary where its pointers are set.
 */
#include "arch/mips/cache.h"

#include "arch/mips/cache_lines.h"
#include "arch/mips/options.h"
#include "lib/default_ops.h"
#include "uvm/uvm.h"

mips_cache_description mips_cache_info;
mips_cache_operations mips_cache_ops;

namespace {

constexpr auto& info = mips_cache_info;
constexpr auto& ops = mips_cache_ops;

// R2000 and R3000: physically indexed and written through, so there is never anything to write back.

constexpr uint32_t R3K_DCACHE = SR1_ISOLATE_CACHE;
constexpr uint32_t R3K_ICACHE = SR1_ISOLATE_CACHE | SR1_SWAP_CACHES;
constexpr size_t R3K_LINE_SIZE = 4;

// Widens the range to whole units of 32 bytes: 0x80001010 with length 0x30 becomes 0x80001000 to
// 0x80001040, two units.
void r3k_invalidate_range(vaddr_t va, size_t length, size_t cache_size, uint32_t cache)
{
    // An empty range at an unaligned address would otherwise round out to a whole unit.
    if (length == 0 || cache_size == 0)
        return;
    vaddr_t start = rounddown2(va, R3K_INVALIDATE_UNIT);
    vaddr_t end = roundup2(va + length, R3K_INVALIDATE_UNIT);
    // No TLB miss can be taken with a cache isolated, so a mapped address costs the whole cache.
    if (end - start >= cache_size || !mips_kseg0_p(va)) {
        // The caches are physically indexed and direct-mapped, so a stretch of direct-mapped
        // addresses as long as the cache reaches all of its lines, wherever the caller's range
        // lies.
        start = MIPS_KSEG0_START;
        end = start + cache_size;
    }
    r3k_invalidate(start, end, cache);
}

void r3k_icache_sync_range(vaddr_t va, size_t length)
{
    r3k_invalidate_range(va, length, info.picache.size, R3K_ICACHE);
}

void r3k_pdcache_inv_range(vaddr_t va, size_t length)
{
    r3k_invalidate_range(va, length, info.pdcache.size, R3K_DCACHE);
}

void r3k_icache_sync_all() { r3k_icache_sync_range(MIPS_KSEG0_START, info.picache.size); }
void r3k_pdcache_wbinv_all() { r3k_pdcache_inv_range(MIPS_KSEG0_START, info.pdcache.size); }

// Describes a direct-mapped cache: one way as large as the cache. The mask needs a power of two,
// as 16 KB gives 0x3fff. The whole record is overwritten, so fields not named here return to zero.
void set_geometry(mips_cache_geometry* cache, size_t size, size_t line_size)
{
    *cache = {.size = size, .line_size = line_size, .ways = 1, .way_size = size, .way_mask = size - 1};
}

void r3k_configure()
{
    set_geometry(&info.picache, r3k_size_cache(R3K_ICACHE), R3K_LINE_SIZE);
    set_geometry(&info.pdcache, r3k_size_cache(R3K_DCACHE), R3K_LINE_SIZE);
    // Has to follow set_geometry(), which resets it. mips_cache_sync_all() relies on it to know
    // that the data cache needs a call of its own.
    info.pdcache.write_through = true;

    ops.icache_sync_all = r3k_icache_sync_all;
    ops.icache_sync_range = ops.icache_sync_range_index = r3k_icache_sync_range;
    ops.pdcache_wbinv_all = r3k_pdcache_wbinv_all;
    // With nothing to write back, writing back and invalidating comes down to invalidating, so one
    // routine serves all three. The secondary cache's pointers stay null.
    ops.pdcache_wbinv_range = ops.pdcache_wbinv_range_index = ops.pdcache_inv_range = r3k_pdcache_inv_range;
    ops.pdcache_wb_range = voidop;
}

// R4000 and R4400: virtually indexed write-back primary caches, and perhaps a physically indexed secondary.

constexpr uint32_t CONFIG_DCACHE_LONG_LINES = bit(4);
constexpr uint32_t CONFIG_ICACHE_LONG_LINES = bit(5);
constexpr uint32_t CONFIG_DCACHE_SIZE = bits(8, 6);
constexpr uint32_t CONFIG_ICACHE_SIZE = bits(11, 9);
constexpr uint32_t CONFIG_NO_SCACHE = bit(17);
constexpr uint32_t CONFIG_SCACHE_SPLIT = bit(21);
constexpr uint32_t CONFIG_SCACHE_LINE = bits(23, 22);

constexpr size_t R4K_CACHE_BASE = 4096;
constexpr size_t R4K_SHORT_LINE = 16;
constexpr vaddr_t R4K_COHERENCY_MASK = 0x7fff; // the address bits that the secondary cache compares
constexpr size_t LINES_PER_BLOCK = 32;

// The operation and the offset are encoded in the instruction, so both must be compile-time
// constants. The memory clobber stops the compiler from moving stores across the operation.
template <r4k_cache_op Op, size_t Offset>
[[gnu::always_inline]] inline void cache_line(vaddr_t va)
{
    asm volatile(".set push\n.set mips3\n cache %0, %1(%2)\n.set pop"
                 :
                 : "i"(Op), "i"(Offset), "r"(va)
                 : "memory");
}

template <r4k_cache_op Op, size_t LineSize>
void cache_r4k_doop(vaddr_t va, size_t length)
{
    if (length == 0)
        return;
    // Counts from the start of the first line: with 16-byte lines, 8 bytes that begin 12 into a
    // line make howmany(20, 16), or 2 lines.
    size_t lines = howmany(length + va % LineSize, LineSize);
    va = rounddown2(va, LineSize);
    // Unrolled so that 32 lines cost one round of loop overhead; 70 lines take two blocks and then
    // six single steps.
    for (; lines >= LINES_PER_BLOCK; lines -= LINES_PER_BLOCK, va += LINES_PER_BLOCK * LineSize) {
        [va]<size_t... Line>(std::index_sequence<Line...>) { (cache_line<Op, Line * LineSize>(va), ...); }
        (std::make_index_sequence<LINES_PER_BLOCK>{});
    }
    for (; lines > 0; lines--, va += LineSize)
        cache_line<Op, 0>(va);
    asm volatile(".set push\n.set mips3\n sync\n.set pop");
}

// Even an index operation translates its address, and the caller's may belong to another process.
template <r4k_cache_op Op, size_t LineSize, mips_cache_geometry mips_cache_description::*Cache>
void cache_r4k_by_index(vaddr_t va, size_t length)
{
    const mips_cache_geometry& cache = info.*Cache;
    // Keeps just the bits that select a line and puts them at a direct-mapped address, which needs
    // no TLB entry. In an 8 KB cache 0x00403010 becomes 0x80001010. A run past the end of the way
    // wraps to its first lines, so more than the cache's size would only repeat work.
    cache_r4k_doop<Op, LineSize>(mips_phys_to_kseg0(va & cache.way_mask), min(length, cache.size));
}

void r4k_pdcache_wbinv_all_generic()
{
    ops.intern_pdcache_wbinv_range_index(MIPS_KSEG0_START, info.pdcache.size);
}

void r4k_sdcache_wbinv_all_generic()
{
    ops.intern_sdcache_wbinv_range_index(MIPS_KSEG0_START, info.sdcache.size);
}

// New instructions are still in the data cache, where instruction fetch does not look.
void r4k_icache_sync_all_generic()
{
    mips_dcache_wbinv_all();
    ops.intern_icache_sync_range_index(MIPS_KSEG0_START, info.picache.size);
}

void r4k_icache_sync_range_generic(vaddr_t va, size_t length)
{
    // The write-back must come first: a fetch after the invalidation but before the write-back
    // could load the old instructions again. The data lines may stay, as they then agree with
    // memory.
    mips_dcache_wb_range(va, length);
    ops.intern_icache_sync_range(va, length);
}

void r4k_icache_sync_range_index_generic(vaddr_t va, size_t length)
{
    // Selecting by index has no operation that writes back and keeps the line, so this variant
    // empties the data lines as well.
    mips_dcache_wbinv_range_index(va, length);
    ops.intern_icache_sync_range_index(va, length);
}

template <size_t LineSize>
void r4k_choose_icache_routines()
{
    ops.intern_icache_sync_range = cache_r4k_doop<ICACHE_HIT_INV, LineSize>;
    ops.intern_icache_sync_range_index =
        cache_r4k_by_index<ICACHE_INDEX_INV, LineSize, &mips_cache_description::picache>;
    ops.icache_sync_all = r4k_icache_sync_all_generic;
    ops.icache_sync_range = r4k_icache_sync_range_generic;
    ops.icache_sync_range_index = r4k_icache_sync_range_index_generic;
}

template <size_t LineSize>
void r4k_choose_pdcache_routines()
{
    ops.pdcache_wbinv_all = r4k_pdcache_wbinv_all_generic;
    ops.pdcache_wbinv_range = cache_r4k_doop<PDCACHE_HIT_WB_INV, LineSize>;
    ops.pdcache_inv_range = cache_r4k_doop<PDCACHE_HIT_INV, LineSize>;
    ops.pdcache_wb_range = cache_r4k_doop<PDCACHE_HIT_WB, LineSize>;
    ops.pdcache_wbinv_range_index = ops.intern_pdcache_wbinv_range_index =
        cache_r4k_by_index<PDCACHE_INDEX_WB_INV, LineSize, &mips_cache_description::pdcache>;
}

// The size is passed by value before set_geometry() overwrites the record it came from, so it
// survives.
template <size_t LineSize>
void r4k_configure_sdcache()
{
    // The size is the board's, from mips_machdep_cache_config(): no register tells.
    set_geometry(&info.sdcache, info.sdcache.size, LineSize);
    ops.sdcache_wbinv_all = r4k_sdcache_wbinv_all_generic;
    ops.sdcache_wbinv_range = cache_r4k_doop<SDCACHE_HIT_WB_INV, LineSize>;
    ops.sdcache_inv_range = cache_r4k_doop<SDCACHE_HIT_INV, LineSize>;
    ops.sdcache_wb_range = cache_r4k_doop<SDCACHE_HIT_WB, LineSize>;
    ops.sdcache_wbinv_range_index = ops.intern_sdcache_wbinv_range_index =
        cache_r4k_by_index<SDCACHE_INDEX_WB_INV, LineSize, &mips_cache_description::sdcache>;
}

void mips3_get_cache_config(uint32_t config)
{
    auto line_size = [config](uint32_t long_lines) { return R4K_SHORT_LINE << bool(config & long_lines); };
    // Sizes are 4096 shifted by a three-bit field, so a field of 2 means 16 KB. Line sizes are 16
    // bytes, doubled when the bit is set.
    set_geometry(&info.picache, R4K_CACHE_BASE << field_get(config, CONFIG_ICACHE_SIZE),
                 line_size(CONFIG_ICACHE_LONG_LINES));
    set_geometry(&info.pdcache, R4K_CACHE_BASE << field_get(config, CONFIG_DCACHE_SIZE),
                 line_size(CONFIG_DCACHE_LONG_LINES));
}

void r4k_configure()
{
    const uint32_t config = mips3_cp0_config_read();
    mips3_get_cache_config(config);
    // The line size is tested once, here; the chosen instances have it built in. The two caches
    // may differ in it.
    config& CONFIG_ICACHE_LONG_LINES ? r4k_choose_icache_routines<32>() : r4k_choose_icache_routines<16>();
    config& CONFIG_DCACHE_LONG_LINES ? r4k_choose_pdcache_routines<32>() : r4k_choose_pdcache_routines<16>();

    // What remains are the index bits above the page offset: with 4 KB pages a 16 KB cache gives
    // 0x3000, four colours, and a 4 KB cache gives zero, no aliases.
    info.icache_alias_mask = trunc_page(info.picache.way_mask);
    info.dcache_alias_mask = trunc_page(info.pdcache.way_mask);
    if (config & CONFIG_NO_SCACHE) {
        // mips_machdep_cache_config() set a size without knowing whether the cache exists.
        // Clearing the record also leaves a line size of zero, which drops out of the alignment
        // computed later.
        info.sdcache = {};
        info.icache_virtual_alias = info.icache_alias_mask != 0;
        info.dcache_virtual_alias = info.dcache_alias_mask != 0;
        info.prefer_mask = info.dcache_virtual_alias ? info.pdcache.way_mask : 0;
        return;
    }

    // The secondary cache notices aliases by itself and raises a coherency exception, which is merely slow.
    static constexpr void (*by_line_size[])() = {r4k_configure_sdcache<16>, r4k_configure_sdcache<32>,
                                                 r4k_configure_sdcache<64>, r4k_configure_sdcache<128>};
    // The two-bit field is the index: 0 to 3 stand for lines of 16, 32, 64 and 128 bytes.
    by_line_size[field_get(config, CONFIG_SCACHE_LINE)]();
    info.sdcache_unified = !(config & CONFIG_SCACHE_SPLIT);
    // Replaces the mask taken from the primary cache: what counts now is the set of bits that the
    // secondary compares, 0x7000 above a 4 KB page. The virtual alias flags stay false on this
    // path.
    info.dcache_alias_mask = trunc_page(R4K_COHERENCY_MASK);
    info.prefer_mask = R4K_COHERENCY_MASK;
}

void mips_dcache_compute_align()
{
    info.dcache_align = max(info.pdcache.line_size, info.sdcache.line_size);
    info.dcache_align_mask = info.dcache_align - 1;
}

// The order matters: dirty primary lines move down first, so that the secondary's write-back takes
// them on to memory. The other way round they would be left in the secondary.
void on_both_levels(mips_cache_operations::range primary, mips_cache_operations::range secondary, vaddr_t va,
                    size_t length)
{
    primary(va, length);
    if (secondary)
        secondary(va, length);
}

} // namespace

// Expects the processor's identifier in mips_options and the secondary cache's size in
// mips_cache_info.
void mips_config_cache()
{
    switch (unsigned implementation = prid_implementation(mips_options.cpu_id)) {
    case MIPS_R2000:
    case MIPS_R3000:
        r3k_configure();
        break;
    case MIPS_R4000:
        r4k_configure();
        break;
    default:
        panic("can't handle primary cache on impl 0x%x", implementation);
    }
    mips_dcache_compute_align();
    // One colour for each page of a way, so 16 KB with 4 KB pages gives 4. A way smaller than a
    // page would give zero, hence the lower limit.
    uvmexp.ncolors = max<size_t>(atop(info.pdcache.way_size), 1);
}

void mips_dcache_wbinv_all()
{
    ops.pdcache_wbinv_all();
    if (ops.sdcache_wbinv_all)
        ops.sdcache_wbinv_all();
}

void mips_dcache_wbinv_range(vaddr_t va, size_t length)
{
    on_both_levels(ops.pdcache_wbinv_range, ops.sdcache_wbinv_range, va, length);
}

void mips_dcache_wbinv_range_index(vaddr_t va, size_t length)
{
    on_both_levels(ops.pdcache_wbinv_range_index, ops.sdcache_wbinv_range_index, va, length);
}

// Drops dirty data without writing it. Whole lines go, so other data that shares the first or last
// line is lost with them.
void mips_dcache_inv_range(vaddr_t va, size_t length)
{
    on_both_levels(ops.pdcache_inv_range, ops.sdcache_inv_range, va, length);
}

void mips_dcache_wb_range(vaddr_t va, size_t length)
{
    on_both_levels(ops.pdcache_wb_range, ops.sdcache_wb_range, va, length);
}

void mips_cache_sync_all()
{
    ops.icache_sync_all();
    if (info.pdcache.write_through) // otherwise that has emptied the data caches already
        ops.pdcache_wbinv_all();
}
