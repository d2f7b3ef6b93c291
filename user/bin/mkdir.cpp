#include "runtime.h"

int main(int argc, char** argv)
{
    if (argc < 2)
        usage("directory...");

    for (int i = 1; i < argc; ++i) {
        if (mkdir(argv[i], ACCESSPERMS) != 0)
            warn(argv[i]);
    }
    return exit_status();
}
