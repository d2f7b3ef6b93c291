// A file is cut and grown again while other processes fault its pages in through their mappings. What the cut
// took away must read as zeros once the file has grown back, through read() and through a mapping alike.
#include "memory.h"

constexpr size_t PAGES = 12, SIZE = PAGES * PAGE;
constexpr unsigned ROUNDS = 150, READERS = 3;

static char* view;
static volatile bool lost_view;

static void map_view(int fd)
{
    CHECK_OK(mmap(view, SIZE, PROT_READ, MAP_SHARED | MAP_FIXED, fd, 0));
    lost_view = false;
}

// A read past the end of the file: zeros stand in for the view until the reader maps it again.
static void on_bus_error(int)
{
    mmap(view, SIZE, PROT_READ, MAP_ANON | MAP_PRIVATE | MAP_FIXED, -1, 0);
    lost_view = true;
}

static void read_pages(int fd, uint32_t seed)
{
    CHECK_OK(signal(SIGBUS, on_bus_error));
    test_random random(seed);
    for (;;) {
        (void)static_cast<volatile char*>(view)[random.below(SIZE)];
        if (lost_view)
            map_view(fd);
        if (random.below(64) == 0)
            madvise(view, SIZE, MADV_DONTNEED);
    }
}

static bool all_zero(const char* bytes, size_t size)
{
    for (size_t i = 0; i < size; i++)
        if (bytes[i] != 0)
            return false;
    return true;
}

TEST(what_a_cut_takes_away_stays_away_under_faults)
{
    const int fd = CHECK_OK(open("file", O_CREAT | O_RDWR, 0644));
    CHECK_OK(ftruncate(fd, SIZE));
    view = static_cast<char*>(CHECK_OK(mmap(nullptr, SIZE, PROT_READ, MAP_SHARED, fd, 0)));
    pid_t readers[READERS];
    for (unsigned i = 0; i < READERS; i++)
        readers[i] = spawn([=] { read_pages(fd, i); });

    static char contents[SIZE];
    test_random random(57);
    for (unsigned round = 0; round < ROUNDS; round++) {
        const off_t cut = random.below(SIZE);
        check_context("round %u, cut at %u", round, unsigned(cut));
        fill_pattern(contents, SIZE, round + 1);
        CHECK_EQ(pwrite(fd, contents, SIZE, 0), SIZE);
        if (random.below(4) == 0)
            CHECK_OK(fsync(fd));
        CHECK_OK(ftruncate(fd, cut));
        if (random.below(2))
            sleep_ms(random.below(3) * 5);
        CHECK_OK(ftruncate(fd, SIZE));

        CHECK_EQ(pread(fd, contents, SIZE, 0), SIZE);
        CHECK(has_pattern(contents, cut, round + 1));
        CHECK(all_zero(contents + cut, SIZE - cut));
        CHECK(has_pattern(view, cut, round + 1));
        CHECK(all_zero(view + cut, SIZE - cut));
    }
    for (const pid_t reader : readers) {
        CHECK_OK(kill(reader, SIGKILL));
        CHECK_KILLED(reader, SIGKILL);
    }
}

// Reads and writes of the file whose pages they copy through, while the file is cut and grown: any call may
// fail, but none may wait for good on the pages it holds itself.
TEST(copies_through_the_file_itself_end_while_it_is_cut)
{
    constexpr unsigned THREADS = 4, STEPS = 400;
    static int fd;
    static char* shared;
    fd = CHECK_OK(open("file", O_CREAT | O_RDWR, 0644));
    CHECK_OK(ftruncate(fd, SIZE));
    shared = static_cast<char*>(CHECK_OK(mmap(nullptr, SIZE, READ_WRITE, MAP_SHARED, fd, 0)));

    CHECK_CHILD(spawn([] {
        // Touching the mapping past the end would be fatal: only the calls do.
        lwpid_t threads[THREADS];
        for (unsigned i = 0; i < THREADS; i++) {
            threads[i] = start_thread(
                [](void* seed) {
                    test_random random(as_number(seed));
                    for (unsigned step = 0; step < STEPS; step++) {
                        const size_t from = random.below(SIZE), to = random.below(SIZE);
                        const size_t length = 1 + random.below(SIZE - max(from, to));
                        switch (random.below(4)) {
                        case 0:
                            pwrite(fd, shared + from, length, to);
                            break;
                        case 1:
                            pread(fd, shared + from, length, to);
                            break;
                        case 2:
                            ftruncate(fd, random.below(SIZE + 1));
                            break;
                        default:
                            msync(shared + from / PAGE * PAGE, length,
                                  random.below(2) ? MS_INVALIDATE : MS_SYNC);
                        }
                    }
                },
                reinterpret_cast<void*>(i + 1));
        }
        for (const lwpid_t thread : threads)
            join_thread(thread);
    }));
}
