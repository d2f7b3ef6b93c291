// A window that shows the machine's first screen, and takes the host's keys for its keyboard.
#pragma once

#include "boards/machine.h"

#include <memory>

namespace decsim {

class window {
public:
    explicit window(machine& m); // throws user_error
    ~window();
    window(const window&) = delete;
    window& operator=(const window&) = delete;

    // Draws the screen again if it is time, and passes on the keys. False once the window has been closed.
    bool refresh();

private:
    struct state;
    std::unique_ptr<state> state_;
};

} // namespace decsim
