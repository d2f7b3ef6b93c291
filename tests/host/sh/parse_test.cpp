// The shell's parser on text that is cut short: each such text is a syntax error that asks for more, found
// at once and without reading past the text's end.
#include <gtest/gtest.h>

#include <vector>

#include "shell.h"

// What the parser built of a text with an error is left to the end of the process, as the shell does.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

// The parser's one call into the variables.
bool is_name(const char* text, size_t length)
{
    if (length == 0 || isdigit(static_cast<unsigned char>(*text)))
        return false;
    for (size_t i = 0; i < length; ++i)
        if (!isalnum(static_cast<unsigned char>(text[i])) && text[i] != '_')
            return false;
    return true;
}

namespace {

TEST(sh_parse, text_cut_short_is_an_error_that_asks_for_more)
{
    static const char* const cases[] = {"for i in $(", "for i in ${", "for i in \"a", "for i in a `b",
                                        "echo \"`",    "echo \"$(x",  "x=\"${y",      "cat <<\\e \" `e"};
    for (const char* text : cases) {
        // A copy of just the text, so that the sanitizer sees a read past its end.
        const std::vector<char> copy(text, text + strlen(text) + 1);
        const program parsed = parse(copy.data());
        EXPECT_NE(parsed.error, nullptr) << text;
        EXPECT_TRUE(parsed.incomplete) << text;
    }
}

TEST(sh_parse, an_elif_where_a_command_was_wanted_is_an_error)
{
    for (const char* text : {"if x; then elif y; then z; fi", "if elif", "if\n{ elif"}) {
        const program parsed = parse(text);
        EXPECT_NE(parsed.error, nullptr) << text;
    }
}

} // namespace
