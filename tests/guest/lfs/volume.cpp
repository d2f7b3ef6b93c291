// volume COMMAND ARGUMENTS: what a mounted log-structured volume shows of itself.
//   stat PATH...      owner, group, link count and the three times of each path
//   statvfs DIR       the counts statvfs reports for the mount on DIR
//   handle PATH       the bytes of the file's handle, then what opening by it reads
//   open HEX          opens by a handle given in hex and prints the errno (0 when it opens)
//   getdents DIR N    the bytes one getdents of N asks returns
//   names DIR         every name and inode number that listing the directory gives, or its errno
//   fsync PATH        the errno of an fsync of the path (0 when it succeeds)
//   msync PATH LETTER stores the letter over the file's first page through a shared mapping and prints the
//                     errno of a synchronous msync (0 when it succeeds)
//   rename FROM TO    the errno of the rename (0 when it succeeds)
//   revoke file|dir PATH  makes the file or directory and revokes it at once, while its name may still wait
//                     for the writer; prints the errno of the revoke and then of a read through the old
//                     descriptor
//   rewrite_revoke PATH  writes a file past its direct blocks and fsyncs it, rewrites a block under its
//                     indirect block and revokes it at once, then reads the block back; prints "new", "old"
//                     or "mixed"
//   relink DIR NAMES ROUNDS  one process makes and removes DIR/a ROUNDS times while another links each DIR/a
//                     it finds to the name held in file NAMESi; prints how many links were made and how many
//                     found the file gone
//   churn DIR FILES ROUNDS  rewrites FILES files in DIR, fsyncs each and renames it back and forth, for
//                     ROUNDS rounds, then prints the rounds done
//   mapped PATH MB N  N processes store a pattern through a shared mapping into their parts of an MB
//                     file twice, check it, and the parent reads the file back; prints "whole"
#include "abi/mman.h"
#include "abi/statvfs.h"
#include "check.h"
#include "directory.h"

static char buffer[128 * 1024];
static constexpr size_t PAGE_SIZE = 4096;

static void print_stat(const char* path)
{
    struct stat status;
    if (lstat(path, &status) != 0)
        return void(printf("%s error %d\n", path, errno));
    printf("%s %u %u %u %lld %lld %lld\n", path, status.st_uid, status.st_gid, unsigned(status.st_nlink),
           (long long)status.st_mtim.tv_sec, (long long)status.st_atim.tv_sec,
           (long long)status.st_ctim.tv_sec);
}

static void print_statvfs(const char* path)
{
    int count;
    const struct statvfs* mounts = mounted_file_systems(&count);
    const struct statvfs* found = nullptr;
    for (int i = 0; i < count; i++)
        if (strcmp(mounts[i].f_mntonname, path) == 0)
            found = &mounts[i];
    if (!found)
        usage("statvfs MOUNT-POINT");
    const struct statvfs& fs = *found;
    printf("bsize %u\nfrsize %u\nblocks %llu\nbfree %llu\nbavail %llu\nbresvd %llu\nfiles %llu\nffree %llu\n",
           fs.f_bsize, fs.f_frsize, (unsigned long long)fs.f_blocks, (unsigned long long)fs.f_bfree,
           (unsigned long long)fs.f_bavail, (unsigned long long)fs.f_bresvd, (unsigned long long)fs.f_files,
           (unsigned long long)fs.f_ffree);
}

static void print_handle(const char* path)
{
    uint8_t handle[64];
    size_t size = sizeof handle;
    CHECK_OK(getfh(path, handle, &size));
    for (size_t i = 0; i < size; i++)
        printf("%02x", handle[i]);
    const int fd = CHECK_OK(fhopen(handle, size, O_RDONLY));
    const ssize_t length = CHECK_OK(read(fd, buffer, sizeof buffer));
    printf(" %.*s\n", int(length), buffer);
    close(fd);
}

static void open_handle(const char* hex)
{
    uint8_t handle[64];
    size_t size = 0;
    for (; hex[2 * size] && hex[2 * size + 1] && size < sizeof handle; size++) {
        const char pair[3] = {hex[2 * size], hex[2 * size + 1], '\0'};
        handle[size] = uint8_t(strtoul(pair, nullptr, 16));
    }
    const int fd = fhopen(handle, size, O_RDONLY);
    printf("%d\n", fd < 0 ? errno : 0);
    if (fd >= 0)
        close(fd);
}

static void print_getdents(const char* path, const char* count)
{
    const int fd = CHECK_OK(open(path, O_RDONLY | O_DIRECTORY));
    // The buffer holds more than any answer may be; the count claims far more.
    const ssize_t got = getdents(fd, buffer, size_t(strtoul(count, nullptr, 0)));
    printf("%zd %d\n", got, got < 0 ? errno : 0);
    close(fd);
}

static void print_names(const char* path)
{
    const bool listed = for_each_entry(path, [](const dirent& entry) {
        printf("%llu ", (unsigned long long)entry.d_fileno);
        for (size_t i = 0; i < entry.d_namlen; i++)
            printf(entry.d_name[i] >= ' ' && entry.d_name[i] < 0x7f ? "%c" : "\\x%02x",
                   uint8_t(entry.d_name[i]));
        printf("\n");
    });
    if (!listed)
        printf("error %d\n", errno);
}

static void print_fsync(const char* path)
{
    const int fd = open(path, O_RDONLY);
    if (fd < 0)
        return void(printf("open error %d\n", errno));
    printf("%d\n", fsync(fd) == 0 ? 0 : errno);
    close(fd);
}

static void store_and_msync(const char* path, char letter)
{
    const int fd = CHECK_OK(open(path, O_RDWR));
    auto* at =
        static_cast<char*>(CHECK_OK(mmap(nullptr, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)));
    memset(at, letter, PAGE_SIZE);
    printf("%d\n", msync(at, PAGE_SIZE, MS_SYNC) == 0 ? 0 : errno);
    CHECK_OK(munmap(at, PAGE_SIZE));
    close(fd);
}

static void make_and_revoke(const char* kind, const char* path)
{
    const bool directory = strcmp(kind, "dir") == 0;
    if (directory)
        CHECK_OK(mkdir(path, 0755));
    const int fd = CHECK_OK(directory ? open(path, O_RDONLY) : open(path, O_CREAT | O_RDWR, 0644));
    printf("%d", revoke(path) == 0 ? 0 : errno);
    char byte;
    printf(" %d\n", read(fd, &byte, 1) < 0 ? errno : 0);
    close(fd);
}

// The revoke reclaims the vnode while the rewritten page is still dirty: writing the page gives the indirect
// block above it a new pointer, which must reach the log before the vnode's buffers are let go.
static void rewrite_and_revoke(const char* path)
{
    static constexpr size_t size = 256 * 1024, at = 200 * 1024, length = 8192;
    static char chunk[length];
    int fd = CHECK_OK(open(path, O_CREAT | O_RDWR | O_TRUNC, 0644));
    memset(chunk, 'o', sizeof chunk);
    for (size_t done = 0; done < size; done += sizeof chunk)
        CHECK(write(fd, chunk, sizeof chunk) == ssize_t(sizeof chunk));
    CHECK_OK(fsync(fd));
    memset(chunk, 'n', sizeof chunk);
    CHECK(pwrite(fd, chunk, sizeof chunk, at) == ssize_t(sizeof chunk));
    CHECK_OK(revoke(path));
    close(fd);
    fd = CHECK_OK(open(path, O_RDONLY));
    CHECK(pread(fd, chunk, sizeof chunk, at) == ssize_t(sizeof chunk));
    close(fd);
    const bool rewritten = memchr(chunk, 'o', sizeof chunk) == nullptr;
    printf("%s\n", rewritten ? "new" : memchr(chunk, 'n', sizeof chunk) ? "mixed" : "old");
}

// A link that looked up its file before a remove took the file's last name must not name it again: the
// file is an orphan by then, which the next mount frees. Each new name lies in a file of its own, NAMES0,
// NAMES1 and so on, never read before: copying it in, the link waits for the disk, and the remover, which
// waits for that moment, takes the old name meanwhile.
static void relink(const char* directory, const char* names, unsigned rounds)
{
    char from[MAXPATHLEN], path[MAXPATHLEN];
    snprintf(from, sizeof from, "%s/a", directory);
    enum : int { idle, made, go };
    auto* state = static_cast<volatile int*>(
        CHECK_OK(mmap(nullptr, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_ANON | MAP_SHARED, -1, 0)));
    *state = idle;
    const pid_t remover = spawn([&] {
        for (unsigned i = 0; i < rounds; i++) {
            close(CHECK_OK(open(from, O_CREAT | O_WRONLY, 0644)));
            *state = made;
            while (*state != go)
                sched_yield();
            CHECK_OK(unlink(from));
            *state = idle;
        }
    });
    unsigned linked = 0, gone = 0;
    for (unsigned i = 0; i < rounds; i++) {
        snprintf(path, sizeof path, "%s%u", names, i);
        const int fd = CHECK_OK(open(path, O_RDONLY));
        auto* name =
            static_cast<const char*>(CHECK_OK(mmap(nullptr, PAGE_SIZE, PROT_READ, MAP_SHARED, fd, 0)));
        while (*state != made)
            sched_yield();
        *state = go;
        if (link(from, name) == 0)
            linked++;
        else if (errno == ENOENT)
            gone++;
        else
            CHECK_OK(-1);
        CHECK_OK(munmap(const_cast<char*>(name), PAGE_SIZE));
        close(fd);
        while (*state == go)
            sched_yield();
    }
    CHECK_CHILD(remover);
    printf("linked %u gone %u\n", linked, gone);
}

// Each round writes every file anew past its direct blocks, fsyncs it and renames it, so that truncation
// drops cached indirect blocks while fsync, the renames and the writer fill partial segments.
static void churn(const char* directory, unsigned files, unsigned rounds)
{
    char from[MAXPATHLEN], to[MAXPATHLEN];
    const char* const sides[] = {"a", "b"};
    const size_t size = 14 * 1024 + 100;
    auto* bytes = static_cast<char*>(malloc(size));
    for (unsigned i = 0; i < files; i++) {
        snprintf(from, sizeof from, "%s/%s%u", directory, sides[0], i);
        close(CHECK_OK(open(from, O_CREAT | O_WRONLY, 0644)));
    }
    for (unsigned round = 0; round < rounds; round++) {
        for (unsigned i = 0; i < files; i++) {
            snprintf(from, sizeof from, "%s/%s%u", directory, sides[round % 2], i);
            snprintf(to, sizeof to, "%s/%s%u", directory, sides[(round + 1) % 2], i);
            fill_pattern(bytes, size, round * files + i);
            const int fd = CHECK_OK(open(from, O_WRONLY | O_TRUNC));
            CHECK(write(fd, bytes, size) == ssize_t(size));
            CHECK_OK(fsync(fd));
            close(fd);
            CHECK_OK(rename(from, to));
        }
    }
    free(bytes);
    printf("rounds %u\n", rounds);
}

static constexpr size_t MEGABYTE = 1 << 20;

// Each process's part of the file holds its own pattern.
static void check_parts(int fd, size_t size, unsigned processes)
{
    const size_t part = size / processes;
    static char chunk[64 * 1024];
    for (size_t done = 0; done < size; done += sizeof chunk) {
        CHECK(pread(fd, chunk, sizeof chunk, off_t(done)) == ssize_t(sizeof chunk));
        const unsigned owner = unsigned(done / part);
        CHECK(has_pattern(chunk, sizeof chunk, owner, uint32_t(done)));
    }
}

// The stores dirty more pages than memory holds, so the page daemon wants them written.
static void mapped(const char* path, size_t megabytes, unsigned processes)
{
    const size_t size = megabytes * MEGABYTE, part = size / processes;
    const int fd = CHECK_OK(open(path, O_CREAT | O_RDWR | O_TRUNC, 0644));
    CHECK_OK(ftruncate(fd, off_t(size)));
    pid_t children[16];
    CHECK(processes <= countof(children));
    for (unsigned i = 0; i < processes; i++) {
        children[i] = spawn([=] {
            auto* at = static_cast<char*>(
                CHECK_OK(mmap(nullptr, part, PROT_READ | PROT_WRITE, MAP_SHARED, fd, off_t(i * part))));
            fill_pattern(at, part, 100 + i); // once to dirty every page, then again over what went out
            fill_pattern(at, part, i, uint32_t(i * part));
            CHECK(has_pattern(at, part, i, uint32_t(i * part)));
            CHECK_OK(munmap(at, part));
        });
    }
    for (unsigned i = 0; i < processes; i++)
        CHECK_CHILD(children[i]);
    CHECK_OK(fsync(fd));
    check_parts(fd, size, processes);
    close(fd);
    printf("whole\n");
}

// A file of `blocks` blocks of 'a', then 'b' stored through a mapping into the second page of each block
// only: the writer must write the blocks whole, the untouched first pages with them.
static void second_pages(const char* path, size_t blocks, size_t block_size)
{
    const size_t size = blocks * block_size;
    const int fd = CHECK_OK(open(path, O_CREAT | O_RDWR | O_TRUNC, 0644));
    static char chunk[8192];
    memset(chunk, 'a', sizeof chunk);
    for (size_t done = 0; done < size; done += sizeof chunk)
        CHECK(write(fd, chunk, sizeof chunk) == ssize_t(sizeof chunk));
    CHECK_OK(fsync(fd));
    auto* at = static_cast<char*>(CHECK_OK(mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)));
    for (size_t block = 0; block < blocks; block++)
        memset(at + block * block_size + 4096, 'b', 4096);
    CHECK_OK(munmap(at, size));
    close(fd);
    printf("stored\n");
}

// What `mapped` left, read back, as after a remount.
static void mapped_check(const char* path, size_t megabytes, unsigned processes)
{
    const int fd = CHECK_OK(open(path, O_RDONLY));
    struct stat st;
    CHECK_OK(fstat(fd, &st));
    CHECK(size_t(st.st_size) == megabytes * MEGABYTE);
    check_parts(fd, megabytes * MEGABYTE, processes);
    close(fd);
    printf("whole\n");
}

static constexpr const char* USAGE = "stat|statvfs|handle|open|getdents|names|fsync|msync|rename|revoke|"
                                     "rewrite_revoke|relink|churn|mapped|mapped_check|second_pages ARGUMENTS";

int main(int argc, char** argv)
{
    if (argc < 3)
        usage(USAGE);
    const char* command = argv[1];
    if (strcmp(command, "stat") == 0)
        for (int i = 2; i < argc; i++)
            print_stat(argv[i]);
    else if (strcmp(command, "statvfs") == 0)
        print_statvfs(argv[2]);
    else if (strcmp(command, "handle") == 0)
        print_handle(argv[2]);
    else if (strcmp(command, "open") == 0)
        open_handle(argv[2]);
    else if (strcmp(command, "getdents") == 0 && argc == 4)
        print_getdents(argv[2], argv[3]);
    else if (strcmp(command, "names") == 0)
        print_names(argv[2]);
    else if (strcmp(command, "fsync") == 0)
        print_fsync(argv[2]);
    else if (strcmp(command, "msync") == 0 && argc == 4)
        store_and_msync(argv[2], argv[3][0]);
    else if (strcmp(command, "rename") == 0 && argc == 4)
        printf("%d\n", rename(argv[2], argv[3]) == 0 ? 0 : errno);
    else if (strcmp(command, "revoke") == 0 && argc == 4)
        make_and_revoke(argv[2], argv[3]);
    else if (strcmp(command, "relink") == 0 && argc == 5)
        relink(argv[2], argv[3], unsigned(strtoul(argv[4], nullptr, 0)));
    else if (strcmp(command, "rewrite_revoke") == 0)
        rewrite_and_revoke(argv[2]);
    else if (strcmp(command, "mapped") == 0 && argc == 5)
        mapped(argv[2], strtoul(argv[3], nullptr, 0), unsigned(strtoul(argv[4], nullptr, 0)));
    else if (strcmp(command, "second_pages") == 0 && argc == 5)
        second_pages(argv[2], strtoul(argv[3], nullptr, 0), strtoul(argv[4], nullptr, 0));
    else if (strcmp(command, "mapped_check") == 0 && argc == 5)
        mapped_check(argv[2], strtoul(argv[3], nullptr, 0), unsigned(strtoul(argv[4], nullptr, 0)));
    else if (strcmp(command, "churn") == 0 && argc == 5)
        churn(argv[2], unsigned(strtoul(argv[3], nullptr, 0)), unsigned(strtoul(argv[4], nullptr, 0)));
    else
        usage(USAGE);
    return 0;
}
