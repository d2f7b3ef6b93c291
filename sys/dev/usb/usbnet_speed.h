// The transfer sizes and set-ups that the USB network adapters choose by bus speed. Only full speed runs on
// this machine's host controller; the other branches are kept here, apart from the drivers, so that a host
// test can check them.
#pragma once

#include "abi/usb.h"

#include <array>
#include <cstdint>

// ASIX AX88172 and the AX88178 family: the buffer size of both directions, and the bulk packet size that
// the transmit framing rounds to.
constexpr uint32_t axe_buffer_size(bool ax88172, uint8_t speed)
{
    if (ax88172)
        return 1536;
    return speed == USB_SPEED_HIGH ? 16384 : 2048;
}

constexpr uint32_t axe_packet_size(uint8_t speed) { return speed == USB_SPEED_HIGH ? 512 : 64; }

// ASIX AX88179 and AX88178A: the receive buffer and the transmit framing's packet size by speed code, and
// the bulk-in set-up by the uplink bus the chip reports (1 full, 2 high, 4 SuperSpeed); none for another.
constexpr uint32_t axen_rx_buffer_size(uint8_t speed)
{
    return speed == USB_SPEED_SUPER ? 24576 : speed == USB_SPEED_HIGH ? 16384 : 8192;
}

constexpr uint32_t axen_packet_size(uint8_t speed)
{
    return speed == USB_SPEED_SUPER ? 4096 : speed == USB_SPEED_HIGH ? 512 : 64;
}

inline constexpr uint8_t AXEN_UPLINK_FULL = 0x01, AXEN_UPLINK_HIGH = 0x02, AXEN_UPLINK_SUPER = 0x04;
using axen_bulk_setup = std::array<uint8_t, 5>;

inline constexpr axen_bulk_setup AXEN_BULK_SETUP_FULL = {0x07, 0xcc, 0x4c, 0x07, 0x08};
inline constexpr axen_bulk_setup AXEN_BULK_SETUP_HIGH = {0x07, 0x02, 0xa0, 0x0f, 0xff};
inline constexpr axen_bulk_setup AXEN_BULK_SETUP_SUPER = {0x07, 0x4f, 0x00, 0x17, 0xff};

constexpr const axen_bulk_setup* axen_bulk_setup_for(uint8_t uplink)
{
    switch (uplink) {
    case AXEN_UPLINK_FULL:
        return &AXEN_BULK_SETUP_FULL;
    case AXEN_UPLINK_HIGH:
        return &AXEN_BULK_SETUP_HIGH;
    case AXEN_UPLINK_SUPER:
        return &AXEN_BULK_SETUP_SUPER;
    default:
        return nullptr;
    }
}

// Microchip LAN75xx: the receive buffer (the LAN78xx take 12288 at any speed).
constexpr uint32_t mue_7500_rx_buffer_size(uint8_t speed) { return speed == USB_SPEED_HIGH ? 18944 : 8256; }
