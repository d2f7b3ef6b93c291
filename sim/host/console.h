// The serial console on the simulator's standard input and output.
#pragma once

#include "host/simulation.h"

namespace decsim {

enum class console_end { machine_stopped, user_quit, time_limit, input_ended };

// At a terminal, keys go to the machine as they are pressed and simulated time is kept from running ahead of
// the clock on the wall. From a file or pipe, a line is typed whenever the machine has been idle and silent
// for a while, which makes the run repeatable.
// With a window, it is kept up to date, and closing it quits.
class window;
console_end run_console(simulation& sim, cycles limit, window* shown = nullptr);

// The keyboard of a terminal, for whatever drives the machine (the console above, the GDB stub): raw modes
// while it lives, keys to the console line with the Ctrl-] escapes, and simulated time held back to the
// clock on the wall.
class terminal_keys {
public:
    explicit terminal_keys(simulation& sim);
    terminal_keys(const terminal_keys&) = delete;
    ~terminal_keys();

    // Passes on what was typed, waiting first, when paced, for as long as simulated time is ahead of real
    // time. False when the user asked to quit; `typed()` tells whether any key was ever pressed.
    bool take(bool paced);
    bool typed() const { return key_pressed_; }

private:
    simulation& sim_;
    std::optional<double> offset_; // real time minus simulated time, when they were last in step
    bool escaped_ = false, key_pressed_ = false;
};

} // namespace decsim
