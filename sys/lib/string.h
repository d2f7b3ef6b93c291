// Memory and string routines: the standard ones, and the kernel's own.
#pragma once

#include "lib/base.h"
#include "lib/cstring.h"

// Zeroes a record, padding included: do this to anything that will be copied out.
template <typename T>
void zero(T& record)
{
    static_assert(!std::is_pointer_v<T>, "pass the record, not its address");
    memset(static_cast<void*>(&record), 0, sizeof(T));
}

// A memset that is never dropped as a dead store: for wiping secrets.
void* explicit_memset(void* to, int byte, size_t size);

// Takes the same time wherever the difference lies.
bool consttime_memequal(const void* a, const void* b, size_t size);

// Always terminate when there is room to. They return the length they tried to make. The source and the
// destination may not overlap (strlcpy() allows a destination less than `size` bytes above its source).
size_t strlcpy(char* to, const char* from, size_t size);
size_t strlcat(char* to, const char* from, size_t size);

// Copies at most `size` bytes, NUL included; ENAMETOOLONG if the NUL was not among them.
[[nodiscard]] int copystr(const char* from, char* to, size_t size, size_t* copied);

// The value of a digit in bases up to 36; 36 for any other character.
inline unsigned digit_value(int c) { return isdigit(c) ? c - '0' : isalpha(c) ? tolower(c) - 'a' + 10 : 36; }

// The number of bytes left from the first that is not `byte`.
size_t skpc(int byte, size_t size, const uint8_t* bytes);

// The number of bytes left from the first whose table entry has a bit of `mask`.
size_t scanc(size_t size, const uint8_t* bytes, const uint8_t table[256], int mask);

// Shell-style matching with ?, * and [...]. `end`, if given, receives where a match stopped.
enum pmatch_result : int { PMATCH_MALFORMED = -1, PMATCH_NONE, PMATCH_PREFIX, PMATCH_WHOLE };
pmatch_result pmatch(const char* text, const char* pattern, const char** end);

// Renders a device's string for printing; -1 if it was cut short.
inline constexpr int VIS_OCTAL = 0x20; // control and 8-bit bytes become \ooo
inline constexpr int VIS_TRIM = 0x40;  // blanks, NULs and 0xff at either end are dropped
int strnvisx(char* to, size_t size, const char* from, size_t length, int flags);

// An unstable sort in place; `scratch` holds one element. -1 for an element size of 0.
int kheapsort(void* base, size_t count, size_t size, int (*compare)(const void*, const void*), void* scratch);
