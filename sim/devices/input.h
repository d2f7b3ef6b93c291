// The keyboard and the mouse, from the side of the hands: what a window or a test script does to them.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace decsim {

// The number that an LK401 sends for a key. A key is named by its unshifted character ("a", "1", "`", and "<"
// for the one left of z), or is one of: space tab return delete lock control shift right-shift alt right-alt
// compose right-compose left right up down find insert remove select prior next help do f1-f14 f17-f20
// pf1-pf4 kp0-kp9 kp. kp, kp- enter.
std::optional<uint8_t> key_named(std::string_view name);

class keyboard {
public:
    virtual void set_key(uint8_t number, bool down) = 0; // pressing a key that is down does nothing

protected:
    ~keyboard() = default;
};

class mouse {
public:
    static constexpr unsigned left = 1, middle = 2, right = 4;

    virtual void move(int to_the_right, int up, unsigned buttons_down) = 0;

protected:
    ~mouse() = default;
};

} // namespace decsim
