// A stub for GDB's remote protocol: registers, memory, breakpoints, single steps and interruption.
#pragma once

#include "host/simulation.h"

namespace decsim {

// Waits for GDB on a local TCP port and obeys it. Returns true if it detached and left the machine to run.
bool serve_gdb(simulation& sim, uint16_t port);

} // namespace decsim
