/*
 * Asks the kernel for a restart; if the call returns, reports failure.
 */
#include "abi/reboot.h"
#include "runtime.h"

int main()
{
    reboot(RB_AUTOBOOT, nullptr);
    die("failed");
}
