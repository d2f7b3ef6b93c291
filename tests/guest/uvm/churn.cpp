// churn SEED STEPS [PAGES]: several processes do seeded things to their memory, and check it against a model
// after each. A region has up to PAGES pages, 128 unless given.
#include "abi/socket.h"
#include "memory.h"

constexpr unsigned PROCESSES = 6, REGIONS = 6, MAX_PAGES = 512;
static unsigned region_pages = 128;

// A mapping, and the number with which each of its pages is filled.
struct region {
    enum { PRIVATE, SHARED, PRIVATE_FILE, SHARED_FILE, KINDS };

    char* base;
    unsigned pages, kind;
    int fd;
    uint32_t values[MAX_PAGES];

    bool is_file() const { return kind >= PRIVATE_FILE; }
    bool is_shared() const { return kind % 2; }
    uint32_t* words(unsigned page) const { return reinterpret_cast<uint32_t*>(base + page * PAGE); }

    void store(unsigned page, uint32_t value) { words(page)[0] = words(page + 1)[-1] = values[page] = value; }

    void verify(unsigned page) const
    {
        CHECK_EQ(words(page)[0], values[page]);
        CHECK_EQ(words(page + 1)[-1], values[page]);
    }

    void renew(test_random& random)
    {
        if (base)
            CHECK_OK(munmap(base, pages * PAGE));
        if (is_file())
            CHECK_OK(close(fd));
        *this = {nullptr, 1 + random.below(region_pages), random.below(KINDS), -1, {}};
        const int flags = is_shared() ? MAP_SHARED : MAP_PRIVATE;
        if (is_file()) {
            char name[32];
            snprintf(name, sizeof(name), "/tmp/churn%d", getpid());
            fd = CHECK_OK(open(name, O_CREAT | O_RDWR, 0600));
            CHECK_OK(unlink(name));
            CHECK_OK(ftruncate(fd, pages * PAGE));
        }
        base = is_file() ? map_file(fd, pages * PAGE, flags) : map_memory(pages * PAGE, flags);
    }
};

static void step(region& r, test_random& random, const int (&sockets)[2], int disk)
{
    const unsigned first = random.below(r.pages), count = 1 + random.below(r.pages - first);
    const auto each = [&](auto action) {
        for (unsigned page = first; page < first + count; page++)
            action(page);
    };
    const auto scribble = [&] { each([&](unsigned page) { r.store(page, random.next()); }); };
    const auto verify = [&] { each([&](unsigned page) { r.verify(page); }); };
    void* const start = r.words(first);
    const size_t size = count * PAGE;

    const unsigned action = random.below(14);
    check_context("action %u on kind %u", action, r.kind);
    switch (action) {
    case 0:
        return r.renew(random);
    case 1:
        CHECK_CHILD(spawn([&] {
            verify();
            if (!r.is_shared())
                scribble();
        }));
        break;
    case 2:
        if (mlock(start, size) == 0) {
            scribble();
            CHECK_OK(munlock(start, size));
        }
        break;
    case 3:
        CHECK_OK(madvise(start, size, random.below(MADV_DONTNEED + 1)));
        break;
    case 4:
        if (!r.is_file())
            CHECK_OK(madvise(start, size, MADV_FREE));
        scribble();
        break;
    case 5:
        CHECK_OK(mprotect(start, size, PROT_READ));
        verify();
        CHECK_OK(mprotect(start, size, READ_WRITE));
        break;
    case 6:
        CHECK_OK(msync(start, size, first % 2 ? MS_SYNC : MS_ASYNC));
        break;
    case 7: { // to a new address
        char* place = map_memory(r.pages * PAGE);
        CHECK_OK(munmap(place, r.pages * PAGE));
        // A private mapping's anonymous map is copied without waiting for memory: short of it, the move fails
        // with ENOMEM and leaves the region where it was, with its contents (checked below).
        void* const moved = mremap(r.base, r.pages * PAGE, place, r.pages * PAGE, MAP_FIXED);
        if (as_number(moved) == -1 && errno == ENOMEM)
            break;
        r.base = static_cast<char*>(CHECK_OK(moved));
        break;
    }
    case 8: { // lends a page to a socket, changes it, and reads the old contents back over it
        const uint32_t lent = r.values[first];
        CHECK_EQ(write(sockets[0], start, PAGE), PAGE);
        r.store(first, ~lent);
        CHECK_EQ(read(sockets[1], start, PAGE), PAGE);
        r.values[first] = lent;
        break;
    }
    case 9: // the disk writes straight into the pages
        CHECK_EQ(pread(disk, start, size, 0), size);
        scribble();
        break;
    case 10:
        if (r.kind == region::SHARED_FILE) {
            CHECK_EQ(pwrite(r.fd, r.words(0), PAGE, first * PAGE), PAGE);
            r.values[first] = r.values[0];
        }
        break;
    default:
        verify();
        scribble();
    }
    verify();
}

static void churn(uint32_t seed, unsigned steps)
{
    static region regions[REGIONS];
    test_random random(seed);
    int sockets[2];
    CHECK_OK(socketpair(AF_LOCAL, SOCK_STREAM, 0, sockets));
    const int disk = CHECK_OK(open("/dev/rsd0c", O_RDONLY));
    for (region& r : regions)
        r.renew(random);
    while (steps-- > 0)
        step(regions[random.below(REGIONS)], random, sockets, disk);
}

int main(int argc, char** argv)
{
    if (argc != 3 && argc != 4)
        usage("seed steps [pages]");
    if (argc == 4)
        region_pages = min<unsigned>(number_argument(argv[3]), MAX_PAGES);
    const uvm_statistics before = vm_statistics();
    pid_t children[PROCESSES];
    for (unsigned i = 0; i < PROCESSES; i++)
        children[i] =
            spawn([=] { churn(number_argument(argv[1]) * PROCESSES + i, number_argument(argv[2])); });
    for (const pid_t child : children)
        CHECK_CHILD(child);
    CHECK_EQ(vm_statistics().wired, before.wired);
    return 0;
}
