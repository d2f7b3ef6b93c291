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

// Whether `source` is a symbolic link to the file that `target` is the only name of: moved over it, the link
// would be all that is left, leading to itself.
static bool link_to(const char* source, const char* target)
{
    struct stat link_status, followed, replaced;
    return lstat(source, &link_status) == 0 && S_ISLNK(link_status.st_mode) && stat(source, &followed) == 0 &&
           lstat(target, &replaced) == 0 && followed.st_dev == replaced.st_dev &&
           followed.st_ino == replaced.st_ino && replaced.st_nlink == 1;
}

static void move(const char* source, const char* target)
{
    struct stat st;
    if (link_to(source, target))
        return complain(source, "a link to the file it would replace");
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
