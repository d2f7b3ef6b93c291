/*
 * Gathers mouse movement and sends it as three-byte reports, at once while streaming or when
 * asked. move() adds to the pending distances and report() subtracts what it sends, so motion is
 * kept until it is reported or a reset drops it.
 */
#include "devices/vsxxx.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

namespace decsim {
namespace {

constexpr uint8_t prompt_mode = 'D', request_report = 'P', stream_mode = 'R', self_test = 'T';

constexpr uint8_t position_report = 0x80, self_test_report = 0xa0, x_positive = 0x10, y_positive = 0x08;
constexpr uint8_t left_bit = 0x04, middle_bit = 0x02, right_bit = 0x01;
constexpr uint8_t is_a_mouse = 0x02, no_fault = 0;
constexpr int longest_step = 127;

} // namespace

vsxxx::vsxxx(serial_line& line) : line_(line)
{
    line.has_peripheral = true;
    line.on_output = [this](uint8_t byte) { obey(byte); };
}

void vsxxx::reset()
{
    streaming_ = false;
    x_ = y_ = 0;
}

uint8_t vsxxx::button_bits() const
{
    return (buttons_ & left ? left_bit : 0) | (buttons_ & middle ? middle_bit : 0) |
           (buttons_ & right ? right_bit : 0);
}

void vsxxx::report()
{
    const int x = std::clamp(x_, -longest_step, longest_step),
              y = std::clamp(y_, -longest_step, longest_step);
    x_ -= x;
    y_ -= y;
    // Moving 5 left and 3 up with the left button down sends 0x8c, 5, 3. Steps stop at 127, so
    // only the first byte has its top bit set.
    send(position_report | (x >= 0 ? x_positive : 0) | (y >= 0 ? y_positive : 0) | button_bits());
    send(std::abs(x));
    send(std::abs(y));
}

void vsxxx::move(int to_the_right, int up, unsigned buttons_down)
{
    x_ += to_the_right;
    y_ += up;
    // A button change alone gives one report; 300 to the right gives 127, 127 and 46.
    for (bool clicked = std::exchange(buttons_, buttons_down) != buttons_down;
         streaming_ && (clicked || x_ || y_); clicked = false)
        report();
}

void vsxxx::obey(uint8_t command)
{
    switch (command) {
    case self_test:
        reset();
        for (const uint8_t byte : {self_test_report, is_a_mouse, no_fault, button_bits()})
            send(byte);
        break;
    case request_report:
        // A request also ends streaming, through the shared assignment below.
        report();
        [[fallthrough]];
    case prompt_mode:
    case stream_mode:
        streaming_ = command == stream_mode;
    }
}

} // namespace decsim
