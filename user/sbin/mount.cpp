#include "abi/mount.h"
#include "runtime.h"

static constexpr char ARGUMENTS[] = "[[-o options] device directory | -u [-o options] directory]";

static void list_mounts()
{
    int count;
    const struct statvfs* mounts = mounted_file_systems(&count);

    for (const struct statvfs* fs = mounts; fs != mounts + count; ++fs) {
        printf("%s on %s type %s (", fs->f_mntfromname, fs->f_mntonname, fs->f_fstypename);
        print_mount_options(fs->f_flag);
        printf(")\n");
    }
}

int main(int argc, char** argv)
{
    if (argc == 1) {
        list_mounts();
        return 0;
    }

    uint32_t flags = 0;
    int next = 1;
    for (; next < argc && argv[next][0] == '-'; ++next) {
        if (strcmp(argv[next], "-u") == 0)
            flags |= MNT_UPDATE;
        else if (strcmp(argv[next], "-o") != 0 || ++next == argc || !parse_mount_options(argv[next], &flags))
            usage(ARGUMENTS);
    }

    const char* device = argc - next == 2 ? argv[next++] : nullptr;
    if (argc - next != 1 || (!device && !(flags & MNT_UPDATE)))
        usage(ARGUMENTS);
    if (mount_ffs(device, argv[next], flags) != 0)
        die(argv[next]);
    return 0;
}
