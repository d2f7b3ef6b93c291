// zfw/module unload NAME: unloads a module; zfw/module load NAME: loads it, by force if it is a built-in
// unloaded by hand. Prints the error's name on failure.
#include "abi/module.h"
#include "check.h"

int main(int argc, char** argv)
{
    CHECK(argc == 3);
    int result;
    if (strcmp(argv[1], "unload") == 0) {
        result = modctl(MODCTL_UNLOAD, argv[2]);
    } else {
        CHECK(strcmp(argv[1], "load") == 0);
        modctl_load forced = {};
        forced.name = argv[2];
        forced.flags = MODCTL_F_FORCE;
        result = modctl(MODCTL_LOAD, &forced);
    }
    if (result != 0) {
        printf("%s\n", strerror(errno));
        return 1;
    }
    return 0;
}
