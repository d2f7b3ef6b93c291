#include "runtime.h"

static void copy_file(const char* source, const char* target)
{
    const int from = open(source, O_RDONLY);
    scope_exit close_source([&] { close(from); });

    struct stat original, existing;
    if (from < 0 || fstat(from, &original) != 0)
        return warn(source);

    const bool same = stat(target, &existing) == 0 && existing.st_dev == original.st_dev &&
                      existing.st_ino == original.st_ino;
    if (same || S_ISDIR(original.st_mode)) {
        errno = same ? EEXIST : EISDIR;
        return warn(source);
    }

    const int to = open(target, O_WRONLY | O_CREAT | O_TRUNC, original.st_mode & ACCESSPERMS);
    if (to < 0 || !copy_stream(from, to))
        warn(target);
    close(to);
}

int main(int argc, char** argv)
{
    const char* target = argv[argc - 1];
    if (argc < 3 || (argc > 3 && destination_path(argv[1], target) == target))
        usage("source target | source... directory");

    for (int i = 1; i < argc - 1; ++i)
        copy_file(argv[i], destination_path(argv[i], target));
    return exit_status();
}
