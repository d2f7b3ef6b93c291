/*
 * Halts the machine through reboot; die runs only when that call returns.
 */
#include "abi/reboot.h"
#include "runtime.h"

int main()
{
    reboot(RB_HALT, nullptr);
    die("failed");
}
