// The guest's half of tests/system/vfs/test_storage.py.
#include "abi/disk.h"
#include "abi/mman.h"
#include "abi/sysctl.h"
#include "abi/vfs_stats.h"
#include "files.h"

alignas(4096) static char buffer[1 << 16];

TEST(more_files_than_vnodes)
{
    constexpr int limit = 1000, files = 5000;
    CHECK_OK(sysctl_set("kern.maxvnodes", limit));
    for (int i = 0; i < files; i++) {
        char path[40];
        snprintf(path, sizeof(path), "/many/%d/%d", i / 100, i);
        CHECK_EQ(status_of(path).st_size, i % 7);
    }
    sleep_ms(2000);

    const int name[] = {CTL_KERN, KERN_VNODE};
    size_t size;
    CHECK(sysctl_fetch(name, countof(name), &size));
    CHECK_BETWEEN(size / sizeof(kinfo_vnode), limit / 2, limit);
    CHECK_ERROR(sysctl_set("kern.maxvnodes", 2), EBUSY);
    CHECK_EQ(sysctl_get("kern.maxvnodes"), limit);
}

// The disk has no label, holds pattern 1, and ends one sector into a block of the buffer cache.
TEST(block_device)
{
    constexpr off_t end = (1 << 20) + 512;
    const int fd = CHECK_OK(open("/dev/sd1c", O_RDWR));
    CHECK_EQ(try_open("/dev/sd1c", O_RDONLY), EBUSY);
    off_t done = 0;
    for (ssize_t got; (got = CHECK_OK(read(fd, buffer, 50'001))) != 0; done += got)
        CHECK(has_pattern(buffer, got, 1, done));
    CHECK_EQ(done, end);
    CHECK_EQ(pread(fd, buffer, 4096, end - 100), 100);
    CHECK_ERROR(pread(fd, buffer, 512, -512), EINVAL);

    CHECK_EQ(pwrite(fd, "within", 6, 5000), 6);
    CHECK_EQ(pwrite(fd, "end", 3, end - 3), 3);
    CHECK_ERROR(pwrite(fd, "past", 4, end), ENOSPC);
    CHECK_OK(close(fd));
}

// Writes to sd1 fail.
TEST(failed_close_frees_the_device)
{
    const int fd = CHECK_OK(open("/dev/sd1c", O_RDWR));
    CHECK_EQ(pwrite(fd, "lost", 4, 9000), 4);
    CHECK_ERROR(fsync(fd), EIO);
    CHECK_EQ(pwrite(fd, "lost", 4, 9000), 4);
    close(fd);
    CHECK_EQ(try_open("/dev/sd1c", O_RDONLY), 0);
}

TEST(sparse_file)
{
    const int fd = CHECK_OK(open("/sparse", O_CREAT | O_RDWR, 0644));
    fill_pattern(buffer, 10'000, 2);
    CHECK_EQ(pwrite(fd, buffer, 10'000, 5'000), 10'000);
    CHECK_EQ(pwrite(fd, buffer, 10'000, 900'000), 10'000);
    auto* file =
        static_cast<char*>(CHECK_OK(mmap(nullptr, 910'000, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)));
    CHECK_EQ(file[300'000], 0);
    memcpy(file + 300'000, buffer, 10'000);
    CHECK_OK(fsync_range(fd, FFILESYNC | FDISKSYNC, 0, 0));
}

// Only the file's data cannot be written.
TEST(failed_page_write)
{
    const int fd = CHECK_OK(open("/marked", O_RDWR));
    CHECK_EQ(write(fd, buffer, 8192), 8192);
    CHECK_ERROR(fsync(fd), EIO);
}

// As above; the write that fails is the syncer's, long before the file is synced, whole or in part. /mnt has
// a journal, and its fsync commits the file's metadata, not its pages.
static int written_back_before(const char* path, bool whole)
{
    const int fd = CHECK_OK(open(path, O_RDWR));
    CHECK_EQ(write(fd, buffer, 8192), 8192);
    sync();
    sleep_ms(2000);
    return whole ? fsync(fd) : fsync_range(fd, FFILESYNC, 0, 8192);
}
TEST(earlier_failed_page_write) { CHECK_ERROR(written_back_before("/marked", true), EIO); }
TEST(earlier_failed_page_write_in_range) { CHECK_ERROR(written_back_before("/marked", false), EIO); }
TEST(earlier_failed_page_write_with_a_journal) { CHECK_ERROR(written_back_before("/mnt/marked", true), EIO); }
TEST(earlier_failed_page_write_in_range_with_a_journal)
{
    CHECK_ERROR(written_back_before("/mnt/marked", false), EIO);
}

// Stores through a shared mapping go out at once and fail; the loss is the next synchronous msync's to
// report, once.
TEST(earlier_failed_page_write_of_a_mapping)
{
    const int fd = CHECK_OK(open("/marked", O_RDWR));
    auto* file = static_cast<char*>(CHECK_OK(mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)));
    memset(file, 'x', 8192);
    CHECK_OK(msync(file, 8192, MS_ASYNC));
    sleep_ms(2000);
    CHECK_ERROR(msync(file, 8192, MS_SYNC), EIO);
    CHECK_OK(msync(file, 8192, MS_SYNC));
}

// /mnt has a journal, of which only the headers can be written.
TEST(failed_log_write) { CHECK_ERROR(fsync(CHECK_OK(open("/mnt/new", O_CREAT | O_RDWR, 0644))), EIO); }
