// echo [-n] [string...]: the strings with XSI's escapes, and a newline unless -n or \c.
#include "runtime.h"

int main(int argc, char** argv)
{
    const bool newline = !(argc > 1 && strcmp(argv[1], "-n") == 0);
    const int first = newline ? 1 : 2;
    bool stopped = false;
    for (int i = first; i < argc && !stopped; ++i) {
        if (i > first)
            put(' ');
        char* out = static_cast<char*>(malloc(strlen(argv[i]) + 1));
        put(out, unescape(argv[i], out, &stopped));
        free(out);
    }
    if (newline && !stopped)
        put('\n');
    return flush_output() ? 0 : 1;
}
