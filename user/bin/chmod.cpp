// chmod [-R] mode file...: octal or symbolic modes.
#include "directory.h"

static const char* mode_text;

// A named link is followed; one met inside a tree is passed over, since following it would change a file
// outside the tree (a link's own mode means nothing).
static void change(const char* path, bool recursive, bool named, const walk_step* above = nullptr)
{
    struct stat st;
    if ((named ? stat(path, &st) : lstat(path, &st)) != 0)
        return warn(path);
    if (S_ISLNK(st.st_mode))
        return;
    mode_t mode;
    if (!parse_mode(mode_text, st.st_mode, S_ISDIR(st.st_mode), &mode)) {
        dprintf(STDERR, "chmod: bad mode: %s\n", mode_text);
        exit(1);
    }
    if (chmod(path, mode) != 0)
        warn(path);
    if (!recursive || !S_ISDIR(st.st_mode))
        return;
    struct stat link_status;
    if (lstat(path, &link_status) == 0 && S_ISLNK(link_status.st_mode))
        return; // a link to a directory is changed, not walked
    if (walks_round(above, path, st))
        return;
    const walk_step here{st.st_dev, st.st_ino, above};
    if (!for_each_entry(path, [&](const dirent& entry) {
            if (is_dot_or_dot_dot(entry.d_name))
                return;
            char child[PATH_MAX];
            if (child_path(child, path, entry.d_name))
                change(child, true, false, &here);
        }))
        warn(path);
}

int main(int argc, char** argv)
{
    bool recursive = false;
    // A mode such as -w looks like an option: getopt sees only -R.
    int first = 1;
    for (; first < argc && strcmp(argv[first], "-R") == 0; ++first)
        recursive = true;
    if (first < argc && strcmp(argv[first], "--") == 0)
        ++first;
    if (argc - first < 2)
        usage("[-R] mode file...");
    mode_text = argv[first];
    for (int i = first + 1; i < argc; ++i)
        change(argv[i], recursive, true);
    return exit_status();
}
