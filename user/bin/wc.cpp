// wc [-lwc] [file...]
#include "runtime.h"

// Counts each input in one pass and prints a row for it, with a total when several files are
// named. The option flags and the column width are shared by all rows, so main settles both before
// the first call to print. count adds to the structure it is given, which must therefore start at
// zero. If a read fails, what was counted so far is still printed and added to the total.
struct counts {
    unsigned long long lines, words, bytes;
};

static bool want_lines, want_words, want_bytes;
static int width = 1; // columns line up when there is more than one number to show

static void print(const counts& c, const char* name)
{
    const char* separator = "";
    if (want_lines)
        put_format("%s%*llu", separator, width, c.lines), separator = " ";
    if (want_words)
        put_format("%s%*llu", separator, width, c.words), separator = " ";
    if (want_bytes)
        put_format("%s%*llu", separator, width, c.bytes);
    if (name)
        put_format(" %s", name);
    put('\n');
}

static bool count(int fd, counts& c)
{
    char buffer[4096];
    // Kept across reads, so a word split between two buffers counts once.
    bool in_word = false;
    for (ssize_t got; (got = read(fd, buffer, sizeof(buffer))) != 0;) {
        if (got < 0)
            return false;
        c.bytes += got;
        for (ssize_t i = 0; i < got; ++i) {
            // Newlines are counted, so a last line without one adds nothing.
            c.lines += buffer[i] == '\n';
            const bool space = isspace(buffer[i]);
            // A word is counted at its first character: "ab cd" adds one at a and one at c.
            c.words += !space && !in_word;
            in_word = !space;
        }
    }
    return true;
}

int main(int argc, char** argv)
{
    for (int option; (option = getopt(argc, argv, "lwc")) != -1;) {
        switch (option) {
        case 'l':
            want_lines = true;
            break;
        case 'w':
            want_words = true;
            break;
        case 'c':
            want_bytes = true;
            break;
        default:
            usage("[-lwc] [file...]");
        }
    }
    if (!want_lines && !want_words && !want_bytes)
        want_lines = want_words = want_bytes = true;

    // Wide enough for the total size of the files; seven columns when a size is not known beforehand.
    const int fields = want_lines + want_words + want_bytes;
    // A lone number needs no alignment and keeps a width of 1.
    if (fields > 1 || argc - optind > 1) {
        unsigned long long size = 0;
        bool known = optind < argc;
        for (int i = optind; i < argc; ++i) {
            struct stat st;
            // One operand that is missing or not a regular file makes known false for good.
            known &= stat(argv[i], &st) == 0 && S_ISREG(st.st_mode);
            if (known)
                size += st.st_size;
        }
        width = 1;
        if (!known)
            width = 7;
        // No count can exceed the bytes read, so the digits of the total size are enough: 950 and
        // 80 make 1030, which gives a width of 4.
        for (; known && size >= 10; size /= 10)
            ++width;
    }

    counts total{};
    if (optind == argc) {
        counts c{};
        if (!count(STDIN, c))
            warn("stdin");
        print(c, nullptr);
    }
    for (int i = optind; i < argc; ++i) {
        const int fd = open_input(argv[i]);
        if (fd < 0)
            continue;
        counts c{};
        if (!count(fd, c))
            warn(argv[i]);
        close_input(fd);
        print(c, argv[i]);
        total.lines += c.lines, total.words += c.words, total.bytes += c.bytes;
    }
    // This goes by the operands given, so the total appears even if some could not be opened.
    if (argc - optind > 1)
        print(total, "total");
    return flush_output() ? exit_status() : 1;
}
