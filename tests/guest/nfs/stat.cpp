// Prints what stat() says of each path, or with -f what statvfs() says of its file system, one line each,
// for the host to compare with what the server holds. With -w it opens each for reading and writing, and
// with -r asks whether it may be read, printing the answers. With -s it prints vfs.nfs.nfsstats in
// hexadecimal. With -g it first becomes user and group 1000 with the most further groups there may be, 100
// onwards.
#include "abi/nfs.h"
#include "abi/statvfs.h"
#include "check.h"

int main(int argc, char** argv)
{
    const char* mode = argc > 1 && argv[1][0] == '-' ? argv[1] : "";
    if (strcmp(mode, "-s") == 0) {
        uint8_t counters[sizeof(nfsstats)];
        size_t size = sizeof counters;
        if (sysctlbyname("vfs.nfs.nfsstats", counters, &size, nullptr, 0) != 0 || size != sizeof counters)
            die("vfs.nfs.nfsstats");
        printf("nfsstats ");
        for (uint8_t byte : counters)
            printf("%02x", byte);
        printf("\n");
        return 0;
    }
    if (strcmp(mode, "-g") == 0) {
        gid_t groups[NGROUPS];
        for (gid_t i = 0; i < NGROUPS; ++i)
            groups[i] = 100 + i;
        if (setgroups(NGROUPS, groups) != 0 || setgid(1000) != 0 || setuid(1000) != 0)
            die("setgroups");
    }
    const bool file_system = strcmp(mode, "-f") == 0;
    for (int i = 1 + (*mode != 0); i < argc; ++i) {
        if (strcmp(mode, "-w") == 0 || strcmp(mode, "-r") == 0) {
            const int result = mode[1] == 'w' ? open(argv[i], O_RDWR) : access(argv[i], R_OK);
            printf("%s %s %s\n", argv[i], mode + 1, result < 0 ? error_name(errno) : "ok");
            if (mode[1] == 'w' && result >= 0)
                close(result);
            continue;
        }
        if (file_system) {
            struct statvfs fs;
            if (statvfs1(argv[i], &fs, ST_WAIT) != 0) {
                printf("%s error %s\n", argv[i], error_name(errno));
                continue;
            }
            printf(
                "%s bsize %u frsize %u iosize %u blocks %llu bfree %llu bavail %llu files %llu ffree %llu\n",
                argv[i], fs.f_bsize, fs.f_frsize, fs.f_iosize, (unsigned long long)fs.f_blocks,
                (unsigned long long)fs.f_bfree, (unsigned long long)fs.f_bavail,
                (unsigned long long)fs.f_files, (unsigned long long)fs.f_ffree);
            continue;
        }
        struct stat st;
        if (stat(argv[i], &st) != 0) {
            printf("%s error %s\n", argv[i], error_name(errno));
            continue;
        }
        printf("%s mode %o uid %u gid %u size %llu mtime %lld.%09ld ino %llu nlink %u\n", argv[i],
               unsigned(st.st_mode), unsigned(st.st_uid), unsigned(st.st_gid), (unsigned long long)st.st_size,
               (long long)st.st_mtim.tv_sec, long(st.st_mtim.tv_nsec), (unsigned long long)st.st_ino,
               unsigned(st.st_nlink));
    }
    return 0;
}
