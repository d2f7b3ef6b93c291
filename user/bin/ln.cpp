#include "runtime.h"

int main(int argc, char** argv)
{
    const bool symbolic = argc > 1 && strcmp(argv[1], "-s") == 0;
    if (argc != 3 + symbolic)
        usage("[-s] source target");

    const char* source = argv[argc - 2];
    const char* target = destination_path(source, argv[argc - 1]);
    if ((symbolic ? symlink : link)(source, target) != 0)
        die(target);
    return 0;
}
