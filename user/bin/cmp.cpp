// cmp [-l | -s] file1 file2: 0 if the same, 1 if they differ, 2 on an error.
#include "runtime.h"

// Compares two inputs byte by byte, each refilled on its own when its buffer runs out, so reads of
// different sizes do not matter. The loop ends where either input ends, or at the first difference
// unless -l lists them all.
static constexpr int SAME = 0, DIFFERENT = 1, TROUBLE = 2; // usage() ends with TROUBLE too
static constexpr char ARGUMENTS[] = "[-l | -s] file1 file2";

int main(int argc, char** argv)
{
    bool list = false, silent = false;
    take_options(argc, argv, "ls", {&list, &silent}, ARGUMENTS);
    if (argc - optind != 2)
        usage(ARGUMENTS);
    const char* names[2] = {argv[optind], argv[optind + 1]};
    int fds[2];
    for (int i = 0; i < 2; ++i) {
        fds[i] = open_input(names[i]);
        if (fds[i] < 0)
            return TROUBLE;
    }
    // Byte by byte, through a buffer for each file.
    static char buffers[2][4096];
    size_t lengths[2] = {0, 0}, positions[2] = {0, 0};
    unsigned long long byte = 1, line = 1;
    int status = SAME;
    for (;;) {
        bool ended[2];
        for (int i = 0; i < 2; ++i) {
            // True at the start as well, with both values 0, so the first pass fills both buffers.
            if (positions[i] == lengths[i]) {
                const ssize_t got = read(fds[i], buffers[i], sizeof(buffers[i]));
                if (got < 0) {
                    warn(names[i]);
                    return TROUBLE;
                }
                lengths[i] = got;
                positions[i] = 0;
            }
            // Only a read of 0 bytes leaves a length of zero, so this marks the end of the file.
            ended[i] = lengths[i] == 0;
        }
        if (ended[0] || ended[1]) {
            // When both end together the status stands, since -l may already have found
            // differences.
            if (ended[0] != ended[1]) {
                if (!silent)
                    dprintf(STDERR, "cmp: EOF on %s\n", names[ended[0] ? 0 : 1]);
                status = DIFFERENT;
            }
            break;
        }
        // Unsigned, so that %o shows a byte of 0xff as 377 and not as a sign-extended int.
        const unsigned char a = buffers[0][positions[0]++], b = buffers[1][positions[1]++];
        if (a != b) {
            status = DIFFERENT;
            if (silent)
                break;
            if (!list) {
                put_format("%s %s differ: char %llu, line %llu\n", names[0], names[1], byte, line);
                break;
            }
            put_format("%llu %o %o\n", byte, a, b);
        }
        // Counted after the comparison, so a newline belongs to the line it ends.
        line += a == '\n';
        ++byte;
    }
    return flush_output() ? status : TROUBLE;
}
