// The common display modes, and the generalized timing formula.
#include "dev/videomode/videomode.h"

// Divides in two rounded steps, from pixels per second to lines per second and then to frames per
// second. For 640x480x60 that is 25175 * 1000 / 800 = 31469 lines, and 31469 / 525 rounds to 60.
int display_mode_refresh(const display_mode& mode)
{
    // Both totals are divisors below, so a blank mode has to leave here.
    if (mode.htotal <= 0 || mode.vtotal <= 0)
        return 0;
    const int64_t line_rate = (int64_t(mode.dot_clock) * 1000 + mode.htotal / 2) / mode.htotal;
    return int((line_rate + mode.vtotal / 2) / mode.vtotal);
}

// Clock, horizontal display, sync start, sync end, total, the same vertically, flags, name.
const display_mode videomode_list[] = {
    {31500, 640, 672, 736, 832, 350, 382, 385, 445, 0x09, "640x350x85"},
    {31500, 640, 672, 736, 832, 400, 401, 404, 445, 0x06, "640x400x85"},
    {28320, 720, 738, 846, 900, 400, 412, 414, 449, 0x06, "720x400x70"},
    {35500, 720, 756, 828, 936, 400, 401, 404, 446, 0x06, "720x400x85"},
    {35500, 720, 738, 846, 900, 400, 421, 423, 449, 0x0a, "720x400x87"},
    {25175, 640, 656, 752, 800, 480, 490, 492, 525, 0x0a, "640x480x60"},
    {31500, 640, 664, 704, 832, 480, 489, 492, 520, 0x0a, "640x480x72"},
    {31500, 640, 656, 720, 840, 480, 481, 484, 500, 0x0a, "640x480x75"},
    {36000, 640, 696, 752, 832, 480, 481, 484, 509, 0x0a, "640x480x85"},
    {36000, 800, 824, 896, 1024, 600, 601, 603, 625, 0x05, "800x600x56"},
    {40000, 800, 840, 968, 1056, 600, 601, 605, 628, 0x05, "800x600x60"},
    {50000, 800, 856, 976, 1040, 600, 637, 643, 666, 0x05, "800x600x72"},
    {49500, 800, 816, 896, 1056, 600, 601, 604, 625, 0x05, "800x600x75"},
    {56250, 800, 832, 896, 1048, 600, 601, 604, 631, 0x05, "800x600x85"},
    {44900, 1024, 1032, 1208, 1264, 768, 768, 776, 817, 0x15, "1024x768x87i"},
    {65000, 1024, 1048, 1184, 1344, 768, 771, 777, 806, 0x0a, "1024x768x60"},
    {75000, 1024, 1048, 1184, 1328, 768, 771, 777, 806, 0x0a, "1024x768x70"},
    {78750, 1024, 1040, 1136, 1312, 768, 769, 772, 800, 0x05, "1024x768x75"},
    {94500, 1024, 1072, 1168, 1376, 768, 769, 772, 808, 0x05, "1024x768x85"},
    {100000, 1024, 1108, 1280, 1408, 768, 768, 780, 796, 0x05, "1024x768x89"},
    {108000, 1152, 1216, 1344, 1600, 864, 865, 868, 900, 0x05, "1152x864x75"},
    {105640, 1280, 1312, 1712, 1744, 768, 782, 792, 807, 0x06, "1280x768x75"},
    {108000, 1280, 1376, 1488, 1800, 960, 961, 964, 1000, 0x05, "1280x960x60"},
    {148500, 1280, 1344, 1504, 1728, 960, 961, 964, 1011, 0x05, "1280x960x85"},
    {108000, 1280, 1328, 1440, 1688, 1024, 1025, 1028, 1066, 0x05, "1280x1024x60"},
    {126000, 1280, 1328, 1440, 1688, 1024, 1025, 1028, 1066, 0x05, "1280x1024x70"},
    {135000, 1280, 1296, 1440, 1688, 1024, 1025, 1028, 1066, 0x05, "1280x1024x75"},
    {157500, 1280, 1344, 1504, 1728, 1024, 1025, 1028, 1072, 0x05, "1280x1024x85"},
    {162000, 1600, 1664, 1856, 2160, 1200, 1201, 1204, 1250, 0x05, "1600x1200x60"},
    {175500, 1600, 1664, 1856, 2160, 1200, 1201, 1204, 1250, 0x05, "1600x1200x65"},
    {189000, 1600, 1664, 1856, 2160, 1200, 1201, 1204, 1250, 0x05, "1600x1200x70"},
    {202500, 1600, 1664, 1856, 2160, 1200, 1201, 1204, 1250, 0x05, "1600x1200x75"},
    {229500, 1600, 1664, 1856, 2160, 1200, 1201, 1204, 1250, 0x05, "1600x1200x85"},
    {147140, 1680, 1784, 1968, 2256, 1050, 1051, 1054, 1087, 0x05, "1680x1050x60"},
    {204800, 1792, 1920, 2120, 2448, 1344, 1345, 1348, 1394, 0x06, "1792x1344x60"},
    {261000, 1792, 1888, 2104, 2456, 1344, 1345, 1348, 1417, 0x06, "1792x1344x75"},
    {218300, 1856, 1952, 2176, 2528, 1392, 1393, 1396, 1439, 0x06, "1856x1392x60"},
    {288000, 1856, 1984, 2208, 2560, 1392, 1393, 1396, 1500, 0x06, "1856x1392x75"},
    {234000, 1920, 2048, 2256, 2600, 1440, 1441, 1444, 1500, 0x06, "1920x1440x60"},
    {297000, 1920, 2064, 2288, 2640, 1440, 1441, 1444, 1500, 0x06, "1920x1440x75"},
    {57284, 832, 864, 928, 1152, 624, 625, 628, 667, 0x0a, "832x624x74"},
    {64995, 1152, 1178, 1314, 1472, 768, 771, 777, 806, 0x05, "1152x768x54"},
    {122000, 1400, 1488, 1640, 1880, 1050, 1052, 1064, 1082, 0x05, "1400x1050x60"},
    {155800, 1400, 1464, 1784, 1912, 1050, 1052, 1064, 1090, 0x05, "1400x1050x74"},
    {94500, 1152, 1192, 1320, 1528, 900, 902, 906, 937, 0x0a, "1152x900x66"},
    {105560, 1152, 1168, 1280, 1472, 900, 902, 906, 943, 0x0a, "1152x900x76"},
};
const int videomode_count = sizeof(videomode_list) / sizeof(videomode_list[0]);
// A row added to or taken from the list must change this number too.
static_assert(sizeof(videomode_list) / sizeof(videomode_list[0]) == 46);

// Rounded division, as the formula wants it.
static uint64_t rounded_div(uint64_t a, uint64_t b) { return (a + b / 2) / b; }

// Finds the line period first, then the blanking as a share of that period, and last the clock
// that fits both. All of it is integer arithmetic, with periods in picoseconds. The refresh rate
// must not be 0, as it is a divisor. The worked numbers below are for 640 by 480 at 60 Hz with the
// parameters of vesagtf_mode.
void vesagtf_mode_params(unsigned width, unsigned lines, unsigned refresh, const gtf_params* params,
                         unsigned flags, display_mode* mode)
{
    constexpr uint64_t picoseconds_twice = 2'000'000'000'000, femto = 1'000'000'000'000'000;
    constexpr uint64_t duty_scale = 25'600'000;
    const gtf_params& g = *params;

    // To the nearest multiple of eight pixels: 1366 becomes 1368.
    width = (width + 4) & ~7u;
    unsigned interlace = 0, field_rate = refresh;
    // An interlaced frame is timed as two fields, each with half the lines at twice the rate: 1080
    // lines at 30 Hz become 540 at 60.
    if (flags & GTF_INTERLACED) {
        lines = (lines + 1) / 2;
        field_rate = refresh * 2;
        interlace = 1;
    }
    const uint64_t margin = flags & GTF_MARGINS ? 2 * ((uint64_t(lines) * g.margin_ppt + 500) / 1000) : 0;

    // The line period, estimated and then corrected, in picoseconds.
    const uint64_t estimated_period =
        rounded_div(rounded_div(picoseconds_twice, field_rate) - 2'000'000 * uint64_t(g.min_vsync_bp),
                    2 * (lines + margin + g.min_porch) + interlace);
    // Sync and back porch last a fixed time, so their line count depends on the period: 550
    // microseconds at 33,506,584 picoseconds a line give 16.
    const uint64_t vsync_bp = rounded_div(uint64_t(g.min_vsync_bp) * 1'000'000, estimated_period);
    const uint64_t total_lines = lines + g.min_porch + interlace + margin + vsync_bp;
    // In thousandths of a hertz. Rounding to whole lines has moved the rate: 497 lines of the
    // estimated period give 60,050 instead of 60,000.
    const uint64_t estimated_field_rate = rounded_div(rounded_div(femto, estimated_period), total_lines);
    // Stretches the period by that ratio, to 33,534,506, so that the whole number of lines meets
    // the requested rate.
    const uint64_t period = rounded_div(estimated_period * estimated_field_rate, uint64_t(field_rate) * 1000);

    uint64_t active = width;
    if (flags & GTF_MARGINS)
        active += 2 * (((uint64_t(width) * g.margin_ppt + 500) / 1000 + 4) & ~7ull);

    // The offset in percent, scaled by 256: 20 * 128 + 20 * 256 = 7680, which is 30 percent.
    const uint64_t c_prime =
        uint64_t(g.offset_c - g.scaling_weight_j) * g.blanking_scale_k + uint64_t(g.scaling_weight_j) * 256;
    // The share of the line that is blank, where duty_scale stands for all of it: 7,680,000 -
    // 2,575,450 = 5,104,550, or 19.9 percent. A longer period lowers it.
    const uint64_t duty = c_prime * 1000 - uint64_t(g.blanking_scale_k) * g.gradient_m * period / 1'000'000;
    // Blank is to active as duty is to the rest, so 640 active pixels need 159 blank ones.
    uint64_t blank = (active * duty + (duty_scale - duty) / 2) / (duty_scale - duty);
    // A multiple of sixteen, here 160, so that half of it is still a multiple of eight.
    blank = (blank + 8) & ~15ull;
    const uint64_t total = active + blank;

    mode->hdisplay = int(width);
    // Sync ends at the middle of the blanking, at 720; its width of 64 puts the start at 656.
    mode->hsync_end = int(width + blank / 2);
    // A mode too small for the formula gives a negative duty cycle, which wraps as the formula's unsigned
    // arithmetic does: the subtraction must wrap too, not overflow.
    mode->hsync_start =
        int(uint32_t(mode->hsync_end) - uint32_t((total * g.hsync_percent / 100 + 4) & ~7ull));
    mode->htotal = int(total);
    // For an interlaced mode these are the lines of one field, not of the frame.
    mode->vdisplay = int(lines);
    mode->vsync_start = int(lines + (2 * g.min_porch + interlace) / 2);
    mode->vsync_end = mode->vsync_start + int(g.vsync_width);
    mode->vtotal = int(total_lines);

    // The product is taken in 32 bits, as the formula's users expect.
    const uint32_t period_ns = uint32_t((period + 500) / 1000);
    const uint32_t scaled_total = uint32_t(total) * 1'000'000u;
    // Pixels times a million over nanoseconds is kHz: 800,000,000 / 33,535 gives 23,856. A period
    // that rounds to 0 ns gives a clock of 0 rather than a division by it.
    mode->dot_clock = period_ns ? int((uint64_t(scaled_total) + period_ns / 2) / period_ns) : 0;
}

// Progressive and without margins. The result differs from the list's mode of the same size: 640
// by 480 at 60 Hz gets 497 lines and 23,856 kHz here, 525 lines and 25,175 kHz there.
void vesagtf_mode(unsigned width, unsigned height, unsigned refresh, display_mode* mode)
{
    static constexpr gtf_params defaults = {
        .margin_ppt = 18,
        .min_porch = 1,
        .vsync_width = 3,
        .hsync_percent = 8,
        .min_vsync_bp = 550,
        .gradient_m = 600,
        .offset_c = 40,
        .blanking_scale_k = 128,
        .scaling_weight_j = 20,
    };
    vesagtf_mode_params(width, height, refresh, &defaults, 0, mode);
}
