// The journal of a volume that is mounted with a log already.
#include "abi/mman.h"
#include "volume.h"

static constexpr size_t PAGE = 4096, PAGES = 256, LENGTH = PAGES * PAGE;

static char* mapping;
static int target;
static volatile bool done;

static void lock_all(void*) { CHECK_OK(mlock(mapping, LENGTH)); }

static void sync_until_done(void*)
{
    while (!done)
        sync();
}

// Once the wiring has begun, a fault on the pages it has not reached yet counts as a write, which may
// allocate and so opens a journal operation inside the one the write holds, while syncs keep wanting to
// commit. The wiring reads the pages from the disk, so the threads take turns.
static void copy_the_far_half(void*)
{
    char resident;
    while (mincore(mapping, PAGE, &resident) != 0 || !(resident & 1)) {
    }
    CHECK_EQ(pwrite(target, mapping + LENGTH / 2, LENGTH / 2, 0), LENGTH / 2);
}

TEST(a_fault_while_a_write_copies_in_nests)
{
    CHECK_OK(chdir(VOLUME));
    write_pattern("source", LENGTH, 1);
    for (unsigned round = 0; round < 8; round++) {
        check_context("round %u", round);
        remount_volume(); // nothing of the source is cached
        const int fd = CHECK_OK(open("source", O_RDWR));
        target = CHECK_OK(open("copy", O_CREAT | O_RDWR | O_TRUNC, 0644));
        mapping =
            static_cast<char*>(CHECK_OK(mmap(nullptr, LENGTH, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)));
        done = false;
        const lwpid_t syncer = start_thread(sync_until_done);
        const lwpid_t locker = start_thread(lock_all);
        const lwpid_t copier = start_thread(copy_the_far_half);
        join_thread(locker);
        join_thread(copier);
        done = true;
        join_thread(syncer);

        CHECK_OK(munlock(mapping, LENGTH));
        CHECK_OK(munmap(mapping, LENGTH));
        CHECK_OK(close(fd));
        CHECK_OK(close(target));
        size_t size;
        char* copied = read_file("copy", &size);
        CHECK(size == LENGTH / 2 && has_pattern(copied, size, 1, LENGTH / 2));
        free(copied);
    }
}
