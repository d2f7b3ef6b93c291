// head [-n lines | -c bytes] [file...]
#include "runtime.h"

// Copies the start of each input to the output, either a count of bytes in blocks of up to 4096 or
// a count of lines through line_reader. With several files main puts a heading before each, and a
// file that cannot be opened is passed over.
static void head(int fd, bool bytes, long long count)
{
    if (bytes) {
        char buffer[4096];
        while (count > 0) {
            // The last read asks only for what is left: for 5000 bytes, full reads ask for 4096
            // and then 904.
            const size_t wanted =
                count < static_cast<long long>(sizeof(buffer)) ? size_t(count) : sizeof(buffer);
            const ssize_t got = read(fd, buffer, wanted);
            if (got <= 0)
                break;
            put(buffer, got);
            count -= got;
        }
        return;
    }
    line_reader lines(fd);
    size_t length;
    for (const char* line; count > 0 && (line = lines.next(&length)); --count) {
        put(line, length);
        // A last line without a newline is shown without one.
        if (lines.ended)
            put('\n');
    }
}

int main(int argc, char** argv)
{
    long long count = 10;
    bool bytes = false;
    for (int option; (option = getopt(argc, argv, "n:c:")) != -1;) {
        if (option == '?')
            usage("[-n lines | -c bytes] [file...]");
        bytes = option == 'c';
        count = number_argument(optarg);
    }
    if (optind == argc)
        head(STDIN, bytes, count);
    for (int i = optind; i < argc; ++i) {
        const int fd = open_input(argv[i]);
        if (fd < 0)
            continue;
        if (argc - optind > 1)
            put_format("%s==> %s <==\n", i > optind ? "\n" : "", argv[i]);
        head(fd, bytes, count);
        close_input(fd);
    }
    return flush_output() ? exit_status() : 1;
}
