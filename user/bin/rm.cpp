// rm [-fiRr] file...: -R (or -r) removes trees, -f says nothing of missing files and asks nothing, -i asks
// before each removal.
#include "directory.h"

namespace {

// force and interactive are never both set: main clears one when it sets the other, so the later
// of -f and -i wins.
bool recursive, force, interactive;

// Whether the last component of a path, slashes at its end aside, is . or ..: "dir/./" is dir itself.
bool last_is_dot_or_dot_dot(const char* path)
{
    // In "dir/./" end drops from 6 to 5 and start stops at 4, which leaves "." with length 1. For
    // "/" the length is 0, so the root is not matched.
    size_t end = strlen(path);
    while (end > 1 && path[end - 1] == '/')
        --end;
    size_t start = end;
    while (start > 0 && path[start - 1] != '/')
        --start;
    const size_t length = end - start;
    return (length == 1 || length == 2) && strncmp(path + start, "..", length) == 0;
}

// Removes one path, calling itself for the entries of a directory. above links to the directories
// being walked, innermost first, and is null for a path from the command line.
void remove(const char* path, const walk_step* above = nullptr)
{
    struct stat st;
    // lstat does not follow a symbolic link, so a link to a directory goes to unlink below and its
    // target is left alone.
    if (lstat(path, &st) != 0) {
        if (!force || errno != ENOENT)
            warn(path);
        return;
    }
    if (S_ISDIR(st.st_mode)) {
        if (!recursive) {
            // lstat succeeded, so the reason for the warning has to be set by hand.
            errno = EISDIR;
            return warn(path);
        }
        if (walks_round(above, path, st))
            return;
        if (interactive && !ask("rm: examine files in directory %s? ", path))
            return;
        // Lives on this call's stack, which is enough because the calls that point to it return
        // first.
        const walk_step here{st.st_dev, st.st_ino, above};
        if (!for_each_entry(path, [&](const dirent& entry) {
                if (is_dot_or_dot_dot(entry.d_name))
                    return;
                char below[PATH_MAX];
                if (child_path(below, path, entry.d_name))
                    remove(below, &here);
            }))
            warn(path);
        if (interactive && !ask("rm: remove directory %s? ", path))
            return;
        // Comes after the entries, as rmdir takes only an empty directory. It is tried even if the
        // listing failed.
        if (rmdir(path) != 0)
            warn(path);
        return;
    }
    if (interactive && !ask("rm: remove %s? ", path))
        return;
    if (unlink(path) != 0)
        warn(path);
}

} // namespace

int main(int argc, char** argv)
{
    for (int option; (option = getopt(argc, argv, "fiRr")) != -1;) {
        switch (option) {
        case 'f':
            force = true, interactive = false;
            break;
        case 'i':
            interactive = true, force = false;
            break;
        case 'R':
        case 'r':
            recursive = true;
            break;
        default:
            usage("[-fiRr] file...");
        }
    }
    // With -f, an empty list of files is no error.
    if (optind == argc && !force)
        usage("[-fiRr] file...");
    for (int i = optind; i < argc; ++i) {
        if (last_is_dot_or_dot_dot(argv[i])) {
            complain(argv[i], "may not be removed");
            continue;
        }
        remove(argv[i]);
    }
    return exit_status();
}
