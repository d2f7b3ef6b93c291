// Changes of names whose outcome the host checks on the server. "excl PATH" creates a file exclusively
// twice; "fifo PATH" makes a FIFO; "hold PATH" opens a file, prints its pid and, after a line on its input,
// removes the name while it holds the file open, then closes it after another line.
#include "check.h"

static void wait_for_line()
{
    char byte;
    while (read(0, &byte, 1) == 1 && byte != '\n' && byte != '\r') {
    }
}

static const char* outcome(int result) { return result < 0 ? error_name(errno) : "ok"; }

int main(int argc, char** argv)
{
    if (argc != 3)
        die("usage: names excl|fifo|hold PATH");
    const char* what = argv[1];
    const char* path = argv[2];
    if (strcmp(what, "excl") == 0) {
        for (const char* attempt : {"first", "second"}) {
            const int fd = open(path, O_CREAT | O_EXCL | O_WRONLY, 0640);
            printf("%s %s\n", attempt, outcome(fd));
            if (fd >= 0)
                close(fd);
        }
    } else if (strcmp(what, "fifo") == 0) {
        printf("fifo %s\n", outcome(mkfifo(path, 0620)));
    } else if (strcmp(what, "hold") == 0) {
        const int fd = open(path, O_RDONLY);
        if (fd < 0)
            die("open");
        printf("pid %d\n", getpid());
        wait_for_line();
        printf("unlink %s\n", outcome(unlink(path)));
        char byte;
        printf("read %s\n", outcome(int(read(fd, &byte, 1))));
        wait_for_line();
        close(fd);
        printf("closed\n");
    } else {
        die("unknown request");
    }
    return 0;
}
