// The regular-expression library with each of its allocations refused in turn: a refusal is reported as
// running out of memory, never as another answer, and nothing leaks or is touched after its end.
#include <gtest/gtest.h>

#include <string>

#include "library/regex.h"

namespace {

struct pattern_case {
    const char* pattern;
    int flags;
    const char* text;
};

// Each part of the compiler that allocates: sets, groups, alternations, counted and open repeats; and
// searches whose backtracking stack grows, with and without the table of tried states.
const pattern_case cases[] = {
    {"\\(ab*\\)\\{2,4\\}c", 0, "xxabbabbbc"},
    {"(a|b|cd)+[[:digit:]]{1,3}$", REGEX_EXTENDED, "abcdcd123"},
    {"Hello|w[o0]rld", REGEX_EXTENDED | REGEX_IGNORE_CASE, "say WORLD"},
    {"\\(a*\\)b\\1", 0, "aaabaaa"},
    {"x(y?){5}z", REGEX_EXTENDED, "xyyq"},
    {"(a|aa)*b", REGEX_EXTENDED, "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
    {"[^a-c]+", 0, "abcdef"},
};

TEST(regex, a_refused_allocation_is_out_of_memory_and_nothing_else)
{
    for (const pattern_case& c : cases) {
        SCOPED_TRACE(c.pattern);
        const size_t length = strlen(c.text);
        const char* error = nullptr;
        regex* whole = regex_compile(c.pattern, c.flags, &error);
        ASSERT_NE(whole, nullptr) << error;
        regex_match expected[REGEX_GROUPS];
        const regex_result answer = regex_search(whole, c.text, length, 0, expected);
        ASSERT_NE(answer, regex_result::out_of_memory);

        for (long nth = 1;; ++nth) {
            refuse_allocation(nth);
            regex* compiled = regex_compile(c.pattern, c.flags, &error);
            const bool refused = allocation_refused();
            refuse_allocation(0);
            if (!refused) {
                EXPECT_NE(compiled, nullptr);
                regex_free(compiled);
                break;
            }
            EXPECT_EQ(compiled, nullptr) << nth;
            EXPECT_EQ(error, REGEX_OUT_OF_MEMORY) << nth;
            regex_free(compiled);
        }

        for (long nth = 1;; ++nth) {
            refuse_allocation(nth);
            regex_match groups[REGEX_GROUPS];
            const regex_result result = regex_search(whole, c.text, length, 0, groups);
            const bool refused = allocation_refused();
            refuse_allocation(0);
            if (refused && result == regex_result::out_of_memory)
                continue;
            ASSERT_EQ(result, answer) << nth;
            for (size_t i = 0; result == regex_result::match && i < REGEX_GROUPS; ++i) {
                EXPECT_EQ(groups[i].start, expected[i].start) << nth << " " << i;
                EXPECT_EQ(groups[i].end, expected[i].end) << nth << " " << i;
            }
            if (!refused)
                break;
        }
        regex_free(whole);
    }
}

// Without its table this search is exponential and runs out of steps long before it is done: whether the
// text matches is then unknown. With the table it matches.
TEST(regex, a_search_that_cannot_have_its_table_does_not_answer_no_match)
{
    const std::string text(30, 'a');
    const char* error = nullptr;
    regex* compiled = regex_compile("\\(\\(a*\\)*a\\{25\\}\\)$", 0, &error);
    ASSERT_NE(compiled, nullptr) << error;
    EXPECT_EQ(regex_search(compiled, text.data(), text.size(), 0, nullptr), regex_result::match);
    refuse_allocation(1); // the table is the search's first allocation
    EXPECT_EQ(regex_search(compiled, text.data(), text.size(), 0, nullptr), regex_result::out_of_memory);
    EXPECT_TRUE(allocation_refused());
    refuse_allocation(0);
    regex_free(compiled);
}

// POSIX's rule: of the matches that begin leftmost, the longest, whichever alternative or repeat it takes.
TEST(regex, the_leftmost_match_is_the_longest)
{
    const struct {
        const char* pattern;
        int flags;
        const char* text;
        ssize_t start, end;
    } cases[] = {
        {"a|ab", REGEX_EXTENDED, "xabc", 1, 3},
        {"(a|ab)c?", REGEX_EXTENDED, "abc", 0, 3},
        {"(a|ab)(c|bcd)", REGEX_EXTENDED, "abcd", 0, 4},
        {"x*(b|bbb)", REGEX_EXTENDED, "xxbbbb", 0, 5},
        {"(a|ab)\\1?", REGEX_EXTENDED, "abab", 0, 4},
        {"b|bc|bcd", REGEX_EXTENDED, "abcde", 1, 4},
        {"a?", REGEX_EXTENDED, "b", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern);
        const char* error = nullptr;
        regex* compiled = regex_compile(c.pattern, c.flags, &error);
        ASSERT_NE(compiled, nullptr) << error;
        regex_match groups[REGEX_GROUPS];
        ASSERT_EQ(regex_search(compiled, c.text, strlen(c.text), 0, groups), regex_result::match);
        EXPECT_EQ(groups[0].start, c.start);
        EXPECT_EQ(groups[0].end, c.end);
        regex_free(compiled);
    }
}

// A search with back-references has a bound on its steps; a long text where each place takes a few steps
// must not reach it and answer "no match" for a text that matches at its end.
TEST(regex, a_back_reference_late_in_a_long_text_is_found)
{
    std::string text(4'000'000, 'b');
    text += "xaa";
    const char* error = nullptr;
    regex* compiled = regex_compile("\\(a\\)\\1", 0, &error);
    ASSERT_NE(compiled, nullptr) << error;
    regex_match groups[REGEX_GROUPS];
    ASSERT_EQ(regex_search(compiled, text.data(), text.size(), 0, groups), regex_result::match);
    EXPECT_EQ(groups[0].start, static_cast<ssize_t>(text.size() - 2));
    EXPECT_EQ(groups[1].end, static_cast<ssize_t>(text.size() - 1));
    regex_free(compiled);
}

} // namespace

// Patterns a user may give that the library must refuse, without wrapping a count or recursing as deep as
// the pattern is long.
TEST(regex, patterns_beyond_its_bounds_are_refused)
{
    const std::string stars = "a" + std::string(1'000'000, '*');
    const struct {
        std::string pattern;
        int flags;
    } refused[] = {
        {"a\\{256\\}", 0},
        {"a\\{4294967297\\}", 0},
        {"a\\{1,4294967297\\}", 0},
        {"a{4294967298}", REGEX_EXTENDED},
        {stars, 0},
        {"a" + std::string(100'000, '+'), REGEX_EXTENDED},
    };
    for (const auto& [pattern, flags] : refused) {
        SCOPED_TRACE(pattern.substr(0, 20));
        const char* error = nullptr;
        regex* compiled = regex_compile(pattern.c_str(), flags, &error);
        EXPECT_EQ(compiled, nullptr);
        EXPECT_NE(error, nullptr);
        regex_free(compiled);
    }
}
