/*
 * Counts allocations down to the chosen one, returns null for that one and passes the others to
 * the host's C library. The #undefs follow the header, which defines the macros; with them still
 * in force the wrappers would call themselves.
 */
#include <cstdlib>

#include "runtime.h"

#undef malloc
#undef calloc
#undef realloc

// Only the class the tests name.
bool character_class(const char* name, size_t length, int c, bool* member)
{
    if (length != strlen("digit") || strncmp(name, "digit", length) != 0)
        return false;
    *member = isdigit(c);
    return true;
}

static long allocations_to_refusal;
static bool refused;

void refuse_allocation(long nth)
{
    allocations_to_refusal = nth;
    refused = false;
}

bool allocation_refused() { return refused; }

static bool refuse_this_one()
{
    // At 3, two calls pass and the third is refused; the count then stays at 0.
    if (allocations_to_refusal == 0 || --allocations_to_refusal != 0)
        return false;
    refused = true;
    return true;
}

void* refusable_malloc(size_t size) { return refuse_this_one() ? nullptr : malloc(size); }
void* refusable_calloc(size_t count, size_t size)
{
    return refuse_this_one() ? nullptr : calloc(count, size);
}
void* refusable_realloc(void* block, size_t size)
{
    return refuse_this_one() ? nullptr : realloc(block, size);
}
