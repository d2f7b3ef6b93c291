// The density codes of tapes.
#pragma once

#include "lib/base.h"

enum : uint8_t {
    DENSITY_800 = 0x01, // half-inch reels
    DENSITY_1600 = 0x02,
    DENSITY_6250 = 0x03,
    QIC_11 = 0x04,
    QIC_24 = 0x05,
    QIC_120 = 0x0f,
    QIC_150 = 0x10,
    QIC_320 = 0x11,
    QIC_1320 = 0x12,
    DENSITY_DDS = 0x13,
    QIC_3095 = 0x45,
    QIC_3220 = 0x47,
};

// Quarter-inch cartridges have blocks of one size, and their data ends in one file mark.
constexpr bool is_quarter_inch(uint8_t density)
{
    return density == QIC_11 || density == QIC_24 || (density >= QIC_120 && density <= QIC_1320) ||
           density == QIC_3095 || density == QIC_3220;
}
