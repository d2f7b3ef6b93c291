// The main() of test programs that have none of their own.
//
// Each test gets a scratch directory, which goes again afterwards with whatever the test left in it: what
// stays behind would fill the caches a little more with every run, and a test that counts memory would see
// it. A file system still mounted below it is a leftover the test must answer for: it is not entered, and
// the test fails.
#include "abi/dirent.h"
#include "check.h"

namespace {

// The way down from the scratch directory to the one being emptied, as "a/b/c".
struct scratch_path {
    char* text = nullptr;
    size_t length = 0, room = 0;

    bool empty() const { return length == 0; }

    void push(const char* name)
    {
        const size_t needed = length + 1 + strlen(name) + 1;
        if (needed > room) {
            room = max(needed, 2 * room);
            text = static_cast<char*>(realloc(text, room));
        }
        if (length)
            text[length++] = '/';
        strlcpy(text + length, name, room - length);
        length += strlen(name);
    }

    // The last name, which is cut off; it stays in `popped` until the next pop.
    const char* pop()
    {
        size_t start = length;
        while (start > 0 && text[start - 1] != '/')
            --start;
        strlcpy(popped, text + start, sizeof(popped));
        length = start ? start - 1 : 0;
        text[length] = '\0';
        return popped;
    }

    char popped[MAXNAMLEN + 1];
};

// All the records of an open directory, read from its start, in one malloc() block; null on an error.
char* read_records(int fd, size_t* size)
{
    static constexpr size_t CHUNK = 4096;
    char* records = nullptr;
    size_t used = 0;
    if (lseek(fd, 0, SEEK_SET) != 0)
        return nullptr;
    for (;;) {
        records = static_cast<char*>(realloc(records, used + CHUNK));
        const int got = getdents(fd, records + used, CHUNK);
        if (got < 0) {
            free(records);
            return nullptr;
        }
        if (got == 0)
            break;
        used += size_t(got);
    }
    *size = used;
    return records;
}

class scratch_removal {
public:
    scratch_removal(const char* root, dev_t device) : root_(root), device_(device) {}
    ~scratch_removal() { free(below_.text); }

    // False, with the reason printed, if something is left.
    bool run()
    {
        struct stat st;
        if (lstat(root_, &st) != 0)
            return errno == ENOENT || fails(nullptr, "stat");
        if (st.st_dev != device_)
            return left_mounted(nullptr);
        if (!S_ISDIR(st.st_mode))
            return unlink(root_) == 0 || fails(nullptr, "unlink");
        int fd = open(root_, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
        if (fd < 0)
            return fails(nullptr, "open");
        step next;
        while ((next = empty_one(fd)) != step::FAILED) {
            if (next == step::ENTERED)
                continue;
            if (below_.empty())
                break;
            const int above = openat(fd, "..", O_RDONLY | O_DIRECTORY, 0);
            close(fd);
            fd = above;
            const char* name = below_.pop();
            if (fd < 0 || unlinkat(fd, name, AT_REMOVEDIR) != 0) {
                fails(name, fd < 0 ? "open .." : "rmdir");
                next = step::FAILED;
                break;
            }
        }
        if (fd >= 0)
            close(fd);
        return next != step::FAILED && (rmdir(root_) == 0 || fails(nullptr, "rmdir"));
    }

private:
    const char* root_;
    dev_t device_;
    scratch_path below_; // from the scratch directory to the one being emptied

    enum class step { FAILED, ENTERED, EMPTIED };

    // Removes all but the directories in the one open as `fd`, then enters the first of those, if any.
    step empty_one(int& fd)
    {
        size_t size;
        char* records = read_records(fd, &size);
        if (!records) {
            fails(nullptr, "read");
            return step::FAILED;
        }
        bool removed = true;
        const char* subdirectory = nullptr;
        struct stat subdirectory_st;
        for (size_t offset = 0; removed && offset < size;) {
            const auto& entry = *reinterpret_cast<const dirent*>(records + offset);
            if (entry.d_reclen == 0)
                break;
            offset += entry.d_reclen;
            if (entry.d_fileno == 0 || entry.d_type == DT_WHT || strcmp(entry.d_name, ".") == 0 ||
                strcmp(entry.d_name, "..") == 0)
                continue;
            struct stat st;
            if (fstatat(fd, entry.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
                removed = errno == ENOENT || fails(entry.d_name, "stat");
            else if (st.st_dev != device_)
                removed = left_mounted(entry.d_name);
            else if (!S_ISDIR(st.st_mode))
                removed = unlinkat(fd, entry.d_name, 0) == 0 || fails(entry.d_name, "unlink");
            else if (!subdirectory) {
                subdirectory = entry.d_name;
                subdirectory_st = st;
            }
        }
        step next = step::FAILED;
        if (removed && !subdirectory)
            next = step::EMPTIED;
        else if (removed && enter(fd, subdirectory, subdirectory_st))
            next = step::ENTERED;
        free(records);
        return next;
    }

    // Into a directory seen as `seen`, and no other that has taken its name meanwhile.
    bool enter(int& fd, const char* name, const struct stat& seen)
    {
        const int inside = openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0);
        struct stat st;
        const bool same =
            inside >= 0 && fstat(inside, &st) == 0 && st.st_dev == seen.st_dev && st.st_ino == seen.st_ino;
        if (!same) {
            if (inside >= 0)
                close(inside);
            return fails(name, "enter");
        }
        close(fd);
        fd = inside;
        below_.push(name);
        return true;
    }

    void print_path(const char* name)
    {
        dprintf(STDERR, "%s", root_);
        if (!below_.empty())
            dprintf(STDERR, "/%s", below_.text);
        if (name)
            dprintf(STDERR, "/%s", name);
    }

    bool fails(const char* name, const char* what)
    {
        const int error = errno;
        print_path(name);
        dprintf(STDERR, ": %s: %s\n", what, strerror(error));
        return false;
    }

    bool left_mounted(const char* name)
    {
        print_path(name);
        dprintf(STDERR, ": a file system is left mounted here\n");
        return false;
    }
};

bool passes(const test_case& test)
{
    static constexpr mode_t OPEN_TO_ALL = ACCESSPERMS;
    char directory[32];
    for (unsigned attempt = getpid();; ++attempt) {
        snprintf(directory, sizeof(directory), "/tmp/test.%u", attempt);
        if (mkdir(directory, OPEN_TO_ALL) == 0 || errno != EEXIST)
            break;
    }
    CHECK_OK(chmod(directory, OPEN_TO_ALL));
    struct stat made;
    CHECK_OK(stat(directory, &made));

    const int status = wait_status(spawn([&] {
        CHECK_OK(chdir(directory));
        test.run();
    }));
    if (WIFSIGNALED(status))
        printf("killed by signal %d\n", WTERMSIG(status));
    const bool removed = scratch_removal(directory, made.st_dev).run();
    const bool passed = status == 0 && removed;
    printf("%s %s\n", passed ? "ok" : "FAILED", test.name);
    return passed;
}

} // namespace

int main(int argc, char** argv)
{
    int passed = 0, failed = 0;
    for (const test_case* test : link_set_tests()) {
        bool wanted = argc == 1;
        for (int i = 1; i < argc; ++i)
            wanted |= strcmp(argv[i], test->name) == 0;
        if (wanted)
            ++(passes(*test) ? passed : failed);
    }
    return failed != 0 || passed < max(argc - 1, 1);
}
