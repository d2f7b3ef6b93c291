#include "abi/device.h"
#include "directory.h"

static bool long_form, show_hidden;

static void print_mode(mode_t mode)
{
    char text[] = "?rwxrwxrwx";
    text[0] = "?pc?d?b?-?l?s?w?"[(mode & S_IFMT) >> S_IFMT_SHIFT];
    for (int i = 1; text[i]; ++i) {
        if (!(mode & S_IRUSR >> (i - 1)))
            text[i] = '-';
    }
    text[3] = mode & S_ISUID ? 's' : text[3];
    text[6] = mode & S_ISGID ? 's' : text[6];
    text[9] = mode & S_ISVTX ? 't' : text[9];
    printf("%s", text);
}

static void print_details(const char* path, const char* name)
{
    struct stat status;
    if (lstat(path, &status) != 0)
        return warn(path);

    print_mode(status.st_mode);
    printf(" %2u %4u %4u ", status.st_nlink, status.st_uid, status.st_gid);
    if (S_ISCHR(status.st_mode) || S_ISBLK(status.st_mode))
        printf("%4u, %3u", major(status.st_rdev), minor(status.st_rdev));
    else
        printf("%9lld", status.st_size);
    printf(" %s %s", format_time(status.st_mtim.tv_sec), name);

    char target[PATH_MAX];
    if (const ssize_t length = readlink(path, target, sizeof(target)); length >= 0)
        printf(" -> %.*s", length, target);
    printf("\n");
}

static void print_file(const char* path, const char* name)
{
    if (long_form)
        print_details(path, name);
    else
        printf("%s\n", name);
}

static void print_directory(const char* path)
{
    char** names = nullptr;
    size_t count = 0;
    auto collect = [&](const dirent& entry) {
        if (entry.d_name[0] == '.' && !show_hidden)
            return;
        names = static_cast<char**>(realloc(names, roundup(count + 1, 1024) * sizeof(*names)));
        if (!names || !(names[count] = static_cast<char*>(malloc(entry.d_namlen + 1))))
            die(path);
        strcpy(names[count++], entry.d_name);
    };
    if (!for_each_entry(path, collect))
        warn(path);

    char* scratch;
    auto by_name = [](const void* a, const void* b) {
        return strcmp(*static_cast<char* const*>(a), *static_cast<char* const*>(b));
    };
    kheapsort(names, count, sizeof(*names), by_name, &scratch);

    for (size_t i = 0; i < count; ++i) {
        char full_name[2 * PATH_MAX];
        snprintf(full_name, sizeof(full_name), "%s/%s", path, names[i]);
        print_file(full_name, names[i]);
        free(names[i]);
    }
    free(names);
}

int main(int argc, char** argv)
{
    int first = 1;
    for (; first < argc && argv[first][0] == '-'; ++first) {
        for (const char* letter = argv[first] + 1; *letter; ++letter) {
            if (*letter != 'a' && *letter != 'l')
                usage("[-al] [file...]");
            (*letter == 'a' ? show_hidden : long_form) = true;
        }
    }

    if (first == argc)
        print_directory(".");
    for (int i = first; i < argc; ++i) {
        struct stat status;
        if (lstat(argv[i], &status) != 0) {
            warn(argv[i]);
        } else if (!S_ISDIR(status.st_mode)) {
            print_file(argv[i], argv[i]);
        } else {
            if (argc - first > 1)
                printf("%s:\n", argv[i]);
            print_directory(argv[i]);
        }
    }
    return exit_status();
}
