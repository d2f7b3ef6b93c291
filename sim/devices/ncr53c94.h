// The NCR 53C94 (and 53C96) SCSI controller in the initiator role. Register n is the low byte of word n.
#pragma once

#include "core/device.h"
#include "core/timeline.h"
#include "scsi/bus.h"

#include <deque>

namespace decsim {

// The board's end of the chip's DMA handshake. Both transfers return the number of bytes moved, which is 0
// while the engine is not set up for that direction; it calls ncr53c94::dma_ready() once it is.
class scsi_dma_port {
public:
    virtual size_t to_memory(std::span<const uint8_t> bytes) = 0;
    virtual size_t from_memory(std::span<uint8_t> bytes) = 0;
    // The chip has ended a transfer into memory.
    virtual void finish_to_memory() {}

protected:
    ~scsi_dma_port() = default;
};

class ncr53c94 : public device {
public:
    static constexpr uint32_t window_size = 0x100;

    ncr53c94(timeline& time, scsi_bus& bus, scsi_dma_port& dma, irq_line interrupt, unsigned megahertz = 25);

    void reset() override;
    uint32_t read(uint32_t offset) override;
    void write(uint32_t offset, uint32_t value, uint32_t lanes) override;
    bool can_poll(uint32_t offset) const override;

    void dma_ready();

private:
    // Where a command stands. Most have one step; a selection has three.
    enum class step { idle, select, select_message, select_command, transfer, complete, accept, finish };

    void issue(uint8_t command);
    void begin(step first);
    void proceed();
    void finish(uint8_t reasons);
    void finish_at_request() { finish(bus_.phase() ? bus_service : disconnected); }
    void raise(uint8_t reasons);
    uint8_t acknowledge_interrupt();
    void check_reselection();

    bool uses_dma() const;
    bool top_up_fifo();
    bool drain_fifo();
    bool send(scsi_phase phase, size_t limit, bool drop_attention);
    void count_down(size_t bytes);
    void receive_into_fifo();

    void select();
    void select_message();
    void select_command();
    void transfer();
    void transfer_pad();
    void complete_sequence();

    static constexpr uint8_t reselected = 0x04, function_complete = 0x08, bus_service = 0x10,
                             disconnected = 0x20, illegal_command = 0x40, bus_was_reset = 0x80;

    timeline& time_;
    scsi_bus& bus_;
    scsi_dma_port& dma_;
    irq_line interrupt_;
    unsigned megahertz_;
    timer busy_;

    std::array<uint8_t, 16> written_ = {}; // the write-only and configuration registers
    std::deque<uint8_t> fifo_;
    uint32_t count_ = 0;
    uint8_t command_ = 0, status_ = 0, reasons_ = 0, sequence_step_ = 0;

    step step_ = step::idle;
    uint8_t running_ = 0;             // the command that step_ belongs to
    uint8_t outcome_ = 0;             // what it will report
    size_t moved_ = 0;                // bytes, in this step
    std::optional<scsi_phase> phase_; // in which it began
    bool connected_ = false, answers_reselection_ = false;
};

} // namespace decsim
