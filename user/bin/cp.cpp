// cp [-Pfip] source target | cp [-Pfip] source... directory | cp -R [-Pfip] source... directory
// -R (or -r) copies trees, -p keeps modes, owners and times, -f replaces a target it cannot open, -i asks
// before replacing, and -P copies a link named as a source as a link, not what it leads to.
#include "directory.h"

namespace {

bool recursive, preserve, force, interactive, links_as_links;
// The directory a tree is being copied to: met again in the tree, it is a copy inside the source, which
// would take itself in as it grows.
struct stat copy_root;

void keep_attributes(const char* target, const struct stat& original)
{
    const timespec times[2] = {original.st_atim, original.st_mtim};
    mode_t mode = original.st_mode & 07777;
    if (lchown(target, original.st_uid, original.st_gid) != 0) {
        if (errno != EPERM)
            warn(target);
        // The copy stays its maker's: set-id bits would have it run as its maker, not as the owner.
        mode &= ~(S_ISUID | S_ISGID);
    }
    if (!S_ISLNK(original.st_mode) && chmod(target, mode) != 0)
        warn(target);
    if (utimensat(AT_FDCWD, target, times, AT_SYMLINK_NOFOLLOW) != 0)
        warn(target);
}

void copy_regular(const char* source, const char* target, const struct stat& original)
{
    const int from = open(source, O_RDONLY);
    if (from < 0)
        return warn(source);
    scope_exit close_source([&] { close(from); });

    struct stat existing;
    const bool exists = stat(target, &existing) == 0;
    if (exists && existing.st_dev == original.st_dev && existing.st_ino == original.st_ino)
        return complain(target, "the same file as the source");
    if (exists && interactive && !ask("cp: overwrite %s? ", target))
        return;
    int to = open(target, O_WRONLY | O_CREAT | O_TRUNC, original.st_mode & ACCESSPERMS);
    if (to < 0 && force && exists) {
        unlink(target);
        to = open(target, O_WRONLY | O_CREAT | O_TRUNC, original.st_mode & ACCESSPERMS);
    }
    if (to < 0)
        return warn(target);
    const bool copied = copy_stream(from, to);
    if (!copied)
        warn(target);
    // A file system may only report a write it had deferred when the file is closed.
    if (close(to) != 0 && copied)
        warn(target);
    if (preserve)
        keep_attributes(target, original);
}

void copy(const char* source, const char* target, bool top, const walk_step* above = nullptr)
{
    struct stat original;
    if ((top && !links_as_links ? stat(source, &original) : lstat(source, &original)) != 0)
        return warn(source);
    if (S_ISDIR(original.st_mode)) {
        if (!recursive)
            return complain(source, "a directory, not copied without -R");
        if (!top && original.st_dev == copy_root.st_dev && original.st_ino == copy_root.st_ino)
            return complain(source, "not copied into itself");
        if (walks_round(above, source, original))
            return;
        struct stat existing;
        const bool exists = stat(target, &existing) == 0;
        if (!exists && mkdir(target, (original.st_mode & ACCESSPERMS) | S_IRWXU) != 0)
            return warn(target);
        // Nothing goes into a file, and it keeps its own mode.
        if (exists && !S_ISDIR(existing.st_mode))
            return complain(target, "a directory does not replace a file");
        if (top && stat(target, &copy_root) != 0)
            return warn(target);
        const walk_step here{original.st_dev, original.st_ino, above};
        if (!for_each_entry(source, [&](const dirent& entry) {
                if (is_dot_or_dot_dot(entry.d_name))
                    return;
                char from[PATH_MAX], to[PATH_MAX];
                if (child_path(from, source, entry.d_name) && child_path(to, target, entry.d_name))
                    copy(from, to, false, &here);
            }))
            warn(source);
        if (preserve)
            keep_attributes(target, original);
        else
            chmod(target, original.st_mode & ACCESSPERMS);
        return;
    }
    if (S_ISLNK(original.st_mode)) {
        char link_target[PATH_MAX];
        const ssize_t length = readlink(source, link_target, sizeof(link_target) - 1);
        if (length < 0)
            return warn(source);
        link_target[length] = '\0';
        if (force)
            unlink(target);
        if (symlink(link_target, target) != 0)
            return warn(target);
        if (preserve)
            keep_attributes(target, original);
        return;
    }
    if (S_ISREG(original.st_mode) || !recursive)
        return copy_regular(source, target, original);
    // Devices and pipes inside a tree are made again, not read.
    if (mknod(target, original.st_mode, original.st_rdev) != 0 && mkfifo(target, original.st_mode) != 0)
        return warn(target);
    if (preserve)
        keep_attributes(target, original);
}

} // namespace

int main(int argc, char** argv)
{
    constexpr char USAGE[] = "[-PRfip] source target | [-PRfip] source... directory";
    for (int option; (option = getopt(argc, argv, "PRrfip")) != -1;) {
        switch (option) {
        case 'P':
            links_as_links = true;
            break;
        case 'R':
        case 'r':
            recursive = true;
            break;
        case 'f':
            force = true, interactive = false;
            break;
        case 'i':
            interactive = true, force = false;
            break;
        case 'p':
            preserve = true;
            break;
        default:
            usage(USAGE);
        }
    }
    const int operands = argc - optind;
    const char* last = argv[argc - 1];
    struct stat st;
    const bool into_directory = stat(last, &st) == 0 && S_ISDIR(st.st_mode);
    if (operands < 2 || (operands > 2 && !into_directory))
        usage(USAGE);
    for (int i = optind; i < argc - 1; ++i)
        copy(argv[i], into_directory ? destination_path(argv[i], last) : last, true);
    return exit_status();
}
