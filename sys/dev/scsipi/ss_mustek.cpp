// Mustek's three-pass flatbed scanners. Their commands are their own, and their numbers little-endian.
#include <initializer_list>

#include "dev/scsipi/ss.h"
#include "kern/log/printf.h"
#include "kern/sync/sleepq.h"
#include "kern/time/time.h"

// Turns a window and its settings into Mustek's commands, and checks that the scanner agrees on
// the size of the image. mustek_set_params rounds and checks what a program wants and stores it
// without sending anything. The commands go out at the trigger: window, settings, start, then a
// poll until the image is ready. The sizes are computed here from the parameters, and await_image
// compares them with the scanner's answer. A colour is scanned through one filter at a time,
// chosen by the mode.
static constexpr uint8_t MUSTEK_SET_WINDOW = 0x04, MUSTEK_GET_STATUS = 0x0f;
static constexpr scsipi_patience PATIENCE = {.timeout = 5000};

// The scanner takes window edges in eighths of an inch. At 1200 units to the inch, a step is 150
// units.
static constexpr uint32_t WINDOW_STEP = SCAN_UNITS_PER_INCH / 8;
static constexpr int FINE_RESOLUTIONS_END = 300, FINE_STEP = 3, COARSE_STEP = 30, MAX_RESOLUTION = 600;

namespace {

// A setting that the scanner has in steps, and knows by their number.
struct stepped_range {
    int first, step, last;

    int index(int value) const { return (value - first) / step; }

    // Rounds down to a step in place, and returns whether the result is in the range. For
    // BRIGHTNESS 101 becomes 100, which is step 12; 138 becomes 136 and passes, but 139 is a step
    // past the last and fails. The first test is needed because division truncates towards zero:
    // 62 would come out as step 0 and pass as 64.
    bool round(uint8_t* value) const
    {
        if (*value < first)
            return false;
        *value = first + index(*value) * step;
        return *value <= last;
    }
};

constexpr stepped_range BRIGHTNESS = {64, 3, 136}, CONTRAST = {16, 7, 184}, QUALITY = {20, 20, 100};

} // namespace

static void mustek_compute_sizes(ss_scanner* ss)
{
    scan_parameters& p = ss->parameters;
    const bool bilevel = ss_is_bilevel(p.mode);
    p.bits_per_pixel = bilevel ? 1 : 8;
    // The padding gives a line a whole, even number of bytes. One inch at 99 dpi is 99 pixels:
    // grey makes that 100 pixels in 100 bytes, line art 112 pixels in 14 bytes.
    p.pixels_per_line = roundup<uint32_t>(p.x_resolution * p.width / SCAN_UNITS_PER_INCH, bilevel ? 16 : 2);
    p.lines = p.y_resolution * p.height / SCAN_UNITS_PER_INCH;
    p.window_size = p.lines * ss->bytes_per_line();
}

static int start_stop(ss_scanner* ss, uint8_t how)
{
    return scsipi_issue(ss->periph, scsi_command6{.opcode = SCSI_START_STOP, .length = how}, PATIENCE);
}

static int mustek_rewind_scanner(ss_scanner* ss)
{
    // At zero the whole image has been asked for, or a close has cleared the count, and no stop is
    // sent.
    return ss->parameters.window_size ? start_stop(ss, 0) : 0;
}

static uint16_t round_resolution(int dpi)
{
    // 299 becomes 297, 329 becomes 300 and 599 becomes 570. 1 and 2 become 0, which
    // mustek_set_params refuses.
    return rounddown(dpi, dpi <= FINE_RESOLUTIONS_END ? FINE_STEP : COARSE_STEP);
}

static int mustek_set_params(ss_scanner* ss, scan_parameters p)
{
    // Rounding comes before the checks, so a width or height of less than one step turns into 0
    // and is refused.
    for (uint32_t* length : {&p.width, &p.height, &p.x_origin, &p.y_origin})
        *length = rounddown(*length, WINDOW_STEP);
    p.x_resolution = round_resolution(p.x_resolution);
    p.y_resolution = round_resolution(p.y_resolution);

    // The two resolutions are compared as rounded: 100 by 101 passes, as 99 by 99.
    if (!ss_window_fits(p) || !p.x_resolution || p.x_resolution > MAX_RESOLUTION ||
        p.y_resolution != p.x_resolution)
        return EINVAL;
    if (!BRIGHTNESS.round(&p.brightness) || !CONTRAST.round(&p.contrast) || !QUALITY.round(&p.quality))
        return EINVAL;
    if (p.mode > SCAN_GREY && (p.mode < SCAN_RED || p.mode > SCAN_BLUE))
        return EINVAL;

    // Up to here the work was on a copy, so a refused request leaves the old parameters whole.
    ss->parameters = p;
    mustek_compute_sizes(ss);
    return 0;
}

// Starting a scan

template <typename List>
static int send(ss_scanner* ss, uint8_t opcode, List list)
{
    // The size of the structure is both the length in the command and the number of bytes sent, so
    // its members must lie just as the scanner expects them.
    return scsipi_issue(ss->periph, scsi_command6{.opcode = opcode, .length = sizeof(list)}, PATIENCE,
                        XF_DATA_OUT, &list, sizeof(list));
}

static int send_settings(ss_scanner* ss)
{
    constexpr uint8_t EIGHTHS_OF_AN_INCH = 0x83, LENGTH_OF_GLASS = SCAN_MAX_HEIGHT / WINDOW_STEP;
    struct window {
        uint8_t reserved;
        le16 left, top, right, bottom;
    };
    struct settings {
        uint8_t units, resolution, brightness, contrast, grain, velocity, reserved[2];
        le16 length;
    };

    const scan_parameters& p = ss->parameters;
    // The scanner wants the edges, not the sizes: a window one inch wide that starts at 1200 has
    // left 8 and right 16.
    TRY(send(ss, MUSTEK_SET_WINDOW,
             window{0, p.x_origin / WINDOW_STEP, p.y_origin / WINDOW_STEP,
                    (p.x_origin + p.width) / WINDOW_STEP, (p.y_origin + p.height) / WINDOW_STEP}));

    // Up to 300 dpi the number counts steps of 3, so 99 is sent as 33. Above, it is the last two
    // digits, with 100 for 00: 390 gives 90 and 600 gives 100. As 270 gives 90 too, the
    // HIGH_RESOLUTION bit in start_code has to tell the two ranges apart.
    const bool fine = p.x_resolution <= FINE_RESOLUTIONS_END;
    return send(
        ss, SCSI_MODE_SELECT_6,
        settings{.units = EIGHTHS_OF_AN_INCH,
                 .resolution = uint8_t(fine ? p.x_resolution / FINE_STEP : (p.x_resolution - 1) % 100 + 1),
                 .brightness = uint8_t(BRIGHTNESS.index(p.brightness)),
                 .contrast = uint8_t(CONTRAST.index(p.contrast)),
                 .velocity = uint8_t(QUALITY.index(p.quality)),
                 .length = LENGTH_OF_GLASS});
}

static uint8_t start_code(const scan_parameters& p)
{
    constexpr uint8_t START = 0x01, FILTER_STEP = 0x08, GREY = 0x40, HIGH_RESOLUTION = 0x80;
    // Filters count from 1, and 0 means none. Red at 600 dpi gives 0x01 + 0x80 + 0x40 + 0x08 =
    // 0xc9, and plain grey at 99 dpi gives 0x41.
    const int filter = p.mode >= SCAN_RED ? p.mode - SCAN_RED + 1 : 0;
    return START | (p.x_resolution > FINE_RESOLUTIONS_END ? HIGH_RESOLUTION : 0) |
           (ss_is_bilevel(p.mode) ? 0 : GREY) | filter * FILTER_STEP;
}

static int await_image(ss_scanner* ss)
{
    constexpr int WARM_UP_SECONDS = 60;
    struct {
        uint8_t busy;
        le16 bytes_per_line;
        packed_integer<uint32_t, 3, false> lines;
    } status;

    // Asks once a second. The sixty-first busy answer, after 60 sleeps, gives up with EBUSY.
    for (int waited = 0;; waited++) {
        TRY(scsipi_fetch(ss->periph, scsi_command6{.opcode = MUSTEK_GET_STATUS, .length = sizeof(status)},
                         &status, PATIENCE));
        if (!status.busy)
            break;
        if (waited == WARM_UP_SECONDS)
            return EBUSY;
        kpause("mtkrdy", false, hz, nullptr);
    }

    const scan_parameters& p = ss->parameters;
    // window_size decides how much ssstrategy lets through, so a disagreement would cut the image
    // short or ask for data past its end. Either mismatch is printed and ends in EIO.
    if (status.lines != p.lines)
        printf("mustek: lines actual(%d) != computed(%ld)\n", int(status.lines), long(p.lines));
    else if (const uint32_t size = status.lines * status.bytes_per_line; size != p.window_size)
        printf("mustek: win-size actual(%d) != computed(%ld)\n", int(size), long(p.window_size));
    else
        return 0;
    return EIO;
}

static int mustek_trigger_scanner(ss_scanner* ss)
{
    // Reads have counted lines and window_size down, and a close may have cleared the latter, so
    // both are restored before the scan and the comparison in await_image.
    mustek_compute_sizes(ss);
    TRY(send_settings(ss));
    TRY(start_stop(ss, start_code(ss->parameters)));
    return await_image(ss);
}

void mustek_attach(ss_scanner* ss, const inquiry_pattern& device)
{
    static constexpr ss_special mustek_special = {
        .set_params = mustek_set_params,
        .trigger = mustek_trigger_scanner,
        .rewind = mustek_rewind_scanner,
        .reads_lines = true,
        .read_patience = {.timeout = 10'000},
    };

    ss->special = &mustek_special;
    // These values already lie on the steps, so a program can get them and set them again
    // unchanged: 99 is a multiple of 3, and 100 is step 12 of both brightness and contrast.
    ss->parameters = {.width = SCAN_UNITS_PER_INCH,
                      .height = SCAN_UNITS_PER_INCH,
                      .x_resolution = 99,
                      .y_resolution = 99,
                      .mode = SCAN_GREY,
                      .brightness = 100,
                      .contrast = 100,
                      .quality = 100};
    mustek_compute_sizes(ss);

    if (scsipi_begins_with(device.product, "MFS-06000CX")) {
        ss->parameters.type = SCANNER_MUSTEK_6000CX;
        printf("%s: Mustek 6000CX Flatbed 3-pass color scanner, 3 - 600 dpi\n", ss->name());
    } else if (scsipi_begins_with(device.product, "MFS-12000CX")) {
        ss->parameters.type = SCANNER_MUSTEK_12000CX;
        printf("%s: Mustek 12000CX Flatbed 3-pass color scanner, 6 - 1200 dpi\n", ss->name());
    }
}
