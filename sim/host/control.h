// The control channel, by which tests drive the simulator: one command a line on standard input, one answer
// a line on standard output. The machine runs only inside a command, so a script always gives the same run.
// docs/running.md lists the commands.
#pragma once

#include "host/simulation.h"

namespace decsim {

// Returns at the end of the input.
void serve_control_channel(simulation& sim);

} // namespace decsim
