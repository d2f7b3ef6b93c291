// tail [-f] [-n [+]lines | -c [+]bytes] [file]: the end of a file, or from a line or byte on with "+".
// With -f it goes on printing what is appended.
#include "runtime.h"

static constexpr unsigned FOLLOW_PAUSE_MS = 250;

// Everything from the standard input or a file, in one block.
static char* read_all(int fd, size_t* size)
{
    size_t capacity = 4096;
    char* text = static_cast<char*>(malloc(capacity));
    *size = 0;
    for (ssize_t count; (count = read(fd, text + *size, capacity - *size)) > 0;) {
        *size += count;
        if (*size == capacity)
            text = static_cast<char*>(realloc(text, capacity *= 2));
    }
    return text;
}

int main(int argc, char** argv)
{
    long long count = 10;
    bool bytes = false, from_start = false, follow = false;
    for (int option; (option = getopt(argc, argv, "fn:c:")) != -1;) {
        if (option == 'f') {
            follow = true;
        } else if (option == 'n' || option == 'c') {
            bytes = option == 'c';
            from_start = optarg[0] == '+';
            count = number_argument(optarg + (optarg[0] == '+' || optarg[0] == '-'));
        } else {
            usage("[-f] [-n [+]lines | -c [+]bytes] [file]");
        }
    }
    if (argc - optind > 1)
        usage("[-f] [-n [+]lines | -c [+]bytes] [file]");
    const char* name = optind < argc ? argv[optind] : "-";
    const int fd = open_input(name);
    if (fd < 0)
        return 1;

    size_t size;
    char* text = read_all(fd, &size);
    size_t start = 0;
    if (bytes) {
        const size_t wanted = static_cast<size_t>(count);
        start = from_start ? (wanted ? wanted - 1 : 0) : (size > wanted ? size - wanted : 0);
    } else if (from_start) {
        for (long long line = 1; line < count && start < size; ++start)
            line += text[start] == '\n';
    } else {
        start = size;
        // A last line without its newline counts as a line.
        long long lines = size && text[size - 1] != '\n' ? 1 : 0;
        for (; start > 0; --start) {
            if (text[start - 1] == '\n' && ++lines > count)
                break;
        }
    }
    if (start < size)
        put(text + start, size - start);
    free(text);

    while (follow && flush_output()) {
        char buffer[4096];
        const ssize_t got = read(fd, buffer, sizeof(buffer));
        if (got > 0) {
            put(buffer, got);
            continue;
        }
        const timespec pause = {0, FOLLOW_PAUSE_MS * 1'000'000};
        nanosleep(&pause, nullptr);
    }
    close_input(fd);
    return flush_output() ? exit_status() : 1;
}
