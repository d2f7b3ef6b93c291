// One piece of a scattered read or write.
#pragma once

#include "abi/types.h"

struct iovec {
    void* base;
    size_t len;
};

inline constexpr int IOV_MAX = 1024;
