// The physical address space: RAM from address 0, and the devices above it.
#pragma once

#include "core/device.h"

#include <bit>
#include <memory>
#include <optional>
#include <span>

namespace decsim {

static_assert(std::endian::native == std::endian::little,
              "guest memory is accessed in the host's byte order");

inline constexpr uint32_t kilobyte = 1024;
inline constexpr uint32_t megabyte = 1024 * kilobyte;

class system_bus {
public:
    explicit system_bus(uint32_t ram_size);

    // A later mapping hides an earlier one where they overlap.
    void map(uint32_t base, uint32_t size, device& target);

    uint8_t* ram() const { return ram_.get(); }
    uint32_t ram_size() const { return ram_size_; }

    // Naturally aligned accesses of 1, 2, 4 or 8 bytes. A read from nowhere is a bus error: no value.
    std::optional<uint64_t> read(uint32_t address, unsigned size);
    void write(uint32_t address, unsigned size, uint64_t value);
    bool can_poll(uint32_t address) const;

    // For bus masters, which reach RAM only and bypass the caches. False if the range is not all RAM.
    bool dma_read(uint32_t address, std::span<uint8_t> into) const;
    bool dma_write(uint32_t address, std::span<const uint8_t> from);

    // Stores are buffered, so one that nobody answers cannot trap; a board may interrupt instead.
    std::function<void(uint32_t address)> on_lost_write = [](uint32_t) {};

private:
    struct mapping {
        uint32_t base, size;
        device* target;
    };
    struct free_memory {
        void operator()(uint8_t* memory) const { std::free(memory); }
    };

    const mapping* find(uint32_t address) const;
    bool in_ram(uint32_t address, size_t size) const { return address + uint64_t(size) <= ram_size_; }

    std::unique_ptr<uint8_t, free_memory> ram_;
    uint32_t ram_size_;
    std::vector<mapping> mappings_;
};

} // namespace decsim
