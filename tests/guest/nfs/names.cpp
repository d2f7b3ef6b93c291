// Changes of names whose outcome the host checks on the server. "excl PATH" creates a file exclusively
// twice; "fifo PATH" makes a FIFO; "hold PATH" opens a file, prints its pid and, after a line on its input,
// removes the name while it holds the file open, then closes it after another line; "dents PATH SIZE" reads
// a directory's first entries with a buffer of SIZE bytes and prints how many bytes came; "watch PATH
// SECONDS" prints the vnode events of a file, and what its read filter says, for that long; "write PATH
// SIZE" writes SIZE bytes of a pattern (byte i is i * 7 mod 251) and closes the file after a line; "apart
// PATH OFFSET" writes the pattern's first 8192 bytes at 0 and at OFFSET, then closes the file two seconds
// later; "mmap PATH TEXT" stores TEXT at the start of a mapped file, syncs the mapping and closes the file
// after a line; "limit PATH SIZE" appends to a file with its size limited to SIZE bytes until a write fails;
// "pools - NAME..." prints the items in use of the named kernel pools and the mbufs in use; "offsets PATH"
// reads a directory through and prints the names and the directory's offset after each read; "readers PATH N"
// opens PATH0 to PATH<N-1> and, after a line, reads each in a process of its own at once, printing what each
// read; "relist PATH NAME" keeps the directory PATH open and, reading it from its start each time, says
// whether NAME is listed before it makes PATH/NAME, after that and after removing it again.
#include "abi/dirent.h"
#include "abi/event.h"
#include "abi/mman.h"
#include "abi/resource.h"
#include "abi/socket.h"
#include "abi/sysctl.h"
#include "abi/vmstat.h"
#include "check.h"

static int file_size_signals;

static void count_file_size_signal(int) { ++file_size_signals; }

static void wait_for_line()
{
    char byte;
    while (read(0, &byte, 1) == 1 && byte != '\n' && byte != '\r') {
    }
}

static const char* outcome(int result) { return result < 0 ? error_name(errno) : "ok"; }

// Whether the open directory lists `name`, read from its start.
static const char* listed(int fd, const char* name)
{
    static char buffer[2048];
    if (lseek(fd, 0, SEEK_SET) != 0)
        die("lseek");
    bool found = false;
    ssize_t got;
    while ((got = getdents(fd, buffer, sizeof buffer)) > 0)
        for (ssize_t at = 0; at < got;) {
            const auto* entry = reinterpret_cast<const dirent*>(buffer + at);
            found = found || strcmp(entry->d_name, name) == 0;
            at += entry->d_reclen;
        }
    if (got < 0)
        return error_name(errno);
    return found ? "listed" : "absent";
}

int main(int argc, char** argv)
{
    if (argc < 3)
        die("usage: names excl|fifo|hold|dents PATH [SIZE]");
    const char* what = argv[1];
    const char* path = argv[2];
    if (strcmp(what, "excl") == 0) {
        for (const char* attempt : {"first", "second"}) {
            const int fd = open(path, O_CREAT | O_EXCL | O_WRONLY, 0640);
            printf("%s %s\n", attempt, outcome(fd));
            if (fd >= 0)
                close(fd);
        }
    } else if (strcmp(what, "fifo") == 0) {
        printf("fifo %s\n", outcome(mkfifo(path, 0620)));
    } else if (strcmp(what, "hold") == 0) {
        const int fd = open(path, O_RDONLY);
        if (fd < 0)
            die("open");
        printf("pid %d\n", getpid());
        wait_for_line();
        printf("unlink %s\n", outcome(unlink(path)));
        char byte;
        printf("read %s\n", outcome(int(read(fd, &byte, 1))));
        wait_for_line();
        close(fd);
        printf("closed\n");
    } else if (strcmp(what, "dents") == 0 && argc == 4) {
        static char buffer[4096];
        const int fd = open(path, O_RDONLY);
        const size_t size = size_t(strtoul(argv[3], nullptr, 10));
        if (fd < 0 || size > sizeof buffer)
            die("open");
        const ssize_t got = getdents(fd, buffer, size);
        if (got < 0)
            printf("dents %s\n", error_name(errno));
        else
            printf("dents %d\n", int(got));
        close(fd);
    } else if (strcmp(what, "watch") == 0 && argc == 4) {
        const int fd = open(path, O_RDONLY);
        const int kq = kqueue();
        if (fd < 0 || kq < 0)
            die("open");
        struct kevent changes[2] = {};
        changes[0].ident = changes[1].ident = uintptr_t(fd);
        changes[0].filter = EVFILT_VNODE;
        changes[0].flags = changes[1].flags = EV_ADD | EV_CLEAR;
        changes[0].fflags = NOTE_WRITE | NOTE_EXTEND | NOTE_ATTRIB | NOTE_LINK;
        changes[1].filter = EVFILT_READ;
        if (kevent(kq, changes, 2, nullptr, 0, nullptr) != 0)
            die("kevent");
        (void)lseek(fd, 3, SEEK_SET);
        printf("watching\n");
        const int64_t end = now_us() + int64_t(strtoul(argv[3], nullptr, 10)) * 1000000;
        for (int64_t now = now_us(); now < end; now = now_us()) {
            const int64_t left = end - now;
            const timespec wait = {.tv_sec = time_t(left / 1000000), .tv_nsec = long(left % 1000000) * 1000};
            struct kevent event = {};
            const int got = kevent(kq, nullptr, 0, &event, 1, &wait);
            if (got < 0)
                die("kevent");
            if (got == 0)
                break;
            if (event.filter == EVFILT_VNODE)
                printf("vnode 0x%x\n", unsigned(event.fflags));
            else
                printf("read %lld\n", (long long)event.data);
        }
        close(kq);
        close(fd);
        printf("done\n");
    } else if (strcmp(what, "write") == 0 && argc == 4) {
        const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0)
            die("open");
        static char chunk[8192];
        const size_t size = size_t(strtoul(argv[3], nullptr, 10));
        for (size_t done = 0; done < size;) {
            const size_t n = size - done < sizeof chunk ? size - done : sizeof chunk;
            for (size_t i = 0; i < n; ++i)
                chunk[i] = char((done + i) * 7 % 251);
            if (write(fd, chunk, n) != ssize_t(n))
                die("write");
            done += n;
        }
        printf("written\n");
        wait_for_line();
        printf("close %s\n", outcome(close(fd)));
    } else if (strcmp(what, "apart") == 0 && argc == 4) {
        const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0)
            die("open");
        static char chunk[8192];
        for (size_t i = 0; i < sizeof chunk; ++i)
            chunk[i] = char(i * 7 % 251);
        const off_t far = off_t(strtoull(argv[3], nullptr, 10));
        if (pwrite(fd, chunk, sizeof chunk, 0) != ssize_t(sizeof chunk) ||
            pwrite(fd, chunk, sizeof chunk, far) != ssize_t(sizeof chunk))
            die("pwrite");
        // Long enough for write-behind's calls to be answered before the close.
        const timespec wait = {2, 0};
        nanosleep(&wait, nullptr);
        printf("close %s\n", outcome(close(fd)));
    } else if (strcmp(what, "mmap") == 0 && argc == 4) {
        const int fd = open(path, O_RDWR);
        if (fd < 0)
            die("open");
        const size_t length = strlen(argv[3]);
        auto* page = static_cast<char*>(mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
        if (page == reinterpret_cast<char*>(-1))
            die("mmap");
        memcpy(page, argv[3], length);
        printf("msync %s\n", outcome(msync(page, length, MS_SYNC)));
        wait_for_line();
        munmap(page, length);
        printf("close %s\n", outcome(close(fd)));
    } else if (strcmp(what, "limit") == 0 && argc == 4) {
        const rlimit limit = {.rlim_cur = strtoul(argv[3], nullptr, 10), .rlim_max = RLIM_INFINITY};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0 || signal(SIGXFSZ, count_file_size_signal) != 0)
            die("setrlimit");
        const int fd = open(path, O_WRONLY | O_APPEND);
        if (fd < 0)
            die("open");
        static char chunk[1000];
        memset(chunk, 'a', sizeof chunk);
        long long written = 0;
        ssize_t result;
        while ((result = write(fd, chunk, sizeof chunk)) > 0)
            written += result;
        printf("wrote %lld then %s, SIGXFSZ %d\n", written, outcome(int(result)), file_size_signals);
        printf("close %s\n", outcome(close(fd)));
    } else if (strcmp(what, "offsets") == 0) {
        static char buffer[2048];
        const int fd = open(path, O_RDONLY);
        if (fd < 0)
            die("open");
        ssize_t got;
        while ((got = getdents(fd, buffer, sizeof buffer)) > 0) {
            for (ssize_t at = 0; at < got;) {
                const auto* entry = reinterpret_cast<const dirent*>(buffer + at);
                printf("name %s\n", entry->d_name);
                at += entry->d_reclen;
            }
            printf("offset %llu\n", (unsigned long long)lseek(fd, 0, SEEK_CUR));
        }
        printf("end %s\n", got < 0 ? error_name(errno) : "ok");
        close(fd);
    } else if (strcmp(what, "relist") == 0 && argc == 4) {
        const int fd = open(path, O_RDONLY);
        char made[512];
        snprintf(made, sizeof made, "%s/%s", path, argv[3]);
        if (fd < 0)
            die("open");
        printf("before %s\n", listed(fd, argv[3]));
        const int file = open(made, O_CREAT | O_EXCL | O_WRONLY, 0644);
        if (file < 0)
            die("create");
        close(file);
        printf("made %s\n", listed(fd, argv[3]));
        if (unlink(made) != 0)
            die("unlink");
        printf("removed %s\n", listed(fd, argv[3]));
        close(fd);
    } else if (strcmp(what, "readers") == 0 && argc == 4) {
        const int count = int(strtoul(argv[3], nullptr, 10));
        int fds[64];
        if (count < 1 || count > 64)
            die("readers");
        for (int i = 0; i < count; ++i) {
            char name[256];
            snprintf(name, sizeof name, "%s%d", path, i);
            fds[i] = open(name, O_RDONLY);
            if (fds[i] < 0)
                die("open");
        }
        printf("ready\n");
        wait_for_line();
        for (int i = 0; i < count; ++i)
            if (fork() == 0) {
                static char data[4096];
                const ssize_t got = read(fds[i], data, sizeof data);
                printf("reader %d got %d first %d\n", i, int(got), got > 0 ? int(uint8_t(data[0])) : -1);
                _exit(0);
            }
        for (int i = 0; i < count; ++i)
            waitpid(-1, nullptr, 0);
        printf("readers done\n");
    } else if (strcmp(what, "pools") == 0) {
        size_t size = 512 * sizeof(pool_sysctl_record);
        auto* records = static_cast<pool_sysctl_record*>(calloc(1, size));
        if (sysctlbyname("kern.pool", records, &size, nullptr, 0) != 0)
            die("kern.pool");
        for (int i = 3; i < argc; ++i)
            for (size_t r = 0; r < size / sizeof(*records); ++r)
                if (strcmp(records[r].name, argv[i]) == 0)
                    printf("%s %llu\n", argv[i], (unsigned long long)records[r].nout);
        mbstat counts{};
        size_t length = sizeof counts;
        const int path[] = {CTL_KERN, KERN_MBUF, MBUF_STATS};
        if (sysctl(path, 3, &counts, &length, nullptr, 0) != 0)
            die("kern.mbuf");
        unsigned total = 0;
        for (unsigned count : counts.by_type)
            total += count;
        printf("mbufs %u\n", total);
    } else {
        die("unknown request");
    }
    return 0;
}
