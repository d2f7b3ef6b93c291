// races SEED STEPS: threads use and destroy one another's mappings. Any call may fail; the kernel must keep
// its books straight.
#include "abi/socket.h"
#include "memory.h"

constexpr unsigned THREADS = 5, PAGES = 1024, MAX_RUN = 200;

static char* arena;
static int file, disk, zeros, sockets[2];
static unsigned steps;

// Only system calls touch the arena, so that no fault is fatal.
static void meddle(void* seed)
{
    test_random random(as_number(seed));
    for (unsigned step = 0; step < steps; step++) {
        const size_t size = (1 + random.below(MAX_RUN)) * PAGE;
        const auto anywhere = [&] { return random.below(PAGES - MAX_RUN) * PAGE; };
        char* const at = arena + anywhere();
        const int sharing = MAP_FIXED | (random.below(2) ? MAP_SHARED : MAP_PRIVATE);
        char vector[MAX_RUN];

        switch (random.below(24)) {
        case 0 ... 3:
            mmap(at, size, READ_WRITE, sharing | MAP_ANON, -1, 0);
            break;
        case 4 ... 5:
            mmap(at, size, READ_WRITE, sharing, file, anywhere());
            break;
        case 6:
            munmap(at, size / 4);
            break;
        case 7:
            mprotect(at, size / 4, random.below(READ_WRITE + 1));
            break;
        case 8:
            if (mlock(at, size / 4) == 0)
                read(zeros, at, size);
            munlock(at, size / 4);
            break;
        case 9:
            madvise(at, size, random.below(MADV_FREE + 1));
            break;
        case 10:
            msync(at, size, random.below(MS_SYNC + MS_INVALIDATE + 1));
            break;
        case 11:
            minherit(at, size, random.below(MAP_INHERIT_ZERO + 1));
            mincore(at, size, vector);
            break;
        case 12:
            mremap(at, size / 2, arena + anywhere(), size, MAP_FIXED | (step % 2 ? MAP_REMAPDUP : 0));
            break;
        case 13:
            if (const pid_t child = fork(); child == 0)
                exit(read(zeros, at, size) < 0);
            else if (child > 0)
                waitpid(child, nullptr, 0);
            break;
        case 14:
            ftruncate(file, step % 4 ? PAGES * PAGE : anywhere());
            break;
        case 15:
            pread(disk, at, size, 0);
            break;
        case 16:
            write(sockets[0], at, size);
            break;
        case 17:
            read(sockets[1], at, size);
            break;
        case 18:
            pwrite(file, at, size, anywhere());
            break;
        case 19:
            pread(file, at, size, anywhere());
            break;
        default:
            read(zeros, at, size);
        }
    }
}

static void race(uint32_t seed)
{
    file = CHECK_OK(open("/tmp/races", O_CREAT | O_RDWR, 0600));
    CHECK_OK(unlink("/tmp/races"));
    disk = CHECK_OK(open("/dev/rsd0c", O_RDONLY));
    zeros = CHECK_OK(open("/dev/zero", O_RDONLY));
    CHECK_OK(socketpair(AF_LOCAL, SOCK_STREAM | SOCK_NONBLOCK, 0, sockets));
    arena = map_memory(PAGES * PAGE, MAP_PRIVATE | MAP_FIXED, reinterpret_cast<void*>(0x30000000));

    lwpid_t threads[THREADS];
    for (unsigned i = 0; i < THREADS; i++)
        threads[i] = start_thread(meddle, reinterpret_cast<void*>(seed * THREADS + i));
    for (const lwpid_t thread : threads)
        join_thread(thread);
}

int main(int argc, char** argv)
{
    if (argc != 3)
        usage("seed steps");
    steps = number_argument(argv[2]);
    const uvm_statistics before = vm_statistics();
    CHECK_CHILD(spawn([=] { race(number_argument(argv[1])); }));
    sleep_ms(2000); // for the last writes to swap, and the return of loans

    // What the other processes own may have moved to swap meanwhile.
    constexpr int SLACK = 40;
    const uvm_statistics after = vm_statistics();
    CHECK_EQ(after.wired, before.wired);
    CHECK_EQ(after.paging, 0);
    CHECK_BETWEEN(after.swpginuse, 0, before.swpginuse + SLACK);
    CHECK_BETWEEN(after.anonpages + after.swpgonly - before.anonpages - before.swpgonly, -SLACK, SLACK);
    return 0;
}
