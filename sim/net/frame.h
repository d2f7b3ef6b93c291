// Ethernet frames as they travel between a network chip and the world outside the machine.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace decsim {

inline constexpr size_t ethernet_address_size = 6;
inline constexpr size_t ethernet_header_size = 14;
inline constexpr size_t ethernet_min_frame = 60; // without the frame check sequence
inline constexpr size_t ethernet_fcs_size = 4;
inline constexpr size_t ethernet_max_frame = 1518;        // with it
inline constexpr size_t ethernet_max_tagged_frame = 1522; // with an 802.1Q header, and the FCS

using mac_address = std::array<uint8_t, ethernet_address_size>;

struct ethernet_frame {
    std::vector<uint8_t> bytes; // from the destination address on, without the frame check sequence
    bool damaged = false;       // its frame check sequence will not match
};

// The Ethernet CRC-32 (reflected, polynomial 0xedb88320), which is also what the frame check sequence holds,
// least significant byte first.
uint32_t ethernet_crc32(std::span<const uint8_t> bytes);

} // namespace decsim
