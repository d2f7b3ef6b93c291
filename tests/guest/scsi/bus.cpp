// Commands that bypass the driver, and changes to the bus. sd1 is the first disk after the root.
#include "abi/disk.h"
#include "abi/scsi.h"
#include "check.h"

static constexpr uint8_t INQUIRY = 0x12, UNKNOWN_OPCODE = 0x0d;
static constexpr uint32_t TIMEOUT = 1000;

// The target may send more than there is room for.
static scsi_request inquiry(char* reply, uint8_t allowed, uint32_t room)
{
    return {SCSI_REQUEST_READ, TIMEOUT, {INQUIRY, 0, 0, 0, allowed}, 6, reply, room};
}

TEST(pass_through)
{
    constexpr uint8_t CHECK_CONDITION = 0x02, INVALID_OPCODE = 0x20;
    constexpr size_t VENDOR = 8, INQUIRY_SIZE = 36, SENSE_CODE = 12;
    const int fd = CHECK_OK(open("/dev/rsd1c", O_RDWR));
    char reply[100] = "";
    scsi_request request = inquiry(reply, sizeof(reply), sizeof(reply));
    CHECK_OK(ioctl(fd, SCSI_IOC_COMMAND, &request));
    CHECK_EQ(request.result, SCSI_RESULT_OK);
    // The target sends 36 bytes although 100 are allowed, and the request reports what really
    // came.
    CHECK_EQ(request.data_length_used, INQUIRY_SIZE);
    // Vendor, product and revision fill 8 + 16 + 4 bytes up to the end of the reply; the zeroed
    // buffer ends the text.
    CHECK_TEXT(reply + VENDOR, "DECSIM  DISK            1.0 ");

    request.flags = SCSI_REQUEST_READ | SCSI_REQUEST_WRITE;
    CHECK_ERROR(ioctl(CHECK_OK(open("/dev/rsd1c", O_RDONLY)), SCSI_IOC_COMMAND, &request), EBADF);

    request = {.timeout = TIMEOUT, .command = {UNKNOWN_OPCODE}, .command_length = 6, .sense_length = 32};
    // The ioctl succeeds even though the target refuses the command: the refusal is told in the
    // result, the status and the sense data.
    CHECK_OK(ioctl(fd, SCSI_IOC_COMMAND, &request));
    CHECK_EQ(request.result, SCSI_RESULT_SENSE);
    CHECK_EQ(request.status, CHECK_CONDITION);
    CHECK_EQ(request.sense[SENSE_CODE], INVALID_OPCODE);

    // One byte more than the command array holds.
    request.command_length = sizeof(request.command) + 1;
    CHECK_ERROR(ioctl(fd, SCSI_IOC_COMMAND, &request), EFAULT);
}

TEST(overrun)
{
    constexpr size_t ROOM = 8;
    const int fd = CHECK_OK(open("/dev/rsd1c", O_RDWR));
    char reply[64] = "";
    scsi_request request = inquiry(reply, sizeof(reply), ROOM);
    // The result is not checked, as only the memory matters: the target may send 64 bytes, but
    // nothing may be written past the first 8.
    ioctl(fd, SCSI_IOC_COMMAND, &request);
    for (size_t i = ROOM; i < sizeof(reply); i++)
        CHECK_EQ(reply[i], 0);
}

TEST(write_cache)
{
    const int fd = CHECK_OK(open("/dev/rsd1c", O_RDWR));
    // Write caching is turned off first and on last, so the disk is left with it on.
    for (const int wanted : (int[]){DISK_CACHE_READ, DISK_CACHE_READ | DISK_CACHE_WRITE}) {
        int flags;
        CHECK_OK(ioctl(fd, DIOCSCACHEFLAGS, &wanted));
        CHECK_OK(ioctl(fd, DIOCGCACHEFLAGS, &flags));
        CHECK_EQ(flags & (DISK_CACHE_READ | DISK_CACHE_WRITE), wanted);
        CHECK(flags & DISK_CACHE_WRITE_CHANGEABLE);
    }
}

TEST(detach_and_scan)
{
    const scsibus_range all = {SCSIBUS_ALL, SCSIBUS_ALL}, beyond = {8, 0};
    const int bus = CHECK_OK(open("/dev/scsibus0", O_RDWR));
    const int disk = CHECK_OK(open("/dev/rsd1c", O_RDONLY));
    scsi_address address = {};
    CHECK_OK(ioctl(disk, SCSI_IOC_IDENTIFY, &address));
    const scsibus_range unit = {address.at.target, address.at.lun};
    // An open descriptor keeps the disk attached; the same request succeeds once it is closed.
    CHECK_ERROR(ioctl(bus, SCSIBUS_IOC_DETACH, &unit), EBUSY);
    CHECK_OK(close(disk));

    CHECK_OK(ioctl(bus, SCSIBUS_IOC_DETACH, &unit));
    CHECK_ERROR(open("/dev/rsd1c", O_RDONLY), ENXIO);
    // Target 8 lies outside the bus, so this scan finds nothing and the disk stays away until the
    // full scan.
    CHECK_ERROR(ioctl(bus, SCSIBUS_IOC_SCAN, &beyond), EINVAL);
    CHECK_OK(ioctl(bus, SCSIBUS_IOC_SCAN, &all));
    CHECK_OK(open("/dev/rsd1c", O_RDONLY));
}
