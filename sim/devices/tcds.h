// The PMAZB-AA and PMAZC-AA TURBOchannel options: two NCR 53C96 chips, each with a DMA engine to main memory.
#pragma once

#include "core/bus.h"
#include "devices/ncr53c94.h"

namespace decsim {

class tcds : public device {
public:
    tcds(timeline& time, system_bus& memory, scsi_bus& first, scsi_bus& second, bool fast,
         irq_line interrupt);

    void reset() override;
    uint32_t read(uint32_t offset) override;
    void write(uint32_t offset, uint32_t value, uint32_t lanes) override;

private:
    // A chip and its engine. The engine writes only whole words; other incoming bytes stay in its registers.
    struct channel : scsi_dma_port {
        channel(tcds& card, unsigned number, timeline& time, scsi_bus& bus);

        size_t to_memory(std::span<const uint8_t> bytes) override;
        size_t from_memory(std::span<uint8_t> bytes) override;
        bool runs(bool inbound) const;
        void advance();

        tcds& card;
        const unsigned number;
        ncr53c94 chip;
        bool requesting = false;
        std::array<uint32_t, 4> registers = {};
        unsigned first_lane = 0; // of the word being filled
    };

    void write_control(uint32_t value);
    void update();

    system_bus& memory_;
    const bool fast_;
    irq_line interrupt_;
    channel channels_[2];
    uint32_t control_ = 0, mask_ = 0;
};

} // namespace decsim
