// sh [-c command | script]. Started under a name that begins with "-", it first runs /.profile.
#include "abi/tty.h"
#include "shell.h"

static constexpr int SYNTAX_ERROR = 2;

shell_state shell;

static void run_line(const char* line)
{
    static pipeline job;

    for (connector after = connector::sequence; *line; after = job.next) {
        if (!parse_pipeline(&line, &job)) {
            shell.last_status = SYNTAX_ERROR;
            return;
        }
        if (after != (shell.last_status == 0 ? connector::or_else : connector::and_then))
            shell.last_status = run_pipeline(job);
        if (shell.last_status == SIGNALLED + SIGINT)
            return;
    }
}

// A byte at a time, so that what follows the line is left for the commands. False at the end of the input.
static bool read_line(int fd, char (&line)[MAX_LINE + 1])
{
    size_t length = 0;
    ssize_t count;
    for (char c; (count = read(fd, &c, 1)) == 1 && c != '\n'; ++length) {
        if (length < MAX_LINE)
            line[length] = c;
    }

    const bool interrupted = count < 0 && errno == EINTR;
    if (interrupted || length > MAX_LINE)
        dprintf(STDERR, interrupted ? "\n" : "sh: line too long\n");
    line[interrupted || length > MAX_LINE ? 0 : length] = '\0';
    return count == 1 || length != 0 || interrupted;
}

static void run_input(int fd, bool prompt)
{
    for (char line[MAX_LINE + 1];;) {
        while (waitpid(WAIT_ANY, nullptr, WNOHANG) > 0)
            continue;
        if (prompt)
            dprintf(STDERR, "# ");
        if (!read_line(fd, line))
            return;
        run_line(line);
    }
}

static bool run_script(const char* path)
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    run_input(fd, false);
    close(fd);
    return true;
}

int main(int argc, char** argv)
{
    if (argc > 1 && strcmp(argv[1], "-c") == 0) {
        if (argc != 3)
            usage("[-c command | script]");
        run_line(argv[2]);
    } else if (argc > 1) {
        if (!run_script(argv[1]))
            die(argv[1]);
    } else {
        pid_t foreground = 0;
        shell.interactive = ioctl(STDIN, TIOCGPGRP, &foreground) == 0;
        if (shell.interactive) {
            set_terminal_signals(SIG_IGN);
            signal(
                SIGINT, +[](int) {}); // ends the read of a half-typed line
        }
        if (argc == 1 && argv[0][0] == '-')
            run_script("/.profile");
        run_input(STDIN, shell.interactive);
    }
    return shell.last_status;
}
