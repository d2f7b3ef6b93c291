#include "runtime.h"

int main(int argc, char** argv)
{
    const bool newline = argc == 1 || strcmp(argv[1], "-n") != 0;

    bool written = true;
    for (int i = newline ? 1 : 2; i < argc; ++i)
        written &= printf(i + 1 < argc ? "%s " : "%s", argv[i]) >= 0;
    if (!written || (newline && printf("\n") < 0))
        die("standard output");
    return 0;
}
