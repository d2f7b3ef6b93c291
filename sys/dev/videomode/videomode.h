// Display timings: the common modes by name, and the timing formula for any other size and refresh rate.
#pragma once

#include "lib/base.h"

inline constexpr int MODE_HSYNC_POSITIVE = 0x01;
inline constexpr int MODE_HSYNC_NEGATIVE = 0x02;
inline constexpr int MODE_VSYNC_POSITIVE = 0x04;
inline constexpr int MODE_VSYNC_NEGATIVE = 0x08;
inline constexpr int MODE_INTERLACED = 0x10;

struct display_mode {
    int dot_clock; // kHz
    int hdisplay, hsync_start, hsync_end, htotal;
    int vdisplay, vsync_start, vsync_end, vtotal;
    int flags;
    const char* name; // such as "640x480x60", or null
};

// The refresh rate in Hz, rounded. 0 for a mode without totals.
int display_mode_refresh(const display_mode& mode);

extern const display_mode videomode_list[];
extern const int videomode_count;

// The parameters of the generalized timing formula.
struct gtf_params {
    unsigned margin_ppt;       // of the active size, per mille
    unsigned min_porch;        // lines
    unsigned vsync_width;      // lines
    unsigned hsync_percent;    // of the line
    unsigned min_vsync_bp;     // microseconds
    unsigned gradient_m;       // percent per kHz
    unsigned offset_c;         // percent
    unsigned blanking_scale_k; // of 256
    unsigned scaling_weight_j; // percent
};

inline constexpr unsigned GTF_INTERLACED = 0x1;
inline constexpr unsigned GTF_MARGINS = 0x2;

// Fills in the timing only: neither the flags nor the name.
void vesagtf_mode_params(unsigned width, unsigned height, unsigned refresh, const gtf_params* params,
                         unsigned flags, display_mode* mode);
void vesagtf_mode(unsigned width, unsigned height, unsigned refresh, display_mode* mode);
