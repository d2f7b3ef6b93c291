// Memory file systems on a machine short of memory, for the system tests.
#include "abi/vmstat.h"
#include "memory.h"

static constexpr size_t MEBIBYTE = 1 << 20, PAGE = 4096;
static constexpr uint32_t SEED = 11;

// More than the machine has: the file's pages must go to swap and come back.
TEST(larger_than_memory)
{
    constexpr size_t SIZE = 20 * MEBIBYTE, CHUNK = 64 * 1024;
    tmpfs_args args = memory_arguments();
    CHECK_OK(mount(MOUNT_TMPFS, "/mnt", 0, &args, sizeof args));
    static char chunk[CHUNK];
    const int fd = CHECK_OK(open("/mnt/big", O_CREAT | O_RDWR, 0644));
    for (size_t offset = 0; offset < SIZE; offset += CHUNK) {
        fill_pattern(chunk, CHUNK, SEED, offset);
        CHECK_EQ(write(fd, chunk, CHUNK), CHUNK);
    }
    CHECK(sysctl_get<uvm_statistics>("vm.uvmexp").swpginuse > int(SIZE / 2 / PAGE));
    for (size_t offset = 0; offset < SIZE; offset += CHUNK) {
        CHECK_EQ(pread(fd, chunk, CHUNK, offset), CHUNK);
        CHECK(has_pattern(chunk, CHUNK, SEED, offset));
    }
    CHECK_OK(close(fd));
    CHECK_OK(unmount("/mnt", 0));
}
