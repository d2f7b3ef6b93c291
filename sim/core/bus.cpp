/*
 * Routes each physical access to RAM or to a mapped device. RAM is tried first, so a mapping below
 * its end is never reached by these accesses. Devices see whole 32-bit registers: narrower
 * accesses are shifted into byte lanes, and 8-byte ones are split in two.
 */
#include "core/bus.h"

#include <cstring>

namespace decsim {

static constexpr unsigned word_size = sizeof(uint32_t);

// A size of 1 gives 0xff and 4 gives all ones; the size must lie between 1 and 4 for the shift to
// be valid.
static uint32_t size_mask(unsigned size) { return ~0u >> (32 - 8 * size); }
static unsigned lane_shift(uint32_t address) { return 8 * (address % word_size); }

// calloc, because the host then supplies only the pages that the guest touches.
system_bus::system_bus(uint32_t ram_size)
    : ram_(static_cast<uint8_t*>(std::calloc(ram_size, 1))), ram_size_(ram_size)
{
    if (!ram_)
        throw std::bad_alloc();
}

void system_bus::map(uint32_t base, uint32_t size, device& target)
{
    // New mappings go to the front, where `find` meets them first.
    mappings_.insert(mappings_.begin(), {base, size, &target});
}

const system_bus::mapping* system_bus::find(uint32_t address) const
{
    // The subtraction is unsigned, so an address below the base wraps to a large number and fails
    // the same single comparison.
    for (const mapping& m : mappings_)
        if (address - m.base < m.size)
            return &m;
    return nullptr;
}

std::optional<uint64_t> system_bus::read(uint32_t address, unsigned size)
{
    if (address < ram_size_) {
        uint64_t value = 0;
        std::memcpy(&value, ram() + address, size);
        return value;
    }
    if (size > word_size) {
        const auto low = read(address, word_size), high = read(address + word_size, word_size);
        return low && high ? std::optional(*low | *high << 32) : std::nullopt;
    }
    const mapping* m = find(address);
    if (!m)
        return std::nullopt;
    // A 2-byte read at offset 6 fetches the register at 4, shifts it right by 16 and keeps 0xffff.
    return m->target->read((address - m->base) & -word_size) >> lane_shift(address) & size_mask(size);
}

void system_bus::write(uint32_t address, unsigned size, uint64_t value)
{
    if (address < ram_size_) {
        std::memcpy(ram() + address, &value, size);
    } else if (size > word_size) {
        write(address, word_size, value);
        write(address + word_size, word_size, value >> 32);
    } else if (const mapping* m = find(address)) {
        // Writing byte 0xab at offset 1 gives lanes 0xff00 and value 0xab00.
        const uint32_t lanes = size_mask(size) << lane_shift(address);
        m->target->write((address - m->base) & -word_size, uint32_t(value) << lane_shift(address) & lanes,
                         lanes);
    } else {
        on_lost_write(address);
    }
}

bool system_bus::can_poll(uint32_t address) const
{
    if (address < ram_size_)
        return true;
    const mapping* m = find(address);
    return m && m->target->can_poll((address - m->base) & -word_size);
}

bool system_bus::dma_read(uint32_t address, std::span<uint8_t> into) const
{
    // A transfer is done whole or not at all; nothing is copied when its end lies past RAM.
    if (!in_ram(address, into.size()))
        return false;
    std::memcpy(into.data(), ram() + address, into.size());
    return true;
}

bool system_bus::dma_write(uint32_t address, std::span<const uint8_t> from)
{
    if (!in_ram(address, from.size()))
        return false;
    std::memcpy(ram() + address, from.data(), from.size());
    return true;
}

} // namespace decsim
