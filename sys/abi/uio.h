// One piece of a scattered read or write.
#pragma once

#include "abi/types.h"

struct iovec {
    void* base;
    size_t len;
};
static_assert(sizeof(iovec) == 8);

inline constexpr int IOV_MAX = 1024;
