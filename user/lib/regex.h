// Regular expressions, basic and extended as POSIX writes them, for grep, expr, ed and the like.
//
// A pattern compiles to a small program that a backtracking matcher runs; a table of the states already
// tried keeps it linear in the text unless the pattern uses back-references.
#pragma once

#include "runtime.h"

inline constexpr int REGEX_EXTENDED = 0x1;
inline constexpr int REGEX_IGNORE_CASE = 0x2;
inline constexpr size_t REGEX_GROUPS = 10; // the whole match and \1 to \9

struct regex;

struct regex_match {
    ssize_t start, end; // -1 for a group that took no part
};

// Null on a bad pattern, with `*error` saying why.
regex* regex_compile(const char* pattern, int flags, const char** error);
void regex_free(regex* compiled);

// Finds the leftmost match in text[0, length), starting no earlier than `from`. `at_line_start` says whether
// position 0 may match ^. Groups are filled when `matches` is given (REGEX_GROUPS of them).
bool regex_search(const regex* compiled, const char* text, size_t length, size_t from, regex_match* matches,
                  bool at_line_start = true);
// The number of groups the pattern has, \( \) or ( ).
size_t regex_groups(const regex* compiled);
