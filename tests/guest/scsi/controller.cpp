// Work for a host adapter. sd1 starts with a megabyte of pattern 1, and sd2 is blank.
#include "check.h"

static constexpr size_t SECTOR = 512, PAGE = 4096, MEGABYTE = 1024 * 1024;
static constexpr uint32_t SEED = 1;
alignas(PAGE) static uint8_t bytes[32 * PAGE];

// Four processes share the work, in pieces of many sizes.
TEST(copy)
{
    constexpr size_t SHARE = MEGABYTE / 4;
    const int from = CHECK_OK(open("/dev/rsd1c", O_RDONLY)), to = CHECK_OK(open("/dev/rsd2c", O_WRONLY));
    pid_t workers[MEGABYTE / SHARE];
    for (size_t start = 0; pid_t & worker : workers) {
        worker = spawn([&] {
            test_random random(start);
            for (size_t at = start, size; at < start + SHARE; at += size) {
                size = min((1 + random.below(sizeof(bytes) / SECTOR)) * SECTOR, start + SHARE - at);
                CHECK_EQ(pread(from, bytes, size, at), size);
                CHECK_EQ(pwrite(to, bytes, size, at), size);
            }
        });
        start += SHARE;
    }
    for (const pid_t worker : workers)
        CHECK_CHILD(worker);
}

// What is read is written back, so the disk stays as it is unless a write goes wrong.
TEST(any_alignment)
{
    constexpr uint8_t GUARD = 0xa5;
    constexpr size_t GUARD_SIZE = 64;
    const int fd = CHECK_OK(open("/dev/rsd1c", O_RDWR));
    for (const size_t size : (size_t[]){SECTOR, 7 * PAGE}) {
        for (int shift = -8; shift < 8; shift++) {
            check_context("%zu bytes, %d from the start of a page", size, shift);
            uint8_t* const buffer = bytes + PAGE + shift;
            memset(buffer - GUARD_SIZE, GUARD, size + 2 * GUARD_SIZE);
            CHECK_EQ(pread(fd, buffer, size, PAGE), size);
            CHECK(has_pattern(buffer, size, SEED, PAGE));
            for (size_t i = 0; i < GUARD_SIZE; i++)
                CHECK(*(buffer - 1 - i) == GUARD && buffer[size + i] == GUARD);
            CHECK_EQ(pwrite(fd, buffer, size, PAGE), size);
        }
    }
}
