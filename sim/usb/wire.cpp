#include "usb/wire.h"

namespace decsim {

// Both checks run over the bits in the order they are sent, with the register reflected, so that the result
// goes out least significant bit first as well.
uint8_t usb_crc5(uint16_t eleven_bits)
{
    constexpr uint8_t reflected_polynomial = 0x14; // x^5 + x^2 + 1
    uint8_t crc = 0x1f;
    for (unsigned bit = 0; bit < 11; bit++) {
        const bool feedback = (crc ^ (eleven_bits >> bit)) & 1;
        crc >>= 1;
        if (feedback)
            crc ^= reflected_polynomial;
    }
    return crc ^ 0x1f;
}

uint16_t usb_crc16(std::span<const uint8_t> bytes)
{
    constexpr uint16_t reflected_polynomial = 0xa001; // x^16 + x^15 + x^2 + 1
    uint16_t crc = 0xffff;
    for (const uint8_t byte : bytes) {
        crc ^= byte;
        for (unsigned bit = 0; bit < 8; bit++)
            crc = crc & 1 ? crc >> 1 ^ reflected_polynomial : crc >> 1;
    }
    return crc ^ 0xffff;
}

} // namespace decsim
