// crash_load OPTIONS: keeps the volume busy until the power is cut, and names each file that must survive.
#include "volume.h"

int main(int, char** argv)
{
    enter_volume(mount_flags(argv[1]));
    const int nameless = CHECK_OK(open("nameless", O_CREAT | O_RDWR, 0644));
    CHECK_OK(unlink("nameless"));
    CHECK_OK(ftruncate(nameless, 200000));
    CHECK_OK(fsync(nameless));
    printf("loaded\n");

    test_random chance(1);
    for (unsigned round = 0;; round++) {
        char directory[16], scratch[32];
        snprintf(directory, sizeof directory, "d%u", round % 3);
        snprintf(scratch, sizeof scratch, "%s/scratch", directory);
        if (round >= 3) {
            CHECK_OK(unlink(scratch));
            CHECK_OK(rmdir(directory));
        }
        CHECK_OK(mkdir(directory, 0755));
        write_pattern("new", chance.below(150000), round);
        CHECK_OK(rename("new", scratch));
        CHECK_OK(truncate(scratch, chance.below(60000)));

        const size_t size = 1 + (chance.below(120000) >> chance.below(8));
        write_pattern(numbered("kept%u", round), size, round);
        const int fd = CHECK_OK(open(numbered("kept%u", round), O_RDWR));
        CHECK_OK(fsync_range(fd, FFILESYNC | FDISKSYNC, 0, 0));
        close(fd);
        printf("safe %u %zu\n", round, size);
    }
}
