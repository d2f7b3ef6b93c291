// env [-i] [name=value]... [command [argument...]]: runs the command in a changed environment, or prints it.
#include "runtime.h"

static constexpr int NOT_RUN = 126, NOT_FOUND = 127;

int main(int argc, char** argv)
{
    int first = 1;
    bool empty = false;
    if (first < argc && (strcmp(argv[first], "-i") == 0 || strcmp(argv[first], "-") == 0))
        empty = true, ++first;
    if (first < argc && strcmp(argv[first], "--") == 0)
        ++first;

    size_t count = 0;
    for (char** entry = environ; !empty && *entry; ++entry)
        ++count;
    // The slots cover the inherited entries, at most one new entry per argument, and the closing
    // null.
    char** environment = static_cast<char**>(calloc(count + argc + 1, sizeof(char*)));
    size_t used = 0;
    for (char** entry = environ; !empty && *entry; ++entry)
        environment[used++] = *entry;
    for (; first < argc && strchr(argv[first], '='); ++first) {
        // The length takes in the =, so A=1 is compared on "A=" and can't replace an entry such as
        // AB=2.
        const size_t name_length = strchr(argv[first], '=') - argv[first] + 1;
        size_t i = 0;
        while (i < used && strncmp(environment[i], argv[first], name_length) != 0)
            ++i;
        // At i == used no entry had the name, so the assignment is appended and used grows;
        // otherwise it replaces the old one.
        environment[i] = argv[first];
        used += i == used;
    }
    environment[used] = nullptr;
    if (first == argc) {
        for (size_t i = 0; i < used; ++i)
            put_format("%s\n", environment[i]);
        return flush_output() ? 0 : 1;
    }
    // This must precede execvp, which passes environ to the command and returns only on failure.
    environ = environment;
    execvp(argv[first], argv + first);
    warn(argv[first]);
    return errno == ENOENT ? NOT_FOUND : NOT_RUN;
}
