/*
 * Translates the LANCE's addresses into places in three kinds of buffer memory, and decodes the
 * slot of the card that carries one of them. Word calls carry a 16-bit value with its low byte
 * first, and byte calls carry runs of any length. The two RAM buffers wrap at their size and
 * report success each time. The buffer in main memory asks the IOASIC for its base and enable on
 * every access, and fails when DMA is off or the bus refuses.
 */
#include "devices/lance_memory.h"

#include "devices/ioasic.h"
#include "devices/option_rom.h"

namespace decsim {
namespace {

constexpr uint32_t half_word = sizeof(uint16_t);
constexpr unsigned byte_bits = 8;

} // namespace

uint8_t* gapped_buffer::byte(uint32_t address)
{
    // Chip address 5 is the high byte of word 2, which starts at byte 8 of the RAM, so it lies at
    // byte 9. Addresses wrap at 64 KB.
    const uint32_t in_chip = address % chip_size;
    return ram_.bytes() + in_chip / half_word * sizeof(uint32_t) + in_chip % half_word;
}

bool gapped_buffer::read_word(uint32_t address, uint16_t& word)
{
    word = *byte(address) | *byte(address + 1) << byte_bits;
    return true;
}

bool gapped_buffer::write_word(uint32_t address, uint16_t word)
{
    *byte(address) = word;
    *byte(address + 1) = word >> byte_bits;
    return true;
}

bool gapped_buffer::read_bytes(uint32_t address, std::span<uint8_t> into)
{
    for (uint8_t& b : into)
        b = *byte(address++);
    return true;
}

bool gapped_buffer::write_bytes(uint32_t address, std::span<const uint8_t> from)
{
    for (const uint8_t b : from)
        *byte(address++) = b;
    return true;
}

bool plain_buffer::read_word(uint32_t address, uint16_t& word)
{
    std::array<uint8_t, half_word> pair;
    read_bytes(address, pair);
    word = pair[0] | pair[1] << byte_bits;
    return true;
}

bool plain_buffer::write_word(uint32_t address, uint16_t word)
{
    const std::array<uint8_t, half_word> pair = {uint8_t(word), uint8_t(word >> byte_bits)};
    return write_bytes(address, pair);
}

bool plain_buffer::read_bytes(uint32_t address, std::span<uint8_t> into)
{
    // The remainder is taken for each byte, so a run that crosses the end of the RAM goes on at
    // its start. The word calls rely on this too.
    for (uint8_t& b : into)
        b = ram_.bytes()[address++ % ram_.size()];
    return true;
}

bool plain_buffer::write_bytes(uint32_t address, std::span<const uint8_t> from)
{
    for (const uint8_t b : from)
        ram_.bytes()[address++ % ram_.size()] = b;
    return true;
}

std::optional<uint32_t> ioasic_buffer::word_address(uint32_t address) const
{
    if (!io_.lance_dma_enabled())
        return std::nullopt;
    // Chip address 6 goes to base + 12 and address 8 to base + 16. Callers move two adjacent bytes
    // from here, so they need an even address: the byte after an odd one lies in the gap.
    return io_.lance_dma_base() + (address & ~(half_word - 1)) * 2 + address % half_word;
}

std::optional<uint32_t> ioasic_buffer::data_address(uint32_t address) const
{
    constexpr uint32_t chunk = 16;
    if (!io_.lance_dma_enabled())
        return std::nullopt;
    // Address 19 is byte 3 of the second chunk, which starts at 32, so it goes to base + 35. The
    // sixteen bytes after each chunk are skipped.
    return io_.lance_dma_base() + (2 * address & ~(2 * chunk - 1)) + address % chunk;
}

bool ioasic_buffer::read_word(uint32_t address, uint16_t& word)
{
    std::array<uint8_t, half_word> pair;
    const auto at = word_address(address);
    // On failure the caller's word is left as it was.
    if (!at || !bus_.dma_read(*at, pair))
        return false;
    word = pair[0] | pair[1] << byte_bits;
    return true;
}

bool ioasic_buffer::write_word(uint32_t address, uint16_t word)
{
    const std::array<uint8_t, half_word> pair = {uint8_t(word), uint8_t(word >> byte_bits)};
    const auto at = word_address(address);
    return at && bus_.dma_write(*at, pair);
}

bool ioasic_buffer::read_bytes(uint32_t address, std::span<uint8_t> into)
{
    // Each byte is translated on its own, because a run may cross from one chunk to the next. A
    // failure part of the way leaves the earlier bytes already moved.
    for (uint8_t& b : into) {
        const auto at = data_address(address++);
        if (!at || !bus_.dma_read(*at, {&b, 1}))
            return false;
    }
    return true;
}

bool ioasic_buffer::write_bytes(uint32_t address, std::span<const uint8_t> from)
{
    for (const uint8_t& b : from) {
        const auto at = data_address(address++);
        if (!at || !bus_.dma_write(*at, {&b, 1}))
            return false;
    }
    return true;
}

uint32_t address_rom::read(uint32_t offset)
{
    const uint32_t index = offset / sizeof(uint32_t);
    // In lane 2, offset 4 gives the second address byte shifted left by 16. Words past the end of
    // the address read as zero.
    return index < mac_.size() ? uint32_t(mac_[index]) << (lane_ * byte_bits) : 0;
}

// The card decodes its slot in these parts.
namespace {
constexpr uint32_t pmad_ram = 0, pmad_chip = 0x100000, pmad_address_rom = 0x1c0000,
                   pmad_option_rom = 0x3c0000;
constexpr uint32_t pmad_ram_size = 128 * kilobyte, pmad_rom_lane = 2;
} // namespace

// The buffer has to stay declared before the chip, since members are built in that order and the
// chip is handed the buffer.
pmad_aa::pmad_aa(timeline& time, irq_line interrupt)
    : buffer_(pmad_ram_size), chip_(time, buffer_, std::move(interrupt)), rom_(pmad_rom_lane)
{}

uint32_t pmad_aa::read(uint32_t offset)
{
    // The tests run from the highest part down, and each relies on those above it having taken
    // their offsets.
    if (offset >= pmad_option_rom)
        return option_rom_word("PMAD-AA", offset - pmad_option_rom);
    if (offset >= pmad_address_rom)
        return rom_.read((offset - pmad_address_rom) % address_rom::window_size);
    if (offset >= pmad_chip)
        return chip_.read(offset % am7990::window_size);
    return buffer_.ram().read(offset - pmad_ram);
}

void pmad_aa::write(uint32_t offset, uint32_t value, uint32_t lanes)
{
    // This drops writes to the option ROM as well, which lies higher still.
    if (offset >= pmad_address_rom)
        return;
    if (offset >= pmad_chip)
        return chip_.write(offset % am7990::window_size, value, lanes);
    buffer_.ram().write(offset - pmad_ram, value, lanes);
}

bool pmad_aa::can_poll(uint32_t offset) const { return offset < pmad_chip || offset >= pmad_address_rom; }

} // namespace decsim
