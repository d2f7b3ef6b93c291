// ln [-fs] source target | ln [-fs] source... directory
#include "runtime.h"

int main(int argc, char** argv)
{
    bool force = false, symbolic = false;
    for (int option; (option = getopt(argc, argv, "fs")) != -1;) {
        if (option == 'f')
            force = true;
        else if (option == 's')
            symbolic = true;
        else
            usage("[-fs] source target | [-fs] source... directory");
    }
    const int operands = argc - optind;
    const char* last = argv[argc - 1];
    if (operands < 2 || (operands > 2 && destination_path(argv[optind], last) == last))
        usage("[-fs] source target | [-fs] source... directory");
    for (int i = optind; i < argc - 1; ++i) {
        const char* target = destination_path(argv[i], last);
        if (force)
            unlink(target);
        if ((symbolic ? symlink : link)(argv[i], target) != 0)
            warn(target);
    }
    return exit_status();
}
