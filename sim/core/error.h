// Failures that the user can mend: a bad option, a missing file, a malformed command.
#pragma once

#include <cstdio>
#include <stdexcept>
#include <string>

namespace decsim {

struct user_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// printf into a string.
[[gnu::format(printf, 1, 2)]] std::string format(const char* pattern, ...);

} // namespace decsim
