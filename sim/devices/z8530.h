// The Z85C30 serial controller in asynchronous mode, wired as on the IOASIC: the ports of channel B, then
// those of channel A, each in bits 8-15 of a word. Channel A's DTR and RTS pins serve channel B's connector.
#pragma once

#include "devices/serial_line.h"

#include <array>

namespace decsim {

class z8530 : public device {
public:
    static constexpr uint32_t window_size = 16;

    // The firmware leaves channel B at 9600 bit/s, with receiver and transmitter on.
    z8530(timeline& time, serial_line& a, serial_line& b, irq_line interrupt);

    void reset() override;
    uint32_t read(uint32_t offset) override;
    void write(uint32_t offset, uint32_t value, uint32_t lanes) override;
    bool can_poll(uint32_t offset) const override;

private:
    struct channel {
        channel(z8530& chip, timeline& time, serial_line& line);

        void reset();
        bool receive(serial_line::symbol);
        uint8_t take_received();
        void shift_next();
        void command(uint8_t value);
        uint8_t external_inputs() const;
        void note_external_change();
        uint8_t pending() const;

        z8530& chip;
        serial_line& line;
        std::array<uint8_t, 16> written = {};
        unsigned pointer = 0;
        std::deque<serial_line::symbol> received;
        uint8_t latched_errors = 0;
        std::optional<uint8_t> holding, shifting;
        bool transmit_pending = false;
        bool in_break = false;
        uint8_t seen_inputs = 0; // frozen while an external interrupt is pending
        bool external_pending = false;
        timer shift_done, break_done;
    };

    channel& channel_at(uint32_t offset);
    uint8_t read_register(channel&, unsigned number);
    void write_register(channel&, unsigned number, uint8_t value);
    void update();

    irq_line interrupt_;
    channel a_, b_;
    uint8_t vector_ = 0, master_control_ = 0;
};

} // namespace decsim
