// The PMAZ-AA: an NCR 53C94 that reaches only the buffer memory on its own card. The processor copies.
#include "dev/asc/asc.h"
#include "dev/tc/tc.h"
#include "kern/log/printf.h"
#include "lib/string.h"

static constexpr bus_size_t DMA_ADDRESS = 0x40000, BUFFER = 0x80000, BUFFER_SIZE = 128 * 1024;
static constexpr uint32_t DMA_TO_DEVICE = 0x80000000;
// 131072 / 7 gives 18724 bytes each, a multiple of four, so every area starts on a word. The last
// one, for target 6, ends at 131068.
static constexpr size_t TARGET_AREA = BUFFER_SIZE / ASC_DEFAULT_ID; // the IDs below our own have one each

static asc_controller* softc(ncr53c9x_controller* core) { return static_cast<asc_controller*>(core); }

// Depends on the current nexus, so the nexus must be the same in asc_tc_setup and in asc_tc_intr,
// or the data would be fetched from another target's area.
static size_t area_offset(const asc_controller* sc) { return sc->nexus->target() * TARGET_AREA; }

static void* area(const asc_controller* sc)
{
    return static_cast<char*>(bus_space_vaddr(sc->memt, sc->chip)) + BUFFER + area_offset(sc);
}

// Transfers longer than the target's area are cut to it, and the size returned tells the core how
// much was taken. The transfer is marked as active here because asc_tc_go does nothing.
static size_t asc_tc_setup(ncr53c9x_controller* core, ncr_span* span, bool to_memory, size_t size)
{
    asc_controller* sc = softc(core);
    sc->span = span;
    sc->to_memory = to_memory;
    sc->size = min(size, TARGET_AREA);
    sc->active = true;

    if (!to_memory)
        memcpy(area(sc), span->data, sc->size);
    // The address counts from the start of the buffer, without BUFFER. Outgoing data for target 2
    // gives 2 * 18724 = 0x9248, written as 0x80009248.
    bus_space_write_4(sc->memt, sc->chip, DMA_ADDRESS, area_offset(sc) | (to_memory ? 0 : DMA_TO_DEVICE));
    return sc->size;
}

static bool asc_tc_intr(ncr53c9x_controller* core)
{
    asc_controller* sc = softc(core);
    const size_t moved = asc_end_transfer(sc, __func__);
    // Also catches a negative count, which is huge as a size_t. Nothing is copied then, so the
    // copy below stays within the area.
    if (moved > sc->size)
        return false;
    if (sc->to_memory)
        memcpy(sc->span->data, area(sc), moved);
    // Comes after the copy, which needs the span's old position.
    sc->span->advance(moved);
    return true;
}

// No memory is mapped for this board, so there is nothing else to give up.
static void asc_tc_reset(ncr53c9x_controller* core) { softc(core)->active = false; }

// The chip's own command starts the transfer.
static void asc_tc_go(ncr53c9x_controller*) {}

static constexpr ncr53c9x_glue asc_tc_glue = {
    .read_reg = asc_read_reg,
    .write_reg = asc_write_reg,
    .dma_isintr = asc_dma_isintr,
    .dma_reset = asc_tc_reset,
    .dma_intr = asc_tc_intr,
    .dma_setup = asc_tc_setup,
    .dma_go = asc_tc_go,
    .dma_isactive = asc_dma_isactive,
};

static int asc_tc_match(device_t, cfdata*, void* aux)
{
    // The blank at the end is part of the name that is compared.
    return strncmp(static_cast<tc_child_args*>(aux)->name, "PMAZ-AA ", TC_ROM_LLEN) == 0;
}

static void asc_tc_attach(device_t parent, device_t self, void* aux)
{
    auto* sc = device_private<asc_controller>(self);
    const auto* args = static_cast<tc_child_args*>(aux);
    sc->memt = args->memt;
    // One mapping covers the chip's registers, the DMA address register and the buffer behind
    // them.
    if (bus_space_map(sc->memt, mips_kseg_to_phys(args->address), BUFFER + BUFFER_SIZE, 0, &sc->chip)) {
        aprint_error(": unable to map device\n");
        return;
    }

    // Every speed other than TC_SPEED_25_MHZ is taken as 12 MHz.
    asc_configure(sc, self, &asc_tc_glue, ASC_DEFAULT_ID, args->speed == TC_SPEED_25_MHZ ? 25 : 12,
                  ASC_SYNC_CLOCKS);
    tc_intr_establish(parent, args->cookie, IPL_BIO, ncr53c9x_intr, sc);
    ncr53c9x_attach(sc);
}

cfattach asc_tc_ca = {
    .name = "asc_tc",
    .private_size = sizeof(asc_controller),
    .match = asc_tc_match,
    .attach = asc_tc_attach,
};
