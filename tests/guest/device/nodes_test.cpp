// The device switch, and the devices that need no hardware.
#include "abi/clockctl.h"
#include "abi/device.h"
#include "abi/sysctl.h"
#include "abi/time.h"
#include "check.h"

static uint8_t bytes[10000];

static int open_new_node(mode_t type, unsigned major, unsigned minor)
{
    unlink("node");
    CHECK_OK(mknod("node", type | 0600, makedev(major, minor)));
    return open("node", O_RDWR);
}

TEST(drivers_are_listed_with_their_majors)
{
    static driver_info_record drivers[256];
    size_t size = sizeof(drivers);
    CHECK_OK(sysctlbyname("kern.drivers", drivers, &size, nullptr, 0));
    int found = 0;
    for (size_t i = 0; i < size / sizeof(*drivers); i++) {
        const auto& [character, block, name] = drivers[i];
        found += strcmp(name, "sd") == 0 && character == 9 && block == 19;
    }
    CHECK_EQ(found, 1);
}

TEST(a_node_without_a_device_does_not_open)
{
    constexpr unsigned RAW_SD = 9, BLOCK_SD = 19, UNUSED = 200, BEYOND_THE_TABLE = 4000;
    const struct {
        mode_t type;
        unsigned major, minor;
    } nodes[] = {{S_IFCHR, UNUSED, 0},           {S_IFBLK, UNUSED, 0},   {S_IFCHR, BEYOND_THE_TABLE, 0},
                 {S_IFBLK, BEYOND_THE_TABLE, 0}, {S_IFCHR, RAW_SD, 800}, {S_IFBLK, BLOCK_SD, 10}};
    for (const auto& node : nodes) {
        check_context("%u, %u", node.major, node.minor);
        CHECK_ERROR(open_new_node(node.type, node.major, node.minor), ENXIO);
    }

    struct stat null;
    CHECK_OK(stat("/dev/null", &null));
    const int fd = open_new_node(S_IFCHR, major(null.st_rdev), 5);
    CHECK_ERROR(fd < 0 ? fd : read(fd, bytes, 1), ENXIO);
}

TEST(null_zero_and_full)
{
    const int null = CHECK_OK(open("/dev/null", O_RDWR)), zero = CHECK_OK(open("/dev/zero", O_RDWR));
    const int full = CHECK_OK(open("/dev/full", O_RDWR));
    CHECK_EQ(read(null, bytes, sizeof(bytes)), 0);
    CHECK_EQ(write(null, bytes, sizeof(bytes)), sizeof(bytes));
    CHECK_EQ(write(zero, bytes, sizeof(bytes)), sizeof(bytes));
    CHECK_ERROR(write(full, bytes, 1), ENOSPC);
    CHECK_ERROR(read(zero, nullptr, 1), EFAULT);

    memset(bytes, 1, sizeof(bytes));
    CHECK_EQ(read(zero, bytes, sizeof(bytes)), sizeof(bytes));
    for (const uint8_t byte : bytes)
        CHECK_EQ(byte, 0);
}

// A transfer that runs past the end of physical memory moves what lies before it, as a disk's at its end
// does; only one that starts beyond is refused.
TEST(physical_memory_ends_a_transfer_short)
{
    const int memory = CHECK_OK(open("/dev/mem", O_RDONLY));
    const off_t end = sysctl_get("hw.physmem"), page = sysctl_get("hw.pagesize");
    const size_t two_pages = 2 * page;
    CHECK(two_pages <= sizeof(bytes));
    CHECK_EQ(pread(memory, bytes, two_pages, end - 2 * page), ssize_t(two_pages));
    CHECK_EQ(pread(memory, bytes, two_pages, end - page), ssize_t(page));
    CHECK_ERROR(pread(memory, bytes, two_pages, end), EFAULT);
    CHECK_EQ(lseek(memory, end - page / 2, SEEK_SET), end - page / 2);
    CHECK_EQ(read(memory, bytes, two_pages), ssize_t(page / 2));
    CHECK_ERROR(read(memory, bytes, two_pages), EFAULT);
    CHECK_OK(close(memory));
}

TEST(random_bytes_do_not_repeat)
{
    constexpr size_t HALF = sizeof(bytes) / 2;
    const int fd = CHECK_OK(open("/dev/urandom", O_RDONLY));
    CHECK_EQ(read(fd, bytes, HALF), HALF);
    CHECK_EQ(read(fd, bytes + HALF, HALF), HALF);
    size_t same = 0;
    for (size_t i = 0; i < HALF; i++)
        same += bytes[i] == bytes[HALF + i];
    CHECK_BETWEEN(same, 1, HALF / 100);
}

TEST(whoever_holds_clockctl_sets_the_time)
{
    const int fd = CHECK_OK(open("/dev/clockctl", O_WRONLY));
    become_user(100);
    timespec wanted, now;
    CHECK_OK(clock_gettime(CLOCK_REALTIME, &wanted));
    wanted.tv_sec += 1000;
    CHECK_ERROR(clock_settime(CLOCK_REALTIME, &wanted), EPERM);

    const clockctl_set_clock request = {CLOCK_REALTIME, &wanted};
    CHECK_OK(ioctl(fd, CLOCKCTL_SET_CLOCK, &request));
    CHECK_OK(clock_gettime(CLOCK_REALTIME, &now));
    CHECK_BETWEEN(now.tv_sec - wanted.tv_sec, 0, 1);
}
