/*
 * Queues what the outside sends and offers it to the controller one symbol at a time. send() and
 * arrive() fill the queue, receiver_ready() sets the timer for the front symbol, and deliver()
 * passes it to on_input. A refused symbol stays in front with the timer stopped until
 * receiver_ready() is called again.
 */
#include "devices/serial_line.h"

#include <algorithm>

namespace decsim {

static constexpr unsigned bits_per_character = 10;
static constexpr unsigned speed_up = 128;

serial_line::serial_line(timeline& time, bool true_speed)
    : time_(time), true_speed_(true_speed), arrival_(time, [this] { deliver(); })
{}

// At 9600 bit/s this is 1/960 of a second. The speed must not be 0.
cycles serial_line::character_time() const { return time_.hz * bits_per_character / speed_; }

cycles serial_line::transmit_time() const { return character_time() / (true_speed_ ? 1 : speed_up); }

void serial_line::send(std::string_view bytes)
{
    for (const uint8_t byte : bytes)
        send(symbol{byte});
}

void serial_line::send(symbol s)
{
    incoming_.push_back({s, never});
    receiver_ready();
}

void serial_line::arrive(symbol s, cycles when)
{
    incoming_.push_back({s, when});
    receiver_ready();
}

void serial_line::receiver_ready()
{
    // A running timer is left alone, so that repeated calls do not put the front symbol off.
    if (!sending() || arrival_.running())
        return;
    const cycles due = incoming_.front().due;
    if (due == never)
        arrival_.start(character_time());
    else
        arrival_.start_at(std::max(due, time_.now));
}

void serial_line::deliver()
{
    // poll() may have emptied the queue while the timer ran.
    if (!sending())
        return;
    symbol s = incoming_.front().s;
    // The mark goes on a copy, and overrun_ lasts until a symbol is taken, so a refusal does not
    // lose it.
    s.overrun = s.overrun || overrun_;
    const bool timed = incoming_.front().due != never;
    if (on_input(s)) {
        overrun_ = false;
        incoming_.pop_front();
    } else if (timed && lose_on_overrun) {
        overrun_ = true;
        incoming_.pop_front();
    } else {
        return; // the controller calls receiver_ready() when it has room
    }
    receiver_ready();
}

void serial_line::set_modem_inputs(bool carrier, bool clear_to_send)
{
    carrier_ = carrier;
    clear_to_send_ = clear_to_send;
    on_modem_change();
}

std::optional<uint8_t> serial_line::poll()
{
    if (const auto received = take_from_controller())
        return received;
    if (!sending())
        return std::nullopt;
    const uint8_t byte = incoming_.front().s.byte;
    incoming_.pop_front();
    return byte;
}

} // namespace decsim
