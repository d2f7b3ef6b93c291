// uniq [-c | -d | -u] [-f fields] [-s chars] [input [output]]
#include "runtime.h"

namespace {

// Holds one group of equal adjacent lines at a time, as a copy of its first line and a count. main
// compares the key of each new line with that of the held one; a match only raises the count, and
// a difference prints the old group through emit and starts a new one. Equal lines that are not
// adjacent are separate groups.
long long skip_fields, skip_chars;

// Where the comparison starts: past so many blank-separated fields and then characters.
const char* key(const char* line, size_t length, size_t* key_length)
{
    const char* at = line;
    const char* end = line + length;
    for (long long field = 0; field < skip_fields; ++field) {
        while (at < end && (*at == ' ' || *at == '\t'))
            ++at;
        // The blanks before the next field stay in the key: with one field skipped, "1 x" and "2
        // x" both give " x", but "1  x" differs. A line with too few fields gives an empty key.
        while (at < end && *at != ' ' && *at != '\t')
            ++at;
    }
    for (long long c = 0; c < skip_chars && at < end; ++c)
        ++at;
    *key_length = end - at;
    return at;
}

} // namespace

int main(int argc, char** argv)
{
    bool counts = false, repeated_only = false, unique_only = false;
    for (int option; (option = getopt(argc, argv, "cduf:s:")) != -1;) {
        switch (option) {
        case 'c':
            counts = true;
            break;
        case 'd':
            repeated_only = true;
            break;
        case 'u':
            unique_only = true;
            break;
        case 'f':
            skip_fields = number_argument(optarg);
            break;
        case 's':
            skip_chars = number_argument(optarg);
            break;
        default:
            usage("[-c | -d | -u] [-f fields] [-s chars] [input [output]]");
        }
    }
    // The input is opened first, so a failure here leaves the output file untouched.
    const int fd = optind < argc ? open_input(argv[optind]) : STDIN;
    if (fd < 0)
        return 1;
    if (optind + 1 < argc) {
        const int out = open(argv[optind + 1], O_WRONLY | O_CREAT | O_TRUNC, 0666);
        if (out < 0)
            die(argv[optind + 1]);
        dup2(out, STDOUT);
        close(out);
    }

    line_reader lines(fd);
    char* previous = nullptr;
    size_t previous_length = 0;
    long long repeats = 0;
    auto emit = [&] {
        // previous is null until a line has been read, so the first call, and the last one on
        // empty input, print nothing.
        if (!previous || (repeated_only && repeats < 2) || (unique_only && repeats > 1))
            return;
        if (counts)
            put_format("%7lld ", repeats);
        put(previous, previous_length);
        put('\n');
    };
    size_t length;
    for (const char* line; (line = lines.next(&length));) {
        size_t a_length = 0, b_length = 0;
        const char* a = previous ? key(previous, previous_length, &a_length) : nullptr;
        const char* b = key(line, length, &b_length);
        if (a && a_length == b_length && memcmp(a, b, a_length) == 0) {
            ++repeats;
            continue;
        }
        // emit reads the held line, so it must come before the free.
        emit();
        free(previous);
        previous = static_cast<char*>(malloc(length + 1));
        memcpy(previous, line, length);
        previous_length = length;
        repeats = 1;
    }
    // The last group has no differing line after it to print it.
    emit();
    return flush_output() ? exit_status() : 1;
}
