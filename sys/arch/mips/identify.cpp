// The boot messages that describe the processor.
#include "arch/mips/cache.h"
#include "arch/mips/options.h"
#include "kern/log/printf.h"

static constexpr size_t KB = 1024;

static const char* fpu_name(uint32_t fpu_id)
{
    static constexpr const char* fputab[] = {
        "software emulated floating point",
        "MIPS R2360 Floating Point Board",
        "MIPS R2010 FPC",
        "MIPS R3010 FPC",
        "MIPS R6010 FPC",
        "MIPS R4010 FPC",
    };
    const unsigned implementation = prid_implementation(fpu_id);
    if (prid_company(fpu_id) == 0 && implementation < countof(fputab))
        return fputab[implementation];
    return implementation == prid_implementation(mips_options.cpu_id) ? "built-in FPU" : nullptr;
}

static void print_revision(uint32_t id)
{
    aprint_normal(" Rev. %d.%d", field_get(id, bits(7, 4)), field_get(id, bits(3, 0)));
}

// Every cache of these processors has one way.
static constexpr char ASSOCIATIVITY[] = "direct-mapped";

static const char* write_policy(const mips_cache_geometry& cache)
{
    return cache.write_through ? "write-through" : "write-back";
}

static void describe_mips1_caches(device* dev)
{
    const auto &icache = mips_cache_info.picache, &dcache = mips_cache_info.pdcache;
    if (icache.size)
        aprint_normal_dev(dev, "%dKB/%dB %s Instruction cache, %d TLB entries\n", icache.size / KB,
                          icache.line_size, ASSOCIATIVITY, mips_options.tlb_entries);
    else
        aprint_normal_dev(dev, "%d TLB entries\n", mips_options.tlb_entries);
    if (dcache.size)
        aprint_normal_dev(dev, "%dKB/%dB %s %s Data cache\n", dcache.size / KB, dcache.line_size,
                          ASSOCIATIVITY, write_policy(dcache));
}

// Each pair of bits in PageMask quadruples the page.
static void print_largest_page()
{
    unsigned size = PAGE_SIZE / KB;
    const char* unit = "KMGTPE";
    for (uint32_t mask = mips_options.tlb_pg_mask >> (PAGE_SHIFT + 1); (mask & 3) == 3; mask >>= 2) {
        size *= 4;
        if (size == KB) {
            size = 1;
            unit++;
        }
    }
    aprint_normal(", %d%cB max page size\n", size, *unit);
}

static void describe_mips3_caches(device* dev)
{
    const auto& info = mips_cache_info;
    aprint_normal_dev(dev, "%d TLB entries", mips_options.tlb_entries);
    print_largest_page();
    aprint_normal_dev(dev, "%dKB/%dB %s L1 instruction cache\n", info.picache.size / KB,
                      info.picache.line_size, ASSOCIATIVITY);
    aprint_normal_dev(dev, "%dKB/%dB %s %s L1 data cache\n", info.pdcache.size / KB, info.pdcache.line_size,
                      ASSOCIATIVITY, write_policy(info.pdcache));
    if (info.sdcache.size)
        aprint_normal_dev(dev, "%dKB/%dB %s %s L2 %s cache\n", info.sdcache.size / KB, info.sdcache.line_size,
                          ASSOCIATIVITY, write_policy(info.sdcache),
                          info.sdcache_unified ? "unified" : "data");
}

void cpu_identify(device* dev)
{
    const uint32_t cpu_id = mips_options.cpu_id, fpu_id = mips_options.fpu_id;
    aprint_normal("%s (0x%x)", mips_options.cpu->name, cpu_id);
    print_revision(cpu_id);
    if (const char* name = fpu_name(fpu_id))
        aprint_normal(" with %s", name);
    else
        aprint_normal(" with unknown FPC type (0x%x)", fpu_id);
    if (fpu_id != 0)
        print_revision(fpu_id);
    aprint_normal("\n");

    if (cpu_id > UINT16_MAX) {
        aprint_normal_dev(dev, "NOTE: top 8 bits of prehistoric PRID not 0!\n");
        aprint_normal_dev(dev, "Please report these boot messages.\n");
    }
    cpu_is_mips3() ? describe_mips3_caches(dev) : describe_mips1_caches(dev);
}
