// crash_load OPTIONS [SEED [DEVICE]]: keeps the volume (with the options "lfs", a log-structured one), or
// another disk, busy until the power is cut, and names each file that must survive. The seed chooses the
// load: which operations run between the files that are kept, their sizes and names, and how each kept file
// is made safe. A call that fails with EIO, as a failing disk makes it, ends the load: what it called safe
// before then must still be whole.
#include "abi/unistd.h"
#include "volume.h"

// What makes a kept file safe. Without a journal a plain fsync waits until the disk has taken the file, which
// a disk that caches writes may still lose at a power cut: there only the calls that flush the disk's cache
// make a file safe.
enum class flush { whole_file, range_and_cache, data_only, count };

static int reported(int result)
{
    if (result == -1 && errno == EIO) {
        printf("stopped by an error\n");
        exit(0);
    }
    return CHECK_OK(result);
}

static void make_safe(int fd, flush kind)
{
    switch (kind) {
    case flush::whole_file:
        reported(fsync(fd));
        return;
    case flush::range_and_cache:
        reported(fsync_range(fd, FFILESYNC | FDISKSYNC, 0, 0));
        return;
    default:
        reported(fsync_range(fd, FDATASYNC | FDISKSYNC, 0, 0));
        return;
    }
}

// A file of the pattern, written as write_pattern() does, but with every failure reported.
static void write_kept(const char* path, size_t size, uint32_t seed)
{
    void* bytes = malloc(size + 1);
    fill_pattern(bytes, size, seed);
    const int fd = reported(open(path, O_CREAT | O_TRUNC | O_WRONLY, 0644));
    for (size_t done = 0; done < size;)
        done += reported(write(fd, static_cast<char*>(bytes) + done, size - done));
    free(bytes);
    close(fd);
}

int main(int, char** argv)
{
    const uint32_t seed = argv[1] && argv[2] ? number_argument(argv[2]) : 1;
    const char* device = argv[1] && argv[2] && argv[3] ? argv[3] : DEVICE;
    uint32_t flags = 0;
    if (argv[1] && strcmp(argv[1], MOUNT_LFS) == 0)
        log_structured_volume = true, enter_volume(0, device);
    else
        enter_volume(flags = mount_flags(argv[1]), device);
    const bool plain_fsync_keeps = log_structured_volume || (flags & MNT_LOG);
    const unsigned first_flush = plain_fsync_keeps ? 0 : unsigned(flush::range_and_cache);
    const int nameless = CHECK_OK(open("nameless", O_CREAT | O_RDWR, 0644));
    CHECK_OK(unlink("nameless"));
    CHECK_OK(ftruncate(nameless, 200000));
    CHECK_OK(fsync(nameless));
    printf("loaded\n");

    test_random chance(seed);
    const unsigned churn = 1 + chance.below(3); // directories that come and go
    const size_t most = 4096 << chance.below(6);
    const char* const prefixes[] = {"kept", "a-file-that-is-kept-with-a-longer-name", "k"};
    const char* prefix = prefixes[chance.below(countof(prefixes))];
    const int log = reported(open("log", O_CREAT | O_WRONLY | O_APPEND, 0644));
    bool made[3] = {};
    for (unsigned round = 0;; round++) {
        char directory[16], scratch[32], name[96];
        snprintf(directory, sizeof directory, "d%u", round % churn);
        snprintf(scratch, sizeof scratch, "%s/scratch", directory);
        switch (chance.below(4)) {
        case 0:
            if (made[round % churn]) {
                reported(unlink(scratch));
                reported(rmdir(directory));
            }
            reported(mkdir(directory, 0755));
            made[round % churn] = true;
            write_kept("new", chance.below(most), round);
            reported(rename("new", scratch));
            reported(truncate(scratch, chance.below(most / 2 + 1)));
            break;
        case 1:
            write_kept("linked", chance.below(most), round);
            reported(link("linked", "linked2"));
            reported(unlink("linked"));
            reported(rename("linked2", "linked"));
            break;
        case 2:
            reported(write(log, "a line of the log\n", 18));
            break;
        default:
            break;
        }

        snprintf(name, sizeof name, "%s%u", prefix, round);
        const size_t size = 1 + (chance.below(most) >> chance.below(8));
        write_kept(name, size, round);
        const int fd = reported(open(name, O_RDWR));
        make_safe(fd, flush(first_flush + chance.below(unsigned(flush::count) - first_flush)));
        close(fd);
        printf("safe %s %u %zu\n", name, round, size);
    }
}
