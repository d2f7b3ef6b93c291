// more [file...]: shows the files a screenful at a time. At the "--More--" prompt, space shows the next
// screen, return the next line, d half a screen, q ends. Keys come from the terminal, so that the text may
// come from a pipe; when the output is no terminal, more is cat.
#include "abi/tty.h"
#include "runtime.h"

namespace {

constexpr unsigned DEFAULT_ROWS = 24, DEFAULT_COLUMNS = 80;

int keyboard = -1;
termios cooked;
unsigned rows = DEFAULT_ROWS, columns = DEFAULT_COLUMNS;

void restore_terminal()
{
    if (keyboard >= 0)
        ioctl(keyboard, TIOCSETA, &cooked);
}

// A signal that ends more, typed at the prompt or sent, gives the terminal back as it was first.
void end_by_signal(int signo)
{
    restore_terminal();
    signal(signo, SIG_DFL);
    kill(getpid(), signo); // delivered, with its default action, once this handler returns
}

// How many more lines to show, or 0 to stop.
unsigned ask_for_more()
{
    put("--More--");
    flush_output();
    termios raw = cooked;
    raw.lflag &= ~(ICANON | ECHO);
    raw.cc[VMIN] = 1;
    raw.cc[VTIME] = 0;
    ioctl(keyboard, TIOCSETA, &raw);
    char key = 'q';
    while (read(keyboard, &key, 1) < 0 && errno == EINTR)
        continue;
    restore_terminal();
    put("\r        \r");
    switch (key) {
    case ' ':
        return rows - 1;
    case '\n':
    case '\r':
        return 1;
    case 'd':
        return (rows - 1) / 2;
    case 'q':
    case 'Q':
        return 0;
    default:
        return rows - 1;
    }
}

// False once the reader asks to stop. A file that cannot be read is reported after what it gave.
bool page(int fd, const char* name)
{
    line_reader lines(fd);
    unsigned left = rows - 1;
    size_t length;
    for (const char* line; (line = lines.next(&length));) {
        // A long line takes several rows.
        const unsigned taken = length ? static_cast<unsigned>((length + columns - 1) / columns) : 1;
        if (taken > left && (left = ask_for_more()) == 0)
            return false;
        put(line, length);
        put('\n');
        left = left > taken ? left - taken : 0;
    }
    if (lines.failed) {
        const int error = errno;
        flush_output();
        errno = error;
        warn(name);
    }
    return true;
}

// A file to show, or -1. A directory is refused: some file systems give its raw entries to a read.
int open_file(const char* name)
{
    const int fd = open_input(name);
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        close_input(fd);
        errno = EISDIR;
        warn(name);
        return -1;
    }
    return fd;
}

} // namespace

int main(int argc, char** argv)
{
    for (int option; (option = getopt(argc, argv, "")) != -1;)
        usage("[file...]");
    if (!isatty(STDOUT)) {
        if (optind == argc && !copy_stream(STDIN, STDOUT))
            warn("stdin");
        for (int i = optind; i < argc; ++i) {
            const int fd = open_file(argv[i]);
            if (fd >= 0 && !copy_stream(fd, STDOUT))
                warn(argv[i]);
            if (fd >= 0)
                close_input(fd);
        }
        return exit_status();
    }
    keyboard = open("/dev/tty", O_RDONLY | O_CLOEXEC);
    if (keyboard < 0 || ioctl(keyboard, TIOCGETA, &cooked) != 0)
        die("/dev/tty");
    for (int signo : {SIGHUP, SIGINT, SIGQUIT, SIGTERM}) {
        struct sigaction old;
        if (sigaction(signo, nullptr, &old) == 0 && old.sa_handler != SIG_IGN)
            signal(signo, end_by_signal);
    }
    winsize size{};
    if (ioctl(STDOUT, TIOCGWINSZ, &size) == 0 && size.rows > 1) {
        rows = size.rows;
        columns = size.columns ? size.columns : DEFAULT_COLUMNS;
    }
    if (optind == argc) {
        page(STDIN, "stdin");
    } else {
        for (int i = optind; i < argc; ++i) {
            const int fd = open_file(argv[i]);
            if (fd < 0)
                continue;
            if (argc - optind > 1)
                put_format("::::::::::::::\n%s\n::::::::::::::\n", argv[i]);
            const bool go_on = page(fd, argv[i]);
            close_input(fd);
            if (!go_on)
                break;
        }
    }
    restore_terminal();
    return flush_output() ? exit_status() : 1;
}
