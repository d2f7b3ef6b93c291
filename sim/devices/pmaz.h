// The PMAZ-AA TURBOchannel option: an NCR 53C94 that does DMA to 128 KB of RAM on the card.
#pragma once

#include "devices/ncr53c94.h"

namespace decsim {

class pmaz : public device, private scsi_dma_port {
public:
    pmaz(timeline& time, scsi_bus& bus, irq_line interrupt);

    void reset() override { chip_.reset(); }
    uint32_t read(uint32_t offset) override;
    void write(uint32_t offset, uint32_t value, uint32_t lanes) override;
    bool can_poll(uint32_t offset) const override;

private:
    size_t to_memory(std::span<const uint8_t> bytes) override;
    size_t from_memory(std::span<uint8_t> bytes) override;
    uint8_t& next_byte();

    ncr53c94 chip_;
    memory_device buffer_;
    uint32_t dma_register_ = 0;
};

} // namespace decsim
