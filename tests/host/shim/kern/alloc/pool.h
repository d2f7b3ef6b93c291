/*
 * Implements pools and caches with malloc and free, one block for each object, and keeps no freed
 * object for reuse. Each pool or cache holds just the size given at its initialisation, so that
 * call must come before the first get.
 */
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

inline constexpr int PR_NOWAIT = 2;

// Caches are plain allocations of their size.
struct pool_allocator;
struct pool_cache {
    size_t size;
};
using pool_ctor_fn = int (*)(void*, void*, int);
using pool_dtor_fn = void (*)(void*, void*);

// The constructor and destructor are accepted but not called, so objects come from
// pool_cache_get() uninitialised.
inline pool_cache* pool_cache_init(size_t size, unsigned, unsigned, int, const char*, const pool_allocator*,
                                   int, pool_ctor_fn, pool_dtor_fn, void*)
{
    return new pool_cache{size};
}
inline void pool_cache_destroy(pool_cache* pc) { delete pc; }
template <typename T = void>
T* pool_cache_get(pool_cache* pc, int)
{
    return static_cast<T*>(malloc(pc->size));
}
inline void pool_cache_put(pool_cache*, void* object) { free(object); }
inline void pool_cache_invalidate(pool_cache*) {}
