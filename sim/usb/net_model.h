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

// The hash filters' CRC: polynomial 0x04c11db7, most significant bit first, each byte least significant bit
// first, and no final inversion.
uint32_t crc32_be(std::span<const uint8_t> bytes);

// The device and configuration descriptors of a vendor-specific adapter with one interface: bulk IN 1, bulk
// OUT 2 and, unless left out, interrupt IN 3, each of 64 bytes but the interrupt endpoint's 8.
std::vector<uint8_t> adapter_device_descriptor(uint16_t usb, uint16_t vendor, uint16_t product,
                                               uint8_t packet0);
std::vector<uint8_t> adapter_configuration(bool interrupt = true);

} // namespace decsim
