// One chip of a TCDS. Its DMA engine starts at any byte, writes whole words, and stops at the end of the
// page.
#include "dev/asc/asc.h"
#include "dev/asc/tcds.h"
#include "kern/log/printf.h"
#include "lib/bits.h"

static constexpr size_t WORD = sizeof(uint32_t);

namespace {

// The DMA registers are reached through the handle of the whole module plus the slot's own offset,
// whereas `chip` covers the SCSI chip's registers only. The slot belongs to the parent's record.
struct asc_tcds : asc_memory_controller {
    tcds_slot* slot;

    uint32_t get(bus_size_t reg) const { return bus_space_read_4(memt, slot->handle, slot->dma + reg); }
    void put(bus_size_t reg, uint32_t value) const
    {
        bus_space_write_4(memt, slot->handle, slot->dma + reg, value);
    }
};

} // namespace

static asc_tcds* softc(ncr53c9x_controller* core) { return static_cast<asc_tcds*>(core); }

// The latch may be left over from an interrupt that has been served, so the chip has the last word.
static bool tcds_dma_isintr(ncr53c9x_controller* core)
{
    // Called only to clear the latch; whether it was set does not matter here.
    tcds_scsi_isintr(softc(core)->slot, true);
    return asc_dma_isintr(core);
}

// The core has read the chip's interrupt register, so the latch may go.
static void tcds_clear_latched_intr(ncr53c9x_controller* core) { tcds_scsi_isintr(softc(core)->slot, true); }

// tcds_scsi_reset switches the DMA engine off before anything else, so the transfer is given up
// only after the engine has stopped.
static void tcds_dma_reset(ncr53c9x_controller* core)
{
    tcds_scsi_reset(softc(core)->slot);
    softc(core)->abandon_transfer();
}

static size_t tcds_dma_setup(ncr53c9x_controller* core, ncr_span* span, bool to_memory, size_t size)
{
    asc_tcds* sc = softc(core);
    // `true`, as the engine can start at any byte.
    sc->map_span(span, to_memory, size, true, "dmamap load failed");
    if (!sc->size)
        return 0;

    // The map was created for one page, so the first segment is the whole transfer.
    const bus_addr_t address = sc->map->segs[0].address;
    const uint32_t others = sc->get(TCDS_DMA_CONTROL) & ~(TCDS_DMA_BYTE_OFFSET | TCDS_DMA_TO_MEMORY);
    sc->put(TCDS_DMA_ADDRESS, address / WORD);
    // Address 0x1003 is split into word 0x400 and byte offset 3. The old offset and direction were
    // masked out of `others`, or they would mix with the new ones.
    sc->put(TCDS_DMA_CONTROL, others | address % WORD | (to_memory ? TCDS_DMA_TO_MEMORY : 0));
    return sc->size;
}

// An empty transfer counts as active but leaves the engine off.
static void tcds_dma_go(ncr53c9x_controller* core)
{
    asc_tcds* sc = softc(core);
    sc->active = true;
    tcds_dma_enable(sc->slot, sc->size != 0);
}

// Incoming data always begins on a word, so only its end can be held back.
static bool tcds_dma_intr(ncr53c9x_controller* core)
{
    asc_tcds* sc = softc(core);
    // The engine has to be off before its count and tail are looked at.
    tcds_dma_enable(sc->slot, false);
    const size_t moved = asc_end_transfer(sc, __func__);
    if (moved > sc->size) {
        printf("tcds_dma %d: xfer (%d) > req (%d)\n", sc->slot->chip, int(moved), int(sc->size));
        return false;
    }

    asc_tcds::held_bytes tail = {};
    // After 10 bytes, the last 2 are still in the tail register: they go to offset 8, and the
    // count is the number of valid bits, at most 2. A count that is a multiple of four leaves
    // nothing to fetch.
    if (sc->to_memory && moved % WORD) {
        const uint32_t held = sc->get(TCDS_DMA_TAIL);
        tail = {
            {held}, rounddown2(moved, WORD), min<size_t>(popcount32(held & TCDS_TAIL_VALID), moved % WORD)};
    }
    sc->unmap_span(moved, tail);
    return true;
}

// Differs from the other boards in the latch: dma_isintr clears it before asking the chip, and
// clear_latched_intr is supplied.
static constexpr ncr53c9x_glue asc_tcds_glue = {
    .read_reg = asc_read_reg,
    .write_reg = asc_write_reg,
    .dma_isintr = tcds_dma_isintr,
    .dma_reset = tcds_dma_reset,
    .dma_intr = tcds_dma_intr,
    .dma_setup = tcds_dma_setup,
    .dma_go = tcds_dma_go,
    .dma_isactive = asc_dma_isactive,
    .clear_latched_intr = tcds_clear_latched_intr,
};

// The parent offers nothing but its own chips, so there is no name to compare.
static int asc_tcds_match(device_t, cfdata*, void*) { return 1; }

static void asc_tcds_attach(device_t parent, device_t self, void* aux)
{
    constexpr int SLOW_CLOCK_LIMIT = 25; // MHz

    auto* sc = device_private<asc_tcds>(self);
    const auto* args = static_cast<tcds_child_args*>(aux);
    sc->memt = args->memt;
    sc->chip = args->registers;
    sc->slot = args->slot;
    sc->dmat = args->dmat;
    // One page, because the engine stops at the end of it.
    if (const int error = sc->create_map(1)) {
        aprint_error(": failed to create DMA map, error = %d\n", error);
        return;
    }

    asc_configure(sc, self, &asc_tcds_glue, args->own_id, args->megahertz, args->sync_clocks);
    // These settings replace or extend what asc_configure filled in for a 53C94, so they must
    // follow it. At 40 MHz the fast clock bit is set; at 25 MHz, the limit itself, it is not.
    sc->variant = args->variant;
    sc->config3 =
        NCR_CONFIG3_GROUP2_COMMANDS | (args->megahertz > SLOW_CLOCK_LIMIT ? NCR_CONFIG3_FAST_CLOCK : 0);
    if (args->fast) {
        sc->features |= NCR_HAS_FAST_SCSI;
        sc->config3_fast = NCR_CONFIG3_FAST_SCSI;
    }
    // Resets the chip and lets its interrupt through, so the record has to be complete by now.
    tcds_intr_establish(parent, sc->slot->chip, ncr53c9x_intr, sc);
    ncr53c9x_attach(sc);
}

cfattach asc_tcds_ca = {
    .name = "asc_tcds",
    .private_size = sizeof(asc_tcds),
    .match = asc_tcds_match,
    .attach = asc_tcds_attach,
};
