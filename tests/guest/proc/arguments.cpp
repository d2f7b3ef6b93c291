// Prints the arguments of a process.
#include "abi/procinfo.h"
#include "abi/sysctl.h"
#include "check.h"

int main(int, char** argv)
{
    const int name[] = {CTL_KERN, KERN_PROC_ARGS, int(number_argument(argv[1])), KERN_PROC_ARGV};
    char text[256];
    size_t size = sizeof(text);
    CHECK_OK(sysctl(name, countof(name), text, &size, nullptr, 0));
    for (size_t i = 0; i < size; i++)
        printf("%c", text[i] != '\0' ? text[i] : i + 1 < size ? ' ' : '\n');
    return 0;
}
