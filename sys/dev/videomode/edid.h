// A monitor's 128-byte description of itself, decoded into its names and its usable display modes.
//
// An edid_description is some 3 KB: keep it off the kernel stack.
#pragma once

#include "dev/videomode/videomode.h"

inline constexpr size_t EDID_BLOCK_SIZE = 128;
inline constexpr int EDID_MAX_MODES = 64;

struct edid_description {
    char vendor_code[4];
    char vendor_name[16];
    char product_name[16];
    char comment[16];
    char serial[16];
    uint16_t product_code;
    uint8_t version, revision;
    int year, week;
    uint8_t video_input;
    uint8_t max_width, max_height; // cm
    uint16_t gamma;                // × 100
    uint8_t features;
    uint8_t extension_count;

    int have_range;
    uint16_t vmin, vmax;    // Hz
    uint16_t hmin, hmax;    // kHz
    uint16_t max_dot_clock; // MHz
    int have_gtf2;
    uint16_t gtf2_hfreq, gtf2_c, gtf2_m, gtf2_k, gtf2_j;

    uint16_t red_x, red_y, green_x, green_y, blue_x, blue_y, white_x, white_y; // thousandths

    display_mode* preferred_mode;
    int mode_count;
    display_mode modes[EDID_MAX_MODES];
};

struct edid_vendor {
    const char* code;
    const char* name;
};

struct edid_product {
    const char* vendor;
    uint16_t product;
    const char* name;
};

extern const edid_vendor edid_vendors[];
extern const int edid_nvendors;
extern const edid_product edid_products[];
extern const int edid_nproducts;

// 0, or EINVAL for a block without the header or whose bytes do not sum to 0.
[[nodiscard]] int edid_is_valid(const uint8_t block[EDID_BLOCK_SIZE]);
// -1 for an invalid block, which leaves the description as it was.
int edid_parse(const uint8_t block[EDID_BLOCK_SIZE], edid_description* description);
void edid_print(const edid_description* description);

// 1 with the mode filled in, or 0 for a pair that marks an unused slot.
int edid_std_timing(const uint8_t pair[2], display_mode* mode);
display_mode* edid_search_mode(edid_description* description, const display_mode* mode);
