/*
 * Plays the keyboard's end of a serial line: key movements go out as numbers, and bytes from the
 * host are gathered into commands. The set of keys held down decides whether a movement is news,
 * and the mode of the key's division decides whether its release is reported. A command byte waits
 * until a byte with the top bit set completes it, and then both are obeyed. Commands change the
 * modes, LEDs and key numbering that later movements are judged by.
 */
#include "devices/lk201.h"

#include <algorithm>
#include <utility>

namespace decsim {
namespace {

// Of a command. With `last_byte` set it has no parameters; the last parameter has that bit too.
constexpr uint8_t last_byte = 0x80, is_peripheral_command = 0x01;
constexpr uint8_t division_bits = 0x78, division_shift = 3, mode_bits = 0x06, mode_up_down = 0x06;

constexpr uint8_t leds_off = 0x11, leds_on = 0x13, keyclick_on = 0x1b, bell_on = 0x23, inhibit = 0x89,
                  resume = 0x8b, keyclick_off = 0x99, bell_off = 0xa1, ring_bell = 0xa7, request_id = 0xab,
                  reinstate_defaults = 0xd3, enable_lk401 = 0xe9, self_test = 0xfd;
constexpr uint8_t led_bits = 0x0f;

constexpr uint8_t all_up = 0xb3, input_error = 0xb6, mode_changed = 0xba;
constexpr std::string_view identity{"\x01\x00", 2}, no_fault{"\x00\x00", 2};

constexpr uint8_t right_shift = 0xab, left_alt = 0xac, right_compose = 0xad, left_shift = 0xae,
                  left_compose = 0xb1, right_alt = 0xb2;

constexpr unsigned shift_and_control = 6;

unsigned division_of(uint8_t number)
{
    constexpr struct {
        uint8_t last;
        unsigned division;
    } ranges[] = {{0x62, 10}, {0x6e, 11}, {0x7a, 12}, {0x7d, 13}, {0x87, 14}, {0x90, 9}, {0xa5, 2},
                  {0xa8, 7},  {0xaa, 8},  {0xaf, 6},  {0xb2, 5},  {0xbc, 3},  {0xbe, 4}, {0xff, 1}};
    // The first range whose last number is not below the key's wins, so the table must stay in
    // ascending order: 0x8a passes 0x87 and stops at 0x90, division 9. The closing 0xff makes sure
    // that something is found.
    return std::ranges::find_if(ranges, [=](auto range) { return number <= range.last; })->division;
}

// What a key of the LK401 is on an LK201, or until the host has asked for the difference.
uint8_t as_on_lk201(uint8_t number)
{
    if (number == right_shift)
        return left_shift;
    return number == left_alt || number == right_alt || number == right_compose ? left_compose : number;
}

} // namespace

lk201::lk201(serial_line& line, bool is_lk401) : line_(line), is_lk401_(is_lk401)
{
    line.has_peripheral = true;
    // The line now holds a callback into this object, so the keyboard must not be destroyed while
    // the line can still deliver output.
    line.on_output = [this](uint8_t byte) { receive(byte); };
}

void lk201::reset()
{
    leds = 0;
    extra_keys_on_ = false;
    // Just the shift and control division starts out reporting releases.
    up_down_divisions_ = 1 << shift_and_control;
    command_.reset();
    // A key held through a reset sends nothing when it is let go, as it is no longer in the set.
    down_.clear();
}

bool lk201::reports_release(uint8_t number) const { return up_down_divisions_ >> division_of(number) & 1; }

void lk201::set_key(uint8_t number, bool down)
{
    // Translating before the set is touched makes both shift keys one key here: pressing the
    // second while the first is held sends nothing, and the first release counts for both.
    if (!extra_keys_on_)
        number = as_on_lk201(number);
    if (down) {
        if (down_.insert(number).second)
            send(number);
    } else if (down_.erase(number) && reports_release(number)) {
        // The released key is already out of the set. With shift and control held, letting go of
        // shift sends its number and letting go of control then sends "all up". Held keys in other
        // modes do not count.
        send(std::ranges::any_of(down_, [this](uint8_t other) { return reports_release(other); }) ? number
                                                                                                  : all_up);
    }
}

void lk201::receive(uint8_t byte)
{
    constexpr size_t most_remembered = 4096;
    // The cap limits just the record; later bytes are still obeyed.
    if (received.size() < most_remembered)
        received += char(byte);
    // Bytes 0x13 and 0x83 arrive as command 0x13 with parameter 0x83. A lone 0xab is passed as
    // both command and parameter. Parameters before the last one are dropped.
    if (byte & last_byte)
        obey(std::exchange(command_, std::nullopt).value_or(byte), byte);
    else if (!command_)
        command_ = byte;
}

void lk201::obey(uint8_t command, uint8_t parameter)
{
    // An even command sets a division's mode: 0x8e names division 1 and has both mode bits set, so
    // its releases are reported. The other modes turn the reports off.
    if (!(command & is_peripheral_command)) {
        const unsigned division = (command & division_bits) >> division_shift;
        assign_bits(up_down_divisions_, 1 << division, (command & mode_bits) == mode_up_down);
        return send(mode_changed);
    }
    switch (command) {
    case leds_on:
    case leds_off:
        return assign_bits(leds, parameter & led_bits, command == leds_on);
    case ring_bell:
        bells_rung++;
        return;
    case enable_lk401:
        extra_keys_on_ = is_lk401_;
        return send(is_lk401_ ? mode_changed : input_error);
    case request_id:
        return line_.send(identity);
    case self_test:
        line_.send(identity);
        line_.send(no_fault);
        // This also turns the extra keys off, so the host has to ask for them again.
        return reset();
    case reinstate_defaults:
        return reset();
    // These are accepted without effect, so that the host gets no input error for them.
    case keyclick_on:
    case keyclick_off:
    case bell_on:
    case bell_off:
    case inhibit:
    case resume:
        return;
    default:
        send(input_error);
    }
}

} // namespace decsim
