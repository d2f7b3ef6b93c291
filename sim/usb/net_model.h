// What the USB network adapter models share: the commands of every one of them, and the vendor requests of
// chips whose registers are bytes.
#pragma once

#include "usb/bulk_transfers.h"
#include "usb/standard_device.h"

#include <array>
#include <functional>
#include <string>

namespace decsim {

class wire;

// "log" takes `log`; "inject HEX" queues a receive transfer as given; "frame HEX" has a frame arrive from the
// wire. Nothing for another command.
std::optional<std::string> net_model_command(const std::string& name, const std::string& rest,
                                             std::string& log, bulk_in_queue& received, wire& cable);

// Reads of any length from `registers` by request `read`, writes of any length by `write`, each byte through
// `store`; nothing for other requests.
std::optional<usb_control_answer> byte_register_request(const usb_request& request,
                                                        std::span<const uint8_t> data,
                                                        const std::array<uint8_t, 256>& registers,
                                                        uint8_t read, uint8_t write,
                                                        const std::function<void(uint8_t, uint8_t)>& store);

} // namespace decsim
