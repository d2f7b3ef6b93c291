/*
 * Sorts each access by its offset to the chip, the DMA register, the buffer or the ROM, and serves
 * as the memory end of the chip's DMA. The chip calls to_memory() and from_memory(), which move
 * bytes at the buffer address in dma_register_ and step it. A store to that register sets address
 * and direction, then tells the chip.
 */
#include "devices/pmaz.h"

#include "core/bus.h"
#include "devices/option_rom.h"

namespace decsim {

// The card decodes one megabyte in four parts, and repeats through its slot.
enum class region { chip, dma_register, buffer, rom };
static constexpr uint32_t region_size = 0x40000;
static constexpr uint32_t buffer_size = 128 * kilobyte;
static constexpr uint32_t dma_to_device = 1u << 31;

// Offset 0x1c0000 is part 7, and 7 % 4 = 3 selects the ROM, as 0xc0000 does.
static region region_of(uint32_t offset) { return region(offset / region_size % 4); }

pmaz::pmaz(timeline& time, scsi_bus& bus, irq_line interrupt)
    : chip_(time, bus, *this, std::move(interrupt)), buffer_(buffer_size, memory_device::writable)
{}

uint32_t pmaz::read(uint32_t offset)
{
    switch (region_of(offset)) {
    case region::chip:
        return chip_.read(offset);
    case region::dma_register:
        return dma_register_;
    case region::buffer:
        return buffer_.read(offset);
    default:
        return option_rom_word("PMAZ-AA", offset % region_size);
    }
}

void pmaz::write(uint32_t offset, uint32_t value, uint32_t lanes)
{
    switch (region_of(offset)) {
    case region::chip:
        return chip_.write(offset, value, lanes);
    case region::dma_register:
        // Stored before the chip is told, since a transfer takes its address and direction from
        // here.
        dma_register_ = value;
        return chip_.dma_ready();
    case region::buffer:
        return buffer_.write(offset, value, lanes);
    case region::rom:
        return;
    }
}

bool pmaz::can_poll(uint32_t offset) const
{
    return region_of(offset) != region::chip || chip_.can_poll(offset);
}

// Steps the register past the byte it hands out. The address wraps from 0x1ffff to 0, and only the
// direction bit is kept beside it.
uint8_t& pmaz::next_byte()
{
    const uint32_t address = dma_register_ % buffer_size;
    dma_register_ = (dma_register_ & dma_to_device) | (address + 1) % buffer_size;
    return buffer_.bytes()[address];
}

size_t pmaz::to_memory(std::span<const uint8_t> bytes)
{
    if (dma_register_ & dma_to_device)
        return 0;
    for (const uint8_t byte : bytes)
        next_byte() = byte;
    return bytes.size();
}

size_t pmaz::from_memory(std::span<uint8_t> bytes)
{
    if (!(dma_register_ & dma_to_device))
        return 0;
    for (uint8_t& byte : bytes)
        byte = next_byte();
    return bytes.size();
}

} // namespace decsim
