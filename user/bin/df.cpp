// df [-ik] [file...]: the space, or with -i the inodes, of every mounted file system or of those holding
// the files. Sizes are in kilobytes, which -k asks for by name.
#include "abi/statvfs.h"
#include "runtime.h"

static bool inodes;

static void print(const struct statvfs& fs)
{
    if (inodes) {
        put_format("%-14s %9llu %9llu %9llu  %s\n", fs.f_mntfromname, fs.f_files, fs.f_files - fs.f_ffree,
                   fs.f_favail, fs.f_mntonname);
        return;
    }
    auto kilobytes = [&](uint64_t blocks) { return blocks * fs.f_frsize / 1024; };
    put_format("%-14s %9llu %9llu %9llu  %s\n", fs.f_mntfromname, kilobytes(fs.f_blocks),
               kilobytes(fs.f_blocks - fs.f_bfree), kilobytes(fs.f_bavail), fs.f_mntonname);
}

int main(int argc, char** argv)
{
    for (int option; (option = getopt(argc, argv, "ikP")) != -1;) {
        if (option == 'i')
            inodes = true;
        else if (option == '?')
            usage("[-ik] [file...]");
    }
    if (inodes)
        put_format("%-14s %9s %9s %9s  %s\n", "File system", "Inodes", "Used", "Free", "Mounted on");
    else
        put_format("%-14s %9s %9s %9s  %s\n", "File system", "KB", "Used", "Free", "Mounted on");
    if (optind == argc) {
        int count;
        const struct statvfs* mounts = mounted_file_systems(&count);
        for (const struct statvfs* fs = mounts; fs != mounts + count; ++fs)
            print(*fs);
    }
    for (int i = optind; i < argc; ++i) {
        struct statvfs fs;
        if (statvfs1(argv[i], &fs, ST_WAIT) != 0)
            warn(argv[i]);
        else
            print(fs);
    }
    return flush_output() ? exit_status() : 1;
}
