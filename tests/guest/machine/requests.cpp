// Single system calls that the shell's tools do not make.
#include "abi/reboot.h"
#include "check.h"

TEST(ask_for_parent_twice)
{
    getppid();
    getppid();
}

TEST(dump_and_halt) { CHECK_OK(reboot(RB_DUMP | RB_HALT, nullptr)); }
