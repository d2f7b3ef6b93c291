/*
 * A name written to the run_test sysctl is looked up in the link set and its test run in the
 * writing thread; failed comparisons add to a count that turns the write's result into EIO.
 */
#include "kernel_test.h"

#include "kern/log/printf.h"
#include "kern/sysctl/sysctl.h"
#include "lib/string.h"

static unsigned failures;

bool kernel_test_equal(const char* file, int line, const char* text, int64_t actual, int64_t expected)
{
    if (actual != expected) {
        printf("%s:%d: %s: %lld (%#llx), not %lld (%#llx)\n", file, line, text, actual, actual, expected,
               expected);
        ++failures;
    }
    return actual == expected;
}

static int sysctl_run_test(const sysctl_request& rq)
{
    char name[96] = "";
    TRY(sysctl_exchange(rq, name, sizeof(name)));
    // A plain read gets the empty name and runs nothing.
    if (!rq.is_write())
        return 0;

    // Tests sleep and wait for other threads, so none may run under the sysctl lock.
    sysctl_unlocked unlocked;
    for (const kernel_test* test : link_set_kernel_tests()) {
        if (strcmp(test->name, name) == 0) {
            failures = 0;
            test->run();
            return failures == 0 ? 0 : EIO;
        }
    }
    return ENOENT;
}

SYSCTL_SETUP(sysctl_run_test_setup)
{
    sysctl_dir(log, {CTL_DEBUG})
        .computed<char>("run_test", "Run a kernel test", sysctl_run_test, {.flags = SYSCTL_F_READWRITE});
}
