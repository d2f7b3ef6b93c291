// rmdir [-p] directory...: with -p, each parent named in the path too.
#include "runtime.h"

int main(int argc, char** argv)
{
    bool parents = false;
    for (int option; (option = getopt(argc, argv, "p")) != -1;) {
        if (option != 'p')
            usage("[-p] directory...");
        parents = true;
    }
    if (optind == argc)
        usage("[-p] directory...");
    for (int i = optind; i < argc; ++i) {
        char* path = argv[i];
        if (rmdir(path) != 0) {
            warn(path);
            continue;
        }
        // A slash at the end names no parent of its own.
        for (size_t length = strlen(path); length > 1 && path[length - 1] == '/';)
            path[--length] = '\0';
        for (char* slash; parents && (slash = strrchr(path, '/')) && slash != path;) {
            while (slash > path && slash[-1] == '/')
                --slash;
            *slash = '\0';
            if (rmdir(path) != 0) {
                warn(path);
                break;
            }
        }
    }
    return exit_status();
}
