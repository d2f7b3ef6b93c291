// ls [-1FRadilrst] [file...]: files first, then each directory's entries, sorted by name or with -t by
// time, newest first. Columns at a terminal, one name a line otherwise.
#include "abi/device.h"
#include "directory.h"

namespace {

// Turns the operands into entry records, splits them into files and directories, and sorts and
// prints each kind. For a directory, list_directory gathers the entries into a growing array,
// sorts and prints them, and with -R then calls itself on the subdirectories. The option flags are
// shared by sorting and printing, so main sets them before either starts.
constexpr size_t TERMINAL_WIDTH = 80;

bool long_form, show_hidden, directories_as_files, recursive, by_time, reversed, classify, inodes, blocks;
bool one_a_line;

// Owns both strings, which free_entries releases. The sort and realloc move entries as plain
// bytes, so a member that cannot be moved that way must not be added. Inside a directory name is
// the bare name and path has the directory in front; for an operand they are two copies of the
// same text.
struct entry {
    char* name; // as shown
    char* path; // to stat
    struct stat st;
};

// Starts from all permissions granted and strikes out those missing, so 0640 on a regular file
// gives "-rw-r-----".
void print_mode(mode_t mode)
{
    char text[] = "?rwxrwxrwx";
    // The file type, shifted down, is an index into the string; a directory's 4 picks 'd'.
    text[0] = "?pc?d?b?-?l?s?w?"[(mode & S_IFMT) >> S_IFMT_SHIFT];
    for (int i = 1; text[i]; ++i) {
        // The shift binds before the &, so i from 1 to 9 tests the bits 0400 down to 0001.
        if (!(mode & S_IRUSR >> (i - 1)))
            text[i] = '-';
    }
    // These marks come after the loop, which would otherwise overwrite them with '-' where execute
    // is missing. A capital shows that missing bit: 4755 gives "rwsr-xr-x" and 4644 gives
    // "rwSr--r--".
    if (mode & S_ISUID)
        text[3] = mode & S_IXUSR ? 's' : 'S';
    if (mode & S_ISGID)
        text[6] = mode & S_IXGRP ? 's' : 'S';
    if (mode & S_ISVTX)
        text[9] = mode & S_IXOTH ? 't' : 'T';
    put(text);
}

// The type is tested before the execute bits, because directories usually have those too and would
// be marked '*'. Zero means no mark.
char type_mark(mode_t mode)
{
    if (S_ISDIR(mode))
        return '/';
    if (S_ISLNK(mode))
        return '@';
    if (S_ISFIFO(mode))
        return '|';
    if (S_ISSOCK(mode))
        return '=';
    if (mode & (S_IXUSR | S_IXGRP | S_IXOTH))
        return '*';
    return 0;
}

// The width of a name as shown, with its mark and inode or block count.
size_t shown_width(const entry& e)
{
    // Must count exactly what print_name writes, or the columns no longer line up; change the two
    // together.
    char number[24];
    size_t width = strlen(e.name) + (classify && type_mark(e.st.st_mode) ? 1 : 0);
    if (inodes)
        width += snprintf(number, sizeof(number), "%llu ", static_cast<unsigned long long>(e.st.st_ino));
    if (blocks)
        width += snprintf(number, sizeof(number), "%lld ", static_cast<long long>((e.st.st_blocks + 1) / 2));
    return width;
}

void print_name(const entry& e)
{
    if (inodes)
        put_format("%llu ", static_cast<unsigned long long>(e.st.st_ino));
    // st_blocks counts units of 512 bytes, and adding 1 rounds up: 3 blocks show as 2.
    if (blocks)
        put_format("%lld ", static_cast<long long>((e.st.st_blocks + 1) / 2)); // kilobytes
    put(e.name);
    if (classify && type_mark(e.st.st_mode))
        put(type_mark(e.st.st_mode));
}

void print_long(const entry& e)
{
    if (inodes)
        put_format("%llu ", static_cast<unsigned long long>(e.st.st_ino));
    if (blocks)
        put_format("%4lld ", static_cast<long long>((e.st.st_blocks + 1) / 2));
    print_mode(e.st.st_mode);
    put_format(" %2u %4u %4u ", e.st.st_nlink, e.st.st_uid, e.st.st_gid);
    if (S_ISCHR(e.st.st_mode) || S_ISBLK(e.st.st_mode))
        put_format("%4u, %3u", major(e.st.st_rdev), minor(e.st.st_rdev));
    else
        put_format("%9lld", static_cast<long long>(e.st.st_size));
    put_format(" %s %s", format_time(e.st.st_mtim.tv_sec), e.name);
    if (S_ISLNK(e.st.st_mode)) {
        char target[PATH_MAX];
        // readlink does not terminate the text, so the length goes along as the precision.
        if (const ssize_t length = readlink(e.path, target, sizeof(target)); length >= 0)
            put_format(" -> %.*s", static_cast<int>(length), target);
    } else if (classify && type_mark(e.st.st_mode)) {
        put(type_mark(e.st.st_mode));
    }
    put('\n');
}

// Newer times sort first, down to the nanosecond, and equal times fall back to the name. -r turns
// the final order round, so the names among equal times are reversed as well.
int compare(const void* a, const void* b)
{
    const entry& x = *static_cast<const entry*>(a);
    const entry& y = *static_cast<const entry*>(b);
    int order = 0;
    if (by_time) {
        if (x.st.st_mtim.tv_sec != y.st.st_mtim.tv_sec)
            order = x.st.st_mtim.tv_sec > y.st.st_mtim.tv_sec ? -1 : 1;
        else if (x.st.st_mtim.tv_nsec != y.st.st_mtim.tv_nsec)
            order = x.st.st_mtim.tv_nsec > y.st.st_mtim.tv_nsec ? -1 : 1;
    }
    if (order == 0)
        order = strcmp(x.name, y.name);
    return reversed ? -order : order;
}

void sort_entries(entry* entries, size_t count)
{
    entry scratch;
    kheapsort(entries, count, sizeof(entry), compare, &scratch);
}

void print_entries(entry* entries, size_t count)
{
    if (long_form || one_a_line) {
        for (size_t i = 0; i < count; ++i) {
            if (long_form) {
                print_long(entries[i]);
            } else {
                print_name(entries[i]);
                put('\n');
            }
        }
        return;
    }
    // Columns, filled downwards.
    size_t widest = 1;
    for (size_t i = 0; i < count; ++i) {
        const size_t width = shown_width(entries[i]);
        widest = width > widest ? width : widest;
    }
    // Two spaces separate the columns. With a widest name of 18 a column takes 20, which gives 4
    // columns, and 10 entries then need (10 + 3) / 4 = 3 rows. A column wider than the terminal
    // would give 0 columns, so 1 is the least.
    const size_t column = widest + 2;
    const size_t columns = TERMINAL_WIDTH / column ? TERMINAL_WIDTH / column : 1;
    const size_t rows = (count + columns - 1) / columns;
    for (size_t row = 0; row < rows; ++row) {
        for (size_t c = 0; c < columns; ++c) {
            // With 3 rows, row 0 shows entries 0, 3, 6 and 9, and row 1 shows 1, 4 and 7 before
            // index 10 ends it.
            const size_t i = c * rows + row;
            if (i >= count)
                break;
            print_name(entries[i]);
            // Pads only when another name follows in this row, so no line ends in spaces.
            if (c + 1 < columns && i + rows < count)
                for (size_t pad = shown_width(entries[i]); pad < column; ++pad)
                    put(' ');
        }
        put('\n');
    }
}

void free_entries(entry* entries, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        free(entries[i].name);
        free(entries[i].path);
    }
    free(entries);
}

char* joined(const char* directory, const char* name)
{
    // The 2 makes room for a slash and the terminator. The directory must not be empty, because
    // its last character is looked at.
    const size_t length = strlen(directory) + strlen(name) + 2;
    char* path = static_cast<char*>(malloc(length));
    snprintf(path, length, "%s%s%s", directory, directory[strlen(directory) - 1] == '/' ? "" : "/", name);
    return path;
}

void list_directory(const char* path, const struct stat& st, bool heading, bool* first_output,
                    const walk_step* above = nullptr)
{
    entry* entries = nullptr;
    size_t count = 0, capacity = 0;
    // Without -a every name that starts with a dot is left out, "." and ".." included.
    const bool read = for_each_entry(path, [&](const dirent& found) {
        if (found.d_name[0] == '.' && !show_hidden)
            return;
        if (count == capacity) {
            capacity = capacity ? 2 * capacity : 64;
            entries = static_cast<entry*>(realloc(entries, capacity * sizeof(entry)));
        }
        // The slot is counted only after lstat succeeds, so an entry that fails is freed and its
        // slot is used again by the next one.
        entry& e = entries[count];
        e.name = strcpy(static_cast<char*>(malloc(found.d_namlen + 1)), found.d_name);
        e.path = joined(path, found.d_name);
        if (lstat(e.path, &e.st) != 0) {
            warn(e.path);
            free(e.name);
            free(e.path);
            return;
        }
        ++count;
    });
    // A directory that could not be read still goes on with whatever entries were gathered.
    if (!read)
        warn(path);
    sort_entries(entries, count);

    if (heading)
        put_format("%s%s:\n", *first_output ? "" : "\n", path);
    *first_output = false;
    if (long_form) {
        long long total = 0;
        for (size_t i = 0; i < count; ++i)
            total += entries[i].st.st_blocks;
        put_format("total %lld\n", (total + 1) / 2);
    }
    print_entries(entries, count);
    // Subdirectories follow once this listing is printed, so that listings do not mix. With -a,
    // "." and ".." are among the entries and must be skipped, or the walk would not go down. The
    // entries came from lstat, so links to directories are not followed.
    if (recursive) {
        const walk_step here{st.st_dev, st.st_ino, above};
        for (size_t i = 0; i < count; ++i) {
            const entry& e = entries[i];
            if (S_ISDIR(e.st.st_mode) && !is_dot_or_dot_dot(e.name) && !walks_round(&here, e.path, e.st))
                list_directory(e.path, e.st, true, first_output, &here);
        }
    }
    // Has to wait for the recursion, which uses the paths held in the entries.
    free_entries(entries, count);
}

} // namespace

int main(int argc, char** argv)
{
    // Set before the options are read, so that -1 can still turn it on at a terminal.
    one_a_line = !isatty(STDOUT);
    for (int option; (option = getopt(argc, argv, "1FRadilrst")) != -1;) {
        switch (option) {
        case '1':
            one_a_line = true;
            break;
        case 'F':
            classify = true;
            break;
        case 'R':
            recursive = true;
            break;
        case 'a':
            show_hidden = true;
            break;
        case 'd':
            directories_as_files = true;
            break;
        case 'i':
            inodes = true;
            break;
        case 'l':
            long_form = true;
            break;
        case 'r':
            reversed = true;
            break;
        case 's':
            blocks = true;
            break;
        case 't':
            by_time = true;
            break;
        default:
            usage("[-1FRadilrst] [file...]");
        }
    }
    static char here[] = ".";
    char* dot[] = {here};
    char** operands = optind < argc ? argv + optind : dot;
    const size_t operand_count = optind < argc ? argc - optind : 1;

    // Each array has room for every operand, since all may turn out to be of one kind.
    entry* files = static_cast<entry*>(calloc(operand_count, sizeof(entry)));
    entry* directories = static_cast<entry*>(calloc(operand_count, sizeof(entry)));
    size_t file_count = 0, directory_count = 0;
    for (size_t i = 0; i < operand_count; ++i) {
        struct stat st;
        // A named link to a directory is followed, unless it is shown as itself (-d, -l, -F).
        const bool follow = !directories_as_files && !long_form && !classify;
        // When stat fails, lstat gets a try, so a link whose target is gone is still listed as
        // itself.
        if ((follow ? stat(operands[i], &st) : lstat(operands[i], &st)) != 0 &&
            lstat(operands[i], &st) != 0) {
            warn(operands[i]);
            continue;
        }
        entry& e = S_ISDIR(st.st_mode) && !directories_as_files ? directories[directory_count++]
                                                                : files[file_count++];
        e.name = strcpy(static_cast<char*>(malloc(strlen(operands[i]) + 1)), operands[i]);
        e.path = strcpy(static_cast<char*>(malloc(strlen(operands[i]) + 1)), operands[i]);
        e.st = st;
    }
    sort_entries(files, file_count);
    sort_entries(directories, directory_count);
    print_entries(files, file_count);
    // False once files have been printed, so that a blank line sets off the first directory's
    // heading from them.
    bool first_output = file_count == 0;
    for (size_t i = 0; i < directory_count; ++i)
        list_directory(directories[i].path, directories[i].st, operand_count > 1 || recursive, &first_output);
    free_entries(files, file_count);
    free_entries(directories, directory_count);
    return flush_output() ? exit_status() : 1;
}
