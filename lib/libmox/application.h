// The frame of the test framework's command-line programs.
//
// A program derives from app, declares and handles its options and implements main(). run() parses the
// command line, and turns whatever main() throws into a message and exit code 1.
#pragma once

#include <set>
#include <stdexcept>
#include <string>

namespace mox::application {

struct option {
    int character;
    std::string argument; // its name; empty if the option takes none
    std::string description;

    bool operator<(const option& other) const { return character < other.character; }
};

class usage_error : public std::runtime_error {
public:
    [[gnu::format(printf, 2, 3)]] explicit usage_error(const char* format, ...);
    const char* what() const noexcept override;

private:
    char text_[4096];
};

class app {
public:
    using option_set = std::set<option>;

    app(std::string description, std::string manpage);

    int run(int argc, char* const* argv);

protected:
    virtual std::string specific_args() const;
    virtual option_set specific_options() const;
    virtual void process_option(int character, const char* argument);
    virtual int main() = 0;

    ~app() = default;

    bool inited() const;
    option_set options() const;
    void process_options();

    // Once the options are processed, only the operands.
    int argc_ = -1;
    char* const* argv_ = nullptr;

    const char* argv0_ = nullptr;
    const char* program_name_ = nullptr;
    std::string description_;
    std::string manpage_;
};

} // namespace mox::application
