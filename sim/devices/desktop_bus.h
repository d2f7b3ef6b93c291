// The receiving side of the Personal DECstation's desktop bus, and the keyboard and mouse on that bus.
//
// The controller presents one byte at a time, and holds the bus until that has been read. Messages from the
// host are not simulated.
#pragma once

#include "core/device.h"
#include "core/timeline.h"
#include "devices/input.h"

#include <deque>
#include <string>

namespace decsim {

class desktop_bus : public device {
public:
    desktop_bus(timeline& time, irq_line byte_ready);

    void reset() override;
    uint32_t read(uint32_t offset) override;
    void write(uint32_t, uint32_t, uint32_t) override {}

    void send_message(uint8_t source, std::string_view body);
    void send_raw(std::string_view bytes); // as the host is to read them

private:
    void pace();

    irq_line byte_ready_;
    std::deque<uint8_t> waiting_;
    uint8_t data_ = 0;
    bool full_ = false;
    timer arrival_;
};

// At each change it sends the list of the keys that are down.
class desktop_keyboard final : public part, public keyboard {
public:
    explicit desktop_keyboard(desktop_bus& bus) : bus_(bus) {}

    void reset() override { down_.clear(); }
    void set_key(uint8_t number, bool down) override;

private:
    desktop_bus& bus_;
    std::string down_;
};

class desktop_mouse final : public part, public mouse {
public:
    explicit desktop_mouse(desktop_bus& bus) : bus_(bus) {}

    void move(int to_the_right, int up, unsigned buttons_down) override;

private:
    desktop_bus& bus_;
};

} // namespace decsim
