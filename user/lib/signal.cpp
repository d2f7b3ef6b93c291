#include "runtime.h"

struct ucontext_t;

extern "C" {
void signal_entry();
void signal_trampoline();
}

static uintptr_t handlers[NSIG];

extern "C" void run_signal_handler(int signo, siginfo_t* info, ucontext_t* context)
{
    const int interrupted_errno = errno;
    reinterpret_cast<decltype(&run_signal_handler)>(handlers[signo])(signo, info, context);
    errno = interrupted_errno;
}

int sigaction(int signo, const struct sigaction* action, struct sigaction* old_action)
{
    const auto entry = reinterpret_cast<uintptr_t>(signal_entry);
    const bool exists = signo > 0 && signo < NSIG;
    const uintptr_t old_handler = exists ? handlers[signo] : SIG_DFL;

    struct sigaction routed;
    if (exists && action && action->sa_handler != SIG_DFL && action->sa_handler != SIG_IGN) {
        routed = *action;
        handlers[signo] = std::exchange(routed.sa_handler, entry);
        action = &routed;
    }
    if (__sigaction_sigtramp(signo, action, old_action, reinterpret_cast<void*>(signal_trampoline),
                             SIGTRAMP_SIGINFO) != 0)
        return -1;
    if (old_action && old_action->sa_handler == entry)
        old_action->sa_handler = old_handler;
    return 0;
}

int signal(int signo, uintptr_t disposition, int flags)
{
    const struct sigaction action = {.sa_handler = disposition, .sa_flags = flags};
    return sigaction(signo, &action, nullptr);
}
