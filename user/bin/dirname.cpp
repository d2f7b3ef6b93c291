// dirname string
#include "runtime.h"

int main(int argc, char** argv)
{
    if (argc != 2)
        usage("string");
    char* path = argv[1];
    size_t length = strlen(path);
    while (length > 1 && path[length - 1] == '/')
        --length;
    while (length > 0 && path[length - 1] != '/')
        --length;
    if (length == 0) {
        put(".\n");
        return flush_output() ? 0 : 1;
    }
    while (length > 1 && path[length - 1] == '/')
        --length;
    put(path, length);
    put('\n');
    return flush_output() ? 0 : 1;
}
