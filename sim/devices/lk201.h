// The LK201 and LK401 keyboards, on a serial line.
//
// A key whose division is in up/down mode sends its number when pressed and again when released, except that
// the last such release sends "all up". Other keys send their number when pressed; they do not repeat here.
#pragma once

#include "devices/input.h"
#include "devices/serial_line.h"

#include <set>
#include <string>

namespace decsim {

class lk201 final : public part, public keyboard {
public:
    lk201(serial_line& line, bool is_lk401);

    void reset() override;
    void set_key(uint8_t number, bool down) override;

    unsigned leds = 0, bells_rung = 0;
    std::string received; // for tests to empty

private:
    void receive(uint8_t byte);
    void obey(uint8_t command, uint8_t parameter);
    bool reports_release(uint8_t number) const;
    void send(uint8_t byte) { line_.send(serial_line::symbol{byte}); }

    serial_line& line_;
    const bool is_lk401_;
    bool extra_keys_on_ = false;
    uint16_t up_down_divisions_ = 0;
    std::optional<uint8_t> command_; // that waits for its last parameter
    std::set<uint8_t> down_;
};

} // namespace decsim
