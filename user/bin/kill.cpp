#include "runtime.h"

static int signal_number(const char* name)
{
    static constexpr struct {
        const char* name;
        int number;
    } signals[] = {
        {"HUP", SIGHUP},   {"INT", SIGINT},   {"QUIT", SIGQUIT}, {"ABRT", SIGABRT},
        {"KILL", SIGKILL}, {"ALRM", SIGALRM}, {"TERM", SIGTERM}, {"STOP", SIGSTOP},
        {"TSTP", SIGTSTP}, {"CONT", SIGCONT}, {"USR1", SIGUSR1}, {"USR2", SIGUSR2},
    };

    for (const auto& known : signals) {
        if (strcasecmp(name, known.name) == 0)
            return known.number;
    }
    return number_argument(name);
}

int main(int argc, char** argv)
{
    const bool chosen = argc > 1 && argv[1][0] == '-';
    if (argc < 2 + chosen)
        usage("[-signal] pid...");

    const int signo = chosen ? signal_number(argv[1] + 1) : SIGTERM;
    for (int i = 1 + chosen; i < argc; ++i) {
        if (kill(number_argument(argv[i]), signo) != 0)
            warn(argv[i]);
    }
    return exit_status();
}
