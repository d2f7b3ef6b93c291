// Prints the number of free pages.
#include "abi/sysctl.h"
#include "abi/vmstat.h"
#include "check.h"

int main(int, char**)
{
    const int name[] = {CTL_VM, VM_UVMEXP2};
    uvmexp_sysctl counts = {};
    // The call takes size as the room in counts and writes back how many bytes it filled.
    size_t size = sizeof(counts);
    CHECK_OK(sysctl(name, countof(name), &counts, &size, nullptr, 0));
    printf("%d\n", int(counts.free_pages));
    return 0;
}
