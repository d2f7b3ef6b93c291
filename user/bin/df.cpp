#include "abi/statvfs.h"
#include "runtime.h"

int main()
{
    int count;
    const struct statvfs* mounts = mounted_file_systems(&count);

    printf("%-14s %9s %9s %9s  %s\n", "File system", "KB", "Used", "Free", "Mounted on");
    for (const struct statvfs* fs = mounts; fs != mounts + count; ++fs) {
        auto kilobytes = [&](uint64_t blocks) { return blocks * fs->f_frsize / 1024; };
        printf("%-14s %9llu %9llu %9llu  %s\n", fs->f_mntfromname, kilobytes(fs->f_blocks),
               kilobytes(fs->f_blocks - fs->f_bfree), kilobytes(fs->f_bavail), fs->f_mntonname);
    }
    return 0;
}
