// What the regular-expression library takes from the user run-time, from the host's C library, with
// allocations that can be refused.
#pragma once

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sys/types.h>

// [:digit:], from the host's C library.
bool character_class(const char* name, size_t length, int c, bool* member);

// The `nth` allocation from now on fails, and only it; 0 refuses none. allocation_refused() says whether
// that one came.
void refuse_allocation(long nth);
bool allocation_refused();

void* refusable_malloc(size_t size);
void* refusable_calloc(size_t count, size_t size);
void* refusable_realloc(void* block, size_t size);

#define malloc refusable_malloc
#define calloc refusable_calloc
#define realloc refusable_realloc
