// ln [-fs] source target | ln [-fs] source... directory
#include "runtime.h"

// The status of the directory that holds the last component of `path`.
static bool parent_status(const char* path, struct stat* st)
{
    const char* slash = strrchr(path, '/');
    if (!slash)
        return stat(".", st) == 0;
    if (slash == path)
        return stat("/", st) == 0;
    char parent[PATH_MAX];
    if (size_t(slash - path) >= sizeof(parent)) {
        errno = ENAMETOOLONG;
        return false;
    }
    memcpy(parent, path, slash - path);
    parent[slash - path] = '\0';
    return stat(parent, st) == 0;
}

// Whether two paths name one directory entry: the same name in the same directory.
static bool same_entry(const char* one, const char* other)
{
    struct stat first, second;
    return strcmp(base_name(one), base_name(other)) == 0 && parent_status(one, &first) &&
           parent_status(other, &second) && first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

// Makes the link under a name of its own beside the target and renames it over the target, so that a link
// that cannot be made (no source, a directory, another file system) leaves the target as it was.
static bool replace(const char* source, const char* target, int (*make)(const char*, const char*))
{
    const char* slash = strrchr(target, '/');
    const int directory_length = slash ? int(slash - target + 1) : 0;
    char temporary[PATH_MAX];
    if (size_t(snprintf(temporary, sizeof(temporary), "%.*s.ln%d", directory_length, target,
                        int(getpid()))) >= sizeof(temporary)) {
        errno = ENAMETOOLONG;
        return false;
    }
    if (make(source, temporary) != 0)
        return false;
    const bool renamed = rename(temporary, target) == 0;
    const int error = errno;
    unlink(temporary); // left by a failed rename, or by one between two names of the same file
    errno = error;
    return renamed;
}

int main(int argc, char** argv)
{
    bool force = false, symbolic = false;
    take_options(argc, argv, "fs", {&force, &symbolic}, "[-fs] source target | [-fs] source... directory");
    const int operands = argc - optind;
    const char* last = argv[argc - 1];
    if (operands < 2 || (operands > 2 && destination_path(argv[optind], last) == last))
        usage("[-fs] source target | [-fs] source... directory");
    const auto make = symbolic ? symlink : link;
    for (int i = optind; i < argc - 1; ++i) {
        const char* target = destination_path(argv[i], last);
        struct stat st;
        if (!force || lstat(target, &st) != 0) {
            if (make(argv[i], target) != 0)
                warn(target);
            continue;
        }
        // Replacing the target would lose the source's only name (a link in its place loses nothing).
        if (!S_ISLNK(st.st_mode) && same_entry(argv[i], target)) {
            complain(target, "is the source itself");
            continue;
        }
        if (!replace(argv[i], target, make))
            warn(target);
    }
    return exit_status();
}
