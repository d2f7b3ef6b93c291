// What the shell's parser takes from the user run-time, from the host's C library.
#pragma once

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/types.h>
#include <utility>

inline constexpr int STDIN = 0, STDOUT = 1, STDERR = 2;

[[noreturn]] inline void die(const char* why)
{
    fprintf(stderr, "%s\n", why);
    abort();
}

inline int digit_value(char c) { return isdigit(static_cast<unsigned char>(c)) ? c - '0' : 99; }
