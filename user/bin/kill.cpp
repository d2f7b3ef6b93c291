/*
 * Sends one signal to each process named, or lists signals with -l, which is looked for before the
 * other options are read.
 */
#include "runtime.h"

static constexpr const char* usage_text = "[-s signal | -signal] pid... | -l [status]";

int main(int argc, char** argv)
{
    if (argc > 1 && strcmp(argv[1], "-l") == 0) {
        if (argc > 3)
            usage(usage_text);
        if (!kill_list(argc > 2 ? argv[2] : nullptr)) {
            dprintf(STDERR, "kill: %s: no such signal\n", argv[2]);
            return 1;
        }
        return 0;
    }
    int signo;
    const int first = kill_options(argc, argv, &signo);
    if (signo < 0) {
        // The name is argv[2] after a separate -s, otherwise argv[1] without its dash.
        const char* named = argc > 2 && strcmp(argv[1], "-s") == 0 ? argv[2] : argv[1] + 1;
        dprintf(STDERR, "kill: %s: no such signal\n", named);
        return 1;
    }
    if (first >= argc)
        usage(usage_text);
    for (int i = first; i < argc; ++i) {
        // The range lets negative numbers through, which kill takes as process groups.
        if (kill(pid_t(number_argument(argv[i], INT32_MIN, INT32_MAX)), signo) != 0)
            warn(argv[i]);
    }
    return exit_status();
}
