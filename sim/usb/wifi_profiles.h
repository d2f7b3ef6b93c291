// The chips the wireless adapter model knows, each made with its table's first id unless one is given.
#pragma once

#include "usb/wifi.h"

namespace decsim {

std::unique_ptr<usb_wifi> make_ural_adapter(timeline& time, std::optional<std::pair<uint16_t, uint16_t>> id);
// tables: a directory with the maker's channel tables, from which the model tells the channel; or empty.
std::unique_ptr<usb_wifi> make_rum_adapter(timeline& time, std::optional<std::pair<uint16_t, uint16_t>> id,
                                           const std::string& tables);

} // namespace decsim
