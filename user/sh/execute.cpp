#include <initializer_list>
#include <optional>
#include <span>

#include "abi/tty.h"
#include "shell.h"

static constexpr int CANNOT_EXECUTE = 126, NOT_FOUND = 127;
static constexpr int NO_PIPE = -1;
static constexpr mode_t NEW_FILE_MODE = 0666;

void set_terminal_signals(uintptr_t disposition)
{
    for (int signo : {SIGINT, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU})
        signal(signo, disposition);
}

static void give_terminal_to(pid_t group) { ioctl(STDIN, TIOCSPGRP, &group); }

static void move_descriptor(int from, int to)
{
    if (from != NO_PIPE && from != to) {
        dup2(from, to);
        close(from);
    }
}

static void redirect(const redirection& wanted)
{
    const int fd = wanted.duplicates ? dup(number_argument(wanted.target))
                                     : open(wanted.target, wanted.open_flags, NEW_FILE_MODE);
    if (fd < 0)
        die(wanted.target);
    move_descriptor(fd, wanted.fd);
}

// Empty if the command is not one of the shell's own.
static std::optional<int> run_builtin(const command& simple)
{
    if (simple.word_count == 0)
        return std::nullopt;

    const char *name = simple.words[0], *argument = simple.words[1];
    if (strcmp(name, "exit") == 0)
        exit(argument ? number_argument(argument) : shell.last_status);
    if (strcmp(name, "cd") == 0) {
        if (chdir(argument ?: "/") == 0)
            return 0;
        warn(argument ?: "/");
        return 1;
    }
    if (strcmp(name, "wait") == 0) {
        while (waitpid(WAIT_ANY, nullptr, 0) > 0)
            continue;
        return 0;
    }
    return std::nullopt;
}

[[noreturn]] static void become(const command& simple)
{
    for (const redirection& wanted : std::span(simple.redirections, simple.redirection_count))
        redirect(wanted);
    if (simple.word_count == 0)
        exit(0);
    if (const auto status = run_builtin(simple))
        exit(*status);

    execvp(simple.words[0], simple.words);
    const int status = errno == ENOENT ? NOT_FOUND : CANNOT_EXECUTE;
    warn(simple.words[0]);
    exit(status);
}

// Both the shell and the child call this, since either may run first.
static void join_job(pid_t pid, pid_t leader, bool foreground)
{
    if (!shell.interactive)
        return;
    setpgid(pid, leader);
    if (foreground)
        give_terminal_to(leader);
}

// Returns the number of processes started.
static size_t start_job(const pipeline& job, pid_t* pids)
{
    const bool foreground = job.next != connector::background;
    int input = NO_PIPE;
    size_t started = 0;

    for (; started < job.command_count; ++started) {
        int ends[2] = {NO_PIPE, NO_PIPE};
        const bool piped = started + 1 == job.command_count || pipe(ends) == 0;
        const pid_t pid = piped ? fork() : -1;
        pids[started] = pid == 0 ? getpid() : pid;
        if (pid >= 0)
            join_job(pids[started], pids[0], foreground);
        else
            warn(job.commands[started].words[0] ?: "fork");

        if (pid == 0) {
            if (shell.interactive)
                set_terminal_signals(SIG_DFL);
            close(ends[0]);
            move_descriptor(input, STDIN);
            move_descriptor(ends[1], STDOUT);
            become(job.commands[started]);
        }
        close(std::exchange(input, ends[0]));
        close(ends[1]);
        if (pid < 0)
            break;
    }
    close(input);
    return started;
}

static int await(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, shell.interactive ? WUNTRACED : 0) < 0 && errno == EINTR)
        continue;

    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSTOPPED(status)) {
        dprintf(STDERR, "\n[%d] stopped\n", pid);
        return SIGNALLED + WSTOPSIG(status);
    }
    if (WTERMSIG(status) == SIGINT)
        dprintf(STDERR, "\n");
    else if (WTERMSIG(status) != SIGPIPE)
        dprintf(STDERR, "[%d] killed by signal %d%s\n", pid, WTERMSIG(status),
                WCOREDUMP(status) ? " (core dumped)" : "");
    return SIGNALLED + WTERMSIG(status);
}

int run_pipeline(const pipeline& job)
{
    const command& first = job.commands[0];
    if (job.command_count == 1 && job.next != connector::background) {
        if (first.word_count == 0 && first.redirection_count == 0)
            return shell.last_status;
        if (const auto status = run_builtin(first))
            return *status;
    }

    pid_t pids[MAX_COMMANDS];
    const size_t started = start_job(job, pids);
    int status = 0;
    if (job.next != connector::background) {
        for (pid_t pid : std::span(pids, started))
            status = await(pid);
        if (shell.interactive)
            give_terminal_to(getpgrp());
    } else if (started != 0) {
        shell.last_background = pids[started - 1];
    }
    return started == job.command_count ? status : 1;
}
