// The VSXXX mouse, on a serial line. After a self-test it reports only when asked, until told to stream.
#pragma once

#include "devices/input.h"
#include "devices/serial_line.h"

namespace decsim {

class vsxxx final : public part, public mouse {
public:
    explicit vsxxx(serial_line& line);

    void reset() override;
    void move(int to_the_right, int up, unsigned buttons_down) override;

private:
    void obey(uint8_t command);
    void report();
    uint8_t button_bits() const;
    void send(uint8_t byte) { line_.send(serial_line::symbol{byte}); }

    serial_line& line_;
    bool streaming_ = false;
    int x_ = 0, y_ = 0; // not reported yet
    unsigned buttons_ = 0;
};

} // namespace decsim
