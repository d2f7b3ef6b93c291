// basename string [suffix]
#include "runtime.h"

// Trims trailing slashes in place, takes the last component, and drops a suffix by shortening the
// length to print.
int main(int argc, char** argv)
{
    if (argc < 2 || argc > 3)
        usage("string [suffix]");
    char* path = argv[1];
    size_t length = strlen(path);
    while (length > 1 && path[length - 1] == '/')
        path[--length] = '\0';
    const char* base = length == 1 && path[0] == '/' ? path : base_name(path);
    size_t base_length = strlen(base);
    if (argc == 3) {
        const size_t suffix = strlen(argv[2]);
        // The suffix must be strictly shorter, so a name equal to its suffix stays whole: .c with
        // suffix .c prints .c.
        if (suffix < base_length && strcmp(base + base_length - suffix, argv[2]) == 0)
            base_length -= suffix;
    }
    put(base, base_length);
    put('\n');
    return flush_output() ? 0 : 1;
}
