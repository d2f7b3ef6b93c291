// The shell's parser on text that is cut short: each such text is a syntax error that asks for more, found
// at once and without reading past the text's end.
#include <gtest/gtest.h>

#include <vector>

#include "shell.h"

// The trees of the texts that parse are left to the end of the process: a few blocks of one are the
// shell's own for good (a here-document's delimiter word, a function's first reading as a command).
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

// A script runs a complete command at a time: each ends at its newline, with the here-documents after it,
// and a function's body however many lines it takes.
TEST(sh_parse, a_text_is_read_one_complete_command_at_a_time)
{
    const char* at = "a; b\n\ncat <<E; c\nbody\nE\nf() {\n  x\n}\n  \n";
    unsigned line = 1;

    program parsed = parse_next(at, line);
    ASSERT_NE(parsed.body, nullptr);
    EXPECT_EQ(parsed.body->kind, node_kind::sequence);
    EXPECT_EQ(line, 2u);
    discard_tree(parsed.body);

    parsed = parse_next(at, line);
    ASSERT_NE(parsed.body, nullptr);
    ASSERT_EQ(parsed.body->kind, node_kind::sequence);
    const node* cat = parsed.body->left->commands[0];
    ASSERT_NE(cat->redirects, nullptr);
    EXPECT_STREQ(cat->redirects->target, "body\n");
    EXPECT_EQ(line, 6u);
    discard_tree(parsed.body);

    parsed = parse_next(at, line);
    ASSERT_NE(parsed.body, nullptr);
    EXPECT_EQ(parsed.body->commands[0]->kind, node_kind::function);
    EXPECT_EQ(line, 9u);
    discard_tree(parsed.body);

    parsed = parse_next(at, line);
    EXPECT_EQ(parsed.body, nullptr);
    EXPECT_EQ(parsed.error, nullptr);
    EXPECT_EQ(*at, '\0');
}

// An error later in a text leaves the commands before it whole: the shell checks the whole text first.
TEST(sh_parse, an_error_is_found_in_the_command_it_is_in)
{
    const char* at = "echo one\nif true; then\nfi\n";
    unsigned line = 1;
    program parsed = parse_next(at, line);
    ASSERT_NE(parsed.body, nullptr);
    discard_tree(parsed.body);
    parsed = parse_next(at, line);
    EXPECT_EQ(parsed.body, nullptr);
    ASSERT_NE(parsed.error, nullptr);
    EXPECT_EQ(parsed.error_line, 3u);
}

} // namespace
