// What only the install kernel has.
#include "abi/device.h"
#include "abi/disklabel.h"
#include "abi/md.h"
#include "check.h"

// Checks pipes and a second memory disk by what a program sees: descriptors, error numbers, byte
// counts and contents. The pipe tests cover its flags and a transfer too big for its buffer, and
// the disk test its configuration and its bounds.
TEST(pipe_is_one_way_and_ends)
{
    int ends[2];
    char byte;
    struct stat status;
    // Finds the lowest free descriptor. The pipe must get this one and the next, which also shows
    // that the refused pipe2 kept none.
    const int lowest = CHECK_OK(dup(STDIN));
    CHECK_OK(close(lowest));
    CHECK_ERROR(pipe2(ends, O_APPEND), EINVAL);
    CHECK_OK(pipe2(ends, O_NONBLOCK | O_CLOEXEC | O_NOSIGPIPE));
    CHECK(ends[0] == lowest && ends[1] == lowest + 1);

    CHECK(fstat(ends[0], &status) == 0 && S_ISFIFO(status.st_mode));
    CHECK_EQ(fcntl(ends[1], F_GETFD, 0), FD_CLOEXEC);
    CHECK_ERROR(read(ends[0], &byte, 1), EAGAIN);
    CHECK_ERROR(read(ends[1], &byte, 1), EBADF);
    CHECK_ERROR(write(ends[0], "", 1), EBADF);
    CHECK_OK(close(ends[0]));
    // O_NOSIGPIPE makes this an error instead of a deadly signal.
    CHECK_ERROR(write(ends[1], "", 1), EPIPE);
}

TEST(pipe_carries_more_than_it_holds)
{
    static char data[200'000];
    int ends[2];
    CHECK_OK(pipe(ends));
    const pid_t writer = spawn([&] {
        fill_pattern(data, sizeof(data), 1);
        CHECK_EQ(write(ends[1], data, sizeof(data)), sizeof(data));
    });
    // While the reader held a writing end, the read would never report the end.
    CHECK_OK(close(ends[1]));

    size_t total = 0;
    while (const ssize_t count = CHECK_OK(read(ends[0], data, 3000))) {
        CHECK(has_pattern(data, count, 1, total));
        total += count;
    }
    CHECK_EQ(total, sizeof(data));
    CHECK_CHILD(writer);
}

TEST(second_memory_disk)
{
    constexpr size_t SIZE = 64 * 1024, SECTOR = 512;
    static char data[2 * SECTOR];
    struct stat first;
    CHECK_OK(stat("/dev/rmd0c", &first));
    // The same partition of the next unit lies one set of partitions further on.
    CHECK_OK(mknod("unit1", S_IFCHR | 0600,
                   makedev(major(first.st_rdev), minor(first.st_rdev) + DISK_NPARTITIONS)));

    md_config config = {.mc_size = SIZE, .mc_type = MD_KMEM_FIXED};
    int fd = CHECK_OK(open("unit1", O_RDWR));
    CHECK_ERROR(ioctl(fd, MDIOC_SETCONFIG, &config), EINVAL);
    config.mc_type = MD_KMEM_ALLOCATED;
    CHECK_OK(ioctl(fd, MDIOC_SETCONFIG, &config));
    CHECK_ERROR(ioctl(fd, MDIOC_SETCONFIG, &config), EINVAL);

    fill_pattern(data, sizeof(data), 2);
    // Only the first of the two sectors fits before the end.
    CHECK_EQ(pwrite(fd, data, sizeof(data), SIZE - SECTOR), SECTOR);
    // Cut to 32 bits, the first offset becomes byte 0 and the second, as a sector number, sector
    // 0. Sector 0 is therefore checked below.
    for (off_t outside : {off_t{1} << 32, off_t{1} << 41, -off_t{SECTOR}})
        CHECK(pwrite(fd, data, SECTOR, outside) <= 0);
    CHECK_OK(close(fd));

    fd = CHECK_OK(open("unit1", O_RDONLY));
    CHECK_EQ(pread(fd, data, SECTOR, 0), SECTOR);
    CHECK(!has_pattern(data, SECTOR, 2));
    CHECK_EQ(pread(fd, data, sizeof(data), SIZE - SECTOR), SECTOR);
    CHECK(has_pattern(data, SECTOR, 2));
}
