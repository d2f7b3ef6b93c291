// tee [-a] [file...]: the standard input to the standard output and to each file.
#include "runtime.h"

int main(int argc, char** argv)
{
    int flags = O_WRONLY | O_CREAT | O_TRUNC;
    for (int option; (option = getopt(argc, argv, "ai")) != -1;) {
        if (option == 'a')
            flags = O_WRONLY | O_CREAT | O_APPEND;
        else if (option == 'i')
            signal(SIGINT, SIG_IGN);
        else
            usage("[-ai] [file...]");
    }
    const int count = argc - optind;
    int* fds = static_cast<int*>(calloc(count + 1, sizeof(int)));
    fds[0] = STDOUT;
    for (int i = 0; i < count; ++i) {
        fds[i + 1] = open(argv[optind + i], flags, 0666);
        if (fds[i + 1] < 0)
            warn(argv[optind + i]);
    }
    char buffer[4096];
    for (ssize_t got; (got = read(STDIN, buffer, sizeof(buffer))) != 0;) {
        if (got < 0) {
            if (errno == EINTR)
                continue;
            die("stdin");
        }
        for (int i = 0; i <= count; ++i) {
            if (fds[i] >= 0 && !write_all(fds[i], buffer, got)) {
                warn(i == 0 ? "stdout" : argv[optind + i - 1]);
                fds[i] = -1;
            }
        }
    }
    // A file system may only report a write it had deferred when the file is closed.
    for (int i = 1; i <= count; ++i)
        if (fds[i] >= 0 && close(fds[i]) != 0)
            warn(argv[optind + i - 1]);
    return exit_status();
}
