#include "abi/mount.h"
#include "runtime.h"

int main(int argc, char** argv)
{
    const bool forced = argc > 1 && strcmp(argv[1], "-f") == 0;
    if (argc != 2 + forced)
        usage("[-f] directory");

    if (unmount(argv[argc - 1], forced ? MNT_FORCE : 0) != 0)
        die(argv[argc - 1]);
    return 0;
}
