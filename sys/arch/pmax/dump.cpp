// Taking the machine down, and the crash dump: a header block and then all of memory, at the end of the dump
// device.
#include "abi/reboot.h"
#include "arch/mips/options.h"
#include "arch/mips/pmap_private.h"
#include "arch/mips/trap.h"
#include "arch/pmax/boot.h"
#include "arch/pmax/prom.h"
#include "kern/device/devsw.h"
#include "kern/device/pmf.h"
#include "kern/device/root.h"
#include "kern/init/init.h"
#include "kern/module/hook.h"
#include "kern/time/todr.h"
#include "kern/vfs/mount.h"
#include "lib/string.h"

// Shuts the machine down and, if RB_DUMP asks for it, writes memory to the dump device first.
// cpu_dumpconf() places the dump and leaves the result in dumplo and dumpsize, both 0 if it does
// not fit. dumpsys() then writes the header at dumplo and the memory clusters after it, in the
// order the header lists them. cpu_reboot() ends in the firmware.
long dumplo;
unsigned dumpsize;
pcb dumppcb; // for a debugger that reads the dump

static constexpr uint32_t DUMP_MAGIC = 0xca8f8b04;

// What a reader of the dump needs to follow kernel addresses.
struct dump_header {
    uint32_t magic;
    // 512 bytes less the two words up to here: 504.
    uint32_t size; // of the rest of the block
    paddr_t kernel_segtab;
    uint32_t reserved[2];
    uint32_t isa_level;
    uint32_t frame_shift, frame_mask, valid_bit; // of a page-table entry
    uint32_t cluster_count;
    memory_cluster clusters[MEM_CLUSTERS_MAX];
    // Fills the block: 40 bytes of fields, 256 of clusters and 216 here make 512. A new field or
    // another MEM_CLUSTERS_MAX needs a different padding.
    uint8_t padding[216];
};
static_assert(sizeof(dump_header) == DEV_BSIZE);

static constexpr int HEADER_BLOCKS = 1;

static unsigned cpu_dump_mempagecnt() { return physmem; }

// Puts the dump at the very end of the partition. For 8192 pages of 4 KB it needs 1 + 65536
// blocks, so on a partition of 100000 it starts at block 34463.
void cpu_dumpconf()
{
    constexpr int SPARED_BLOCKS = btodb(PAGE_SIZE); // at the partition's start, where a label may be
    const int available = dumpdev == DEV_NONE ? 0 : bdev_size(dumpdev);
    const int needed = HEADER_BLOCKS + btodb(ptoa(cpu_dump_mempagecnt()));
    // A size of -1 from bdev_size() fails this test too. A dump that fits starts at SPARED_BLOCKS
    // or later, so 0 in dumplo can stand for no room.
    const bool fits = needed + SPARED_BLOCKS <= available;
    dumplo = fits ? available - needed : 0;
    dumpsize = fits ? cpu_dump_mempagecnt() : 0;
}

static int cpu_dump()
{
    static dump_header header;
    header = {
        .magic = DUMP_MAGIC,
        .size = sizeof(header) - offsetof(dump_header, kernel_segtab),
        .kernel_segtab = mips_kseg_to_phys(reinterpret_cast<vaddr_t>(curcpu()->kernel_segtab)),
        .isa_level = cpu_is_mips3() ? 3u : 1u,
        .frame_shift = PAGE_SHIFT - pte_format.frame_shift,
        .frame_mask = pte_format.frame_mask,
        .valid_bit = pte_format.valid,
        .cluster_count = mem_cluster_cnt,
    };
    // Copies the whole array; cluster_count tells a reader how many entries count.
    memcpy(header.clusters, mem_clusters, sizeof(mem_clusters));
    return bdev_dump(dumpdev, dumplo, &header, sizeof(header));
}

static int dump_memory()
{
    constexpr size_t MB = 1024 * 1024;
    TRY(cpu_dump());
    mips_dcache_wbinv_all(); // lines of other colours are not seen through the direct map

    daddr_t block = dumplo + HEADER_BLOCKS;
    // Serves only the countdown on the console: 8 MB prints 8 down to 1. The clusters decide what
    // is written.
    size_t left = ptoa(dumpsize);
    for (unsigned i = 0; i < mem_cluster_cnt; i++) {
        // Memory is written in whole pages, so a partial page at a cluster's end is left out.
        const paddr_t start = mem_clusters[i].start, end = start + trunc_page(mem_clusters[i].size);
        for (paddr_t page = start; page < end; page += PAGE_SIZE) {
            if (left % MB == 0)
                printf_nolog("%ld ", long(left / MB));
            TRY(bdev_dump(dumpdev, block, reinterpret_cast<void*>(mips_phys_to_kseg0(page)), PAGE_SIZE));
            block += btodb(PAGE_SIZE);
            left -= PAGE_SIZE;
        }
    }
    return 0;
}

static void report_dump_result(int error)
{
    static constexpr struct {
        int error;
        const char* text;
    } results[] = {
        {0, "succeeded"},          {ENXIO, "device bad"}, {EFAULT, "device not ready"},
        {EINVAL, "area improper"}, {EIO, "i/o error"},    {EINTR, "aborted from console"},
    };
    for (const auto& result : results) {
        if (result.error == error)
            return printf("%s\n", result.text);
    }
    printf("error %d\n", error);
}

void dumpsys()
{
    constexpr int READING_TIME = 5'000'000;
    // Comes before the checks, so dumppcb is filled in even when no dump can be made.
    savectx(&dumppcb);
    const bdevsw* driver = dumpdev == DEV_NONE ? nullptr : bdevsw_lookup(dumpdev);
    if (!driver || !driver->psize)
        return;
    // 0 means that no place has been worked out, or that the dump did not fit; either way it is
    // tried again now.
    if (dumpsize == 0)
        cpu_dumpconf();
    if (dumplo <= 0)
        return printf("\ndump to dev %u,%u not possible\n", major(dumpdev), minor(dumpdev));

    printf("\ndumping to dev %u,%u offset %ld\n", major(dumpdev), minor(dumpdev), dumplo);
    printf("dump ");
    if (bdev_size(dumpdev) == -1)
        return printf("area unavailable\n");
    report_dump_result(dump_memory());
    printf("\n\n");
    delay(READING_TIME);
}

void cpu_reboot(int requested, const char* bootstr)
{
    if (curlwp->uarea)
        savectx(lwp_getpcb(curlwp));

    // What failed this early would fail again.
    const int howto = requested | (cold ? RB_HALT : boothowto & RB_HALT);
    // During a cold start the file systems, the clock and the dump are all skipped, and the
    // machine halts whatever was requested.
    if (!cold) {
        boothowto = howto;
        if (!(howto & RB_NOSYNC)) {
            vfs_shutdown();
            resettodr();
        }
        // File systems are written out before this, as their disk transfers need interrupts. The
        // dump runs after it, with interrupts blocked.
        splhigh();
        if (howto & RB_DUMP)
            dumpsys();
    }

    doshutdownhooks();
    pmf_system_shutdown(boothowto);
    printf("%s\n\n", howto & RB_HALT ? "halted." : "rebooting...");
    // The cache operations may not be set up yet if the kernel stops very early, so the pointer is
    // tested first.
    if (mips_cache_ops.pdcache_wbinv_all)
        mips_dcache_wbinv_all(); // for the message buffer
    prom_halt(howto & RB_HALT, bootstr);
}
