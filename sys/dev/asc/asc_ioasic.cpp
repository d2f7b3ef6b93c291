// The NCR 53C94 behind the IOASIC, whose DMA engine moves eight bytes at a time across up to two pages.
#include <bit>

#include "arch/mips/param.h"
#include "dev/asc/asc.h"
#include "dev/tc/ioasic.h"
#include "kern/log/printf.h"
#include "lib/string.h"

// Offsets below are from the start of the IOASIC window; the chip's own registers are a separate
// window of CHIP_WINDOW bytes inside it.
static constexpr bus_size_t SCSI_DMA_POINTER = 0x40000, SCSI_DMA_NEXT_POINTER = 0x40010;
static constexpr bus_size_t SCSI_DMA_CONTROL = 0x401b0, SCSI_DMA_DATA0 = 0x401c0, SCSI_DMA_DATA1 = 0x401d0;
static constexpr bus_size_t CHIP_WINDOW = 0x100;

static constexpr uint32_t CSR_DMA_ENABLE = 0x20000, CSR_DMA_TO_MEMORY = 0x40000;
static constexpr uint32_t DMA_INTERRUPTS =
    IOASIC_INTR_SCSI_READ_ERROR | IOASIC_INTR_SCSI_OVERRUN | IOASIC_INTR_SCSI_PTR_LOAD;

// SCSI_DMA_CONTROL: the position within the two data registers, in halfwords, and whether they are loaded.
static constexpr uint32_t CONTROL_HALFWORDS = 3, CONTROL_PRELOADED = 4;

static constexpr size_t DMA_UNIT = 8;
static constexpr int DMA_PAGES = 2, CHIP_MEGAHERTZ = 25;
// Written as the next pointer when the transfer has a single segment.
static constexpr uint32_t NO_NEXT_PAGE = ~0u;

namespace {

// `get` and `put` reach the IOASIC's registers through `ioasic`, while the SCSI chip's registers
// go through the inherited `chip`, a subregion of the same window.
struct asc_ioasic : asc_memory_controller {
    bus_space_handle_t ioasic;

    uint32_t get(bus_size_t reg) const { return bus_space_read_4(memt, ioasic, reg); }
    void put(bus_size_t reg, uint32_t value) const { bus_space_write_4(memt, ioasic, reg, value); }
    // Reads the register back first, so that the direction and the bits that belong to other
    // devices stay as they are.
    void stop_engine() const { put(IOASIC_CSR, get(IOASIC_CSR) & ~CSR_DMA_ENABLE); }
};

} // namespace

static asc_ioasic* softc(ncr53c9x_controller* core) { return static_cast<asc_ioasic*>(core); }

// Rounds down to a word and rotates left by three, so the address bits pushed out at the top come
// back at the bottom. For instance 0x1006 becomes 0x1004 and then 0x8020.
static uint32_t dma_pointer(bus_addr_t address)
{
    return std::rotl(rounddown2(address, sizeof(uint32_t)), 3);
}

// The engine is stopped first, so that it is no longer moving data when the transfer is given up.
static void asc_ioasic_reset(ncr53c9x_controller* core)
{
    asc_ioasic* sc = softc(core);
    sc->stop_engine();
    sc->put(SCSI_DMA_CONTROL, 0);
    sc->abandon_transfer();
}

// Outgoing data may begin at any halfword of a unit: that unit is put into the engine by hand. It must not be
// the last of its page, as the engine turns to the next page only when it reaches the end by itself.
static bool can_start_at(vaddr_t address)
{
    // With pages of 4096 bytes, offset 4086 will do, but 4090 will not, as it lies in the last
    // unit, which begins at 4088. Odd addresses never will, because the control register counts in
    // halfwords.
    return address % DMA_UNIT == 0 || (address % 2 == 0 && (address & PAGE_MASK) < PAGE_SIZE - DMA_UNIT);
}

// Returns how many bytes the engine was set up for, or 0 when nothing was mapped. The engine is
// left stopped; asc_ioasic_go starts it.
static size_t asc_ioasic_setup(ncr53c9x_controller* core, ncr_span* span, bool to_memory, size_t size)
{
    asc_ioasic* sc = softc(core);
    sc->stop_engine();
    sc->map_span(span, to_memory, size, can_start_at(vaddr_t(span->data)), "cannot allocate DMA address");
    if (!sc->size)
        return 0;

    bus_addr_t first = sc->map->segs[0].address;
    uint32_t control = 0;
    // For data at 0x1006, `skipped` is 6: the whole unit from 0x1000 is loaded by hand, the
    // control value is 6 / 2 | 4 = 7, and the engine itself goes on from 0x1008. Reading before
    // the start of the data stays within the same aligned unit, hence within the page.
    if (const size_t skipped = first % DMA_UNIT) {
        const auto* unit = reinterpret_cast<const uint32_t*>(sc->mapped - skipped);
        sc->put(SCSI_DMA_DATA0, unit[0]);
        sc->put(SCSI_DMA_DATA1, unit[1]);
        control = skipped / 2 | CONTROL_PRELOADED;
        first += DMA_UNIT - skipped;
    }
    sc->put(SCSI_DMA_POINTER, dma_pointer(first));
    // Written for single segments too, or the register would keep the second page of an earlier
    // transfer.
    sc->put(SCSI_DMA_NEXT_POINTER, sc->map->nsegs > 1 ? dma_pointer(sc->map->segs[1].address) : NO_NEXT_PAGE);
    sc->put(SCSI_DMA_CONTROL, control);
    return sc->size;
}

// An empty transfer is marked as active as well, but the engine stays off.
static void asc_ioasic_go(ncr53c9x_controller* core)
{
    asc_ioasic* sc = softc(core);
    sc->active = true;
    if (!sc->size)
        return;

    // The direction has to settle before the engine starts to fetch.
    const uint32_t csr = (sc->get(IOASIC_CSR) & ~CSR_DMA_TO_MEMORY) | (sc->to_memory ? CSR_DMA_TO_MEMORY : 0);
    sc->put(IOASIC_CSR, csr);
    sc->put(IOASIC_CSR, sc->get(IOASIC_CSR) | CSR_DMA_ENABLE);
}

static bool asc_ioasic_intr(ncr53c9x_controller* core)
{
    asc_ioasic* sc = softc(core);
    // The write has 0 in the DMA bits alone and 1 everywhere else, so that only these interrupts
    // are acknowledged.
    if (sc->get(IOASIC_INTR) & DMA_INTERRUPTS)
        sc->put(IOASIC_INTR, ~DMA_INTERRUPTS);
    sc->stop_engine();

    const size_t moved = asc_end_transfer(sc, __func__);
    // A negative count turns into a huge one when converted to size_t and is refused here too. The
    // span is not advanced in either case.
    if (moved > sc->size) {
        printf("ioasic_intr: xfer (%zd) > req (%zu)\n", moved, sc->size);
        return false;
    }

    asc_ioasic::held_bytes tail = {};
    // If 13 bytes came in and the engine holds 3 halfwords, the tail goes to offset 8 and has
    // min(6, 5) = 5 bytes. The cap drops the padding byte of an odd count.
    if (const size_t halfwords = sc->to_memory ? sc->get(SCSI_DMA_CONTROL) & CONTROL_HALFWORDS : 0)
        tail = {{sc->get(SCSI_DMA_DATA0), sc->get(SCSI_DMA_DATA1)},
                rounddown2(moved, DMA_UNIT),
                min(2 * halfwords, moved % DMA_UNIT)};
    sc->unmap_span(moved, tail);
    return true;
}

static constexpr ncr53c9x_glue asc_ioasic_glue = {
    .read_reg = asc_read_reg,
    .write_reg = asc_write_reg,
    .dma_isintr = asc_dma_isintr,
    .dma_reset = asc_ioasic_reset,
    .dma_intr = asc_ioasic_intr,
    .dma_setup = asc_ioasic_setup,
    .dma_go = asc_ioasic_go,
    .dma_isactive = asc_dma_isactive,
};

static int asc_ioasic_match(device_t, cfdata*, void* aux)
{
    return strncmp(static_cast<ioasic_child_args*>(aux)->name, "asc", TC_ROM_LLEN) == 0;
}

static void asc_ioasic_attach(device_t parent, device_t self, void* aux)
{
    auto* sc = device_private<asc_ioasic>(self);
    const auto* ioasic = device_private<ioasic_softc>(parent);
    sc->memt = ioasic->memt;
    sc->ioasic = ioasic->handle;
    sc->dmat = ioasic->dmat;
    if (bus_space_subregion(sc->memt, sc->ioasic, IOASIC_SCSI, CHIP_WINDOW, &sc->chip)) {
        aprint_error(": failed to map device registers\n");
        return;
    }
    if (sc->create_map(DMA_PAGES)) {
        aprint_error(": failed to create DMA map\n");
        return;
    }

    // The record must be complete before the interrupt is established, since ncr53c9x_intr is
    // handed `sc` from then on.
    asc_configure(sc, self, &asc_ioasic_glue, ASC_DEFAULT_ID, CHIP_MEGAHERTZ, ASC_SYNC_CLOCKS);
    ioasic_intr_establish(parent, static_cast<ioasic_child_args*>(aux)->cookie, IPL_BIO, ncr53c9x_intr, sc);
    ncr53c9x_attach(sc);
}

cfattach asc_ioasic_ca = {
    .name = "asc_ioasic",
    .private_size = sizeof(asc_ioasic),
    .match = asc_ioasic_match,
    .attach = asc_ioasic_attach,
};
