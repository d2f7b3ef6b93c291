// Where the LANCE's buffer memory lies on each of the boards and cards that carry one.
#pragma once

#include "core/bus.h"
#include "devices/am7990.h"

#include <memory>

namespace decsim {

class ioasic;

// The 3100's and 5100's buffer RAM: each 16-bit word of the chip's lies in the low half of a 32-bit word of
// the processor's, so the chip's 64 KB take 128 KB of addresses.
class gapped_buffer : public lance_memory {
public:
    static constexpr uint32_t chip_size = 64 * kilobyte, window_size = 2 * chip_size;

    gapped_buffer() : ram_(window_size, memory_device::writable) {}

    device& ram() { return ram_; }

    bool read_word(uint32_t address, uint16_t& word) override;
    bool write_word(uint32_t address, uint16_t word) override;
    bool read_bytes(uint32_t address, std::span<uint8_t> into) override;
    bool write_bytes(uint32_t address, std::span<const uint8_t> from) override;

private:
    uint8_t* byte(uint32_t address);

    memory_device ram_;
};

// A card's contiguous RAM, as on the PMAD-AA.
class plain_buffer : public lance_memory {
public:
    explicit plain_buffer(uint32_t size) : ram_(size, memory_device::writable) {}

    device& ram() { return ram_; }

    bool read_word(uint32_t address, uint16_t& word) override;
    bool write_word(uint32_t address, uint16_t word) override;
    bool read_bytes(uint32_t address, std::span<uint8_t> into) override;
    bool write_bytes(uint32_t address, std::span<const uint8_t> from) override;

private:
    memory_device ram_;
};

// Main memory reached through the IOASIC's LANCE DMA pointer. The IOASIC spreads the chip's init block and
// descriptors two bytes in four, and its frame data sixteen bytes in thirty-two. Nothing answers while the
// IOASIC's LANCE DMA is not enabled.
class ioasic_buffer : public lance_memory {
public:
    ioasic_buffer(ioasic& io, system_bus& bus) : io_(io), bus_(bus) {}

    bool read_word(uint32_t address, uint16_t& word) override;
    bool write_word(uint32_t address, uint16_t word) override;
    bool read_bytes(uint32_t address, std::span<uint8_t> into) override;
    bool write_bytes(uint32_t address, std::span<const uint8_t> from) override;

private:
    std::optional<uint32_t> word_address(uint32_t address) const;
    std::optional<uint32_t> data_address(uint32_t address) const;

    ioasic& io_;
    system_bus& bus_;
};

// A ROM that holds the station address, a byte in every fourth one, in the given byte lane of its words.
class address_rom : public device {
public:
    static constexpr uint32_t window_size = 32 * sizeof(uint32_t);

    explicit address_rom(unsigned lane) : lane_(lane) {}

    void set(const mac_address& mac) { mac_ = mac; }

    uint32_t read(uint32_t offset) override;
    void write(uint32_t, uint32_t, uint32_t) override {}
    bool can_poll(uint32_t) const override { return true; }

private:
    mac_address mac_ = {};
    unsigned lane_;
};

// The PMAD-AA TURBOchannel option: a LANCE with 128 KB of RAM on the card.
class pmad_aa : public device {
public:
    pmad_aa(timeline& time, irq_line interrupt);

    void reset() override { chip_.reset(); }
    uint32_t read(uint32_t offset) override;
    void write(uint32_t offset, uint32_t value, uint32_t lanes) override;
    bool can_poll(uint32_t offset) const override;

    am7990& chip() { return chip_; }
    address_rom& rom() { return rom_; }

private:
    plain_buffer buffer_;
    am7990 chip_;
    address_rom rom_;
};

} // namespace decsim
