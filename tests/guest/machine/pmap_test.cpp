// Address spaces as the processor sees them: identifiers, modified bits and caches.
#include "abi/evcnt.h"
#include "abi/mman.h"
#include "abi/sysctl.h"
#include "check.h"
#include "code_page.h"

static constexpr size_t PAGE = 4096;
static constexpr int READ_WRITE = PROT_READ | PROT_WRITE;

static uint64_t event_count(const char* name)
{
    const int path[] = {CTL_KERN, KERN_EVCNT, EVCNT_TYPE_ANY, KERN_EVCNT_COUNT_ANY};
    size_t size;
    auto* records = static_cast<char*>(sysctl_fetch(path, countof(path), &size));
    for (size_t offset = 0;;) {
        CHECK(offset < size);
        const auto* record = reinterpret_cast<evcnt_sysctl_record*>(records + offset);
        if (strcmp(record->strings + record->group_length + 1, name) == 0)
            return record->count;
        offset += record->units * EVCNT_RECORD_UNIT;
    }
}

TEST(more_processes_than_identifiers)
{
    constexpr int PROCESSES = 300, ROUNDS = 3;
    static char own[PAGE];
    const uint64_t before = event_count("asid pool reinit");
    int gate[2];
    CHECK_OK(pipe(gate));
    for (int n = 0; n < PROCESSES; n++) {
        spawn([&] {
            close(gate[1]);
            fill_pattern(own, 64, n);
            char nothing;
            CHECK_EQ(read(gate[0], &nothing, 1), 0);
            for (int round = 0; round < ROUNDS; round++) {
                CHECK(has_pattern(own, 64, n + round));
                fill_pattern(own, 64, n + round + 1);
                sched_yield();
            }
        });
    }
    close(gate[1]);
    for (int n = 0; n < PROCESSES; n++)
        CHECK_CHILD(-1);
    CHECK(event_count("asid pool reinit") > before);
}

static char* map_file(int fd, uintptr_t address, int prot)
{
    return static_cast<char*>(
        CHECK_OK(mmap(reinterpret_cast<void*>(address), PAGE, prot, MAP_SHARED | MAP_FIXED, fd, 0)));
}

static int page_file(const char* path)
{
    static char zeros[PAGE];
    write_file(path, zeros, PAGE);
    const int fd = CHECK_OK(open(path, O_RDWR));
    CHECK_OK(fsync(fd));
    return fd;
}

// The system test looks for the pattern on the disk.
TEST(store_after_mprotect)
{
    const int fd = page_file("/tmp/protected");
    char* page = map_file(fd, 0x20000000, PROT_READ | PROT_MPROTECT(PROT_WRITE));
    CHECK_EQ(*static_cast<volatile char*>(page), 0);
    CHECK_OK(mprotect(page, PAGE, READ_WRITE));
    fill_pattern(page, PAGE, 7);
    CHECK_OK(munmap(page, PAGE));
}

TEST(mappings_of_every_colour_agree)
{
    constexpr unsigned COLOURS = 4;
    const int fd = page_file("page");
    char* views[COLOURS];
    for (unsigned n = 0; n < COLOURS; n++)
        views[n] = map_file(fd, 0x20000000 + n * PAGE, READ_WRITE);

    static char copy[PAGE];
    for (unsigned seed = 0; seed < 3 * COLOURS; seed++) {
        check_context("round %u", seed);
        if (seed % 3 == 2) {
            fill_pattern(copy, PAGE, seed);
            CHECK_EQ(pwrite(fd, copy, PAGE, 0), PAGE);
        } else {
            fill_pattern(views[seed % COLOURS], PAGE, seed);
        }
        for (char* view : views)
            CHECK(has_pattern(view, PAGE, seed));
        CHECK_EQ(pread(fd, copy, PAGE, 0), PAGE);
        CHECK(has_pattern(copy, PAGE, seed));
    }
}

// A page seen in two colours is kept out of a cache with aliases; when one view goes, the page is cached
// again through the other, which still holds what was written and takes further stores. The removal runs
// with the identifiers' lock held, and the page's return to the cache updates the other view's TLB entry.
TEST(a_view_in_another_colour_goes)
{
    const int fd = page_file("pair");
    const uint64_t uncached = event_count("pages changed to uncacheable");
    const uint64_t cached = event_count("pages changed to cacheable");
    char* kept = map_file(fd, 0x20000000, READ_WRITE);
    char* going = map_file(fd, 0x20000000 + PAGE, READ_WRITE);
    fill_pattern(going, PAGE, 1);
    CHECK(has_pattern(kept, PAGE, 1));
    const bool aliases = event_count("pages changed to uncacheable") != uncached;
    CHECK_OK(munmap(going, PAGE));
    CHECK_EQ(event_count("pages changed to cacheable"), cached + aliases);
    CHECK(has_pattern(kept, PAGE, 1));
    fill_pattern(kept, PAGE, 2);
    static char copy[PAGE];
    CHECK_EQ(pread(fd, copy, PAGE, 0), PAGE);
    CHECK(has_pattern(copy, PAGE, 2));
}

TEST(written_code_runs_after_a_flush)
{
    constexpr uint32_t LOAD_RESULT = 0x24020000;
    const code_page code;
    for (uint32_t value = 1; value < 4; value++) {
        code.write(LOAD_RESULT | value);
        CHECK_EQ(reinterpret_cast<uint32_t (*)()>(code.words)(), value);
    }
}

// Code written through one view of a file's page runs through another once the writing view is gone: the page
// stays mapped, so the removal of the dirty view synchronises the instruction cache, and counts that.
TEST(code_written_through_a_view_that_goes_runs)
{
    constexpr uint32_t LOAD_RESULT = 0x24020000, RETURN = 0x03e00008;
    const int fd = page_file("code");
    auto* writer = reinterpret_cast<uint32_t*>(map_file(fd, 0x20000000, READ_WRITE));
    auto* runner = reinterpret_cast<uint32_t (*)()>(map_file(fd, 0x20000000 + PAGE, PROT_READ | PROT_EXEC));
    writer[0] = RETURN;
    writer[1] = LOAD_RESULT | 1;
    CHECK_EQ(runner(), 1u);

    const uint64_t synced = event_count("exec pages synced (PR)");
    writer[1] = LOAD_RESULT | 2;
    CHECK_OK(munmap(writer, PAGE));
    CHECK_EQ(event_count("exec pages synced (PR)"), synced + 1);
    CHECK_EQ(runner(), 2u);
}
