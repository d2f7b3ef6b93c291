/*
 * Runs a small command-line program inside the test process and checks its exit code, its standard
 * error and the order of its callbacks. The program derives from app, records options and operands
 * in one string, then ends in a replaceable function that returns a code or throws. The outcome
 * method wraps run in a capture of standard error, so messages can be compared whole.
 */
#include <gtest/gtest.h>

#include <functional>

#include "libmox/application.h"
#include "libmox/platform.h"

int optreset;

void mox_sanity_pre(const char*, int, const char* expression)
{
    fprintf(stderr, "precondition: %s\n", expression);
    // The death test needs the process to end here, once its expected text is on standard error.
    abort();
}

namespace {

using namespace mox::application;

struct program final : app {
    program() : app("a test", "test(1)") {}

    option_set specific_options() const override { return {{'v', "level", "verbosity"}, {'q', "", "quiet"}}; }
    void process_option(int letter, const char* argument) override
    {
        // The argument is read only for -v, so std::string is not built from it for -q. Here -q
        // adds "q " and -v 3 adds "v3 ".
        seen += static_cast<char>(letter) + std::string(letter == 'v' ? argument : "") + ' ';
    }

    int main() override
    {
        for (int i = 0; i < argc_; ++i)
            seen += std::string("[") + argv_[i] + "]";
        return body();
    }

    // The exit code, and what went to standard error.
    std::pair<int, std::string> outcome(std::vector<const char*> words)
    {
        testing::internal::CaptureStderr();
        const int code = run(words.size(), const_cast<char* const*>(words.data()));
        return {code, testing::internal::GetCapturedStderr()};
    }

    std::string seen;
    std::function<int()> body = [] { return 7; };
};

TEST(Application, HandsOverOptionsThenOperandsAndCanRunAgain)
{
    // getopt keeps its position in process-wide variables, so the second round shows that parsing
    // starts afresh.
    for (int round = 0; round < 2; ++round) {
        program tested;
        EXPECT_EQ(tested.outcome({"foo", "-qv", "3", "a", "b"}), std::pair(7, std::string()));
        EXPECT_EQ(tested.seen, "q v3 [a][b]");
    }
}

TEST(Application, ReportsBadOptionsUnderThePlainProgramName)
{
    const std::string see = "foo: See test(1) for usage details.\n";
    // Both the directory and the lt- prefix are dropped from the name in messages.
    EXPECT_EQ(program().outcome({"/a/lt-foo", "-v"}),
              std::pair(1, "foo: ERROR: Option -v requires an argument.\n" + see));
    EXPECT_EQ(program().outcome({"foo", "-x"}), std::pair(1, "foo: ERROR: Unknown option -x.\n" + see));
    EXPECT_DEATH(program().run(0, nullptr), "argc > 0");
}

TEST(Application, CatchesWhateverMainThrows)
{
    const std::pair<std::function<int()>, std::string> cases[] = {
        {[]() -> int { throw std::runtime_error("late"); }, "foo: ERROR: late\n"},
        {[]() -> int { throw std::logic_error("odd"); }, "foo: ERROR: Caught unexpected error: odd\n"},
        {[]() -> int { throw 1; }, "foo: ERROR: Caught unknown error\n"},
    };
    for (const auto& [body, message] : cases) {
        program tested;
        tested.body = body;
        EXPECT_EQ(tested.outcome({"foo"}), std::pair(1, message));
    }
}

} // namespace
