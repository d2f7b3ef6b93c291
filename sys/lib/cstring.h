// The standard memory and string routines. Bytes compare as unsigned.
#pragma once

#include "abi/types.h"

extern "C" {

void* memcpy(void* to, const void* from, size_t size);
void* memmove(void* to, const void* from, size_t size);
void* memset(void* to, int byte, size_t size);
int memcmp(const void* a, const void* b, size_t size);
void* memchr(const void* bytes, int byte, size_t size);

// The out-of-line copy under its own name, which the compiler does not take for the built-in one.
void* memcpy_called(void* to, const void* from, size_t size) asm("memcpy");

// A freestanding compiler knows nothing of these names; this lets it expand small copies in line. A longer
// one it would expand as a loop of 16 bytes a turn, taken a byte at a time where it cannot prove the
// alignment, which costs twice what the routine does.
inline constexpr size_t MEMCPY_INLINE_MAX = 128;

[[gnu::always_inline, gnu::gnu_inline]] extern inline void* memcpy(void* to, const void* from, size_t size)
{
    if (__builtin_constant_p(size) && size > MEMCPY_INLINE_MAX)
        return memcpy_called(to, from, size);
    return __builtin_memcpy(to, from, size);
}

[[gnu::always_inline, gnu::gnu_inline]] extern inline void* memset(void* to, int byte, size_t size)
{
    return __builtin_memset(to, byte, size);
}

size_t strlen(const char* text);
size_t strnlen(const char* text, size_t limit);
int strcmp(const char* a, const char* b);
// Whether two strings are the same. Most names that lookups walk past differ in their first byte, which
// costs no call here.
inline bool streq(const char* a, const char* b) { return a[0] == b[0] && strcmp(a, b) == 0; }
int strncmp(const char* a, const char* b, size_t limit);
int strcasecmp(const char* a, const char* b);
int strncasecmp(const char* a, const char* b, size_t limit);
char* strcpy(char* to, const char* from);
char* strcat(char* to, const char* from);
char* strncpy(char* to, const char* from, size_t size);
char* strchr(const char* text, int character);
char* strrchr(const char* text, int character);
char* strstr(const char* haystack, const char* needle);

// On overflow these return the limit and leave `*end` at the start of the text.
unsigned long strtoul(const char* text, char** end, int base);
unsigned long long strtoull(const char* text, char** end, int base);
long long strtoll(const char* text, char** end, int base);
}

// The older names of the two searches.
inline char* index(const char* text, int character) { return strchr(text, character); }
inline char* rindex(const char* text, int character) { return strrchr(text, character); }

constexpr bool isdigit(int c) { return c >= '0' && c <= '9'; }
constexpr bool isupper(int c) { return c >= 'A' && c <= 'Z'; }
constexpr bool islower(int c) { return c >= 'a' && c <= 'z'; }
constexpr bool isalpha(int c) { return isupper(c) || islower(c); }
constexpr bool isalnum(int c) { return isalpha(c) || isdigit(c); }
constexpr bool isspace(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
constexpr bool isprint(int c) { return c >= ' ' && c <= '~'; }
constexpr int tolower(int c) { return isupper(c) ? c - 'A' + 'a' : c; }
constexpr int toupper(int c) { return islower(c) ? c - 'a' + 'A' : c; }
constexpr bool isxdigit(int c) { return isdigit(c) || (tolower(c) >= 'a' && tolower(c) <= 'f'); }
