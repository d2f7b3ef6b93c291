/*
 * Sets up a 53C94 SCSI controller, reaches its registers and keeps track of one DMA transfer at a
 * time. map_span() loads the caller's data or, where DMA cannot use that directly, a bounce page;
 * unmap_span() syncs, copies back and advances the span. asc_end_transfer() works from the `size`
 * and `to_memory` that map_span() left, so it must run before another span is mapped.
 */
#include "dev/asc/asc.h"

#include "arch/mips/cache.h"
#include "arch/mips/param.h"
#include "kern/alloc/kmem.h"
#include "lib/string.h"

static constexpr size_t LARGEST_DMA_UNIT = 8;

void asc_configure(asc_controller* sc, device_t self, const ncr53c9x_glue* glue, int own_id, int megahertz,
                   int sync_clocks)
{
    constexpr int NS_PER_MICROSECOND = 1000, NS_PER_FACTOR = 4;
    sc->dev = self;
    sc->glue = glue;
    sc->variant = NCR_53C94;
    sc->own_id = own_id;
    sc->megahertz = megahertz;
    sc->config1 = own_id | NCR_CONFIG1_PARITY;
    sc->config2 = NCR_CONFIG2_SCSI2;
    // Counted in units of 4 ns. The clock period is truncated first: 25 MHz and 5 clocks give 40 *
    // 5 / 4 = 50.
    sc->min_period = NS_PER_MICROSECOND / megahertz * sync_clocks / NS_PER_FACTOR;
    sc->max_transfer = MAXPHYS;
}

// Each register is the low byte of a word.
uint8_t asc_read_reg(ncr53c9x_controller* core, ncr_register reg)
{
    const auto* sc = static_cast<asc_controller*>(core);
    return bus_space_read_4(sc->memt, sc->chip, reg * sizeof(uint32_t));
}

void asc_write_reg(ncr53c9x_controller* core, ncr_register reg, uint8_t value)
{
    const auto* sc = static_cast<asc_controller*>(core);
    bus_space_write_4(sc->memt, sc->chip, reg * sizeof(uint32_t), value);
    wbflush(); // the write buffer would merge two bytes for the FIFO
}

bool asc_dma_isintr(ncr53c9x_controller* sc) { return asc_read_reg(sc, NCR_STATUS) & NCR_STATUS_INTERRUPT; }
bool asc_dma_isactive(ncr53c9x_controller* sc) { return static_cast<asc_controller*>(sc)->active; }

int asc_end_transfer(asc_controller* sc, const char* caller)
{
    // Tests and clears the flag together, so ending the same transfer twice panics.
    if (!std::exchange(sc->active, false))
        panic("%s: DMA wasn't active", caller);
    return sc->size ? sc->size - ncr53c9x_dma_residue(sc, sc->to_memory) : 0;
}

int asc_memory_controller::create_map(int pages)
{
    TRY(bus_dmamap_create(dmat, pages * PAGE_SIZE, pages, PAGE_SIZE, PAGE_SIZE, BUS_DMA_NOWAIT, &map));
    bounce = static_cast<uint8_t*>(kern_malloc(PAGE_SIZE, M_WAITOK));
    return 0;
}

void asc_memory_controller::map_span(ncr_span* wanted, bool incoming, size_t limit, bool reachable,
                                     const char* failure)
{
    const auto address = reinterpret_cast<vaddr_t>(wanted->data);
    span = wanted;
    to_memory = incoming;
    // A start inside a page spills into one page more, so the offset is taken off what the map can
    // hold.
    size = min(limit, map->max_size - (address & PAGE_MASK));
    if (size == 0)
        return;

    mapped = span->data;
    size_t length = size;
    const size_t line = max(mips_cache_info.dcache_align, LARGEST_DMA_UNIT);
    // An incoming transfer that covers part of a cache line could corrupt its neighbours when the
    // line is invalidated, so it goes through the bounce page. With 16-byte lines, a 100-byte read
    // bounces and maps 112 bytes.
    if (!reachable || (incoming && ((address | size) & (line - 1)))) {
        mapped = bounce;
        size = min(limit, PAGE_SIZE);
        length = roundup2(size, line);
        if (!incoming)
            memcpy(bounce, span->data, size);
    }

    if (bus_dmamap_load(dmat, map, mapped, length, nullptr,
                        BUS_DMA_NOWAIT | (incoming ? BUS_DMA_READ : BUS_DMA_WRITE)))
        panic("%s: %s", name(), failure);
    bus_dmamap_sync(dmat, map, 0, length, incoming ? BUS_DMASYNC_PREREAD : BUS_DMASYNC_PREWRITE);
}

void asc_memory_controller::unmap_span(size_t moved, const held_bytes& tail)
{
    if (!mapped)
        return;
    bus_dmamap_sync(dmat, map, 0, map->size, to_memory ? BUS_DMASYNC_POSTREAD : BUS_DMASYNC_POSTWRITE);
    bus_dmamap_unload(dmat, map);

    // The tail goes in after the sync, which may discard cached bytes, and before the copy out of
    // the bounce page, which has to include it.
    if (tail.count)
        memcpy(mapped + tail.offset, tail.words, tail.count);
    if (to_memory && mapped == bounce)
        memcpy(span->data, bounce, moved);
    span->advance(moved);
    mapped = nullptr;
}

void asc_memory_controller::abandon_transfer()
{
    // Zero bytes moved leaves the span where it was, ready to be mapped again.
    unmap_span(0);
    active = false;
}
