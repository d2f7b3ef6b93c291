// Tests that leave things in their scratch directories, run by the runner's own test. Each prints the path of
// its directory first.
#include "abi/mount.h"
#include "abi/tmpfs.h"
#include "check.h"

static void print_directory()
{
    char here[PATH_MAX];
    CHECK_OK(__getcwd(here, sizeof(here)));
    printf("%s\n", here);
}

// A tree too deep for one path to name, a directory with more names than one read of it returns, files of
// other kinds, some closed to all, and a link to the directory above, which must not be followed.
TEST(leaves_a_tree)
{
    print_directory();
    const int top = CHECK_OK(open(".", O_RDONLY | O_DIRECTORY));
    static constexpr char LEVEL[] = "a_directory_name_of_forty_characters__";
    static_assert(sizeof(LEVEL) == 39);
    static constexpr int DEPTH = 2 * PATH_MAX / (sizeof(LEVEL) - 1);
    for (int i = 0; i < DEPTH; ++i) {
        CHECK_OK(mkdir(LEVEL, 0755));
        CHECK_OK(chdir(LEVEL));
        write_text("file", "at depth");
    }
    CHECK_OK(fchdir(top));

    static constexpr int CROWD = 300; // records of more than 32 bytes each: several reads of a directory
    CHECK_OK(mkdir("crowd", 0755));
    for (int i = 0; i < CROWD; ++i) {
        char name[64];
        snprintf(name, sizeof(name), "crowd/one_of_a_crowd_of_names_%d", i);
        write_text(name, "");
    }

    CHECK_OK(mkdir("closed", 0755));
    write_text("closed/file", "", 0);
    CHECK_OK(chmod("closed", 0));
    CHECK_OK(mkfifo("fifo", 0600));
    CHECK_OK(symlink("..", "up"));
}

static void mount_memory(const char* at)
{
    tmpfs_args args{};
    args.ta_version = TMPFS_ARGS_VERSION;
    args.ta_root_mode = 0777;
    CHECK_OK(mount(MOUNT_TMPFS, at, 0, &args, sizeof args));
    char path[PATH_MAX];
    snprintf(path, sizeof(path), "%s/file", at);
    write_text(path, "mounted");
}

TEST(leaves_a_mount_inside)
{
    print_directory();
    CHECK_OK(mkdir("on", 0755));
    mount_memory("on");
}

TEST(leaves_a_mount_on_its_directory)
{
    print_directory();
    char here[PATH_MAX];
    CHECK_OK(__getcwd(here, sizeof(here)));
    mount_memory(here);
}
