// How many accesses an array takes at a time: openings UNIT READERS SECTORS WAIT
//
// The program holds the unit open (so that the readers' opens read no label), prints "ready" and waits for a
// line on its input, so that the host can hold the disks back first. Then READERS processes each read one
// range of SECTORS sectors through the raw device, reader i at sector i × SECTORS, and check that every byte
// is its offset in the array modulo 256, as the test lays it out. WAIT seconds after they start, and again
// once they are done, the unit's count of requests in flight (hw.iostats) is printed as "busy N".
#include "abi/disk.h"
#include "check.h"

static constexpr uint32_t sector = 512;

static int busy(const char* unit)
{
    constexpr size_t MOST_PARTS = 4;
    int path[MOST_PARTS];
    unsigned length = MOST_PARTS;
    if (sysctl_resolve("hw.iostats", path, &length) != 0)
        return -1;
    path[length++] = sizeof(iostat_report);
    size_t size;
    const auto* reports = static_cast<iostat_report*>(sysctl_fetch(path, length, &size));
    for (size_t i = 0; reports && i < size / sizeof(*reports); i++)
        if (strcmp(reports[i].name, unit) == 0)
            return int(reports[i].busy);
    return -1;
}

static int read_range(const char* device, uint32_t first, uint32_t sectors)
{
    const int fd = open(device, O_RDONLY);
    const size_t bytes = size_t(sectors) * sector;
    auto* buffer = static_cast<uint8_t*>(malloc(bytes));
    if (fd < 0 || pread(fd, buffer, bytes, off_t(first) * sector) != ssize_t(bytes)) {
        printf("%s: read at %u: %s\n", device, first, strerror(errno));
        return 1;
    }
    for (size_t i = 0; i < bytes; i++)
        if (buffer[i] != uint8_t((size_t(first) * sector + i) % 256)) {
            printf("%s: byte %u of the read at %u is wrong\n", device, unsigned(i), first);
            return 1;
        }
    return 0;
}

int main(int argc, char** argv)
{
    if (argc != 5)
        usage("UNIT READERS SECTORS WAIT");
    const char* unit = argv[1];
    const uint32_t readers = uint32_t(number_argument(argv[2])), sectors = uint32_t(number_argument(argv[3]));
    const timespec wait = {.tv_sec = time_t(number_argument(argv[4]))};
    char device[32];
    snprintf(device, sizeof(device), "/dev/r%sc", unit);
    const int held = open(device, O_RDONLY);
    if (held < 0)
        die(device);
    printf("ready\n");
    char line[8];
    (void)read(0, line, sizeof(line));
    pid_t children[16];
    for (uint32_t i = 0; i < readers && i < 16; i++) {
        children[i] = fork();
        if (children[i] == 0)
            exit(read_range(device, i * sectors, sectors));
    }
    timespec left = wait;
    while (nanosleep(&left, &left) != 0)
        continue;
    printf("busy %d\n", busy(unit));
    int failed = 0;
    for (uint32_t i = 0; i < readers && i < 16; i++) {
        int status;
        waitpid(children[i], &status, 0);
        failed += !WIFEXITED(status) || WEXITSTATUS(status) != 0;
    }
    printf("busy %d\n", busy(unit));
    close(held);
    printf("openings: %d of %u readers failed\n", failed, readers);
    return failed ? 1 : 0;
}
