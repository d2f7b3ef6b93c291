// Steps for tests/system/uvm/test_paging.py, on a machine of 8 MB.
#include "abi/swap.h"
#include "memory.h"

constexpr char PARTITION[] = "/dev/sd0b", SWAP_FILE[] = "/swap";
constexpr uint32_t SEED = 5;

static int control_swap(int command, const char* path)
{
    return swapctl(command, const_cast<char*>(path), 0);
}

static char* filled_memory(size_t size, int flags = MAP_PRIVATE)
{
    char* memory = map_memory(size, flags);
    fill_pattern(memory, size, SEED);
    return memory;
}

TEST(add_partition)
{
    // Paging over the mounted root file system would destroy it.
    CHECK_ERROR(control_swap(SWCTL_ON, "/dev/sd0a"), EBUSY);
    CHECK_OK(control_swap(SWCTL_ON, PARTITION));
    CHECK_ERROR(control_swap(SWCTL_ON, PARTITION), EBUSY);
    swap_stat_entry entry;
    CHECK_EQ(swapctl(SWCTL_STATS, &entry, 1), 1);
    CHECK_TEXT(entry.path, PARTITION);
    CHECK_EQ(entry.blocks, 32 * MEGABYTE / 512);
}

TEST(add_file)
{
    // Page-out could not write into a hole, so a file with one is refused at once.
    constexpr char HOLEY[] = "/holey";
    const int fd = CHECK_OK(open(HOLEY, O_CREAT | O_TRUNC | O_RDWR, 0600));
    CHECK_OK(ftruncate(fd, MEGABYTE));
    CHECK_OK(close(fd));
    CHECK_ERROR(control_swap(SWCTL_ON, HOLEY), EINVAL);
    CHECK_OK(unlink(HOLEY));

    CHECK_OK(control_swap(SWCTL_ON, SWAP_FILE));
}

TEST(three_times_the_memory)
{
    constexpr size_t HALF = 12 * MEGABYTE;
    const char *own = filled_memory(HALF), *shared = filled_memory(HALF, MAP_SHARED);
    CHECK(vm_statistics().swpginuse > int(16 * MEGABYTE / PAGE));
    CHECK(has_pattern(own, HALF, SEED));
    CHECK(has_pattern(shared, HALF, SEED));
}

TEST(a_little_more_than_the_memory)
{
    CHECK(has_pattern(filled_memory(5 * MEGABYTE), 5 * MEGABYTE, SEED));
    CHECK(vm_statistics().pgswapout > int(MEGABYTE / PAGE));
}

// Wired file pages count among the files, which they put over their share, though the page daemon cannot take
// them: the anonymous pages must still go.
TEST(anonymous_pages_go_while_wired_file_pages_are_over_their_share)
{
    constexpr char NAME[] = "/wired";
    constexpr size_t WIRED = 640 * 1024;
    const int fd = CHECK_OK(open(NAME, O_CREAT | O_TRUNC | O_RDWR, 0600));
    CHECK_OK(unlink(NAME));
    CHECK_OK(ftruncate(fd, WIRED));
    char* file = map_file(fd, WIRED, MAP_SHARED);
    CHECK_OK(mlock(file, WIRED));
    const timespec counted = {2, 0}; // until the counts of the kinds take them in
    CHECK_OK(nanosleep(&counted, nullptr));
    CHECK(has_pattern(filled_memory(5 * MEGABYTE), 5 * MEGABYTE, SEED));
    CHECK_OK(munlock(file, WIRED));
    CHECK_OK(close(fd));
}

TEST(copies_on_write_under_pressure)
{
    constexpr size_t SIZE = 6 * MEGABYTE;
    char* memory = filled_memory(SIZE);
    const auto rewrite = [=](uint32_t seed) {
        CHECK(has_pattern(memory, SIZE, SEED));
        fill_pattern(memory, SIZE, seed);
        CHECK(has_pattern(memory, SIZE, seed));
    };
    const pid_t first = spawn([&] { rewrite(1); }), second = spawn([&] { rewrite(2); });
    CHECK_CHILD(first);
    CHECK_CHILD(second);
    CHECK(has_pattern(memory, SIZE, SEED));
}

TEST(removal_brings_pages_back)
{
    const char *own = filled_memory(MEGABYTE), *shared = filled_memory(MEGABYTE, MAP_SHARED);
    char* ballast = filled_memory(10 * MEGABYTE);
    swap_stat_entry entry;
    CHECK_EQ(swapctl(SWCTL_STATS, &entry, 1), 1);
    CHECK_ERROR(control_swap(SWCTL_OFF, entry.path), ENOMEM);

    CHECK_OK(munmap(ballast, 10 * MEGABYTE));
    CHECK(vm_statistics().swpgonly > 0);
    CHECK_OK(control_swap(SWCTL_OFF, entry.path));
    const uvm_statistics after = vm_statistics();
    CHECK_EQ(after.swpginuse, 0);
    CHECK_EQ(after.swpgonly, 0);
    CHECK_EQ(after.swpages, 0);
    CHECK(has_pattern(own, MEGABYTE, SEED));
    CHECK(has_pattern(shared, MEGABYTE, SEED));
}

TEST(hog_is_killed)
{
    CHECK_KILLED(spawn([] { memset(map_memory(64 * MEGABYTE), 1, 64 * MEGABYTE); }), SIGKILL);
}

TEST(mapped_file_larger_than_memory)
{
    constexpr size_t SIZE = 10 * MEGABYTE;
    const int fd = CHECK_OK(open("/mapped", O_CREAT | O_RDWR, 0644));
    CHECK_OK(ftruncate(fd, SIZE));
    char* shared = map_file(fd, SIZE, MAP_SHARED);
    fill_pattern(shared, SIZE, SEED);
    CHECK(has_pattern(shared, SIZE, SEED));
    memset(map_file(fd, PAGE, MAP_PRIVATE), 0, PAGE);
    CHECK_OK(msync(shared, SIZE, MS_SYNC));
    CHECK_OK(fsync_range(fd, FFILESYNC | FDISKSYNC, 0, 1)); // the inode, and the disk's own cache
}
