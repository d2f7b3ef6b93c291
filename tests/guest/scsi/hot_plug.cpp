// Targets 1 to 4 are a CD drive, a tape drive, a scanner, and a device that has no driver of its own.
#include "abi/scsi.h"
#include "check.h"

TEST(detach_and_scan)
{
    constexpr const char* nodes[] = {"/dev/rcd0c", "/dev/rst0", "/dev/ss0", "/dev/uk0"};
    const int bus = CHECK_OK(open("/dev/scsibus0", O_RDWR));
    for (unsigned round = 0; round < 3 * countof(nodes); round++) {
        const char* node = nodes[round % countof(nodes)];
        const scsibus_range unit = {int(round % countof(nodes) + 1), 0};
        check_context("%s", node);
        const int fd = CHECK_OK(open(node, O_RDONLY));
        scsi_address address = {};
        CHECK_OK(ioctl(fd, SCSI_IOC_IDENTIFY, &address));
        CHECK_EQ(address.at.target, unit.target);

        // A disk that is in use stays; the others are taken from their programs.
        if (unit.target == 1)
            CHECK_OK(close(fd));
        CHECK_OK(ioctl(bus, SCSIBUS_IOC_DETACH, &unit));
        CHECK_EQ(ioctl(fd, SCSI_IOC_IDENTIFY, &address), -1);
        CHECK_ERROR(open(node, O_RDONLY), ENXIO);
        close(fd);
        CHECK_OK(ioctl(bus, SCSIBUS_IOC_SCAN, &unit));
    }
}
