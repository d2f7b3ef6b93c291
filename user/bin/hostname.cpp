// hostname [name]: shows the machine's name, or as root sets it.
#include "runtime.h"

int main(int argc, char** argv)
{
    if (argc > 2)
        usage("[name]");
    if (argc == 2) {
        if (sysctlbyname("kern.hostname", nullptr, nullptr, argv[1], strlen(argv[1])) != 0)
            die(argv[1]);
        return 0;
    }
    char name[256];
    size_t size = sizeof(name) - 1;
    if (sysctlbyname("kern.hostname", name, &size, nullptr, 0) != 0)
        die("kern.hostname");
    name[size] = '\0';
    put(name);
    put('\n');
    return flush_output() ? 0 : 1;
}
