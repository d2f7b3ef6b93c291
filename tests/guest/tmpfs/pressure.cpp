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

// A directory at the link limit takes no further subdirectory, made there or moved in. Long: every name
// made is looked for among all those before it.
TEST(full_directory)
{
    tmpfs_args args = memory_arguments();
    CHECK_OK(mount(MOUNT_TMPFS, "/mnt", 0, &args, sizeof args));
    const long limit = CHECK_OK(pathconf("/mnt", _PC_LINK_MAX));
    CHECK_OK(mkdir("/mnt/full", 0755));
    char name[32];
    for (long i = 2; i < limit; i++) { // its entry and its "." are two
        snprintf(name, sizeof name, "/mnt/full/%ld", i);
        CHECK_OK(mkdir(name, 0755));
    }
    struct stat status;
    CHECK_OK(stat("/mnt/full", &status));
    CHECK_EQ(status.st_nlink, static_cast<nlink_t>(limit));
    CHECK_ERROR(mkdir("/mnt/full/one_more", 0755), EMLINK);

    CHECK_OK(mkdir("/mnt/outside", 0755));
    CHECK_ERROR(rename("/mnt/outside", "/mnt/full/outside"), EMLINK);
    CHECK_OK(stat("/mnt/outside", &status));
    CHECK_OK(stat("/mnt/full", &status));
    CHECK_EQ(status.st_nlink, static_cast<nlink_t>(limit));
    CHECK_OK(rename("/mnt/full/2", "/mnt/full/renamed")); // staying in the directory adds no link
    CHECK_OK(rename("/mnt/outside", "/mnt/full/3"));      // nor does replacing a directory there
    CHECK_OK(stat("/mnt/full", &status));
    CHECK_EQ(status.st_nlink, static_cast<nlink_t>(limit));
    CHECK_OK(close(CHECK_OK(open("/mnt/file", O_CREAT | O_WRONLY, 0644))));
    CHECK_OK(rename("/mnt/file", "/mnt/full/file"));
    CHECK_OK(unmount("/mnt", 0));
}
