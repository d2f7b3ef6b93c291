// The 2D/3D boards whose STIC interface chip takes command packets and draws through stamp chips: the
// PMAG-CA, whose packets lie in host memory, and the boards with their own SRAM for them.
//
// A packet starts when its poll address is read: a word in the board's poll space that stands for the
// packet's address. Drawing is done at once, and the packet-done status is set again. Three Bt459s in
// parallel give the colours; every byte they see is repeated in three byte lanes.
#pragma once

#include "core/bus.h"
#include "devices/framebuffers.h"

namespace decsim {

std::unique_ptr<device> make_stic_card(const std::string& name, timeline& time, system_bus& bus,
                                       irq_line interrupt, screen** shown);

} // namespace decsim
