// The AMD Am7990 LANCE: a 10 Mbit/s Ethernet controller that keeps its init block, descriptor rings and
// buffers in memory it reaches by DMA.
//
// The chip sees a 24-bit address space of its own. Each board puts it somewhere else, and some spread it out:
// a `lance_memory` says where each access lands, and whether anything answers there.
#pragma once

#include "core/device.h"
#include "core/timeline.h"
#include "net/wire.h"

#include <array>
#include <span>

namespace decsim {

class lance_memory : public part {
public:
    // The init block and the descriptors, 16 bits at a time at even addresses.
    virtual bool read_word(uint32_t address, uint16_t& word) = 0;
    virtual bool write_word(uint32_t address, uint16_t word) = 0;

    // Frame data, a byte at a time.
    virtual bool read_bytes(uint32_t address, std::span<uint8_t> into) = 0;
    virtual bool write_bytes(uint32_t address, std::span<const uint8_t> from) = 0;
};

class am7990 : public device {
public:
    // The data port, then the address port.
    static constexpr uint32_t window_size = 8;

    struct statistics {
        uint64_t sent = 0, received = 0, runts = 0, missed = 0, crc_errors = 0, filtered = 0, babble = 0,
                 no_carrier = 0, retries_exhausted = 0, memory_errors = 0;
    };

    am7990(timeline& time, lance_memory& memory, irq_line interrupt);

    void reset() override;
    uint32_t read(uint32_t offset) override;
    void write(uint32_t offset, uint32_t value, uint32_t lanes) override;

    void connect(wire& cable);
    const statistics& counts() const { return counts_; }

    // A frame from the wire, now.
    void receive(const ethernet_frame& frame);

private:
    struct descriptor {
        uint32_t address; // of the ring entry
        uint32_t buffer;
        uint8_t flags;
        uint16_t length_word, last_word;
        unsigned buffer_size() const;
    };
    struct ring {
        uint32_t base = 0;
        unsigned size = 1, next = 0;
        uint32_t entry(unsigned n) const { return base + n % size * descriptor_size; }
    };

    static constexpr uint32_t descriptor_size = 8;

    void write_csr0(uint16_t value);
    void initialise();
    void start();
    void stop();
    void update_interrupt();
    bool read_descriptor(uint32_t address, descriptor& d);
    bool write_descriptor(const descriptor& d);
    void memory_error();

    void poll_transmitter();
    bool gather(std::vector<uint8_t>& frame, descriptor& last);
    void finish_transmission();
    bool accepts(const ethernet_frame& frame) const;
    void store(const std::vector<uint8_t>& bytes, bool damaged);

    timeline& time_;
    lance_memory& memory_;
    irq_line interrupt_;
    wire* wire_ = nullptr;

    uint16_t csr0_ = 0, csr1_ = 0, csr2_ = 0, csr3_ = 0, address_port_ = 0;
    uint16_t mode_ = 0;
    mac_address station_ = {};
    uint64_t logical_filter_ = 0;
    ring receive_ring_, transmit_ring_;

    timer poll_, transmitted_;
    bool transmitting_ = false;
    descriptor in_flight_{};
    std::vector<uint8_t> frame_out_;
    bool lost_carrier_ = false, retries_exhausted_ = false;
    statistics counts_;
};

} // namespace decsim
