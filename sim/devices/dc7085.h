// The DC7085: four serial lines that share a receive silo and a transmit scanner.
#pragma once

#include "devices/serial_line.h"

#include <array>

namespace decsim {

class dc7085 : public device {
public:
    static constexpr unsigned line_count = 4;
    static constexpr uint32_t window_size = 32;

    // The firmware leaves the console line at 9600 bit/s with its receiver on, and listens to a keyboard.
    dc7085(timeline& time, std::array<serial_line*, line_count> lines, unsigned console_line,
           irq_line interrupt);

    void reset() override;
    uint32_t read(uint32_t offset) override;
    void write(uint32_t offset, uint32_t value, uint32_t lanes) override;
    bool can_poll(uint32_t offset) const override;

private:
    struct channel {
        channel(dc7085& chip, timeline& time, serial_line& line);

        serial_line& line;
        uint16_t parameters = 0;
        std::optional<uint8_t> holding, shifting;
        timer shift_done;
    };

    void clear();
    bool receive(unsigned number, serial_line::symbol);
    uint16_t take_from_silo();
    void set_parameters(uint16_t value);
    void transmit(uint8_t byte);
    void shift_next(channel&);
    uint16_t status() const;
    uint16_t modem_status() const;
    void update();

    std::deque<channel> channels_;
    unsigned console_line_;
    irq_line interrupt_;
    uint16_t control_ = 0, transmit_control_ = 0;
    std::optional<unsigned> ready_line_; // where the scanner has stopped
    std::deque<uint16_t> silo_;
    unsigned since_last_read_ = 0;
};

} // namespace decsim
