// The boot messages that describe the processor.
#include "arch/mips/cache.h"
#include "arch/mips/options.h"
#include "kern/log/printf.h"
#include "lib/string.h"

static constexpr size_t KB = 1024;

// Returns null for a unit it cannot name, and the caller then prints the raw identifier.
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
    // Two processors of other makers carry the unit inside and answer with their own identifiers.
    constexpr unsigned BUILT_IN[] = {0x21, 0x30};
    const unsigned implementation = prid_implementation(fpu_id);
    const unsigned cpu_implementation = prid_implementation(mips_options.cpu_id);
    // Tested ahead of the table, so that these processors' units are not named after an entry
    // whose index their identifier happens to match.
    if (cpu_implementation == BUILT_IN[0] || cpu_implementation == BUILT_IN[1])
        return "built-in FPU";
    // An identifier of 0 lands on entry 0, software emulation. The bound keeps larger
    // implementation numbers from reading past the table.
    if (prid_company(fpu_id) == 0 && implementation < countof(fputab))
        return fputab[implementation];
    return implementation == cpu_implementation ? "built-in FPU" : nullptr;
}

// The older processors split the revision into a major and a minor number.
static void print_revision(uint32_t id)
{
    // With company 0, a low byte of 0x30 prints as "Rev. 3.0"; with another company the revision
    // is printed as one number.
    if (prid_company(id) != 0)
        aprint_normal(" Rev. %d", prid_revision(id));
    else
        aprint_normal(" Rev. %d.%d", field_get(id, bits(7, 4)), field_get(id, bits(3, 0)));
}

// Owns its text, so a temporary can be passed straight to a print call: it lives until the end of
// that full expression. The longest fixed text takes 22 bytes with its terminator, and a way count
// of three digits fills all 24.
struct associativity {
    char text[24];

    explicit associativity(const mips_cache_geometry& cache)
    {
        // A way count of 0 stands for fully associative, so it must not reach the numeric format.
        if (cache.ways == 1)
            strlcpy(text, "direct-mapped", sizeof(text));
        else if (cache.ways == 0)
            strlcpy(text, "fully set-associative", sizeof(text));
        else
            snprintf(text, sizeof(text), "%d-way set-associative", cache.ways);
    }
};

static const char* write_policy(const mips_cache_geometry& cache)
{
    return cache.write_through ? "write-through" : "write-back";
}

static void describe_mips1_caches(device* dev)
{
    const auto &icache = mips_cache_info.picache, &dcache = mips_cache_info.pdcache;
    // The TLB size shares the instruction cache's line, so it needs a line of its own when there
    // is no such cache.
    if (icache.size)
        aprint_normal_dev(dev, "%dKB/%dB %s Instruction cache, %d TLB entries\n", icache.size / KB,
                          icache.line_size, associativity(icache).text, mips_options.tlb_entries);
    else
        aprint_normal_dev(dev, "%d TLB entries\n", mips_options.tlb_entries);
    if (dcache.size)
        aprint_normal_dev(dev, "%dKB/%dB %s %s Data cache\n", dcache.size / KB, dcache.line_size,
                          associativity(dcache).text, write_policy(dcache));
}

// Each pair of bits in PageMask quadruples the page.
static void print_largest_page()
{
    unsigned size = PAGE_SIZE / KB;
    const char* unit = "KMGTPE";
    // A TLB entry maps a pair of pages, so the mask's ones start one bit above the page offset.
    // With 4 KB pages, a mask of 0x1ffe000 shifts down to 0xfff, six pairs of ones: 4 KB grows
    // through 16, 64 and 256 KB, then 1 and 4 MB, to 16 MB.
    for (uint32_t mask = mips_options.tlb_pg_mask >> (PAGE_SHIFT + 1); (mask & 3) == 3; mask >>= 2) {
        size *= 4;
        // Testing for equality is enough when the size starts at 4: it goes 16, 64, 256, 1024 and
        // becomes 1 of the next unit.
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
    // Left without a newline, because print_largest_page() finishes the line.
    aprint_normal_dev(dev, "%d TLB entries", mips_options.tlb_entries);
    print_largest_page();
    aprint_normal_dev(dev, "%dKB/%dB %s L1 instruction cache\n", info.picache.size / KB,
                      info.picache.line_size, associativity(info.picache).text);
    aprint_normal_dev(dev, "%dKB/%dB %s %s %sL1 data cache\n", info.pdcache.size / KB, info.pdcache.line_size,
                      associativity(info.pdcache).text, write_policy(info.pdcache),
                      mips_options.cpu_flags & CPU_MIPS_D_CACHE_COHERENT ? "coherent " : "");
    if (info.sdcache.size)
        aprint_normal_dev(dev, "%dKB/%dB %s %s L2 %s cache\n", info.sdcache.size / KB, info.sdcache.line_size,
                          associativity(info.sdcache).text, write_policy(info.sdcache),
                          info.sdcache_unified ? "unified" : "data");
}

static void print_company(device* dev, unsigned company)
{
    constexpr unsigned INGENIC = 225;
    if (company < countof(cidnames)) {
        aprint_normal("%s ", cidnames[company]);
    } else if (company == INGENIC) {
        aprint_normal("Ingenic ");
    } else {
        aprint_normal("Unknown Company ID - 0x%x", company);
        aprint_normal_dev(dev, "\n");
    }
}

// Needs mips_options filled in, and the cache geometry too. The model pointer is followed without
// a test, so even an unrecognized processor must have an entry, one with a null name.
void cpu_identify(device* dev)
{
    const uint32_t cpu_id = mips_options.cpu_id, fpu_id = mips_options.fpu_id;
    const cpu_model_entry* model = mips_options.cpu;
    if (model->company != 0)
        print_company(dev, model->company);
    if (model->name)
        aprint_normal("%s (0x%x)", model->name, cpu_id);
    else
        aprint_normal("unknown CPU type (0x%x)", cpu_id);
    print_revision(cpu_id);
    if (const char* name = fpu_name(fpu_id))
        aprint_normal(" with %s", name);
    else
        aprint_normal(" with unknown FPC type (0x%x)", fpu_id);
    // An identifier of 0 carries no revision to show.
    if (fpu_id != 0)
        print_revision(fpu_id);
    if (mips_options.cpu_flags & CPU_MIPS_HAVE_DSP_R2)
        aprint_normal(" and DSPv2");
    aprint_normal("\n");

    if (model->company == 0 && cpu_id > UINT16_MAX) {
        aprint_normal_dev(dev, "NOTE: top 8 bits of prehistoric PRID not 0!\n");
        aprint_normal_dev(dev, "Please report these boot messages.\n");
    }
    switch (mips_options.cpu_arch) {
    case CPU_ARCH_MIPS1:
        return describe_mips1_caches(dev);
    case CPU_ARCH_MIPS3:
    case CPU_ARCH_MIPS4:
    case CPU_ARCH_MIPS32:
    case CPU_ARCH_MIPS64:
    case CPU_ARCH_MIPS32R2:
    case CPU_ARCH_MIPS64R2:
        return describe_mips3_caches(dev);
    default:
        panic("cpu_identify: impossible");
    }
}
