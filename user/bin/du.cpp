// du [-a | -s] [-Hkx] [file...]: the space that files and directories take, in 512-byte blocks or, with -k,
// kilobytes. A file with several links counts once. -H follows a link named as an operand, and -x leaves
// out what lies on other file systems than the operand.
#include "directory.h"

namespace {

constexpr unsigned BLOCK = 512, KILOBYTE = 1024;

bool all_files, summary_only, kilobytes, follow_named, one_file_system;

struct seen_inode {
    dev_t device;
    ino_t inode;
};
seen_inode* seen;
size_t seen_count, seen_capacity;

bool first_sight(const struct stat& st)
{
    if (st.st_nlink < 2 || S_ISDIR(st.st_mode))
        return true;
    for (size_t i = 0; i < seen_count; ++i)
        if (seen[i].device == st.st_dev && seen[i].inode == st.st_ino)
            return false;
    if (seen_count == seen_capacity) {
        seen_capacity = seen_capacity ? 2 * seen_capacity : 64;
        seen = static_cast<seen_inode*>(realloc(seen, seen_capacity * sizeof(seen_inode)));
    }
    seen[seen_count++] = {st.st_dev, st.st_ino};
    return true;
}

void report(unsigned long long bytes, const char* path)
{
    const unsigned unit = kilobytes ? KILOBYTE : BLOCK;
    put_format("%llu\t%s\n", (bytes + unit - 1) / unit, path);
}

// The bytes allocated below `path`, printing directories (and with -a files) on the way.
unsigned long long walk(const char* path, bool top, dev_t device = 0, const walk_step* above = nullptr)
{
    struct stat st;
    if ((top && follow_named ? stat(path, &st) : lstat(path, &st)) != 0) {
        warn(path);
        return 0;
    }
    if (top)
        device = st.st_dev;
    else if (one_file_system && st.st_dev != device)
        return 0;
    unsigned long long bytes = first_sight(st) ? static_cast<unsigned long long>(st.st_blocks) * BLOCK : 0;
    if (!S_ISDIR(st.st_mode)) {
        if ((all_files && !summary_only) || top)
            report(bytes, path);
        return bytes;
    }
    if (walks_round(above, path, st))
        return 0; // counted where it was entered first
    const walk_step here{st.st_dev, st.st_ino, above};
    if (!for_each_entry(path, [&](const dirent& entry) {
            if (is_dot_or_dot_dot(entry.d_name))
                return;
            char child[PATH_MAX];
            if (child_path(child, path, entry.d_name))
                bytes += walk(child, false, device, &here);
        }))
        warn(path);
    if (!summary_only || top)
        report(bytes, path);
    return bytes;
}

} // namespace

int main(int argc, char** argv)
{
    take_options(argc, argv, "askxH",
                 {&all_files, &summary_only, &kilobytes, &one_file_system, &follow_named},
                 "[-a | -s] [-Hkx] [file...]");
    if (optind == argc)
        walk(".", true);
    for (int i = optind; i < argc; ++i)
        walk(argv[i], true);
    return flush_output() ? exit_status() : 1;
}
