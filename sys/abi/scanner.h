// Requests to image scanners. The first read after a change of the parameters starts the scan.
//
// A scanner's minor number is unit * 16 + its kind of node.
#pragma once

#include "abi/ioctl.h"
#include "abi/types.h"

enum : unsigned { SCANNER_REWINDS = 0, SCANNER_CONTROL = 3, SCANNER_NODE_MASK = 3, SCANNER_MINORS = 16 };

inline constexpr uint32_t SCAN_UNITS_PER_INCH = 1200;

enum scan_mode : uint8_t {
    SCAN_LINE_ART = 0,
    SCAN_DITHERED = 1,
    SCAN_GREY = 2,
    SCAN_COLOUR = 5,
    SCAN_RED = 103,
    SCAN_GREEN = 104,
    SCAN_BLUE = 105,
};

enum scanner_type : uint16_t {
    SCANNER_OTHER = 0,
    SCANNER_HP_SCANJET = 3,
    SCANNER_MUSTEK_6000CX = 10,
    SCANNER_MUSTEK_12000CX = 11,
};

struct scan_parameters {
    uint32_t width, height;
    uint16_t x_resolution, y_resolution; // dots per inch
    uint32_t x_origin, y_origin;
    scan_mode mode;
    uint8_t brightness, contrast, quality;

    // Worked out by the driver.
    uint32_t window_size; // bytes that are still to be read
    uint32_t lines;
    uint32_t pixels_per_line;
    uint16_t bits_per_pixel;
    scanner_type type;
};

inline constexpr auto SCANIOC_GET = ioctl_out<scan_parameters>('S', 1);
inline constexpr auto SCANIOC_SET = ioctl_in<scan_parameters>('S', 2);
inline constexpr auto SCANIOC_USE_FEEDER = ioctl_void('S', 3);
static_assert(SCANIOC_GET == 0x40285301);
