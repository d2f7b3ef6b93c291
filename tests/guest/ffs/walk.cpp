// walk [-l] DIRECTORY: prints each name below it with its mode, and a file's size and checksum or a link's
// text; with -l also the owner, group, link count and modification time of each. What cannot be read is
// reported with its error number.
#include "check.h"
#include "directory.h"

static constexpr int DEEPEST = 16;
static bool long_form;
static char path[MAXPATHLEN];
static uint32_t buffer[16 * 1024];

static void report_error() { printf("%s error %d\n", path, errno); }

// What -l adds after the mode.
static void print_details(const struct stat& status)
{
    if (!long_form)
        return;
    printf(" %u %u %u %lld", unsigned(status.st_uid), unsigned(status.st_gid), unsigned(status.st_nlink),
           static_cast<long long>(status.st_mtim.tv_sec));
    if (S_ISCHR(status.st_mode) || S_ISBLK(status.st_mode))
        printf(" %llx", static_cast<unsigned long long>(status.st_rdev));
}

// The sum of each word times its number, counting from 1.
static void print_checksum(const struct stat& status)
{
    const int fd = open(path, O_RDONLY);
    uint32_t sum = 0, number = 0;
    ssize_t size;
    while ((size = read(fd, buffer, sizeof buffer)) > 0) {
        memset(reinterpret_cast<char*>(buffer) + size, 0, -size % sizeof *buffer);
        for (size_t i = 0; i * sizeof *buffer < size_t(size); i++)
            sum += buffer[i] * ++number;
    }
    if (size < 0)
        return report_error(), void(close(fd));
    printf("%s %o", path, status.st_mode);
    print_details(status);
    printf(" %lld %u\n", status.st_size, sum);
    close(fd);
}

static void visit(int depth)
{
    struct stat status;
    if (lstat(path, &status) != 0)
        return report_error();
    if (S_ISREG(status.st_mode))
        return print_checksum(status);
    if (S_ISLNK(status.st_mode)) {
        char* text = reinterpret_cast<char*>(buffer);
        const int length = readlink(path, text, MAXPATHLEN);
        text[max(length, 0)] = '\0';
        return length < 0 ? report_error() : void(printf("%s %s\n", path, text));
    }
    if (depth > 0) {
        printf("%s %o", path, status.st_mode);
        print_details(status);
        printf("\n");
    }

    const size_t length = strlen(path);
    const auto descend = [=](const dirent& entry) {
        snprintf(path + length, sizeof path - length, "/%s", entry.d_name);
        if (!is_dot_or_dot_dot(entry.d_name))
            visit(depth + 1);
        path[length] = '\0';
    };
    if (S_ISDIR(status.st_mode) && depth < DEEPEST && !for_each_entry(path, descend))
        report_error();
}

int main(int argc, char** argv)
{
    long_form = argc == 3 && strcmp(argv[1], "-l") == 0;
    if (argc != 2 + long_form)
        usage("[-l] directory");
    CHECK_OK(chdir(argv[argc - 1]));
    path[0] = '.';
    visit(0);
    return 0;
}
