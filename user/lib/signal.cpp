/*
 * Routes caught signals through one common entry point and translates between signal numbers,
 * names and descriptions. sigaction() keeps the program's handler in a table and gives the kernel
 * signal_entry in its place; run_signal_handler() then finds the handler by signal number. The
 * kill helpers parse and print on top of the name table, whose index is the signal number.
 */
#include <array>

#include "runtime.h"

struct ucontext_t;

extern "C" {
void signal_entry();
void signal_trampoline();
}

// Indexed by signal number. An entry stays behind when the signal goes back to SIG_DFL or SIG_IGN,
// so it counts only while the kernel holds signal_entry for that signal.
static uintptr_t handlers[NSIG];

extern "C" void run_signal_handler(int signo, siginfo_t* info, ucontext_t* context)
{
    // A handler may interrupt code between a failed call and its look at errno, so the handler's
    // own calls must not change the value.
    const int interrupted_errno = errno;
    reinterpret_cast<decltype(&run_signal_handler)>(handlers[signo])(signo, info, context);
    errno = interrupted_errno;
}

int sigaction(int signo, const struct sigaction* action, struct sigaction* old_action)
{
    const auto entry = reinterpret_cast<uintptr_t>(signal_entry);
    const bool exists = signo > 0 && signo < NSIG;
    // Read before the table is overwritten below; otherwise the caller would get its new handler
    // back as the old one.
    const uintptr_t old_handler = exists ? handlers[signo] : SIG_DFL;

    struct sigaction routed;
    if (exists && action && action->sa_handler != SIG_DFL && action->sa_handler != SIG_IGN) {
        routed = *action;
        // Stored before the kernel call, so a signal that arrives as soon as the entry is
        // installed finds its handler.
        handlers[signo] = std::exchange(routed.sa_handler, entry);
        action = &routed;
    }
    if (__sigaction_sigtramp(signo, action, old_action, reinterpret_cast<void*>(signal_trampoline),
                             SIGTRAMP_SIGINFO) != 0)
        return -1;
    // The kernel knows only the common entry; callers must see the handler they installed, or
    // restoring it later would make the entry call itself.
    if (old_action && old_action->sa_handler == entry)
        old_action->sa_handler = old_handler;
    return 0;
}

int signal(int signo, uintptr_t disposition, int flags)
{
    const struct sigaction action = {.sa_handler = disposition, .sa_flags = flags};
    return sigaction(signo, &action, nullptr);
}

namespace {

constexpr const char* signal_names[] = {
    nullptr, "HUP", "INT",  "QUIT", "ILL",    "TRAP", "ABRT",  "EMT",  "FPE",  "KILL", "BUS",
    "SEGV",  "SYS", "PIPE", "ALRM", "TERM",   "URG",  "STOP",  "TSTP", "CONT", "CHLD", "TTIN",
    "TTOU",  "IO",  "XCPU", "XFSZ", "VTALRM", "PROF", "WINCH", "INFO", "USR1", "USR2", "PWR",
};
static_assert(std::size(signal_names) == SIGPWR + 1);

// What a shell says of a job that the signal ended or stopped.
constexpr const char* signal_descriptions[] = {
    nullptr,
    "Hangup",
    "Interrupt",
    "Quit",
    "Illegal instruction",
    "Trace trap",
    "Abort trap",
    "EMT trap",
    "Floating point exception",
    "Killed",
    "Bus error",
    "Segmentation fault",
    "Bad system call",
    "Broken pipe",
    "Alarm clock",
    "Terminated",
    "Urgent I/O condition",
    "Stopped (signal)",
    "Stopped",
    "Continued",
    "Child exited",
    "Stopped (tty input)",
    "Stopped (tty output)",
    "I/O possible",
    "CPU time limit exceeded",
    "File size limit exceeded",
    "Virtual timer expired",
    "Profiling timer expired",
    "Window size changed",
    "Information request",
    "User defined signal 1",
    "User defined signal 2",
    "Power failure",
};
static_assert(std::size(signal_descriptions) == std::size(signal_names));

} // namespace

const char* signal_name(int signo)
{
    return signo > 0 && size_t(signo) < std::size(signal_names) ? signal_names[signo] : nullptr;
}

const char* signal_description(int signo)
{
    return signo > 0 && size_t(signo) < std::size(signal_descriptions) ? signal_descriptions[signo] : nullptr;
}

int signal_number(const char* name)
{
    if (isdigit(*name)) {
        char* end;
        const long long number = strtoll(name, &end, 10);
        // strtoll() saturates on overflow, so a huge number is still refused here. 0 passes,
        // though it has no name.
        return *end || number >= NSIG ? -1 : static_cast<int>(number);
    }
    if (strncasecmp(name, "SIG", 3) == 0)
        name += 3;
    // Starts at 1 because slot 0 is null, which strcasecmp() cannot take.
    for (int signo = 1; size_t(signo) < std::size(signal_names); ++signo) {
        if (strcasecmp(name, signal_names[signo]) == 0)
            return signo;
    }
    return -1;
}

int kill_options(int argc, char** argv, int* signo)
{
    *signo = SIGTERM;
    int first = 1;
    if (argc > 2 && strcmp(argv[1], "-s") == 0) {
        *signo = signal_number(argv[2]);
        first = 3;
    } else if (argc > 1 && argv[1][0] == '-' && argv[1][1] && strcmp(argv[1], "--") != 0) {
        *signo = signal_number(argv[1] + 1);
        first = 2;
    }
    // After the options, "--" lets a negative operand name a process group.
    if (first < argc && strcmp(argv[first], "--") == 0)
        ++first;
    // For "kill -9 -- -5" this is 3, the index of "-5"; without operands it equals argc.
    return first;
}

bool kill_list(const char* operand)
{
    // The status of a process that a signal ended is this plus the signal.
    constexpr long long signalled_status = 128;
    if (!operand) {
        for (int signo = 1; signal_name(signo); ++signo)
            dprintf(STDOUT, "%s%c", signal_name(signo), signal_name(signo + 1) ? ' ' : '\n');
        return true;
    }
    char* end;
    const long long status = strtoll(operand, &end, 10);
    // strtoll() would take leading blanks or a sign; the digit test refuses those and an empty
    // operand.
    if (!isdigit(*operand) || *end)
        return false;
    // 143 becomes 15, "TERM"; 15 itself stays as it is.
    const long long signo = status > signalled_status ? status - signalled_status : status;
    const char* name = signo < NSIG ? signal_name(static_cast<int>(signo)) : nullptr;
    if (!name)
        return false;
    dprintf(STDOUT, "%s\n", name);
    return true;
}
