// Regular expressions, basic and extended as POSIX writes them, for grep, expr, ed and the like.
//
// A pattern compiles to a small program that a backtracking matcher runs; a table of the states already
// tried keeps it linear in the text unless the pattern uses back-references.
//
// Running out of memory is reported, never fatal: a caller such as an editor holds data it must not lose.
#pragma once

#include "runtime.h"

inline constexpr int REGEX_EXTENDED = 0x1;
inline constexpr int REGEX_IGNORE_CASE = 0x2;
inline constexpr size_t REGEX_GROUPS = 10; // the whole match and \1 to \9

struct regex;

struct regex_match {
    ssize_t start, end; // -1 for a group that took no part
};

// `*error` of a compile that ran out of memory: the pattern itself may be good.
inline constexpr char REGEX_OUT_OF_MEMORY[] = "out of memory";

// Null on a bad pattern, with `*error` saying why, or with REGEX_OUT_OF_MEMORY.
regex* regex_compile(const char* pattern, int flags, const char** error);
void regex_free(regex* compiled);

enum class regex_result : uint8_t {
    no_match,
    match,
    out_of_memory, // the search could not be finished: whether the text matches is not known
};

// Finds the leftmost match in text[0, length), starting no earlier than `from`. `at_line_start` says whether
// position 0 may match ^. Groups are filled on a match when `matches` is given (REGEX_GROUPS of them).
[[nodiscard]] regex_result regex_search(const regex* compiled, const char* text, size_t length, size_t from,
                                        regex_match* matches, bool at_line_start = true);
// The number of groups the pattern has, \( \) or ( ).
size_t regex_groups(const regex* compiled);
