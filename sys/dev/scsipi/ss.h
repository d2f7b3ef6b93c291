// The scanner driver's private record, and what a back end for one family of scanners supplies.
#pragma once

#include "abi/scanner.h"
#include "dev/scsipi/scsipi.h"

struct bufq;
struct ss_scanner;

// The glass of all these scanners: 8.5 by 14 inches.
inline constexpr uint32_t SCAN_MAX_WIDTH = 10200, SCAN_MAX_HEIGHT = 16800;

struct ss_special {
    int (*set_params)(ss_scanner* ss, scan_parameters wanted);
    int (*trigger)(ss_scanner* ss);
    int (*rewind)(ss_scanner* ss); // may be null
    bool reads_lines;              // a READ counts whole lines, not bytes
    scsipi_patience read_patience;
};

struct ss_scanner {
    scsipi_periph* periph;
    const ss_special* special; // null for a scanner that no back end knows
    scan_parameters parameters;
    bool triggered;
    bool attaching;
    bufq* queue; // guarded by the channel lock
    callout restart;

    const char* name() const { return device_xname(periph->dev); }
    uint32_t bytes_per_line() const { return parameters.pixels_per_line * parameters.bits_per_pixel / 8; }
};

inline bool ss_window_fits(const scan_parameters& p)
{
    return p.width && p.height && uint64_t{p.x_origin} + p.width <= SCAN_MAX_WIDTH &&
           uint64_t{p.y_origin} + p.height <= SCAN_MAX_HEIGHT;
}

inline bool ss_is_bilevel(scan_mode mode) { return mode == SCAN_LINE_ART || mode == SCAN_DITHERED; }

void mustek_attach(ss_scanner* ss, const inquiry_pattern& device);
void scanjet_attach(ss_scanner* ss, const inquiry_pattern& device);
