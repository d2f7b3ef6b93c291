// Jobs and traps: process groups and the terminal, the job table with its notices, and trap actions.
//
// A signal handler only notes that its signal arrived; the actions run between commands.
#include "abi/tty.h"
#include "shell.h"

namespace {

enum class job_state : uint8_t { running, stopped, done };

struct job_process {
    pid_t pid;
    int status;
    bool finished;
};

struct job {
    int number;
    pid_t group; // 0 without job control
    array<job_process>* processes;
    char* text;
    job_state state;
    bool notified;
};

growable<job> table;
int current_job, previous_job; // numbers for %+ and %-

// What the interactive shell ignores: ^C, the quit key and job-control stops. Its programs take them.
constexpr int JOB_SIGNALS[] = {SIGINT, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU};

bool is_job_signal(int signo)
{
    for (int job_signal : JOB_SIGNALS)
        if (signo == job_signal)
            return true;
    return false;
}

// A child of the interactive shell takes the job signals only once it runs, and an ignored signal is dropped
// when it is sent, blocked or not. So from before the fork until the child has its own dispositions, the job
// signals are blocked and caught by hold_job_signal(), which never runs: what the child is sent meanwhile
// (a ^C once its group has the terminal, kill -INT $!) waits in it. The shell ignores them again at once,
// which drops what came to it.
sigset_t mask_before_fork;
bool holding_job_signals; // in the child until it has taken its signals

void hold_job_signal(int) {}

// Trap actions by signal; 0 is EXIT. Null: the default. "": ignored.
char* actions[NSIG];
volatile bool arrived[NSIG];
bool ignored_at_start[NSIG];        // a non-interactive shell cannot trap what it was started ignoring
volatile bool keyboard_interrupted; // ^C came while it was let in

int status_of(int wait_status)
{
    if (WIFEXITED(wait_status))
        return WEXITSTATUS(wait_status);
    if (WIFSTOPPED(wait_status))
        return SIGNALLED + WSTOPSIG(wait_status);
    return SIGNALLED + WTERMSIG(wait_status);
}

job* find_job(int number)
{
    for (job& known : table)
        if (known.number == number)
            return &known;
    return nullptr;
}

job* find_by_pid(pid_t pid)
{
    for (job& known : table)
        for (job_process& process : *known.processes)
            if (process.pid == pid)
                return &known;
    return nullptr;
}

// Records a wait's result; the job's state follows its processes.
void note_status(pid_t pid, int wait_status)
{
    job* owner = find_by_pid(pid);
    if (!owner)
        return;
    bool all_done = true, any_stopped = false;
    for (job_process& process : *owner->processes) {
        if (process.pid == pid) {
            process.status = wait_status;
            process.finished = !WIFSTOPPED(wait_status);
        }
        all_done &= process.finished;
        any_stopped |= !process.finished && WIFSTOPPED(process.status);
    }
    const job_state state = all_done      ? job_state::done
                            : any_stopped ? job_state::stopped
                                          : job_state::running;
    if (state != owner->state)
        owner->notified = false;
    owner->state = state;
}

void remove_job(job* gone)
{
    const int number = gone->number;
    gone->processes->~array();
    free(gone->processes);
    free(gone->text);
    *gone = table.last();
    --table.count;
    if (current_job == number)
        current_job = std::exchange(previous_job, 0);
    if (previous_job == number)
        previous_job = 0;
}

char marker(const job& shown)
{
    return shown.number == current_job ? '+' : shown.number == previous_job ? '-' : ' ';
}

// What jobs and the notices say of a job: for one that a signal ended, what the signal did ("Terminated").
const char* describe_state(const job& shown, char (&described)[48])
{
    if (shown.state == job_state::running)
        return "Running";
    if (shown.state == job_state::stopped)
        return "Stopped";
    const int last = shown.processes->last().status;
    if (WIFEXITED(last) && WEXITSTATUS(last) == 0)
        return "Done";
    if (WIFEXITED(last)) {
        snprintf(described, sizeof(described), "Done(%d)", WEXITSTATUS(last));
        return described;
    }
    const char* core = WCOREDUMP(last) ? " (core dumped)" : "";
    if (const char* description = signal_description(WTERMSIG(last)))
        snprintf(described, sizeof(described), "%s%s", description, core);
    else
        snprintf(described, sizeof(described), "Signal %d%s", WTERMSIG(last), core);
    return described;
}

// The jobs built-in writes to the standard output, the notices before a prompt to the standard error.
void print_job(const job& shown, int fd, bool with_pid)
{
    char described[48];
    const char* state = describe_state(shown, described);
    if (with_pid)
        dprintf(fd, "[%d]%c %d %-12s %s\n", shown.number, marker(shown), shown.processes->last().pid, state,
                shown.text);
    else
        dprintf(fd, "[%d]%c %-12s %s\n", shown.number, marker(shown), state, shown.text);
}

void make_current(int number)
{
    if (current_job != number)
        previous_job = current_job;
    current_job = number;
}

job* job_from(const char* spec, const char* command)
{
    job* found = nullptr;
    if (!spec || strcmp(spec, "%%") == 0 || strcmp(spec, "%+") == 0 || strcmp(spec, "%") == 0)
        found = find_job(current_job);
    else if (strcmp(spec, "%-") == 0)
        found = find_job(previous_job);
    else if (spec[0] == '%' && isdigit(spec[1]))
        found = find_job(static_cast<int>(strtoll(spec + 1, nullptr, 10)));
    else if (isdigit(spec[0]))
        found = find_by_pid(static_cast<pid_t>(strtoll(spec, nullptr, 10)));
    else if (spec[0] == '%')
        for (job& known : table)
            if (strncmp(known.text, spec + 1, strlen(spec + 1)) == 0)
                found = &known;
    if (!found && command)
        dprintf(STDERR, "sh: %s: %s: no such job\n", command, spec ? spec : "%%");
    return found;
}

// Reaps the processes that ended or stopped, without waiting, and notes them in their jobs: ended ones would
// otherwise stay in the system's process table until a wait.
void collect_finished()
{
    for (int wait_status;;) {
        const pid_t pid = waitpid(WAIT_ANY, &wait_status, WNOHANG | WUNTRACED);
        if (pid <= 0)
            break;
        note_status(pid, wait_status);
    }
}

// A signal that came with a trap action waiting to run: 0 if none.
int trapped_signal_arrived()
{
    for (int signo = 1; signo < NSIG; ++signo)
        if (arrived[signo] && actions[signo] && *actions[signo])
            return signo;
    return 0;
}

void abandon_after_interrupt()
{
    shell.abandoning = true;
    shell.abandoned_status = shell.last_status = SIGNALLED + SIGINT;
}

// Waits for the unfinished processes of a job, or until it stops. Trap actions run once the wait is over, as
// POSIX asks (one that waits or lists jobs would change the table under this one). The wait built-in is the
// exception: there a signal with a trap action ends the wait at once, with 128 and the signal, and so does
// ^C at the prompt; the job runs on.
int wait_until_over(job* waited, bool built_in)
{
    const bool controlled = shell.interactive && !shell.in_subshell;
    while (waited->state == job_state::running && !interrupt_came()) {
        pid_t pid = 0;
        for (job_process& process : *waited->processes)
            if (!process.finished) {
                pid = process.pid;
                break;
            }
        int wait_status = 0;
        const pid_t reaped = waitpid(pid, &wait_status, controlled ? WUNTRACED : 0);
        if (reaped < 0 && errno == EINTR) {
            if (built_in && trapped_signal_arrived()) {
                // The signal may tell of this job's own end (SIGCHLD), which ends the wait as usual.
                collect_finished();
                if (waited->state == job_state::running)
                    return SIGNALLED + trapped_signal_arrived();
            }
            continue;
        }
        if (reaped < 0) {
            for (job_process& process : *waited->processes)
                process.finished = true;
            waited->state = job_state::done;
            break;
        }
        note_status(reaped, wait_status);
    }
    return status_of(waited->processes->last().status);
}

int wait_for(job* waited, bool built_in = false)
{
    const bool let_in = built_in && let_interrupts_in();
    const int status = wait_until_over(waited, built_in);
    return keep_interrupts_out(let_in) ? SIGNALLED + SIGINT : status;
}

job& add_job(pid_t group, const pid_t* pids, size_t count, const char* text)
{
    int number = 1;
    while (find_job(number))
        ++number;
    auto* processes = static_cast<array<job_process>*>(malloc(sizeof(array<job_process>)));
    new (processes) array<job_process>();
    for (size_t i = 0; i < count; ++i)
        processes->push({pids[i], 0, false});
    table.push({number, group, processes, copy_string(text ? text : ""), job_state::running, true});
    return table.last();
}

// Waits for a job that has the terminal, then takes the terminal back. A stopped job stays in the table as
// the current one; an ended one leaves it, with a word on the signal that ended it.
int wait_in_foreground(job* waited)
{
    const int status = wait_for(waited);
    hand_terminal_to(shell.shell_group);
    if (waited->state == job_state::stopped) {
        make_current(waited->number);
        dprintf(STDERR, "\n");
        print_job(*waited, STDERR, false);
        waited->notified = true;
        return status;
    }
    for (const job_process& process : *waited->processes)
        give_up_if_interrupted(process.status);
    const int last = waited->processes->last().status;
    if (WIFSIGNALED(last)) {
        if (WTERMSIG(last) == SIGINT)
            dprintf(STDERR, "\n");
        else if (WTERMSIG(last) != SIGPIPE)
            dprintf(STDERR, "[%d] killed by signal %d%s\n", waited->processes->last().pid, WTERMSIG(last),
                    WCOREDUMP(last) ? " (core dumped)" : "");
    }
    remove_job(waited);
    return status;
}

void note_signal(int signo) { arrived[signo] = true; }

void note_keyboard_interrupt(int) { keyboard_interrupted = true; }

} // namespace

void jobs_init()
{
    for (int signo = 1; signo < NSIG; ++signo) {
        struct sigaction old;
        if (sigaction(signo, nullptr, &old) == 0)
            ignored_at_start[signo] = old.sa_handler == SIG_IGN;
    }
    if (!shell.interactive)
        return;
    // Take the terminal: a shell started from another runs in a group of its own.
    for (int signo : JOB_SIGNALS)
        signal(signo, SIG_IGN);
    shell.shell_group = getpid();
    if (getpgrp() != shell.shell_group)
        setpgid(0, 0);
    hand_terminal_to(shell.shell_group);
}

void hand_terminal_to(pid_t group)
{
    if (shell.interactive && !shell.in_subshell)
        ioctl(STDIN, TIOCSPGRP, &group);
}

int wait_for_job(pid_t group, const pid_t* pids, size_t count, const char* text)
{
    return wait_in_foreground(&add_job(group, pids, count, text));
}

bool give_up_if_interrupted(int wait_status)
{
    if (!shell.interactive || shell.in_subshell || !WIFSIGNALED(wait_status) ||
        WTERMSIG(wait_status) != SIGINT)
        return false;
    if (!actions[SIGINT]) {
        abandon_after_interrupt();
    } else if (*actions[SIGINT]) {
        arrived[SIGINT] = true;
    }
    return true;
}

void add_background_job(pid_t group, const pid_t* pids, size_t count, const char* text)
{
    job& added = add_job(group, pids, count, text);
    make_current(added.number);
    if (shell.interactive && !shell.in_subshell)
        dprintf(STDERR, "[%d] %d\n", added.number, pids[count - 1]);
    // A script that starts jobs and never waits must not fill the process table with them.
    collect_finished();
}

void report_jobs()
{
    collect_finished();
    for (size_t i = 0; i < table.count;) {
        job& known = table[i];
        if (!known.notified && shell.interactive) {
            print_job(known, STDERR, false);
            known.notified = true;
        }
        if (known.state == job_state::done)
            remove_job(&known);
        else
            ++i;
    }
}

pid_t job_group(const char* spec)
{
    job* found = job_from(spec, nullptr);
    return found ? (found->group ? found->group : found->processes->last().pid) : 0;
}

int builtin_jobs(int argc, char** argv)
{
    const bool with_pid = argc > 1 && strcmp(argv[1], "-l") == 0;
    collect_finished();
    for (size_t i = 0; i < table.count;) {
        job& known = table[i];
        print_job(known, STDOUT, with_pid);
        known.notified = true;
        if (known.state == job_state::done)
            remove_job(&known);
        else
            ++i;
    }
    return 0;
}

static int resume(const char* spec, bool foreground)
{
    const char* command = foreground ? "fg" : "bg";
    if (!shell.interactive || shell.in_subshell)
        return dprintf(STDERR, "sh: %s: no job control\n", command), 1;
    job* resumed = job_from(spec, command);
    if (!resumed)
        return 1;
    for (job_process& process : *resumed->processes)
        if (!process.finished)
            process.status = 0;
    resumed->state = job_state::running;
    make_current(resumed->number);
    if (foreground) {
        dprintf(STDOUT, "%s\n", resumed->text);
        hand_terminal_to(resumed->group);
    } else {
        dprintf(STDOUT, "[%d] %s &\n", resumed->number, resumed->text);
    }
    kill(-resumed->group, SIGCONT);
    if (!foreground)
        return 0;

    return wait_in_foreground(resumed);
}

int builtin_fg(int argc, char** argv) { return resume(argc > 1 ? argv[1] : nullptr, true); }

int builtin_bg(int argc, char** argv)
{
    int status = 0;
    if (argc == 1)
        return resume(nullptr, false);
    for (int i = 1; i < argc; ++i)
        status |= resume(argv[i], false);
    return status;
}

int builtin_wait(int argc, char** argv)
{
    // A stopped job does not end by waiting: it stays in the table, for fg and bg.
    if (argc == 1) {
        for (size_t i = 0; i < table.count;) {
            job& waited = table[i];
            const int status = waited.state == job_state::stopped ? 0 : wait_for(&waited, true);
            if (waited.state == job_state::running)
                return status;
            if (waited.state == job_state::stopped)
                ++i;
            else
                remove_job(&waited); // the last job takes its place
        }
        return 0;
    }
    int status = 0;
    for (int i = 1; i < argc; ++i) {
        job* waited = job_from(argv[i], nullptr);
        if (!waited) {
            status = NOT_FOUND;
            continue;
        }
        status = wait_for(waited, true);
        if (waited->state == job_state::running)
            return status;
        if (waited->state == job_state::done)
            remove_job(waited);
    }
    return status;
}

// Traps.

void set_trap(int signo, const char* action)
{
    if (signo != 0 && ignored_at_start[signo] && !shell.interactive)
        return;
    free(std::exchange(actions[signo], action ? copy_string(action) : nullptr));
    if (signo == 0)
        return;
    if (!action) {
        signal(signo, shell.interactive && is_job_signal(signo) ? SIG_IGN : SIG_DFL);
    } else if (!*action) {
        signal(signo, SIG_IGN);
    } else {
        signal(signo, note_signal);
    }
}

// A trap on SIGINT keeps its own way: an action interrupts the call already, and '' ignores ^C.
bool let_interrupts_in()
{
    if (!shell.interactive || shell.in_subshell || actions[SIGINT])
        return false;
    keyboard_interrupted = false;
    signal(SIGINT, note_keyboard_interrupt);
    return true;
}

bool interrupt_came() { return keyboard_interrupted; }

bool interrupt_trapped() { return arrived[SIGINT] && actions[SIGINT] && *actions[SIGINT]; }

bool keep_interrupts_out(bool let_in)
{
    if (!let_in)
        return false;
    signal(SIGINT, SIG_IGN);
    if (!keyboard_interrupted)
        return false;
    keyboard_interrupted = false;
    dprintf(STDERR, "\n");
    abandon_after_interrupt();
    return true;
}

bool traps_set()
{
    for (const char* action : actions)
        if (action && *action)
            return true;
    return false;
}

void print_traps()
{
    for (int signo = 0; signo < NSIG; ++signo) {
        if (!actions[signo])
            continue;
        dprintf(STDOUT, "trap -- '%s' %s\n", actions[signo], signo ? signal_name(signo) ?: "?" : "EXIT");
    }
}

void reset_traps_in_child(bool stoppable)
{
    for (int signo = 1; signo < NSIG; ++signo) {
        if (actions[signo] && *actions[signo]) {
            free(std::exchange(actions[signo], nullptr));
            signal(signo, SIG_DFL);
        }
    }
    free(std::exchange(actions[0], nullptr));
    give_job_signals_to_programs(true);
    if (!stoppable && shell.interactive && !shell.in_subshell)
        for (int signo : {SIGTSTP, SIGTTIN, SIGTTOU})
            signal(signo, SIG_IGN);
    if (std::exchange(holding_job_signals, false)) {
        // What is still held is what a '' trap ignores: the child ignores it too.
        for (int signo : JOB_SIGNALS) {
            struct sigaction now;
            const auto held = reinterpret_cast<uintptr_t>(hold_job_signal);
            if (sigaction(signo, nullptr, &now) == 0 && now.sa_handler == held)
                signal(signo, SIG_IGN);
        }
        sigprocmask(SIG_SETMASK, &mask_before_fork, nullptr);
    }
}

void give_job_signals_to_programs(bool given)
{
    if (shell.interactive && !shell.in_subshell)
        for (int signo : JOB_SIGNALS)
            if (!actions[signo])
                signal(signo, given ? SIG_DFL : SIG_IGN);
}

pid_t fork_shell()
{
    if (!shell.interactive || shell.in_subshell)
        return fork();
    sigset_t job_signals{}, held{};
    for (int signo : JOB_SIGNALS)
        job_signals.add(signo);
    sigprocmask(SIG_BLOCK, &job_signals, &mask_before_fork);
    for (int signo : JOB_SIGNALS) {
        struct sigaction now;
        if (sigaction(signo, nullptr, &now) == 0 && now.sa_handler == SIG_IGN) {
            signal(signo, hold_job_signal);
            held.add(signo);
        }
    }
    const pid_t pid = fork();
    if (pid == 0) {
        holding_job_signals = true;
        return 0;
    }
    for (int signo : JOB_SIGNALS)
        if (held.has(signo))
            signal(signo, SIG_IGN);
    sigprocmask(SIG_SETMASK, &mask_before_fork, nullptr);
    return pid;
}

// Not while a command line is abandoned: the actions wait for the prompt.
void run_pending_traps()
{
    if (shell.abandoning)
        return;
    for (int signo = 1; signo < NSIG; ++signo) {
        if (!arrived[signo])
            continue;
        arrived[signo] = false;
        if (actions[signo] && *actions[signo]) {
            // The action may set another for its signal while it runs.
            char* action = copy_string(actions[signo]);
            const int status = shell.last_status;
            run_text(action, "trap");
            shell.last_status = status;
            free(action);
        }
    }
}

void exit_shell(int status)
{
    shell.abandoning = false;
    run_pending_traps(); // for a signal that came during the last command
    if (char* action = std::exchange(actions[0], nullptr)) {
        shell.last_status = status;
        run_text(action, "trap");
    }
    exit(status);
}
