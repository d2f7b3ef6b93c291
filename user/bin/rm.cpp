#include "directory.h"

static void remove_tree(const char* path)
{
    struct stat status;
    if (lstat(path, &status) != 0)
        return warn(path);

    auto remove_entry = [&](const dirent& entry) {
        char below[2 * PATH_MAX];
        snprintf(below, sizeof(below), "%s/%s", path, entry.d_name);
        if (!is_dot_or_dot_dot(entry.d_name))
            remove_tree(below);
    };
    if (S_ISDIR(status.st_mode) ? !for_each_entry(path, remove_entry) || rmdir(path) != 0 : unlink(path) != 0)
        warn(path);
}

int main(int argc, char** argv)
{
    const bool recursive = argc > 1 && strcmp(argv[1], "-r") == 0;
    if (argc < 2 + recursive)
        usage("[-r] file...");

    for (int i = 1 + recursive; i < argc; ++i) {
        if (recursive)
            remove_tree(argv[i]);
        else if (unlink(argv[i]) != 0)
            warn(argv[i]);
    }
    return exit_status();
}
