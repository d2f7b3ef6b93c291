// st0 starts blank.
#include "abi/mtio.h"
#include "check.h"

static constexpr size_t LONG_RECORD = 32 * 1024, ODD_RECORD = 1001;
// Shared by writing and reading. It is twice the longest record, so a read always offers more room
// than a record fills.
static uint8_t bytes[2 * LONG_RECORD];

static int operate(int fd, tape_operation_code code, int32_t count = 1)
{
    const tape_operation operation = {code, count};
    return ioctl(fd, MTIOC_OPERATION, &operation);
}

static void write_record(int fd, size_t size, uint32_t seed)
{
    fill_pattern(bytes, size, seed);
    CHECK_EQ(write(fd, bytes, size), size);
}

// Each read returns one record, whatever room is offered, so the count must equal the record's
// size exactly.
static bool reads_record(int fd, size_t size, uint32_t seed)
{
    return CHECK_OK(read(fd, bytes, sizeof(bytes))) == ssize_t(size) && has_pattern(bytes, size, seed);
}

// A file mark reads as 0 bytes, and so does blank tape.
static bool reads_end_of_file(int fd) { return reads_record(fd, 0, 0); }

// Both numbers count from 0, and the block starts again after each mark. It is -1 where the
// drive's position in the file is not known.
static bool stands_at(int fd, int file, int block)
{
    tape_status status = {};
    CHECK_OK(ioctl(fd, MTIOC_STATUS, &status));
    return status.file == file && status.block == block;
}

TEST(fixed_blocks)
{
    constexpr size_t BLOCK = 512;
    const int fd = CHECK_OK(open("/dev/rst0", O_RDWR));
    CHECK_OK(operate(fd, MT_SET_BLOCK_SIZE, BLOCK));
    // With fixed blocks a write must be a multiple of the block size; 513 bytes are not.
    CHECK_ERROR(write(fd, bytes, BLOCK + 1), EIO);
    write_record(fd, 5 * BLOCK, 9);
    // The position counts blocks and not calls: one write of 2560 bytes moves it by 5.
    CHECK(stands_at(fd, 0, 5));
    CHECK_OK(operate(fd, MT_REWIND));
    CHECK(reads_record(fd, 5 * BLOCK, 9));
    // The test wrote no mark itself, yet one follows the data after the rewind, and reading it
    // moves on to file 1.
    CHECK(reads_end_of_file(fd));
    CHECK(stands_at(fd, 1, 0));
}

TEST(write_two_files)
{
    // This node does not rewind on close, so the second open below goes on behind the first file.
    int fd = CHECK_OK(open("/dev/nrst0", O_WRONLY));
    CHECK_ERROR(open("/dev/rst0", O_RDONLY), EBUSY);
    write_record(fd, LONG_RECORD, 1);
    write_record(fd, ODD_RECORD, 2);
    CHECK_OK(close(fd));
    fd = CHECK_OK(open("/dev/nrst0", O_WRONLY));
    write_record(fd, ODD_RECORD, 3);
    CHECK_OK(close(fd));
    // Opening and closing the rewinding node takes the tape back to its start for the tests that
    // follow.
    CHECK_OK(close(CHECK_OK(open("/dev/rst0", O_RDONLY))));
}

// The rest need those files.

TEST(read_two_files)
{
    const int fd = CHECK_OK(open("/dev/rst0", O_RDONLY));
    CHECK(reads_record(fd, LONG_RECORD, 1) && reads_record(fd, ODD_RECORD, 2) && reads_end_of_file(fd));
    CHECK(stands_at(fd, 1, 0));
    CHECK(reads_record(fd, ODD_RECORD, 3) && reads_end_of_file(fd));
    CHECK(reads_end_of_file(fd)); // the second mark
    CHECK(reads_end_of_file(fd)); // blank tape
}

TEST(spacing)
{
    const int fd = CHECK_OK(open("/dev/rst0", O_RDONLY));
    CHECK_OK(operate(fd, MT_FORWARD_BLOCKS, 2));
    CHECK(stands_at(fd, 0, 2));
    CHECK_OK(operate(fd, MT_BACKWARD_BLOCKS));
    CHECK(stands_at(fd, 0, 1));
    uint32_t place;
    // Taken between the two records of file 0, so that the locate below has a place to return to.
    CHECK_OK(ioctl(fd, MTIOC_READ_LOGICAL, &place));

    CHECK_OK(operate(fd, MT_FORWARD_FILES));
    CHECK(stands_at(fd, 1, 0) && reads_record(fd, ODD_RECORD, 3));
    CHECK_OK(operate(fd, MT_BACKWARD_FILES));
    // Going back over a mark stops just before it, at the end of file 0. The number of blocks
    // before that point is unknown, hence -1, and the next read meets the mark.
    CHECK(stands_at(fd, 0, -1) && reads_end_of_file(fd));
    CHECK_OK(operate(fd, MT_END_OF_DATA));
    // Three marks lie before the end of data: one behind file 0 and two behind file 1.
    CHECK(stands_at(fd, 3, 0));
    CHECK_OK(ioctl(fd, MTIOC_LOCATE_LOGICAL, &place));
    CHECK(reads_record(fd, ODD_RECORD, 2));
}

TEST(record_too_long)
{
    const int fd = CHECK_OK(open("/dev/rst0", O_RDONLY));
    CHECK_ERROR(read(fd, bytes, 10 * 1024), EIO);
    // The failed read still passed over the whole first record, so the second comes next.
    CHECK(reads_record(fd, ODD_RECORD, 2));
}

// The command has 24 bits for the count: a larger one must fail, not write what is left of it.
TEST(too_many_file_marks)
{
    const int fd = CHECK_OK(open("/dev/nrst0", O_WRONLY));
    // The low 24 bits of this count are 1, so a cut-off count would write a single mark and seem
    // to work.
    CHECK_ERROR(operate(fd, MT_WRITE_FILE_MARKS, 1 << 24 | 1), EINVAL);
}
