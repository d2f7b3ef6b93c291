// The SL811HS full-speed USB host controller: sixteen control registers and a 240-byte packet buffer
// behind an address and a data register, two transfer slots, the SOF timer and one root port.
#pragma once

#include "core/device.h"
#include "core/timeline.h"
#include "usb/capture.h"
#include "usb/device.h"

#include <array>
#include <string>

namespace decsim {

class sl811hs {
public:
    // The chip's two ways of failing that its driver must survive; each applies to the next exchange.
    enum class breakdown : uint8_t { none, no_status, missed_completion };

    sl811hs(timeline& time, irq_line interrupt, uint8_t revision);

    // The RESET pin: while it is held every register keeps its power-on value, nothing runs and accesses are
    // ignored.
    void hold_reset(bool held);
    void reset()
    {
        hold_reset(true);
        hold_reset(false);
    }

    uint8_t read_address() const { return held_ ? 0 : address_; }
    void write_address(uint8_t value);
    uint8_t read_data();
    void write_data(uint8_t value);

    usb_port& root() { return root_; }
    uint16_t frame_number() const { return frame_; }
    usb_capture* capture = nullptr;
    breakdown next_breakdown = breakdown::none;
    // The SETUPs sent to an address that no device answers to, other than 0, as "TIME:ADDRESS:BYTES" with
    // the time in simulated microseconds, and what the bus adds to them; taken by a test.
    std::string unanswered;
    uint64_t microseconds() const { return uint64_t(time_.now) * 1000000 / time_.hz; }

    // Bit times of a packet exchange with `bytes` of data.
    static unsigned full_speed_bits(unsigned bytes) { return bytes * 9 + bytes / 2 + 114; }
    static unsigned low_speed_bits(unsigned bytes) { return bytes * 80 + 804; }

private:
    struct slot {
        uint8_t base, length, pid_endpoint, address; // read: status and count in the last two
    };

    uint8_t read_register(uint8_t number);
    void write_register(uint8_t number, uint8_t value);
    void power_on();
    void arm(unsigned slot);
    void complete();
    void exchange(unsigned slot);
    void exchange_in(unsigned slot, usb_device*, uint8_t endpoint, cycles at);
    void exchange_out(unsigned slot, usb_device*, uint8_t pid, uint8_t endpoint, cycles at);
    void finish(unsigned slot, uint8_t status, uint8_t count);
    usb_device* addressed(uint8_t address);
    void start_of_frame();
    void follow_control();
    void raise(uint8_t events);
    void update_interrupt();
    void port_changed();
    cycles bit_times(uint64_t bits) const;
    uint8_t status_levels() const;
    uint16_t sof_period() const;

    timeline& time_;
    irq_line interrupt_;
    const uint8_t revision_;
    bool held_ = false;

    std::array<uint8_t, 256> memory_ = {}; // what was written, registers and buffer
    std::array<uint8_t, 2> status_ = {}, count_ = {};
    uint8_t address_ = 0;
    uint8_t events_ = 0, enable_ = 0, control1_ = 0, control2_ = 0;
    uint16_t frame_ = 0;
    bool resetting_ = false;

    timer sof_, done_;
    cycles next_sof_ = never;
    int armed_ = -1, waiting_ = -1; // slot numbers
    cycles armed_at_ = 0;
    bool lost_ = false; // the armed exchange will never complete

    usb_port root_;
};

} // namespace decsim
