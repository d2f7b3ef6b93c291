/*
 * Computes the Ethernet checksum bit by bit, without a table or state between calls; no bytes give
 * 0.
 */
#include "net/frame.h"

namespace decsim {

uint32_t ethernet_crc32(std::span<const uint8_t> bytes)
{
    constexpr uint32_t polynomial = 0xedb88320;
    uint32_t crc = ~0u;
    for (const uint8_t b : bytes) {
        crc ^= b;
        for (int bit = 0; bit < 8; bit++)
            crc = crc >> 1 ^ (crc & 1 ? polynomial : 0);
    }
    return ~crc;
}

} // namespace decsim
