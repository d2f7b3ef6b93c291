// Commands by which a test reaches into the machine. Any part may add its own to the machine's table.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <string_view>

namespace decsim {

// The words after a command's name. Taking one that is missing or malformed throws `user_error`.
class arguments {
public:
    explicit arguments(const std::string& text) : words_(text) {}

    bool empty();
    std::string word();
    uint64_t number(); // in C's notation
    double real();
    std::string bytes(); // in hexadecimal
    std::string rest();  // all that is left, spaces and all

private:
    std::istringstream words_;
};

// A command returns the text of its answer, which holds no newline.
using command = std::function<std::string(arguments&)>;
using command_table = std::map<std::string, command>;

std::string to_hex(std::string_view bytes);
std::string from_hex(std::string_view digits);

} // namespace decsim
