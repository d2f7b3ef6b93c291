// The DC7061 "SII" SCSI controller in the initiator role, and the buffer memory that is all its DMA can
// reach.
#pragma once

#include "core/device.h"
#include "core/timeline.h"
#include "scsi/bus.h"

namespace decsim {

// 128 KB, spread over twice as many addresses: each cell of 2 or 4 bytes is followed by a gap of the same
// size.
class sii_buffer : public device {
public:
    static constexpr uint32_t size = 128 * 1024, window_size = 2 * size;

    explicit sii_buffer(unsigned cell_size) : cell_size_(cell_size) {}

    uint32_t read(uint32_t offset) override;
    void write(uint32_t offset, uint32_t value, uint32_t lanes) override;

    uint8_t& operator[](uint32_t address) { return bytes_[address % size]; }

private:
    unsigned cell_size_;
    std::vector<uint8_t> bytes_ = std::vector<uint8_t>(size);
};

// Register n is the lower half of word n.
class sii : public device {
public:
    static constexpr uint32_t window_size = 0x100;

    sii(timeline& time, scsi_bus& bus, sii_buffer& buffer, irq_line interrupt);

    void reset() override;
    uint32_t read(uint32_t offset) override;
    void write(uint32_t offset, uint32_t value, uint32_t lanes) override;
    bool can_poll(uint32_t) const override { return true; }

    // For tests: until the chip is next reset, its two status registers read differently every time.
    bool unsteady = false;

private:
    struct offered_byte {
        scsi_phase phase;
        uint8_t value;
    };

    uint16_t& reg(uint32_t offset) { return registers_[offset / sizeof(uint32_t)]; }
    std::optional<scsi_phase> requested_phase() const;
    bool phase_matches();
    uint16_t transfer_status();
    uint16_t summary();

    void issue(uint16_t command);
    void proceed();
    void select();
    void transfer_byte();
    size_t transfer_block();
    void follow_bus();
    void set_state(uint16_t state);

    scsi_bus& bus_;
    sii_buffer& buffer_;
    irq_line interrupt_;
    timer busy_;

    std::array<uint16_t, window_size / sizeof(uint32_t)> registers_ = {};
    std::optional<offered_byte> offered_; // taken from the target, which does not know yet
    bool finishing_ = false;              // a transfer's bytes have moved, but its time has not passed
    uint16_t flicker_ = 0;                // what an unsteady read changes
};

} // namespace decsim
