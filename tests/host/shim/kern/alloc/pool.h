#pragma once

#include <stdlib.h>

inline constexpr int PR_WAITOK = 1;
inline constexpr int pool_allocator_nointr = 0;

struct pool {
    size_t size;
};

inline void pool_init(pool* pp, size_t size, unsigned, unsigned, int, const char*, const int*, int)
{
    pp->size = size;
}
inline void* pool_get(pool* pp, int) { return malloc(pp->size); }
inline void pool_put(pool*, void* item) { free(item); }
