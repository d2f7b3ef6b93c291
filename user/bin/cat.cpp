// cat [-nu] [file...]: -n numbers the lines; output is unbuffered (-u) in any case.
#include "runtime.h"

// Copies each operand to the standard output in turn. Without -n the bytes go straight from read
// to write_all; with -n they pass one at a time through the output buffer, which is flushed after
// each read so that output keeps pace with input.
static bool numbered;
static unsigned long line_number = 1;
// Kept, like the line number, across reads and files: a file that ends without a newline has its
// last line continued by the next file, under the same number.
static bool at_line_start = true;

// Copies one file; false after reporting a read error. A write error ends the program.
static bool copy(int fd, const char* name)
{
    alignas(8) static char buffer[64 * 1024];
    for (ssize_t count; (count = read(fd, buffer, sizeof(buffer))) != 0;) {
        if (count < 0) {
            if (errno == EINTR)
                continue;
            warn(name);
            return false;
        }
        if (!numbered) {
            if (!write_all(STDOUT, buffer, count))
                die("stdout");
            continue;
        }
        for (ssize_t i = 0; i < count; ++i) {
            if (at_line_start)
                put_format("%6lu\t", line_number++);
            put(buffer[i]);
            at_line_start = buffer[i] == '\n';
        }
        if (!flush_output())
            exit(1);
    }
    return true;
}

static void show(const char* name)
{
    const int fd = open_input(name);
    if (fd < 0)
        return;
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        // No call has failed here, so errno is set by hand before the warning.
        errno = EISDIR;
        warn(name);
    } else {
        copy(fd, name);
    }
    close_input(fd);
}

int main(int argc, char** argv)
{
    for (int option; (option = getopt(argc, argv, "nu")) != -1;) {
        if (option == 'n')
            numbered = true;
        else if (option != 'u')
            usage("[-nu] [file...]");
    }
    if (optind == argc)
        show("-");
    for (int i = optind; i < argc; ++i)
        show(argv[i]);
    return flush_output() ? exit_status() : 1;
}
