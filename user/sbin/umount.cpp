// umount [-f] directory... | umount -a [-f]: -a takes every file system but the root, the last mounted first.
#include "abi/mount.h"
#include "abi/statvfs.h"
#include "runtime.h"

int main(int argc, char** argv)
{
    bool all = false;
    int flags = 0;
    for (int option; (option = getopt(argc, argv, "af")) != -1;) {
        if (option == 'a')
            all = true;
        else if (option == 'f')
            flags |= MNT_FORCE;
        else
            usage("[-f] directory... | -a [-f]");
    }
    if (all ? optind != argc : optind == argc)
        usage("[-f] directory... | -a [-f]");
    if (all) {
        int count;
        const struct statvfs* mounts = mounted_file_systems(&count);
        for (int i = count - 1; i >= 0; --i) {
            if (strcmp(mounts[i].f_mntonname, "/") != 0 && unmount(mounts[i].f_mntonname, flags) != 0)
                warn(mounts[i].f_mntonname);
        }
        return exit_status();
    }
    for (int i = optind; i < argc; ++i) {
        if (unmount(argv[i], flags) != 0)
            warn(argv[i]);
    }
    return exit_status();
}
