// Keeps a device busy: reread DEVICE FIRST SECTORS TIMES [PROCESSES]
//
// Each process reads the same SECTORS sectors from sector FIRST of DEVICE, TIMES times, through its own
// descriptor, so that the disk that holds them always has a request waiting.
#include "check.h"

static constexpr uint32_t sector = 512;

static int run(const char* device, uint32_t first, uint32_t sectors, uint32_t times)
{
    const int fd = open(device, O_RDONLY);
    if (fd < 0) {
        printf("%s: %s\n", device, strerror(errno));
        return 1;
    }
    char* buffer = static_cast<char*>(malloc(size_t(sectors) * sector));
    for (uint32_t i = 0; i < times; i++)
        if (pread(fd, buffer, size_t(sectors) * sector, off_t(first) * sector) != ssize_t(sectors * sector)) {
            printf("%s: read %u: %s\n", device, i, strerror(errno));
            return 1;
        }
    close(fd);
    return 0;
}

int main(int argc, char** argv)
{
    if (argc < 5)
        usage("DEVICE FIRST SECTORS TIMES [PROCESSES]");
    const uint32_t first = uint32_t(number_argument(argv[2])), sectors = uint32_t(number_argument(argv[3]));
    const uint32_t times = uint32_t(number_argument(argv[4]));
    const uint32_t processes = argc > 5 ? uint32_t(number_argument(argv[5])) : 1;
    pid_t children[8];
    for (uint32_t p = 0; p < processes && p < 8; p++) {
        children[p] = fork();
        if (children[p] == 0)
            exit(run(argv[1], first, sectors, times));
    }
    int failed = 0;
    for (uint32_t p = 0; p < processes && p < 8; p++) {
        int status;
        waitpid(children[p], &status, 0);
        failed += !WIFEXITED(status) || WEXITSTATUS(status) != 0;
    }
    printf("reread: %d of %u processes failed\n", failed, processes);
    return failed ? 1 : 0;
}
