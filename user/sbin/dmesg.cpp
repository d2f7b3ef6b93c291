#include "abi/sysctl.h"
#include "runtime.h"

int main()
{
    int path[SYSCTL_MAX_DEPTH];
    unsigned length;
    size_t size;
    auto text = static_cast<const char*>(
        sysctl_resolve("kern.msgbuf", path, &length) == 0 ? sysctl_fetch(path, length, &size) : nullptr);
    if (!text)
        die("kern.msgbuf");

    // The part of the buffer that was never written is NULs.
    for (const char* end = text + size; text < end; text += strlen(text) + 1)
        if (!write_all(STDOUT, text, strlen(text)))
            die("stdout");
    return 0;
}
