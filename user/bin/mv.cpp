// Renames within one file system.
#include "runtime.h"

int main(int argc, char** argv)
{
    const char* target = argv[argc - 1];
    if (argc < 3 || (argc > 3 && destination_path(argv[1], target) == target))
        usage("source target | source... directory");

    for (int i = 1; i < argc - 1; ++i) {
        if (rename(argv[i], destination_path(argv[i], target)) != 0)
            warn(argv[i]);
    }
    return exit_status();
}
