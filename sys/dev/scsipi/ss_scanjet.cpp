// Hewlett-Packard's ScanJets. They take a language of escape sequences, carried by plain writes and reads.
#include "dev/scsipi/ss.h"
#include "kern/log/printf.h"
#include "lib/string.h"

// Drives the scanner by writing escape sequences to it and reading its answers back as text. Both
// setting parameters and triggering go through prepare, which sends the window and then asks the
// scanner how large the image will be; the trigger adds the sequence that starts the scan. The
// image itself then comes by the same kind of read as the answers, sent by the common driver. A
// failed step is reported where it happens, and the error is passed up unchanged.
static constexpr scsipi_patience PATIENCE = {.timeout = 100'000, .retries = 0};
// The window is sent in units of 1/300 inch, and 1200 units to the inch make this 4.
static constexpr uint32_t DEVICE_UNIT = SCAN_UNITS_PER_INCH / 300;
static constexpr int MIN_RESOLUTION = 100, MAX_RESOLUTION = 400, NEUTRAL = 128;

static int scanjet_transfer(ss_scanner* ss, bool read, char* text, size_t length)
{
    const scsi_stream6 command = {.opcode = read ? SCSI_READ_6 : SCSI_WRITE_6, .count = length};
    return scsipi_issue(ss->periph, command, PATIENCE,
                        (read ? XF_DATA_IN : XF_DATA_OUT) | (ss->attaching ? XF_DISCOVERY : 0), text, length);
}

static int scanjet_ctl_write(ss_scanner* ss, const char* text)
{
    // The terminating zero is not sent. The cast is harmless to the text, as a write takes data
    // out of the buffer.
    return scanjet_transfer(ss, false, const_cast<char*>(text), strlen(text));
}

// Tells the program's user, or the console while attaching, which step has gone wrong.
static int report(const ss_scanner* ss, const char* problem, int error)
{
    // An error of 0 prints nothing, so a call can be wrapped in report whether it failed or not.
    // Reports nest: a failed question prints its own line and then the one from prepare.
    if (error)
        (ss->attaching ? printf : uprintf)("%s: %s\n", ss->name(), problem);
    return error;
}

static int scanjet_set_window(ss_scanner* ss)
{
    scan_parameters& p = ss->parameters;
    const char* mode = p.mode == SCAN_LINE_ART   ? "\033*a0T\033*a0I"
                       : p.mode == SCAN_DITHERED ? "\033*a3T\033*a0I"
                       : p.mode == SCAN_GREY     ? "\033*a4T\033*a1I"
                                                 : "\033*a5T\033*a1I\033*u2T";
    // Set before the text is made, which sends it, and before scanjet_compute_sizes, whose bytes
    // per line depend on it.
    p.bits_per_pixel = ss_is_bilevel(p.mode) ? 1 : p.mode == SCAN_GREY ? 8 : 24;

    char text[128];
    // Brightness and contrast go out as signed distances from 128, so 100 is sent as -28. The
    // longest text the checked parameters can give is 83 characters, well within the buffer.
    snprintf(text, sizeof(text),
             "\033*f%ldP\033*f%ldQ\033*f%ldX\033*f%ldY\033*a%dR\033*a%dS%s\033*a%dG\033*a%dL\033*a%dK",
             long(p.width / DEVICE_UNIT), long(p.height / DEVICE_UNIT), long(p.x_origin / DEVICE_UNIT),
             long(p.y_origin / DEVICE_UNIT), p.x_resolution, p.y_resolution, mode, p.bits_per_pixel,
             p.brightness - NEUTRAL, p.contrast - NEUTRAL);
    return scanjet_ctl_write(ss, text);
}

// The answer repeats the question, with a 'd' and the number.
static int inquire(ss_scanner* ss, const char* question, uint32_t* number)
{
    constexpr size_t ANSWER_SIZE = 20;
    // The array is one longer than the read and starts as zeros, so the text ends even when the
    // answer fills all 20 bytes.
    char answer[ANSWER_SIZE + 1] = "";
    TRY(report(ss, "interrogate write failed", scanjet_ctl_write(ss, question)));
    TRY(report(ss, "interrogate read failed", scanjet_transfer(ss, true, answer, ANSWER_SIZE)));

    const char* digit = strchr(answer, 'd');
    if (!digit)
        return report(ss, "bad data returned", EIO);
    // Starts behind the 'd' and stops at the first character that is no digit: "d850" followed by
    // a letter gives 8, 85, 850.
    for (*number = 0; isdigit(*++digit);)
        *number = *number * 10 + digit_value(*digit);
    return 0;
}

static int scanjet_compute_sizes(ss_scanner* ss)
{
    constexpr char PIXELS_PER_LINE[] = "\033*s1024E", BYTES_PER_LINE[] = "\033*s1025E",
                   LINES[] = "\033*s1026E";
    scan_parameters& p = ss->parameters;

    // A line of single bits is padded to whole bytes.
    TRY(inquire(ss, ss_is_bilevel(p.mode) ? BYTES_PER_LINE : PIXELS_PER_LINE, &p.pixels_per_line));
    // Turned back into pixels so that bytes_per_line() yields the scanner's own figure: 107 bytes
    // become 856 pixels, and 856 * 1 / 8 is 107.
    if (ss_is_bilevel(p.mode))
        p.pixels_per_line *= 8;
    TRY(inquire(ss, LINES, &p.lines));
    p.window_size = p.lines * ss->bytes_per_line();
    return 0;
}

static int prepare(ss_scanner* ss)
{
    // The window goes first, because the answers describe the window that the scanner holds.
    TRY(report(ss, "set_window failed", scanjet_set_window(ss)));
    return report(ss, "compute_sizes failed", scanjet_compute_sizes(ss));
}

static int scanjet_set_params(ss_scanner* ss, scan_parameters p)
{
    const auto possible = [](int dpi) { return dpi >= MIN_RESOLUTION && dpi <= MAX_RESOLUTION; };
    if (!ss_window_fits(p) || !possible(p.x_resolution) || !possible(p.y_resolution) ||
        (p.mode > SCAN_GREY && p.mode != SCAN_COLOUR))
        return EINVAL;
    // Rounded up so that the division in scanjet_set_window loses nothing: 1201 becomes 1204, or
    // 301 device units.
    p.width = roundup(p.width, DEVICE_UNIT);
    p.height = roundup(p.height, DEVICE_UNIT);
    // Stored before prepare, which works from the scanner's record and not from an argument.
    ss->parameters = p;
    return prepare(ss);
}

static int scanjet_trigger_scanner(ss_scanner* ss)
{
    // Repeated for each scan, since reading counts window_size down and a rewinding close clears
    // it.
    TRY(prepare(ss));
    return report(ss, "trigger_scanner failed", scanjet_ctl_write(ss, "\033*f0S"));
}

static const char* model_name(const char* product)
{
    static constexpr const char* models[][2] = {
        {"C1130A", "HP ScanJet 4p"}, {"C1750A", "HP ScanJet IIc"}, {"C2500A", "HP ScanJet IIcx"},
        {"C2520A", "HP ScanJet 4c"}, {"C5110A", "HP ScanJet 5p"},
    };
    // Compared by its beginning, because the product field is padded with blanks. The name is just
    // printed; a model not in the table is driven the same way.
    for (const auto& [number, name] : models)
        if (scsipi_begins_with(product, number))
            return name;
    return "HP ScanJet (unknown model)";
}

void scanjet_attach(ss_scanner* ss, const inquiry_pattern& device)
{
    // With reads_lines left false, reads count bytes. With no rewind, SCANIOC_USE_FEEDER is
    // refused, and a new window just clears the triggered flag.
    static constexpr ss_special scanjet_special = {
        .set_params = scanjet_set_params,
        .trigger = scanjet_trigger_scanner,
        .read_patience = {.timeout = PATIENCE.timeout},
    };

    ss->special = &scanjet_special;
    ss->parameters = {.width = SCAN_UNITS_PER_INCH,
                      .height = SCAN_UNITS_PER_INCH,
                      .x_resolution = MIN_RESOLUTION,
                      .y_resolution = MIN_RESOLUTION,
                      .mode = SCAN_GREY,
                      .brightness = NEUTRAL,
                      .contrast = NEUTRAL,
                      .quality = 100,
                      .type = SCANNER_HP_SCANJET};
    // The result of prepare is dropped: a scanner that fails here still attaches, and the next set
    // or trigger prepares it again.
    printf("%s: %s\n", ss->name(), model_name(device.product));
    (void)prepare(ss);
}
