#include "runtime.h"

int main(int argc, char** argv)
{
    if (argc == 1 && !copy_stream(STDIN, STDOUT))
        warn("standard input");

    for (int i = 1; i < argc; ++i) {
        const int fd = open(argv[i], O_RDONLY);
        if (fd < 0 || !copy_stream(fd, STDOUT))
            warn(argv[i]);
        close(fd);
    }
    return exit_status();
}
