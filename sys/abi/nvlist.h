// How a name/value list is passed through an ioctl: packed, in the program's memory.
#pragma once

#include "abi/types.h"

inline constexpr int NV_FLAG_IGNORE_CASE = 0x1;
inline constexpr int NV_FLAG_NO_UNIQUE = 0x2;

// In a reply the kernel has mapped the buffer; the program unmaps it.
struct nvlist_ioctl_ref {
    void* buffer;
    size_t length;
    int flags;
};
static_assert(sizeof(void*) != 4 || sizeof(nvlist_ioctl_ref) == 12); // host tools see it with wider pointers
