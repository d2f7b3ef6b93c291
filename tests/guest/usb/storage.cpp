// A USB disk's commands carry at most 64 KiB of data. sd1 is the USB disk.
#include "abi/scsi.h"
#include "check.h"

static constexpr uint8_t READ_10 = 0x28;
static constexpr uint32_t TIMEOUT = 5000, BLOCK = 512, LIMIT = 65536;

static scsi_request read_blocks(uint8_t* data, uint32_t blocks, uint32_t length)
{
    return {SCSI_REQUEST_READ,
            TIMEOUT,
            {READ_10, 0, 0, 0, 0, 0, 0, uint8_t(blocks >> 8), uint8_t(blocks)},
            10,
            data,
            length};
}

TEST(a_command_carries_at_most_64_kib)
{
    static uint8_t data[LIMIT + BLOCK];
    const int fd = CHECK_OK(open("/dev/rsd1c", O_RDWR));
    scsi_request request = read_blocks(data, LIMIT / BLOCK, LIMIT);
    CHECK_OK(ioctl(fd, SCSI_IOC_COMMAND, &request));
    CHECK_EQ(request.result, SCSI_RESULT_OK);
    CHECK_EQ(request.data_length_used, LIMIT);

    // One byte more cannot go as one command: the largest single transfer is as large.
    request = read_blocks(data, LIMIT / BLOCK + 1, LIMIT + 1);
    CHECK_ERROR(ioctl(fd, SCSI_IOC_COMMAND, &request), EIO);
}
