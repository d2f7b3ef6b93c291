// topfield list PATH | write PATH SIZE MTIME | read PATH SIZE | reboot: one operation on /dev/utoppy0,
// whose recorder is the system test. Prints the listing's records, or the error of each step.
#include "abi/utoppy.h"
#include "check.h"

static void report(const char* step, int result) { printf("%s %d\n", step, result < 0 ? errno : 0); }

int main(int, char** argv)
{
    const int fd = CHECK_OK(open("/dev/utoppy0", O_RDWR));
    const char* operation = argv[1];
    if (strcmp(operation, "list") == 0) {
        const char* path = argv[2];
        report("readdir", ioctl(fd, UTOPPYIOREADDIR, &path));
        // Too small for a record: nothing.
        utoppy_dirent entry;
        CHECK_EQ(read(fd, &entry, sizeof entry - 1), 0);
        while (CHECK_OK(read(fd, &entry, sizeof entry)) == sizeof entry)
            printf("%s %u %llu %llu %u\n", entry.ud_path, entry.ud_type, (unsigned long long)entry.ud_size,
                   (unsigned long long)entry.ud_mtime, entry.ud_attributes);
    } else if (strcmp(operation, "write") == 0) {
        utoppy_writefile w = {};
        w.uw_path = argv[2];
        w.uw_size = strtoull(argv[3], nullptr, 0);
        w.uw_mtime = strtoull(argv[4], nullptr, 0);
        report("writefile", ioctl(fd, UTOPPYIOWRITEFILE, &w));
        void* bytes = malloc(w.uw_size);
        fill_pattern(bytes, w.uw_size, 1);
        report("write", write(fd, bytes, w.uw_size) == ssize_t(w.uw_size) ? 0 : -1);
    } else if (strcmp(operation, "read") == 0) {
        utoppy_readfile r = {};
        r.ur_path = argv[2];
        const size_t size = strtoull(argv[3], nullptr, 0);
        report("readfile", ioctl(fd, UTOPPYIOREADFILE, &r));
        // While the file comes, only a cancel may be asked.
        report("reboot", ioctl(fd, UTOPPYIOREBOOT, nullptr));
        auto* bytes = static_cast<uint8_t*>(malloc(size + 1));
        size_t got = 0;
        for (ssize_t n; (n = CHECK_OK(read(fd, bytes + got, size + 1 - got))) > 0;)
            got += size_t(n);
        report("read", got == size && has_pattern(bytes, size, 2) ? 0 : -1);
    } else if (strcmp(operation, "reboot") == 0) {
        report("reboot", ioctl(fd, UTOPPYIOREBOOT, nullptr));
    }
    CHECK_OK(close(fd));
    return 0;
}
