// The first process: sets up the console and the root, keeps a shell running and reaps orphans.
// In a single-user boot (-s) the root stays read-only.
#include "abi/mount.h"
#include "abi/tty.h"
#include "runtime.h"

static constexpr char CONSOLE[] = "/dev/console";
static constexpr char ROOT_OPTIONS[] = "/etc/root-options";
static constexpr char START_UP[] = "/etc/rc";
static constexpr int SHELL_MISSING = 127;
// A shell that ends sooner than this after it started, this many times in a row, is broken (a damaged
// program, a profile that ends it): init waits before the next, rather than start shells as fast as it can.
static constexpr int64_t QUICK_END_NS = 1'000'000'000;
static constexpr int QUICK_ENDS_IN_A_ROW = 5;
static constexpr timespec BROKEN_SHELL_PAUSE = {.tv_sec = 10};

static int64_t now_ns()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1'000'000'000LL + now.tv_nsec;
}

// The console is revoked whenever a session ends, so it is opened anew for each use.
static void open_console()
{
    for (int fd = STDIN; fd <= STDERR; ++fd)
        close(fd);
    dup(dup(open(CONSOLE, O_RDWR)));
}

static void make_root_writable()
{
    char options[128] = "";
    if (const int fd = open(ROOT_OPTIONS, O_RDONLY); fd >= 0) {
        read(fd, options, sizeof(options) - 1);
        close(fd);
    }

    uint32_t flags = MNT_UPDATE;
    if (!parse_mount_options(options, &flags))
        dprintf(STDERR, "init: %s: unknown option\n", ROOT_OPTIONS);
    if (mount_ffs(nullptr, "/", flags) != 0)
        warn("cannot make the root writable");
}

// The system's own start-up commands, when it has them, before the first shell.
static void run_start_up()
{
    struct stat st;
    if (stat(START_UP, &st) != 0)
        return;
    static constexpr const char* argv[] = {"sh", START_UP, nullptr};
    const pid_t pid = fork();
    if (pid == 0) {
        execvp("/bin/sh", argv);
        warn("/bin/sh");
        exit(SHELL_MISSING);
    }
    int status = 0;
    while (pid > 0 && waitpid(pid, &status, 0) != pid)
        continue;
}

[[noreturn]] static void run_shell()
{
    static constexpr const char* argv[] = {"-sh", nullptr};

    setsid();
    open_console();
    if (ioctl(STDIN, TIOCSCTTY, nullptr) != 0)
        warn(CONSOLE);
    execvp("/bin/sh", argv);
    warn("/bin/sh");
    exit(SHELL_MISSING);
}

int main(int argc, char** argv)
{
    open_console();
    if (argc < 2 || strcmp(argv[1], "-s") != 0) {
        make_root_writable();
        run_start_up();
    }

    for (int quick_ends = 0;;) {
        const int64_t started = now_ns();
        const pid_t shell = fork();
        if (shell == 0)
            run_shell();

        int status = 0;
        while (shell > 0 && waitpid(WAIT_ANY, &status, 0) != shell)
            continue;
        quick_ends = now_ns() - started < QUICK_END_NS ? quick_ends + 1 : 0;
        const bool missing = WIFEXITED(status) && WEXITSTATUS(status) == SHELL_MISSING;
        if (shell < 0 || missing || quick_ends == QUICK_ENDS_IN_A_ROW) {
            if (!missing && shell > 0) {
                open_console();
                dprintf(STDERR, "init: the shell ends as soon as it starts; waiting\n");
            }
            nanosleep(&BROKEN_SHELL_PAUSE, nullptr);
            quick_ends = 0;
        }
    }
}
