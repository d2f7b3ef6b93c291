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

} // namespace decsim
