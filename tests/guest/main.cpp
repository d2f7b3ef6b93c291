// The main() of test programs that have none of their own.
#include "check.h"

static bool passes(const test_case& test)
{
    char directory[32];
    const int status = wait_status(spawn([&] {
        static constexpr mode_t OPEN_TO_ALL = ACCESSPERMS;
        for (unsigned attempt = getpid();; ++attempt) {
            snprintf(directory, sizeof(directory), "/tmp/test.%u", attempt);
            if (mkdir(directory, OPEN_TO_ALL) == 0 || errno != EEXIST)
                break;
        }
        CHECK_OK(chmod(directory, OPEN_TO_ALL));
        CHECK_OK(chdir(directory));
        test.run();
    }));

    if (WIFSIGNALED(status))
        printf("killed by signal %d\n", WTERMSIG(status));
    printf("%s %s\n", status == 0 ? "ok" : "FAILED", test.name);
    return status == 0;
}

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
