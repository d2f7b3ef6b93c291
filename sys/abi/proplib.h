// How a property list is passed to or from the kernel: as XML text in the program's memory.
#pragma once

#include "abi/types.h"

// In a reply the kernel has mapped the text, its NUL counted; the program unmaps it.
struct prop_ioctl_ref {
    void* text;
    size_t length;
};
static_assert(sizeof(void*) != 4 || sizeof(prop_ioctl_ref) == 8); // host tools see it with wider pointers
