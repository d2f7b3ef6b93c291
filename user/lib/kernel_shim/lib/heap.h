// The kernel heap's names over the run-time's, for kernel library code built for programs.
#pragma once

#include "runtime.h"

inline constexpr int KM_SLEEP = 0x1;
inline constexpr int KM_NOSLEEP = 0x2;
inline constexpr int M_WAITOK = 0x0;
inline constexpr int M_NOWAIT = 0x1;
inline constexpr int M_ZERO = 0x2;

inline void* kern_malloc(size_t size, int flags) { return flags & M_ZERO ? calloc(1, size) : malloc(size); }
inline void* kern_realloc(void* block, size_t size, int) { return realloc(block, size); }
inline void kern_free(void* block) { free(block); }
inline void* kmem_alloc(size_t size, int) { return malloc(size); }
inline void* kmem_zalloc(size_t size, int) { return calloc(1, size); }
inline void kmem_free(void* block, size_t) { free(block); }
