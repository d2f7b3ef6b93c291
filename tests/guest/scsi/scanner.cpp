// ss0 is a Mustek or a ScanJet.
#include "abi/scanner.h"
#include "check.h"

static scan_parameters parameters_of(int fd)
{
    scan_parameters parameters;
    CHECK_OK(ioctl(fd, SCANIOC_GET, &parameters));
    return parameters;
}

TEST(a_scan_ends_with_its_window)
{
    constexpr uint32_t DPI = 150, PATTERN_PERIOD = 251;
    const struct {
        scan_mode mode;
        uint32_t size;
    } scans[] = {{SCAN_GREY, 8 * DPI * DPI}, {SCAN_LINE_ART, 8 * DPI * DPI / 8}};
    const int fd = CHECK_OK(open("/dev/ss0", O_RDWR));
    for (const auto& scan : scans) {
        check_context("mode %d", scan.mode);
        scan_parameters wanted = parameters_of(fd);
        wanted.width = 8 * SCAN_UNITS_PER_INCH;
        wanted.height = SCAN_UNITS_PER_INCH;
        wanted.x_resolution = wanted.y_resolution = DPI;
        wanted.mode = scan.mode;
        CHECK_OK(ioctl(fd, SCANIOC_SET, &wanted));
        CHECK_EQ(parameters_of(fd).window_size, scan.size);

        // An odd size that does not divide the window, so reads end in the middle of a line and
        // the last one is short.
        static uint8_t bytes[70'001];
        uint32_t done = 0;
        // A read of 0 ends the scan. The count runs on across reads, so bytes lost or repeated
        // between two of them break the pattern.
        while (const ssize_t count = CHECK_OK(read(fd, bytes, sizeof(bytes))))
            for (ssize_t i = 0; i < count; i++)
                CHECK_EQ(bytes[i], done++ % PATTERN_PERIOD);
        CHECK_EQ(done, scan.size);
    }
}

TEST(impossible_windows)
{
    const int fd = CHECK_OK(open("/dev/ss0", O_RDWR));
    const scan_parameters before = parameters_of(fd);
    // The smallest width accepted depends on the scanner: 149 is already refused by one kind,
    // while the test tries 0 on the other.
    const uint32_t too_narrow = before.type == SCANNER_HP_SCANJET ? 0 : 149;
    for (const uint32_t width : (uint32_t[]){too_narrow, 20 * SCAN_UNITS_PER_INCH, UINT32_MAX}) {
        scan_parameters wanted = before;
        wanted.width = width;
        CHECK_ERROR(ioctl(fd, SCANIOC_SET, &wanted), EINVAL);
    }
    // A refused request must leave the earlier window in force.
    CHECK_EQ(parameters_of(fd).width, before.width);
}
