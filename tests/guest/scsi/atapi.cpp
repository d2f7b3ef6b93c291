// The drives of tests/kernel/scsi/atapi_adapter.cpp.
#include "abi/mtio.h"
#include "abi/scsi.h"
#include "check.h"

TEST(cd)
{
    constexpr size_t BLOCK = 2048, BAD_BLOCK = 150;
    uint8_t bytes[2 * BLOCK];
    const int fd = CHECK_OK(open("/dev/rcd0c", O_RDONLY));
    // One bad block must fail its own read and not the next one.
    CHECK_ERROR(pread(fd, bytes, BLOCK, BAD_BLOCK * BLOCK), EIO);
    CHECK_EQ(pread(fd, bytes, sizeof(bytes), 7 * BLOCK), sizeof(bytes));
    // Each block is filled with its number, so a read of blocks 7 and 8 starts with 7 and ends
    // with 8.
    CHECK(bytes[0] == 7 && bytes[2 * BLOCK - 1] == 8);

    scsi_address address;
    CHECK_OK(ioctl(fd, SCSI_IOC_IDENTIFY, &address));
    CHECK_EQ(address.type, SCSI_ADDRESS_ATAPI);
}

TEST(tape_takes_its_block_size_from_the_capabilities)
{
    // Zeroed first, so that the 1024 must come from the driver.
    tape_status status = {};
    CHECK_OK(ioctl(CHECK_OK(open("/dev/enrst0", O_RDONLY)), MTIOC_STATUS, &status));
    CHECK_EQ(status.block_size, 1024);
}
