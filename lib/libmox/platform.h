// What the application frame expects of the rest of the test framework and of getopt.
#pragma once

extern "C" {
// Reports the broken precondition and aborts.
[[noreturn]] void mox_sanity_pre(const char* file, int line, const char* expression);

// Set to make getopt() start afresh.
extern int optreset;
}

#define MOX_PRE(condition) ((condition) ? void() : mox_sanity_pre(__FILE__, __LINE__, #condition))
