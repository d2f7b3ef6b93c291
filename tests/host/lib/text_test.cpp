/*
 * Checks the text helpers: bit descriptions, byte counts with units, hex dumps, pattern matching,
 * bounded string copies, option lookup and lists of strings packed into one buffer. Most tests run
 * tables of inputs chosen so that a result just fits, just fails to fit or is cut short. The hex
 * dump is caught by a printf-like callback that appends to a string shared at namespace scope.
 */
#include <gtest/gtest.h>

#include "lib/format.h"
#include "lib/optstr.h"
#include "lib/string.h"
#include "lib/strlist.h"

using namespace std::string_literals;

namespace {

TEST(Snprintb, DescribesBitsAndFields)
{
    // The low four bits are looked up as one value: 2 gives its own text, and anything else falls
    // to the * entry, which formats the number.
    const char* const choice = "\177\20F\0\4\0:\2two\0*other %ju\0";
    const struct {
        const char* description;
        uint64_t value;
        size_t line_limit;
        std::string expected;
    } cases[] = {
        {"\20\1ONE\3THREE", 5, 0, "0x5<ONE,THREE>"},
        {"\20\1ONE\3THREE", 0, 0, "0"},
        {"\177\20b\0LSB\0f\4\4NIB\0=\3three\0", 0x31, 0, "0x31<LSB,NIB=0x3=three>"},
        {choice, 2, 0, "0x2<two>"},
        {choice, 5, 0, "0x5<other 5>"},
        {"\20\1ONE\2TWO\3THREE", 7, 13,
         "0x7<ONE,TWO>\0"s
         "0x7<THREE>\0"s},
    };
    for (const auto& row : cases) {
        char buffer[64];
        const int length = snprintb_m(buffer, sizeof(buffer), row.description, row.value, row.line_limit);
        // Built from the returned length because split output has NULs inside, where a C string
        // comparison would stop.
        EXPECT_EQ(std::string(buffer, length), row.expected);
    }

    char small[8];
    // The result is the full length, 14, even though only 7 characters and the NUL fit. An
    // unsupported base gives -1.
    EXPECT_EQ(snprintb(small, sizeof(small), "\20\1ONE\3THREE", 5), 14);
    EXPECT_STREQ(small, "0x5<ONE");
    EXPECT_EQ(snprintb(small, sizeof(small), "\7", 5), -1);
}

TEST(FormatBytes, ScalesUntilItFits)
{
    const struct {
        uint64_t bytes;
        size_t size;
        const char* expected;
    } cases[] = {
        {512, 16, "512"}, {123456, 8, "120 KB"}, {3145728, 8, "3072 KB"}, {1048576, 6, "1 MB"}, {1, 4, ""}};
    for (const auto& row : cases) {
        char buffer[16];
        format_bytes(buffer, row.size, row.bytes);
        EXPECT_STREQ(buffer, row.expected);
    }

    char buffer[8];
    humanize_number(buffer, 7, 1000, "B", 1000);
    EXPECT_STREQ(buffer, "1 kB");
}

// Nothing clears this, so a second test that uses print would have to do so first.
std::string output;

void print(const char* format, ...)
{
    char line[100];
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(line, sizeof(line), format, arguments);
    va_end(arguments);
    output += line;
}

TEST(Hexdump, LinesUpAShortLastLine)
{
    // Eighteen bytes make one full line and one of two bytes, padded so that the bars line up. The
    // byte \1 can't be printed and shows as a dot.
    hexdump(print, nullptr, "0123456789abcdef\1z", 18);
    EXPECT_EQ(output, "30 31 32 33 34 35 36 37  38 39 61 62 63 64 65 66 | 0123456789abcdef\n"
                      "01 7a                                            | .z\n");
}

TEST(Pmatch, TellsWholeFromPrefix)
{
    const struct {
        const char *text, *pattern;
        pmatch_result expected;
    } cases[] = {
        {"abc", "a*", PMATCH_WHOLE},       {"abc", "ab", PMATCH_PREFIX},  {"abcb", "*b", PMATCH_WHOLE},
        {"abc", "*b", PMATCH_PREFIX},      {"a", "[a", PMATCH_MALFORMED}, {"", "[^a]", PMATCH_NONE},
        {"m-", "[a-z][x-]", PMATCH_WHOLE}, {"m", "[^a-z]", PMATCH_NONE},  {"", "?", PMATCH_NONE},
    };
    for (const auto& row : cases)
        EXPECT_EQ(pmatch(row.text, row.pattern, nullptr), row.expected)
            << row.text << " against " << row.pattern;
}

// Every length of source against every size of destination, the bytes past the size left alone, and
// copies within one buffer in either direction.
TEST(Strings, StrlcpyCopiesWhatFitsAndCountsAll)
{
    const std::string source = "abcdefghij";
    for (size_t length = 0; length <= source.size(); length++) {
        const std::string from = source.substr(0, length);
        for (size_t size = 0; size <= 12; size++) {
            char buffer[16];
            for (char& c : buffer)
                c = '#';
            EXPECT_EQ(strlcpy(buffer, from.c_str(), size), length) << length << " into " << size;
            // At most size - 1 characters are kept: a length of 10 into a size of 5 keeps 4. With
            // a size of 0 nothing is written, not even the NUL.
            const size_t kept = size == 0 ? 0 : size - 1 < length ? size - 1 : length;
            EXPECT_EQ(std::string(buffer, kept), from.substr(0, kept));
            if (size != 0) {
                EXPECT_EQ(buffer[kept], '\0') << length << " into " << size;
            }
            for (size_t i = size; i < sizeof(buffer); i++)
                EXPECT_EQ(buffer[i], '#') << length << " into " << size << ", byte " << i;
        }
    }

    char forward[] = "0123456789";
    // The copy puts a NUL over the source's last digit, so the length of 10 has to be counted
    // before that happens.
    EXPECT_EQ(strlcpy(forward + 2, forward, 8), 10u);
    EXPECT_STREQ(forward, "010123456");
    char backward[] = "0123456789";
    EXPECT_EQ(strlcpy(backward, backward + 3, sizeof(backward)), 7u);
    EXPECT_STREQ(backward, "3456789");
}

TEST(Strings, StayWithinTheirBuffers)
{
    char buffer[4];
    EXPECT_EQ(strlcpy(buffer, "abcdef", sizeof(buffer)), 6u);
    EXPECT_STREQ(buffer, "abc");
    // This overwrites the NUL, leaving no end within the buffer. strlcat then counts the full
    // size, 4, plus 2, and must not look further.
    buffer[3] = 'd';
    EXPECT_EQ(strlcat(buffer, "xy", sizeof(buffer)), 6u);

    size_t copied;
    EXPECT_EQ(copystr("abcd", buffer, sizeof(buffer), &copied), ENAMETOOLONG);
    // Three letters and the NUL just fit, and the count includes the NUL.
    EXPECT_EQ(copystr("abc", buffer, sizeof(buffer), &copied), 0);
    EXPECT_EQ(copied, 4u);

    char rendered[16];
    EXPECT_EQ(strnvisx(rendered, sizeof(rendered), "  AB\1\\ \xff", 8, VIS_TRIM | VIS_OCTAL), 0);
    EXPECT_STREQ(rendered, "AB\\001\\\\");
    // The escape needs four characters and is left out whole, never cut in the middle.
    EXPECT_EQ(strnvisx(buffer, sizeof(buffer), "AB\1", 3, VIS_OCTAL), -1);
    EXPECT_STREQ(buffer, "AB");

    // The key must match in full, so b skips bb. A long value is cut to the buffer, and a word
    // without = is not found.
    EXPECT_TRUE(optstr_get("  a=1 bb=22222 b=3 c", "b", buffer, sizeof(buffer)) && buffer == "3"s);
    EXPECT_TRUE(optstr_get("  a=1 bb=22222 b=3 c", "bb", buffer, sizeof(buffer)) && buffer == "222"s);
    EXPECT_FALSE(optstr_get("  a=1 bb=22222 b=3 c", "c", buffer, sizeof(buffer)));
}

TEST(Strlist, ScoresEarlierEntriesHigher)
{
    char* list = nullptr;
    size_t size = 0;
    for (const char* entry : {"a", "b*", "c"})
        strlist_append(&list, &size, entry);

    // The score is the number of entries minus the position: a is 3 - 0, and b* is 3 - 1. A score
    // of 0 means no match, so it can't be confused with the first entry, while strlist_index
    // counts from 0.
    EXPECT_EQ(strlist_match(list, size, "a"), 3);
    EXPECT_EQ(strlist_match(list, size, "bee"), 0);
    EXPECT_EQ(strlist_pmatch(list, size, "bee"), 2);
    EXPECT_EQ(strlist_index(list, size, "c"), 2);
    EXPECT_STREQ(strlist_string(list, size, 1), "b*");
    EXPECT_EQ(strlist_string(list, size, 3), nullptr);
    free(list);
}

} // namespace
