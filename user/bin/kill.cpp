#include "runtime.h"

static int chosen_signal(const char* name)
{
    const int signo = signal_number(name);
    if (signo < 0) {
        dprintf(STDERR, "kill: %s: no such signal\n", name);
        exit(1);
    }
    return signo;
}

int main(int argc, char** argv)
{
    const bool chosen = argc > 1 && argv[1][0] == '-';
    if (argc < 2 + chosen)
        usage("[-signal] pid...");

    const int signo = chosen ? chosen_signal(argv[1] + 1) : SIGTERM;
    for (int i = 1 + chosen; i < argc; ++i) {
        if (kill(pid_t(number_argument(argv[i], INT32_MIN, INT32_MAX)), signo) != 0)
            warn(argv[i]);
    }
    return exit_status();
}
