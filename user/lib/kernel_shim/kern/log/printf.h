// The kernel's formatting calls over the run-time's, for kernel library code built for programs.
#pragma once

#include "runtime.h"

// Formats into a block from the heap, which the caller frees. The length, or -1.
[[gnu::format(printf, 2, 0)]] inline int vasprintf(char** text, const char* format, va_list args)
{
    va_list again;
    va_copy(again, args);
    const int length = vsnprintf(nullptr, 0, format, args);
    *text = length < 0 ? nullptr : static_cast<char*>(malloc(size_t(length) + 1));
    if (*text)
        vsnprintf(*text, size_t(length) + 1, format, again);
    va_end(again);
    return *text ? length : -1;
}
