// Moves a test pattern to or from a device in one call. The exit status is the call's error number.
#include "check.h"

int main(int argc, char** argv)
{
    if (argc != 6)
        usage("write|verify DEVICE OFFSET SIZE SEED");
    const bool writing = strcmp(argv[1], "write") == 0;
    const off_t offset = number_argument(argv[3]);
    const size_t size = number_argument(argv[4]);
    const uint32_t seed = number_argument(argv[5]);

    void* bytes = malloc(size);
    if (writing)
        fill_pattern(bytes, size, seed);
    const int fd = open(argv[2], writing ? O_WRONLY : O_RDONLY);
    const ssize_t done = fd < 0    ? -1
                         : writing ? pwrite(fd, bytes, size, offset)
                                   : pread(fd, bytes, size, offset);
    // A write through the buffer cache may only fail once it reaches the disk.
    if (done < 0 || (writing && fsync(fd) < 0))
        return errno;
    CHECK_EQ(done, size);
    CHECK(has_pattern(bytes, size, seed));
    return 0;
}
