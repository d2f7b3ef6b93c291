// Finding physical memory and handing it over, and what the memory devices may reach of it.
#include "arch/mips/bus.h"
#include "arch/mips/memory_access.h"
#include "arch/mips/pmap_private.h"
#include "arch/pmax/boot.h"
#include "arch/pmax/platform.h"
#include "arch/pmax/prom.h"
#include "kern/log/msgbuf.h"
#include "uvm/physseg.h"

static constexpr paddr_t MB = 1024 * 1024;
static constexpr paddr_t MOST_MEMORY = 480 * MB; // the devices lie above

memory_cluster mem_clusters[MEM_CLUSTERS_MAX];
unsigned mem_cluster_cnt;
constinit vaddr_t physmem_boardmax = mips_phys_to_kseg1(MOST_MEMORY);

static bool page_is_memory(vaddr_t page)
{
    constexpr uint32_t PATTERN = 0xa5a5a5a5;
    constexpr unsigned OTHER_WORD = 4;
    auto* words = reinterpret_cast<volatile uint32_t*>(page);
    if (badaddr(words, sizeof(*words)))
        return false;

    const uint32_t first = words[0], other = words[OTHER_WORD];
    words[0] = PATTERN;
    words[OTHER_WORD] = ~PATTERN; // or a floating bus would echo the pattern
    wbflush();
    if (words[0] != PATTERN)
        return false;
    words[0] = first;
    words[OTHER_WORD] = other;
    return true;
}

int memsize_scan(vaddr_t first_free)
{
    paddr_t end = round_page(mips_kseg_to_phys(first_free));
    while (mips_phys_to_kseg1(end) < physmem_boardmax && page_is_memory(mips_phys_to_kseg1(end)))
        end += PAGE_SIZE;
    mem_clusters[0] = {0, end};
    mem_cluster_cnt = 1;
    platform.bus_reset();
    return atop(end);
}

// The firmware writes its bitmap where the kernel ends, which may be close to where memory ends: a bitmap
// for all the memory the boards can have must find room there.
static bool room_for_bitmap(vaddr_t first_free, unsigned pages_per_byte)
{
    const paddr_t start = mips_kseg_to_phys(first_free);
    const paddr_t end = start + sizeof(prom_bitmap) + MOST_MEMORY / (pages_per_byte * PAGE_SIZE);
    for (paddr_t page = trunc_page(start); page < end; page += PAGE_SIZE) {
        if (!page_is_memory(mips_phys_to_kseg1(page)))
            return false;
    }
    return true;
}

// A byte of the bitmap counts only if all of its pages are there. Runs beyond the table's room are lost.
// Without room for the bitmap the kernel nearly fills memory, and probing finds where it ends.
int memsize_bitmap(vaddr_t first_free)
{
    constexpr unsigned PAGES_PER_BYTE = 8;
    if (!room_for_bitmap(first_free, PAGES_PER_BYTE))
        return memsize_scan(first_free);
    auto* bitmap = reinterpret_cast<prom_bitmap*>(first_free);
    const size_t length = prom_getbitmap(bitmap);
    if (length == 0)
        return memsize_scan(first_free);

    const uint64_t span = PAGES_PER_BYTE * bitmap->page_size;
    // The bytes whose memory ends within MOST_MEMORY, counted once rather than multiplied out for each; a
    // cluster is a run of full bytes.
    const size_t usable = span ? size_t(min<uint64_t>(length, MOST_MEMORY / span)) : length;
    for (size_t i = 0; i < usable;) {
        if (bitmap->bits[i] != UINT8_MAX) {
            i++;
            continue;
        }
        size_t end = i + 1;
        while (end < usable && bitmap->bits[end] == UINT8_MAX)
            end++;
        if (mem_cluster_cnt == MEM_CLUSTERS_MAX)
            break;
        mem_clusters[mem_cluster_cnt++] = {i * span, (end - i) * span};
        i = end;
    }
    for (unsigned i = 0; i < mem_cluster_cnt; i++)
        printf("segment %2d start %08lx size %08lx\n", i, long(mem_clusters[i].start),
               long(mem_clusters[i].size));
    return length * PAGES_PER_BYTE;
}

// The kernel, with the exception vectors below it, takes up the start of memory.
static size_t load_piece(paddr_t start, paddr_t end, paddr_t kernel_end, int free_list)
{
    if (start >= end)
        return 0;
    if (end <= kernel_end) {
        printf("skipping %#x @ %#x (kernel)\n", end - start, start);
        return 0;
    }
    start = max(start, kernel_end);
    printf("adding %#x @ %#x to freelist %d\n", end - start, start, free_list);
    uvm_page_physload(atop(start), atop(end), atop(start), atop(end), free_list);
    return atop(end - start);
}

size_t mips_page_physload(vaddr_t kernel_end)
{
    size_t loaded = 0;
    constexpr paddr_t FIRST8_END = 8 * MB; // kept for last, for the devices that reach no further
    const paddr_t reserved = round_page(mips_kseg_to_phys(kernel_end));
    for (unsigned i = 0; i < mem_cluster_cnt; i++) {
        const auto [first, size] = mem_clusters[i];
        const paddr_t start = round_page(first), end = trunc_page(first + size);
        if (start >= end) {
            printf("phys segment: %#x @ %#x (short)\n", paddr_t(size), start);
            continue;
        }
        printf("phys segment: %#x @ %#x\n", end - start, start);
        loaded += load_piece(max(start, PAGE_SIZE), min(end, FIRST8_END), reserved, VM_FREELIST_FIRST8);
        loaded += load_piece(max(start, FIRST8_END), end, reserved, VM_FREELIST_DEFAULT);
    }
    return loaded;
}

// The last page of memory is the same one at every boot, so the previous run's messages are still in it.
// Its lines must reach memory before a reboot for that; cpu_reboot() sees to it.
void mips_init_msgbuf()
{
    const uvm_physseg_t last = uvm_physseg_get_last();
    if (!uvm_physseg_valid_p(last))
        return printf("WARNING: %d bytes not available for msgbuf in last cluster (%d used)\n", PAGE_SIZE, 0);
    const paddr_t frame = uvm_physseg_get_end(last) - 1;
    uvm_physseg_unplug(frame, 1);
    initmsgbuf(reinterpret_cast<void*>(mips_phys_to_kseg0(ptoa(frame))), PAGE_SIZE);
}

// With holes in memory, some of it lies beyond its total size, and some addresses below that are not memory.
int mm_md_physacc(paddr_t address, int)
{
    for (unsigned i = 0; i < mem_cluster_cnt; i++) {
        if (address - mem_clusters[i].start < mem_clusters[i].size)
            return 0;
    }
    return EFAULT;
}

int mm_md_kernacc(void* address, int protection, bool* direct_mapped)
{
    const auto va = reinterpret_cast<vaddr_t>(address);
    *direct_mapped = mips_kseg0_p(va);
    if (*direct_mapped)
        return mm_md_physacc(mips_kseg_to_phys(va), protection);
    return va >= VM_MIN_KERNEL_ADDRESS ? 0 : EFAULT;
}

bool mm_md_direct_mapped_phys(paddr_t address, vaddr_t* mapped)
{
    if (mips_kseg0_p(address))
        *mapped = mips_kseg_to_phys(address);
    return mips_kseg0_p(address);
}
