// DMA maps and DMA memory. Nothing is bounced; the work is in cutting segments and in keeping the caches
// right.
#include "arch/mips/bus.h"

#include "arch/mips/options.h"
#include "arch/mips/pmap_private.h"
#include "kern/alloc/kmem.h"
#include "kern/fd/uio.h"
#include "kern/proc/proc.h"
#include "kern/socket/mbuf.h"
#include "lib/default_ops.h"
#include "uvm/uvm.h"

// Builds the DMA operations that drivers reach through pmax_default_bus_dma_tag. A map is created
// once with room for a fixed number of segments, then loaded, synced around each transfer and
// unloaded as often as the driver likes. The load entry points funnel through load() into
// _bus_dmamap_load_buffer(), which turns virtual ranges into physical segments and records the
// virtual address of each. The sync routines later walk those segments to find the cache lines
// concerned. DMA memory is allocated as pages, mapped, and given back in the reverse order.
// pmax_bus_dma_init() must run before the first sync on an R3000, since the table starts out with
// the other processors' routine.
static EVCNT_DEFINE(bus_dma_creates, EVCNT_TYPE_MISC, "busdma", "creates");
static EVCNT_DEFINE(bus_dma_destroys, EVCNT_TYPE_MISC, "busdma", "destroys");
static EVCNT_DEFINE(bus_dma_loads, EVCNT_TYPE_MISC, "busdma", "loads");
static EVCNT_DEFINE(bus_dma_unloads, EVCNT_TYPE_MISC, "busdma", "unloads");
// Devices here reach all of memory, so nothing is bounced; the counters say so.
static EVCNT_DEFINE(bus_dma_bounced_creates, EVCNT_TYPE_MISC, "busdma", "bounced creates");
static EVCNT_DEFINE(bus_dma_bounced_destroys, EVCNT_TYPE_MISC, "busdma", "bounced destroys");
static EVCNT_DEFINE(bus_dma_bounced_loads, EVCNT_TYPE_MISC, "busdma", "bounced loads");
static EVCNT_DEFINE(bus_dma_bounced_unloads, EVCNT_TYPE_MISC, "busdma", "bounced unloads");
static EVCNT_DEFINE(bus_dma_read_bounces, EVCNT_TYPE_MISC, "busdma", "read bounces");
static EVCNT_DEFINE(bus_dma_write_bounces, EVCNT_TYPE_MISC, "busdma", "write bounces");

// In bus_dmamap::flags: the processor reaches what is loaded without its caches.
static constexpr int DMAMAP_UNCACHED = 0x10000;

// The segments sit in the flexible array at the end of the map, so creation and destruction must
// compute the same size from the same count.
static size_t dmamap_size(int nsegs) { return sizeof(bus_dmamap) + nsegs * sizeof(bus_dma_segment); }

static int _bus_dmamap_create(bus_dma_tag_t tag, bus_size_t size, int nsegs, bus_size_t max_segment_size,
                              bus_size_t boundary, int flags, bus_dmamap** result)
{
    // Zeroed memory makes the new map an empty one: size and nsegs are 0 and no uncached mark is
    // set.
    auto* map = static_cast<bus_dmamap*>(
        kmem_zalloc(dmamap_size(nsegs), flags & BUS_DMA_NOWAIT ? KM_NOSLEEP : KM_SLEEP));
    if (!map)
        return ENOMEM;
    map->max_size = size;
    map->max_segments = nsegs;
    map->max_segment_size = map->segment_size_limit = max_segment_size;
    map->boundary = boundary;
    map->tag_flags = tag->flags;
    // BUS_DMA_NOWAIT concerns only this allocation, so it isn't kept. The same word later carries
    // DMAMAP_UNCACHED.
    map->flags = flags & ~BUS_DMA_NOWAIT;
    bus_dma_creates.count++;
    *result = map;
    return 0;
}

// Leaves segment_size_limit alone. load() calls this first, so a limit that the driver lowered
// still governs the next load; only an unload restores it. A size of 0 means nothing is loaded, so
// emptying an empty map isn't counted as an unload.
static void forget_contents(bus_dmamap* map)
{
    if (map->size != 0)
        bus_dma_unloads.count++;
    map->size = 0;
    map->nsegs = 0;
    map->flags &= ~DMAMAP_UNCACHED;
}

static void _bus_dmamap_unload(bus_dma_tag_t, bus_dmamap* map)
{
    forget_contents(map);
    map->segment_size_limit = map->max_segment_size;
}

static void _bus_dmamap_destroy(bus_dma_tag_t, bus_dmamap* map)
{
    forget_contents(map);
    bus_dma_destroys.count++;
    // max_segments must not change during the map's life, because the size to free is derived from
    // it.
    kmem_free(map, dmamap_size(map->max_segments));
}

// Loading

static bool can_extend(const bus_dmamap* map, const bus_dma_segment& last, const bus_dma_segment& piece)
{
    // Both addresses must continue, not just the bus address, since a segment has a single va from
    // which sync reaches all of its bytes. A piece never crosses a boundary itself, so comparing
    // the windows in which the two start is enough.
    return piece.address == last.address + last.length && piece.va == last.va + last.length &&
           last.length + piece.length <= map->segment_size_limit &&
           (!map->boundary ||
            rounddown2(last.address, map->boundary) == rounddown2(piece.address, map->boundary));
}

// Appends to the map's segments, so that several buffers can make up one load. On an error the
// segments added so far remain, and load() drops them.
static int _bus_dmamap_load_buffer(bus_dma_tag_t tag, bus_dmamap* map, vaddr_t va, size_t length)
{
    pmap* pm = map->vm->map.pmap;
    // Takes at most one page per turn, as the next virtual page may lie anywhere in memory. With 4
    // KB pages, 0x300 bytes at 0x80001f00 give pieces of 0x100 at 0x1f00 and 0x200 at 0x2000. They
    // merge into one segment of 0x300, unless a boundary of 0x1000 keeps them apart.
    while (length > 0) {
        paddr_t pa;
        if (pm == pmap_kernel())
            pa = kvtophys(va);
        else if (!pmap_extract(pm, va, &pa))
            return EFAULT;
        if (pa < tag->window_start || (tag->window_end && pa >= tag->window_end))
            return EINVAL;

        bus_dma_segment piece = {.address = pa - tag->window_start + tag->window_base, .va = va};
        // The loop advances by this length, so a driver must not lower segment_size_limit to 0.
        piece.length = min(min(length, map->segment_size_limit), PAGE_SIZE - (va & PAGE_MASK));
        // The mask needs a boundary that is a power of two. At address 0x1f80 with a boundary of
        // 0x1000, 0x80 bytes are left.
        if (map->boundary)
            piece.length = min(piece.length, map->boundary - (piece.address & (map->boundary - 1)));

        // Extending comes first, so a map whose segments are all in use can still take a piece
        // that continues the last one.
        if (map->nsegs > 0 && can_extend(map, map->segs[map->nsegs - 1], piece))
            map->segs[map->nsegs - 1].length += piece.length;
        else if (map->nsegs < map->max_segments)
            map->segs[map->nsegs++] = piece;
        else
            return EFBIG;
        va += piece.length;
        length -= piece.length;
    }
    return 0;
}

// Replaces the map's contents by the `size` bytes that add_buffers() loads, or after an error by nothing.
template <typename AddBuffers>
static int load(bus_dmamap* map, vmspace* vm, size_t size, bool uncached, AddBuffers add_buffers)
{
    // The old contents go before any check, so even a load refused for its size leaves the map
    // empty.
    forget_contents(map);
    if (size > map->max_size)
        return EINVAL;
    // _bus_dmamap_load_buffer() finds the pmap through this field, so it must be set before
    // add_buffers() runs.
    map->vm = vm;
    if (const int error = add_buffers()) {
        map->nsegs = 0;
        return error;
    }
    // Set only on success: after an error the size stays 0 and the map counts as empty.
    map->size = size;
    map->flags |= uncached ? DMAMAP_UNCACHED : 0;
    bus_dma_loads.count++;
    return 0;
}

static int _bus_dmamap_load(bus_dma_tag_t tag, bus_dmamap* map, void* buffer, bus_size_t length, proc* p, int)
{
    const auto va = reinterpret_cast<vaddr_t>(buffer);
    // Without a process the buffer is looked up in proc0's address space. A kseg1 address bypasses
    // the caches, so later syncs can skip them.
    return load(map, (p ? p : &proc0)->vmspace, length, mips_kseg1_p(va),
                [=] { return _bus_dmamap_load_buffer(tag, map, va, length); });
}

static int _bus_dmamap_load_mbuf(bus_dma_tag_t tag, bus_dmamap* map, mbuf* chain, int)
{
    // The total comes from the packet header, so the chain must start with an mbuf that has one.
    return load(map, proc0.vmspace, chain->pkthdr.len, false, [=] {
        for (const mbuf* m = chain; m; m = m->next)
            TRY(_bus_dmamap_load_buffer(tag, map, reinterpret_cast<vaddr_t>(m->data), m->len));
        return 0;
    });
}

static int _bus_dmamap_load_uio(bus_dma_tag_t tag, bus_dmamap* map, uio* io, int)
{
    return load(map, io->vm, io->resid, false, [=] {
        size_t left = io->resid;
        for (const iovec* piece = io->iov; piece < io->iov + io->iovcnt && left > 0; piece++) {
            // The vectors may describe more than resid bytes; the excess isn't loaded.
            const size_t length = min(piece->len, left);
            TRY(_bus_dmamap_load_buffer(tag, map, reinterpret_cast<vaddr_t>(piece->base), length));
            left -= length;
        }
        return 0;
    });
}

static vaddr_t direct_address(paddr_t pa, int flags)
{
    return flags & BUS_DMA_COHERENT ? mips_phys_to_kseg1(pa) : mips_phys_to_kseg0(pa);
}

static int _bus_dmamap_load_raw(bus_dma_tag_t tag, bus_dmamap* map, bus_dma_segment* segs, int nsegs,
                                bus_size_t, int flags)
{
    size_t size = 0;
    // The size argument is ignored in favour of the sum of the segments' lengths.
    for (int i = 0; i < nsegs; i++)
        size += segs[i].length;
    return load(map, proc0.vmspace, size, flags & BUS_DMA_COHERENT, [=]() -> int {
        for (int i = 0; i < nsegs; i++) {
            // The pages are reached through kseg0 or kseg1, which show only the low part of
            // physical memory.
            if (segs[i].address >= MIPS_PHYS_MASK)
                return EFBIG;
            TRY(_bus_dmamap_load_buffer(tag, map, direct_address(segs[i].address, flags), segs[i].length));
        }
        return 0;
    });
}

// Keeping the caches right

// Calls visit(va, pa, length) for each segment's share of a range of the map.
template <typename Visit>
static void for_each_piece(bus_dma_tag_t tag, const bus_dmamap* map, bus_addr_t offset, bus_size_t length,
                           Visit visit)
{
    for (const bus_dma_segment* seg = map->segs; seg < map->segs + map->nsegs && length > 0; seg++) {
        // Skips whole segments until the offset falls inside one. With segments of 4096 and 2048
        // bytes, offset 4000 and length 200 give 96 bytes at the end of the first and 104 at the
        // start of the second.
        if (offset >= seg->length) {
            offset -= seg->length;
            continue;
        }
        const size_t share = min(seg->length - offset, length);
        visit(seg->va + offset, seg->address - tag->window_base + tag->window_start + offset, share);
        length -= share;
        offset = 0;
    }
}

// The lines at the two ends also hold other data, which must survive.
static void discard_lines(vaddr_t start, vaddr_t end)
{
    // With 16-byte lines, 0x1008 to 0x1038 writes back the lines at 0x1000 and 0x1030 and discards
    // 0x1010 to 0x1030 between them. If the range lies inside one line, inner_start ends up above
    // inner_end and the middle step is skipped.
    const size_t line = mips_cache_info.dcache_align;
    const vaddr_t inner_start = roundup2(start, line), inner_end = rounddown2(end, line);
    if (start != inner_start)
        mips_dcache_wbinv_range(inner_start - line, line);
    if (inner_start < inner_end)
        mips_dcache_inv_range(inner_start, inner_end - inner_start);
    if (end != inner_end)
        mips_dcache_wbinv_range(inner_end, line);
}

static void _bus_dmamap_sync(bus_dma_tag_t tag, bus_dmamap* map, bus_addr_t offset, bus_size_t length,
                             int ops)
{
    // The POST operations touch no cache. Lines are dropped before a read starts, so the processor
    // must leave the buffer alone until the transfer ends, or it would bring stale data back in.
    const bool reading = ops & BUS_DMASYNC_PREREAD, writing = ops & BUS_DMASYNC_PREWRITE;
    if ((reading || writing) && !(map->flags & DMAMAP_UNCACHED)) {
        for_each_piece(tag, map, offset, length, [=](vaddr_t va, paddr_t pa, size_t size) {
            // Index operations hit whatever lines occupy those slots, even those of other data, so
            // they have to write back and not just discard.
            if (mips_user_address_p(va)) {
                // Its owner may not be running. The primary cache goes by that address, the secondary by
                // ours.
                mips_cache_ops.pdcache_wbinv_range_index(va, size);
                if (mips_cache_ops.sdcache_wbinv_range_index)
                    mips_cache_ops.sdcache_wbinv_range_index(pa, size);
            } else if (!reading) {
                // The device only reads memory here, so the lines may stay valid once written
                // back.
                mips_dcache_wb_range(va, size);
            } else if (writing) {
                // For both directions, the device must see the processor's data first, and the
                // processor must then miss on what the device stored.
                mips_dcache_wbinv_range(va, size);
            } else {
                discard_lines(va, va + size);
            }
        });
    }
    // Stores still in the write buffer must reach memory before the driver starts the device.
    // Uncached maps need this too.
    wbflush();
}

// The R3000's cache is written through, so only what a device is about to overwrite needs attention.
static void _bus_dmamap_sync_r3k(bus_dma_tag_t tag, bus_dmamap* map, bus_addr_t offset, bus_size_t length,
                                 int ops)
{
    if ((ops & (BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE)) &&
        (ops & (BUS_DMASYNC_POSTREAD | BUS_DMASYNC_POSTWRITE)))
        panic("_bus_dmamap_sync_r3k: mix PRE and POST");
    if (ops & BUS_DMASYNC_PREWRITE)
        wbflush();
    // A POST call ends here, as does one that only prepares a write.
    if (!(ops & BUS_DMASYNC_PREREAD) || (map->flags & DMAMAP_UNCACHED))
        return;
    // Once the range is as large as the cache, clearing all of it costs no more than going through
    // the range.
    if (length >= mips_cache_info.pdcache.size)
        return mips_dcache_wbinv_all();
    // This cache is looked up by physical address, so the kseg0 address finds lines that were
    // filled through any mapping, a user's included. Partial lines at the ends need no write-back,
    // unlike in discard_lines().
    for_each_piece(tag, map, offset, length, [](vaddr_t, paddr_t pa, size_t size) {
        mips_dcache_inv_range(mips_phys_to_kseg0(pa), size);
    });
}

// Memory

template <typename Visit>
static void for_each_page(const bus_dma_segment* segs, int nsegs, Visit visit)
{
    for (const bus_dma_segment* seg = segs; seg < segs + nsegs; seg++) {
        for (size_t offset = 0; offset < seg->length; offset += PAGE_SIZE)
            visit(seg->address + offset);
    }
}

static int _bus_dmamem_alloc_range(bus_size_t size, bus_size_t alignment, bus_size_t boundary,
                                   bus_dma_segment* segs, int nsegs, int* used, int flags, paddr_t low,
                                   paddr_t high)
{
    pglist pages;
    // On failure this returns before segs or used is written.
    TRY(uvm_pglistalloc(round_page(size), low, high, alignment, boundary, &pages, nsegs,
                        !(flags & BUS_DMA_NOWAIT)));
    int count = 0;
    // Joins neighbouring pages: with 4 KB pages, 0x10000, 0x11000 and 0x14000 become a segment of
    // 0x2000 bytes and one of 0x1000. A new segment starts with length 0 and gets its first page
    // from the addition below.
    for (vm_page* pg : pages) {
        const paddr_t pa = uvm_vm_page_to_phys(pg);
        // No line from the page's last use may be written back over what a device stores there.
        mips_dcache_wbinv_range(pmap_map_poolpage(pa), PAGE_SIZE);
        if (count == 0 || segs[count - 1].address + segs[count - 1].length != pa)
            segs[count++] = {.address = pa};
        segs[count - 1].length += PAGE_SIZE;
    }
    *used = count;
    return 0;
}

static int _bus_dmamem_alloc(bus_dma_tag_t tag, bus_size_t size, bus_size_t alignment, bus_size_t boundary,
                             bus_dma_segment* segs, int nsegs, int* used, int flags)
{
    // A window_end of 0 means no limit, so the end of available memory applies instead.
    const paddr_t high =
        tag->window_end ? min(tag->window_end, pmap_limits.avail_end) : pmap_limits.avail_end;
    return _bus_dmamem_alloc_range(size, alignment, boundary, segs, nsegs, used, flags, tag->window_start,
                                   high);
}

// Any mapping made by _bus_dmamem_map() should be gone by now, as the pages may be handed out
// again at once.
static void _bus_dmamem_free(bus_dma_tag_t, bus_dma_segment* segs, int nsegs)
{
    pglist pages;
    for_each_page(segs, nsegs, [&](paddr_t pa) {
        // Nor may the next user find lines from before the last transfer.
        mips_dcache_wbinv_range(mips_phys_to_kseg0(pa), PAGE_SIZE);
        // Pairs with the pmap_map_poolpage() of the allocation and gives back the physical
        // address.
        pages.push_back(uvm_phys_to_vm_page(pmap_unmap_poolpage(mips_phys_to_kseg0(pa))));
    });
    uvm_pglistfree(&pages);
}

static int _bus_dmamem_map(bus_dma_tag_t, bus_dma_segment* segs, int nsegs, size_t size, void** kva,
                           int flags)
{
    // A single low segment already has a direct address, which takes no kernel address space and
    // no page table entries.
    if (nsegs == 1 && segs->address < MIPS_PHYS_MASK) {
        *kva = reinterpret_cast<void*>(direct_address(segs->address, flags));
        return 0;
    }

    size = round_page(size);
    const vaddr_t start =
        uvm_km_alloc(kernel_map, size, 0, UVM_KMF_VAONLY | (flags & BUS_DMA_NOWAIT ? UVM_KMF_NOWAIT : 0));
    if (!start)
        return ENOMEM;
    vaddr_t va = start;
    for_each_page(segs, nsegs, [&](paddr_t pa) {
        // The segments must not hold more pages than the rounded size. With 4 KB pages, a size of
        // 5000 leaves room for two, and a third would run past the reserved range.
        if (va == start + size)
            panic("_bus_dmamem_map: size botch");
        pmap_enter(pmap_kernel(), va, pa, VM_PROT_RW, VM_PROT_RW | PMAP_WIRED);
        va += PAGE_SIZE;
    });
    pmap_update(pmap_kernel());
    *kva = reinterpret_cast<void*>(start);
    return 0;
}

static void _bus_dmamem_unmap(bus_dma_tag_t, void* kva, size_t size)
{
    const auto va = reinterpret_cast<vaddr_t>(kva);
    // A direct address from _bus_dmamem_map() reserved nothing, so there is nothing to undo.
    if (mips_unmapped_p(va))
        return;
    size = round_page(size);
    // The mappings go before the address range does, so that its next user can't meet them. The
    // size must be the one given when mapping.
    pmap_remove(pmap_kernel(), va, va + size);
    pmap_update(pmap_kernel());
    uvm_km_free(kernel_map, va, size, UVM_KMF_VAONLY);
}

static paddr_t _bus_dmamem_mmap(bus_dma_tag_t, bus_dma_segment* segs, int nsegs, off_t offset, int, int)
{
    // Makes the offset relative to each segment in turn. With segments of 8192 and 4096 bytes,
    // offset 9000 is byte 808 of the second. A negative offset, or one past the end, yields -1.
    for (const bus_dma_segment* seg = segs; seg < segs + nsegs && offset >= 0; offset -= seg++->length) {
        if (offset < seg->length)
            return atop(seg->address + offset);
    }
    return paddr_t(-1);
}

// No window of the bus is narrower than memory, so no tag needs a part of another.
static int _bus_dmatag_subregion(bus_dma_tag_t, bus_addr_t, bus_addr_t, bus_dma_tag_t*, int)
{
    return EOPNOTSUPP;
}
static void _bus_dmatag_destroy(bus_dma_tag_t) {}

static constexpr bus_dmamap_ops mips_bus_dmamap_ops = {
    .create = _bus_dmamap_create,
    .destroy = _bus_dmamap_destroy,
    .load = _bus_dmamap_load,
    .load_mbuf = _bus_dmamap_load_mbuf,
    .load_uio = _bus_dmamap_load_uio,
    .load_raw = _bus_dmamap_load_raw,
    .unload = _bus_dmamap_unload,
    .sync = _bus_dmamap_sync,
};

static constexpr bus_dmamem_ops mips_bus_dmamem_ops = {
    .alloc = _bus_dmamem_alloc,
    .free = _bus_dmamem_free,
    .map = _bus_dmamem_map,
    .unmap = _bus_dmamem_unmap,
    .mmap = _bus_dmamem_mmap,
};

static constexpr bus_dmatag_ops mips_bus_dmatag_ops = {
    .subregion = _bus_dmatag_subregion,
    .destroy = _bus_dmatag_destroy,
};

// The window fields stay 0, which means all of memory, seen by devices at its physical addresses.
// The tag isn't const because pmax_bus_dma_init() replaces an entry.
constinit bus_dma_tag pmax_default_bus_dma_tag = {
    .map_ops = mips_bus_dmamap_ops,
    .mem_ops = mips_bus_dmamem_ops,
    .tag_ops = mips_bus_dmatag_ops,
};

// Weak, so a platform's own definition takes its place at link time.
[[gnu::weak]] int bus_dma_tag_create(bus_dma_tag_t, bus_addr_t, bus_addr_t, int, bus_dma_tag_t*)
{
    return EOPNOTSUPP;
}

[[gnu::weak]] void bus_dma_tag_destroy(bus_dma_tag_t) {}

void pmax_bus_dma_init()
{
    if (!cpu_is_mips3())
        pmax_default_bus_dma_tag.map_ops.sync = _bus_dmamap_sync_r3k;
}
