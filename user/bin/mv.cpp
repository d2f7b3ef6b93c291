// mv [-fi] source target | mv [-fi] source... directory: renames, or across file systems copies with
// cp -fPpR (a link stays a link) and removes the source.
#include "runtime.h"

static bool interactive;

static bool run(const char* const* argv)
{
    const pid_t pid = fork();
    if (pid == 0) {
        execvp(argv[0], argv);
        warn(argv[0]);
        _exit(1);
    }
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

static void move(const char* source, const char* target)
{
    struct stat st;
    if (interactive && lstat(target, &st) == 0 && !ask("mv: overwrite %s? ", target))
        return;
    if (rename(source, target) == 0)
        return;
    if (errno != EXDEV)
        return warn(source);
    const char* copy[] = {"cp", "-fPpR", "--", source, target, nullptr};
    const char* remove[] = {"rm", "-Rf", "--", source, nullptr};
    if (!run(copy) || !run(remove))
        warn(source);
}

int main(int argc, char** argv)
{
    for (int option; (option = getopt(argc, argv, "fi")) != -1;) {
        if (option == 'i')
            interactive = true;
        else if (option == 'f')
            interactive = false;
        else
            usage("[-fi] source target | [-fi] source... directory");
    }
    const int operands = argc - optind;
    const char* last = argv[argc - 1];
    if (operands < 2 || (operands > 2 && destination_path(argv[optind], last) == last))
        usage("[-fi] source target | [-fi] source... directory");
    for (int i = optind; i < argc - 1; ++i)
        move(argv[i], destination_path(argv[i], last));
    return exit_status();
}
