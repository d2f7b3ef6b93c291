// An asynchronous serial line, between a controller in the machine and whatever is plugged in outside.
//
// The outside is patient: what it sends waits until the controller's receiver is on and has room, so nothing
// typed ahead is lost to an overrun. What comes through a cable (net/serial_cable.h) arrives at its own
// times, and with `lose_on_overrun` a character that finds the receiver full is lost, and the next one taken
// carries the overrun mark.
#pragma once

#include "core/device.h"
#include "core/timeline.h"

#include <deque>
#include <optional>
#include <string_view>
#include <utility>

namespace decsim {

class serial_line : public part {
public:
    struct symbol {
        uint8_t byte = 0;
        bool framing_error = false; // on a zero byte this is a break
        bool parity_error = false;
        bool overrun = false; // characters were lost before this one
    };

    // Unless `true_speed` is asked for, the machine transmits much faster than its bit rate says: nobody
    // wants to sit through a boot at 9600 bit/s.
    serial_line(timeline& time, bool true_speed);

    // The outside's end.
    void send(std::string_view bytes);
    void send(symbol);
    void arrive(symbol, cycles when); // at that time, or as soon after as the receiver takes it
    bool sending() const { return !incoming_.empty(); }
    void set_modem_inputs(bool carrier, bool clear_to_send);
    std::function<void(uint8_t)> on_output = [](uint8_t) {};
    std::function<void()> on_modem_output = [] {}; // DTR, RTS or the break changed
    bool has_peripheral = false; // on_output belongs to a simulated keyboard or mouse, or to a cable
    bool lose_on_overrun = false;
    unsigned speed() const { return speed_; }
    bool data_terminal_ready = false, request_to_send = false, in_break = false; // set through these:
    void set_data_terminal_ready(bool on) { set_output(data_terminal_ready, on); }
    void set_request_to_send(bool on) { set_output(request_to_send, on); }
    void set_break(bool on) { set_output(in_break, on); }

    // The controller's end. It calls receiver_ready() whenever on_input() may have changed its mind.
    std::function<bool(symbol)> on_input = [](symbol) { return false; }; // false: not now
    std::function<void()> on_modem_change = [] {};
    void receiver_ready();
    // `setting` is the controller's own word for the rate and format: shown to tests, never interpreted here.
    void set_speed(unsigned bits_per_second, unsigned setting)
    {
        speed_ = bits_per_second;
        setting_ = setting;
    }
    unsigned setting() const { return setting_; }
    cycles transmit_time() const;
    bool carrier() const { return carrier_; }
    bool clear_to_send() const { return clear_to_send_; }

    // The firmware's console driver: takes a character that the controller has received, else one that waits.
    std::optional<uint8_t> poll();
    std::function<std::optional<uint8_t>()> take_from_controller = [] { return std::nullopt; };

private:
    struct pending {
        symbol s;
        cycles due; // never: paced at this line's own speed, as typed
    };

    cycles character_time() const;
    void deliver();
    void set_output(bool& output, bool on)
    {
        if (std::exchange(output, on) != on)
            on_modem_output();
    }

    timeline& time_;
    bool true_speed_;
    unsigned speed_ = 9600, setting_ = 0;
    bool carrier_ = true, clear_to_send_ = true;
    std::deque<pending> incoming_;
    timer arrival_;
    bool overrun_ = false; // a character was lost since the last one taken
};

} // namespace decsim
