// The runner's scratch directories go after their tests with whatever the tests left in them, but a file
// system a test left mounted there is not entered: the test fails instead.
#include "abi/mount.h"
#include "check.h"

// Runs one test of the program that leaves things behind, with its output, standard error too, in `output`:
// the directory it ran in on the first line, then what the runner says. Returns the raw status.
static int run_leftovers(const char* test, char (&output)[1024])
{
    int channel[2];
    CHECK_OK(pipe(channel));
    const pid_t child = spawn([&] {
        CHECK_OK(dup2(channel[1], STDOUT));
        CHECK_OK(dup2(channel[1], STDERR));
        const char* const argv[] = {"leftovers", test, nullptr};
        CHECK_OK(execve("/tests/runner/leftovers", argv, environ));
    });
    CHECK_OK(close(channel[1]));
    size_t used = 0;
    for (ssize_t got; (got = CHECK_OK(read(channel[0], output + used, sizeof(output) - 1 - used))) > 0;)
        used += size_t(got);
    output[used] = '\0';
    CHECK_OK(close(channel[0]));
    return wait_status(child);
}

// The first line of `output`, cut off; the rest is returned.
static const char* cut_first_line(char* output)
{
    char* end = strchr(output, '\n');
    CHECK(end != nullptr);
    *end = '\0';
    return end + 1;
}

TEST(what_a_test_leaves_goes_with_its_directory)
{
    write_text("kept", "reached only through a link the test left");
    char output[1024];
    const int status = run_leftovers("leaves_a_tree", output);
    const char* said = cut_first_line(output);
    CHECK_TEXT(said, "ok leaves_a_tree\n");
    CHECK_EQ(status, 0);
    struct stat st;
    CHECK_ERROR(lstat(output, &st), ENOENT);
    CHECK_OK(stat("kept", &st));
}

TEST(a_file_system_left_mounted_fails_its_test)
{
    const struct {
        const char* test;
        const char* mount_point; // below the test's directory
    } rows[] = {{"leaves_a_mount_inside", "/on"}, {"leaves_a_mount_on_its_directory", ""}};
    for (const auto& row : rows) {
        check_context("%s", row.test);
        char output[1024];
        const int status = run_leftovers(row.test, output);
        const char* said = cut_first_line(output);
        char mounted[PATH_MAX], expected[PATH_MAX + 128];
        snprintf(mounted, sizeof(mounted), "%s%s", output, row.mount_point);
        snprintf(expected, sizeof(expected), "%s: a file system is left mounted here\nFAILED %s\n", mounted,
                 row.test);
        CHECK_TEXT(said, expected);
        CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 1);

        char file[PATH_MAX + 8];
        snprintf(file, sizeof(file), "%s/file", mounted);
        CHECK_TEXT(read_file(file), "mounted");
        CHECK_OK(unmount(mounted, 0));
        if (*row.mount_point)
            CHECK_OK(rmdir(mounted));
        CHECK_OK(rmdir(output));
    }
}
