// The test image fills freed memory and new kernel stacks with a pattern, and keeps the least room that any
// finished thread left on its kernel stack. A system test reads the figures by their symbols.
#include "kern/alloc/debug_fill.h"
#include "alloc/freed_watch.h"
#include "arch/mips/cache.h"
#include "arch/mips/intr.h"
#include "arch/mips/pcb.h"
#include "arch/mips/pmap.h"
#include "kern/log/printf.h"
#include "kern/vfs/buf.h"
#include "lib/atomic.h"
#include "lib/string.h"

size_t kstack_least_free = USPACE;
size_t kstack_measured;

static void fill(void* memory, size_t size)
{
    auto* word = static_cast<uint32_t*>(memory);
    for (; size >= sizeof(*word); size -= sizeof(*word))
        *word++ = FREED_MEMORY_PATTERN;
    auto* byte = reinterpret_cast<uint8_t*>(word);
    for (unsigned i = 0; i < size; i++)
        byte[i] = uint8_t(FREED_MEMORY_PATTERN >> 8 * i);
}

struct freed_watch freed_watch;

void debug_fill_freed(void* memory, size_t size)
{
    if (memory == freed_watch.block) {
        memcpy(freed_watch.held, memory, size < sizeof(freed_watch.held) ? size : sizeof(freed_watch.held));
        freed_watch.size = size;
        freed_watch.block = nullptr;
    }
    fill(memory, size);
}

bool debug_page_fills = true;

// Through the direct map, leaving no line in the cache that could alias a later mapping of the page.
void debug_fill_freed_page(paddr_t page)
{
    const vaddr_t va = pmap_md_pool_phystov(page);
    fill(reinterpret_cast<void*>(va), PAGE_SIZE);
    mips_dcache_wbinv_range(va, PAGE_SIZE);
}

// The stack grows down from below the user's registers towards the control block.
static uint32_t* stack_bottom(vaddr_t uarea) { return reinterpret_cast<uint32_t*>(uarea + sizeof(pcb)); }
static uint32_t* stack_top(vaddr_t uarea) { return reinterpret_cast<uint32_t*>(uarea + USER_FRAME_OFFSET); }

void debug_fill_stack(vaddr_t uarea)
{
    for (uint32_t* word = stack_bottom(uarea); word < stack_top(uarea); word++)
        *word = FREED_MEMORY_PATTERN;
}

void debug_measure_stack(vaddr_t uarea)
{
    const uint32_t* word = stack_bottom(uarea);
    while (word < stack_top(uarea) && *word == FREED_MEMORY_PATTERN)
        word++;
    const size_t free = reinterpret_cast<vaddr_t>(word) - reinterpret_cast<vaddr_t>(stack_bottom(uarea));
    const int s = splhigh();
    kstack_least_free = free < kstack_least_free ? free : kstack_least_free;
    kstack_measured++;
    splx(s);
}

bool debug_buffer_checks = true;

// A record may run past the end as its type is declared, as directory entries of their longest name do, so
// only its start must lie inside.
void debug_check_buffer_access(const buf* bp, size_t offset, size_t size)
{
    if (offset >= size_t(bp->b_bcount) && !(offset == size_t(bp->b_bcount) && size == 0))
        panic("buffer %p: %zu bytes at %zu, past its %d", bp, size, offset, bp->b_bcount);
}
