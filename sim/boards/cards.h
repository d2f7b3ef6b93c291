// The option cards that can be put into a TURBOchannel slot.
#pragma once

#include "boards/machine.h"

namespace decsim {

// A card whose name is not known has nothing but the ROM that says so. Throws user_error.
void add_card(machine&, unsigned slot, const std::string& name);

} // namespace decsim
