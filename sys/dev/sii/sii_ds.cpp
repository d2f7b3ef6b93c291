// The SII on the internal bus of the 3100 and the 5100, which lay out its buffer memory differently.
#include "arch/mips/bus.h"
#include "arch/mips/param.h"
#include "arch/pmax/ibus.h"
#include "arch/pmax/platform.h"
#include "arch/pmax/prom.h"
#include "dev/sii/sii.h"
#include "lib/string.h"

// Attaches the SII of the internal bus and gives it copy routines that fit its buffer memory. The
// match checks the name and probes the registers; the attach fills in the addresses and the pair
// of routines for the machine before siiattach and the interrupt handler get the controller. Each
// routine moves as many whole cells as it can directly and leaves the tail to gather_cells or
// scatter_cells, which do the entire copy when the memory is misaligned.
static constexpr paddr_t BUFFER_ADDRESS = 0x1b000000;

// The buffer is a row of cells, each followed by a gap of its own size, and only whole cells can be accessed.
// The memory on the other side may lie anywhere.

template <typename Cell>
static size_t aligned_part(const void* memory, size_t count)
{
    // Misaligned memory gives 0, as it cannot be accessed a cell at a time. Otherwise 7 bytes give
    // 6 for 16-bit cells and 4 for 32-bit ones.
    return reinterpret_cast<vaddr_t>(memory) % sizeof(Cell) ? 0 : rounddown2(count, sizeof(Cell));
}

// `done` has to be a multiple of the cell size. Doubling it steps over the gaps: with 32-bit
// cells, byte 8 goes to index 4, the third cell that holds data.
template <typename Cell>
static void gather_cells(const uint8_t* from, volatile void* buffer, size_t done, size_t count)
{
    for (; done < count; done += sizeof(Cell)) {
        // Pads a last cell that is only partly filled: 5 bytes in 16-bit cells end with one data
        // byte and one zero byte.
        Cell cell = 0;
        memcpy(&cell, from + done, min(count - done, sizeof(Cell)));
        static_cast<volatile Cell*>(buffer)[2 * done / sizeof(Cell)] = cell;
    }
    // Reached even with no tail to copy, so it also drains the writes of the caller's direct part
    // before a DMA can read the buffer.
    wbflush();
}

template <typename Cell>
static void scatter_cells(const volatile void* buffer, uint8_t* to, size_t done, size_t count)
{
    for (; done < count; done += sizeof(Cell)) {
        const Cell cell = static_cast<const volatile Cell*>(buffer)[2 * done / sizeof(Cell)];
        // The last cell is read whole, but only the bytes asked for are stored, so nothing past
        // `to + count` is overwritten.
        memcpy(to + done, &cell, min(count - done, sizeof(Cell)));
    }
}

static void kn01_copytobuf(const uint8_t* from, volatile void* buffer, size_t count)
{
    const size_t aligned = aligned_part<uint16_t>(from, count);
    if (aligned)
        CopyToBuffer(from, buffer, aligned);
    gather_cells<uint16_t>(from, buffer, aligned, count);
}

static void kn01_copyfrombuf(const volatile void* buffer, uint8_t* to, size_t count)
{
    const size_t aligned = aligned_part<uint16_t>(to, count);
    if (aligned)
        CopyFromBuffer(buffer, to, aligned);
    scatter_cells<uint16_t>(buffer, to, aligned, count);
}

static void kn230_copytobuf(const uint8_t* from, volatile void* buffer, size_t count)
{
    const size_t aligned = aligned_part<uint32_t>(from, count);
    for (size_t i = 0; i < aligned / sizeof(uint32_t); i++)
        static_cast<volatile uint32_t*>(buffer)[2 * i] = reinterpret_cast<const uint32_t*>(from)[i];
    gather_cells<uint32_t>(from, buffer, aligned, count);
}

static void kn230_copyfrombuf(const volatile void* buffer, uint8_t* to, size_t count)
{
    const size_t aligned = aligned_part<uint32_t>(to, count);
    for (size_t i = 0; i < aligned / sizeof(uint32_t); i++)
        reinterpret_cast<uint32_t*>(to)[i] = static_cast<const volatile uint32_t*>(buffer)[2 * i];
    scatter_cells<uint32_t>(buffer, to, aligned, count);
}

static int sii_ds_match(device_t, cfdata*, void* aux)
{
    const auto* args = static_cast<ibus_child_args*>(aux);
    return strcmp(args->name, "sii") == 0 && !badaddr(args->address, sizeof(uint32_t));
}

static void sii_ds_attach(device_t parent, device_t self, void* aux)
{
    auto* sc = device_private<sii_controller>(self);
    const auto* args = static_cast<ibus_child_args*>(aux);
    sc->dev = self;
    sc->regs = reinterpret_cast<sii_registers*>(mips_phys_to_kseg1(args->address));
    sc->buffer = reinterpret_cast<volatile char*>(mips_phys_to_kseg1(BUFFER_ADDRESS));
    // Both pointers must be set for the same machine: 16-bit cells on DS_PMAX, 32-bit cells
    // otherwise.
    sc->copy_to_buffer = systype == DS_PMAX ? kn01_copytobuf : kn230_copytobuf;
    sc->copy_from_buffer = systype == DS_PMAX ? kn01_copyfrombuf : kn230_copyfrombuf;

    siiattach(sc, prom_scsiid(device_unit(self)));
    ibus_intr_establish(parent, args->cookie, IPL_BIO, siiintr, sc);
}

cfattach sii_ds_ca = {
    .name = "sii_ds",
    .private_size = sizeof(sii_controller),
    .match = sii_ds_match,
    .attach = sii_ds_attach,
};
