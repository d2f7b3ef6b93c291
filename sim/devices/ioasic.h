// The IOASIC's own registers: the interrupt collector, the SCSI DMA engine and the codec DMA. The chips that
// hang on it are mapped by the board.
#pragma once

#include "core/bus.h"
#include "devices/am79c30.h"
#include "devices/ncr53c94.h"

#include <string>
#include <utility>

namespace decsim {

class ioasic : public device, public scsi_dma_port {
public:
    static constexpr uint32_t space_size = 0x400000;
    static constexpr uint32_t registers_offset = 0x40000, registers_size = 0x200;
    static constexpr uint32_t ethernet_offset = 0xc0000, scc0_offset = 0x100000, scc1_offset = 0x180000,
                              clock_offset = 0x200000, desktop_bus_offset = 0x280000, scsi_offset = 0x300000;

    ioasic(timeline& time, system_bus& bus, irq_line interrupt);

    void reset() override;
    uint32_t read(uint32_t offset) override;
    void write(uint32_t offset, uint32_t value, uint32_t lanes) override;

    // The input that these bits of the interrupt register follow.
    irq_line source(uint32_t bits);

    std::function<void()> on_scsi_dma_enabled = [] {};

    // Where the LANCE's DMA goes in main memory, and whether it may.
    uint32_t lance_dma_base() const;
    bool lance_dma_enabled() const;

    // The codec whose samples the codec DMA moves, one 32-bit word each way every 125 microseconds.
    void attach_codec(codec_port& codec) { codec_ = &codec; }
    // The guest times of each enable, disable, page load and overrun of the codec DMA since the last call.
    std::string take_codec_log() { return std::exchange(codec_log_, {}); }

    size_t to_memory(std::span<const uint8_t> bytes) override;
    size_t from_memory(std::span<uint8_t> bytes) override;
    void finish_to_memory() override;

private:
    uint32_t& reg(uint32_t offset) { return registers_[offset / register_spacing]; }
    uint32_t reg(uint32_t offset) const { return registers_[offset / register_spacing]; }
    uint32_t dma_address();
    void advance_dma();
    std::span<uint8_t> dma_buffer() { return {reinterpret_cast<uint8_t*>(scsi_data_), sizeof scsi_data_}; }
    void update();

    struct codec_direction {
        uint32_t enable, pointer, next_pointer, load_bit;
        const char* name;
    };
    bool codec_running() const;
    void codec_control_changed(uint32_t old_control);
    void codec_tick();
    void codec_move(const codec_direction& d, unsigned& words);
    void codec_note(const char* name, const char* event);

    static constexpr uint32_t register_spacing = 16;

    timeline& time_;
    system_bus& bus_;
    irq_line interrupt_;
    std::array<uint32_t, registers_size / register_spacing> registers_ = {};
    uint32_t sources_ = 0;

    codec_port* codec_ = nullptr;
    timer codec_timer_;
    unsigned transmitted_words_ = 0, received_words_ = 0; // within the current page
    std::string codec_log_;

    // Memory is read and written in aligned units of these eight bytes.
    uint32_t scsi_data_[2] = {};
    unsigned buffer_position_ = 0;
    bool buffer_loaded_ = false; // on the way out of memory
};

} // namespace decsim
