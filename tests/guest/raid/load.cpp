// The guest's half of the RAID load tests: load UNIT SECTORS SEED ROUNDS [PROCESSES]
//
// Each process owns a quarter of the array and writes and reads random ranges of 1 to 300 sectors in it, from
// buffers at offsets 0 to 3, checking every read against what it wrote. The first half of the processes use
// the raw device, the others the block device. The sequence is a function of the seed alone, so that the
// host can replay it (tests/system/raid/test_raid.py) and know what the array holds afterwards.
#include "check.h"

static constexpr uint32_t sector = 512;
static constexpr uint32_t most_sectors = 300;

static uint32_t next(uint32_t* state)
{
    uint32_t x = *state;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return *state = x;
}

// The word that fills sector `at` of the array when write `round` of process `process` covers it.
static uint32_t fill_word(uint32_t process, uint32_t round, uint32_t at)
{
    return (process << 24) ^ (round * 2654435761u) ^ at;
}

static void fill(char* buffer, uint32_t process, uint32_t round, uint32_t first, uint32_t count)
{
    for (uint32_t s = 0; s < count; s++) {
        const uint32_t word = fill_word(process, round, first + s);
        for (uint32_t i = 0; i < sector; i += 4)
            memcpy(buffer + s * sector + i, &word, 4);
    }
}

// A block device opens only once at a time: the processes that use it share the parent's descriptor.
static int run(const char* unit, int block_fd, uint32_t process, uint32_t processes, uint32_t sectors,
               uint32_t seed, uint32_t rounds)
{
    char path[32];
    const bool raw = process < (processes + 1) / 2;
    snprintf(path, sizeof(path), raw ? "/dev/r%sc" : "/dev/%sc", unit);
    const int fd = raw ? open(path, O_RDWR) : block_fd;
    if (fd < 0) {
        printf("%s: %s\n", path, strerror(errno));
        return 1;
    }
    const uint32_t region = sectors / processes, base = process * region;
    char* model = static_cast<char*>(calloc(region, sector));
    char* space = static_cast<char*>(malloc(most_sectors * sector + 8));
    uint32_t state = seed * 4 + process + 1;
    // What the region holds before the first write.
    if (pread(fd, model, size_t(region) * sector, off_t(base) * sector) !=
        ssize_t(region) * ssize_t(sector)) {
        printf("%s: first read: %s\n", path, strerror(errno));
        return 1;
    }
    for (uint32_t round = 0; round < rounds; round++) {
        const uint32_t count = 1 + next(&state) % min(most_sectors, region);
        const uint32_t first = next(&state) % (region - count + 1);
        const bool write = next(&state) % 3 != 2;
        char* buffer = space + round % 4;
        const off_t at = off_t(base + first) * sector;
        const size_t bytes = size_t(count) * sector;
        if (write) {
            fill(buffer, process, round, base + first, count);
            if (pwrite(fd, buffer, bytes, at) != ssize_t(bytes)) {
                printf("%s: round %u: write of %u at %u: %s\n", path, round, count, base + first,
                       strerror(errno));
                return 1;
            }
            memcpy(model + size_t(first) * sector, buffer, bytes);
        } else {
            if (pread(fd, buffer, bytes, at) != ssize_t(bytes)) {
                printf("%s: round %u: read of %u at %u: %s\n", path, round, count, base + first,
                       strerror(errno));
                return 1;
            }
            if (memcmp(buffer, model + size_t(first) * sector, bytes) != 0) {
                printf("%s: round %u: read of %u at %u differs from what was written\n", path, round, count,
                       base + first);
                return 1;
            }
        }
    }
    // Everything once more, as a whole.
    char* whole = static_cast<char*>(malloc(size_t(region) * sector));
    if (fsync(fd) != 0 ||
        pread(fd, whole, size_t(region) * sector, off_t(base) * sector) !=
            ssize_t(region) * ssize_t(sector) ||
        memcmp(whole, model, size_t(region) * sector) != 0) {
        printf("%s: the region differs at the end\n", path);
        return 1;
    }
    close(fd);
    return 0;
}

int main(int argc, char** argv)
{
    if (argc < 5)
        usage("UNIT SECTORS SEED ROUNDS [PROCESSES]");
    const uint32_t sectors = uint32_t(number_argument(argv[2])), seed = uint32_t(number_argument(argv[3]));
    const uint32_t rounds = uint32_t(number_argument(argv[4]));
    const uint32_t processes = argc > 5 ? uint32_t(number_argument(argv[5])) : 4;
    char path[32];
    snprintf(path, sizeof(path), "/dev/%sc", argv[1]);
    const int block_fd = open(path, O_RDWR);
    if (block_fd < 0)
        die(path);
    pid_t children[8];
    for (uint32_t p = 0; p < processes && p < 8; p++) {
        children[p] = fork();
        if (children[p] == 0)
            exit(run(argv[1], block_fd, p, processes, sectors, seed, rounds));
    }
    close(block_fd);
    int failed = 0;
    for (uint32_t p = 0; p < processes; p++) {
        int status;
        waitpid(children[p], &status, 0);
        failed += !WIFEXITED(status) || WEXITSTATUS(status) != 0;
    }
    printf("load: %d of %u processes failed\n", failed, processes);
    return failed ? 1 : 0;
}
