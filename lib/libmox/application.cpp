/*
 * run() stores the command line, has process_options() pass the options to the derived program,
 * and then calls main() with argc_ and argv_ narrowed to the operands. The letters that getopt()
 * accepts are built from specific_options(), so a program declares an option there and handles it
 * in process_option(). Failures travel as exceptions up to run(), which prints them to standard
 * error under the program's name and returns 1.
 */
#include "application.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <iostream>
#include <string_view>
#include <utility>

#include "platform.h"

namespace mox::application {

// The base class gets a fixed text because the real message is formatted in the body; what()
// returns text_ instead. vsnprintf() cuts a longer message at 4095 characters.
usage_error::usage_error(const char* format, ...) : std::runtime_error("usage_error; message unformatted")
{
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text_, sizeof(text_), format, arguments);
    va_end(arguments);
}

const char* usage_error::what() const noexcept { return text_; }

app::app(std::string description, std::string manpage)
    : description_(std::move(description)), manpage_(std::move(manpage))
{}

std::string app::specific_args() const { return {}; }
app::option_set app::specific_options() const { return {}; }
void app::process_option(int, const char*) {}

bool app::inited() const { return argc_ != -1; }
app::option_set app::options() const { return specific_options(); }

namespace {

// Silences getopt() for a scope, and leaves it ready for another command line however the scope ends.
class getopt_session {
public:
    ~getopt_session()
    {
        opterr = saved_opterr_;
        optind = optreset = 1;
    }

private:
    const int saved_opterr_ = std::exchange(opterr, 0);
};

// A program that is run from its build tree has "lt-" in front of its name.
const char* program_name_of(std::string_view path)
{
    constexpr std::string_view UNINSTALLED = "lt-";

    // Without a slash rfind() gives npos, and npos + 1 wraps to 0, so nothing is removed.
    // "/build/lt-demo" yields "demo". The result points into the path itself, which must therefore
    // outlive it.
    path.remove_prefix(path.rfind('/') + 1);
    return path.data() + (path.starts_with(UNINSTALLED) ? UNINSTALLED.size() : 0);
}

} // namespace

void app::process_options()
{
    MOX_PRE(inited());

    // The leading colon makes getopt() return ':' for a missing argument, distinct from '?' for an
    // unknown letter. Options v and f, where f takes an argument, give ":f:v", as the set is
    // sorted.
    std::string letters = ":";
    for (const option& known : options()) {
        letters += static_cast<char>(known.character);
        if (!known.argument.empty())
            letters += ':';
    }

    const getopt_session session;
    for (int letter; (letter = getopt(argc_, argv_, letters.c_str())) != -1;) {
        if (letter == ':')
            throw usage_error("Option -%c requires an argument.", optopt);
        if (letter == '?')
            throw usage_error("Unknown option -%c.", optopt);
        process_option(letter, optarg);
    }
    // The session still lives here, so optind is not yet reset. For "prog -v file" it is 2, which
    // leaves argc_ at 1 and argv_ at "file".
    argv_ += optind;
    argc_ -= optind;
}

int app::run(int argc, char* const* argv)
{
    MOX_PRE(argc > 0);
    MOX_PRE(argv != NULL);

    argc_ = argc;
    argv_ = argv;
    argv0_ = argv[0];
    program_name_ = program_name_of(argv0_);

    try {
        process_options();
        return main();
    } catch (const usage_error& error) {
        // This handler has to precede the one for std::runtime_error, the base class, which would
        // otherwise catch usage errors and lose the pointer to the manual.
        std::cerr << program_name_ << ": ERROR: " << error.what() << "\n"
                  << program_name_ << ": See " << manpage_ << " for usage details.\n";
    } catch (const std::runtime_error& error) {
        std::cerr << program_name_ << ": ERROR: " << error.what() << "\n";
    } catch (const std::exception& error) {
        std::cerr << program_name_ << ": ERROR: Caught unexpected error: " << error.what() << "\n";
    } catch (...) {
        std::cerr << program_name_ << ": ERROR: Caught unknown error\n";
    }
    return 1;
}

} // namespace mox::application
