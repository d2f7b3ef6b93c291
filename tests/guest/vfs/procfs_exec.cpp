// Run by the process file system's tests through exec, with descriptor 9 open on the caller's "mem".
#include "check.h"

static volatile uint32_t marker = 0x6d656d21;

// The program was set-id: the node was taken away at exec.
TEST(memory_is_revoked)
{
    uint32_t copy = 0;
    CHECK_ERROR(pread(9, &copy, sizeof copy, off_t(uintptr_t(&marker))), EIO);
}

TEST(memory_still_reads)
{
    uint32_t copy = 0;
    CHECK_EQ(pread(9, &copy, sizeof copy, off_t(uintptr_t(&marker))), 4);
    CHECK_EQ(copy, 0x6d656d21);
}
