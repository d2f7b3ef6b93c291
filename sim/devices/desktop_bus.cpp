/*
 * Carries bytes to the host one at a time: senders append to a queue, and a timer moves its front
 * byte into the data register and raises the interrupt. Reading the register lowers the interrupt
 * and starts the timer for the next byte, so the host's reads set the pace. Keyboard and mouse
 * build message bodies, which send_message frames and queues.
 */
#include "devices/desktop_bus.h"

#include <algorithm>

namespace decsim {
namespace {

constexpr uint8_t host_address = 0x50, mouse_address = 0x6a, keyboard_address = 0x6c;
constexpr uint8_t escape = 0xf8, last_escaped = 0xfb, escaped_offset = 0x10;
constexpr unsigned data_shift = 8, microseconds_per_byte = 100;

} // namespace

desktop_bus::desktop_bus(timeline& time, irq_line byte_ready)
    : byte_ready_(std::move(byte_ready)), arrival_(time, [this] {
          data_ = waiting_.front();
          waiting_.pop_front();
          byte_ready_(full_ = true);
      })
{}

void desktop_bus::reset()
{
    arrival_.stop();
    waiting_.clear();
    byte_ready_(full_ = false);
}

void desktop_bus::pace()
{
    // A byte still unread blocks the next arrival, so none is overwritten, and calling this at any
    // time is harmless.
    if (!full_ && !waiting_.empty() && !arrival_.running())
        arrival_.start_microseconds(microseconds_per_byte);
}

uint32_t desktop_bus::read(uint32_t)
{
    byte_ready_(full_ = false);
    pace();
    return data_ << data_shift;
}

void desktop_bus::send_raw(std::string_view bytes)
{
    waiting_.insert(waiting_.end(), bytes.begin(), bytes.end());
    pace();
}

void desktop_bus::send_message(uint8_t source, std::string_view body)
{
    const std::string message = std::string{char(source), char(body.size())}.append(body);
    char checksum = host_address;
    for (const char byte : message)
        checksum ^= byte;
    // The checksum covers the host's address, though that is not queued, and is escaped like any
    // other byte: 0xf9 becomes 0xf8 0xe9.
    for (const uint8_t byte : message + checksum) {
        if (byte >= escape && byte <= last_escaped)
            waiting_.insert(waiting_.end(), {escape, uint8_t(byte - escaped_offset)});
        else
            waiting_.push_back(byte);
    }
    pace();
}

void desktop_keyboard::set_key(uint8_t number, bool down)
{
    constexpr size_t most_keys = 10;
    const size_t place = down_.find(char(number));
    // A press beyond ten keys is dropped; its release then finds no entry and is dropped too.
    if (down == (place != std::string::npos) || (down && down_.size() == most_keys))
        return;
    down ? down_ += char(number) : down_.erase(place, 1);
    bus_.send_message(keyboard_address, down_.empty() ? std::string(1, '\0') : down_);
}

// Three big-endian halfwords. A hand cannot move far between two reports.
void desktop_mouse::move(int to_the_right, int up, unsigned buttons_down)
{
    constexpr int longest_step = 31, left_bit = 1, right_bit = 2, middle_bit = 4;
    const int buttons = (buttons_down & left ? left_bit : 0) | (buttons_down & middle ? middle_bit : 0) |
                        (buttons_down & right ? right_bit : 0);
    // Runs at least once, so a button change without movement is reported. A move of 70 goes out
    // as 31, 31 and 8.
    do {
        const int x = std::clamp(to_the_right, -longest_step, longest_step);
        const int y = std::clamp(up, -longest_step, longest_step);
        std::string body;
        for (const int value : {buttons, x, y})
            body += {char(value >> 8), char(value)};
        bus_.send_message(mouse_address, body);
        to_the_right -= x;
        up -= y;
    } while (to_the_right || up);
}

} // namespace decsim
