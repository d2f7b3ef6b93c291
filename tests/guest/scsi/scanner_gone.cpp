// A scan under way when its USB scanner's driver is detached. The system test stops the scanner's data once
// this prints "waiting", so that the next read waits for them when the detach comes.
#include "abi/drvctl.h"
#include "abi/scanner.h"
#include "check.h"

TEST(a_read_cut_short_fails)
{
    const int fd = CHECK_OK(open("/dev/ss0", O_RDONLY));
    scan_parameters window;
    CHECK_OK(ioctl(fd, SCANIOC_GET, &window));
    window.width = 8 * SCAN_UNITS_PER_INCH;
    window.x_resolution = window.y_resolution = 150;
    window.mode = SCAN_GREY;
    CHECK_OK(ioctl(fd, SCANIOC_SET, &window));
    static uint8_t bytes[4096];
    CHECK_EQ(read(fd, bytes, sizeof bytes), ssize_t(sizeof bytes));
    printf("waiting\n");
    sleep_ms(1000);
    // Nothing came, so the scan cannot look ended or whole.
    const pid_t reader = spawn([fd] { CHECK_ERROR(read(fd, bytes, sizeof bytes), EIO); });
    sleep_ms(1000);
    const drvctl_detach bridge = {"usscanner0"};
    CHECK_OK(ioctl(CHECK_OK(open("/dev/drvctl", O_RDWR)), DRVCTL_IOC_DETACH, &bridge));
    CHECK_CHILD(reader);
    (void)close(fd);
}
