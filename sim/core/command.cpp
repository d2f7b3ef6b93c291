/*
 * Takes a command's text apart from left to right, each call consuming what it returns, and
 * converts between bytes and hexadecimal.
 */
#include "core/command.h"

#include "core/error.h"

#include <charconv>

namespace decsim {

// Skips spaces but takes no word, so it can be asked before any of the others.
bool arguments::empty() { return (words_ >> std::ws).eof(); }

std::string arguments::word()
{
    std::string next;
    if (!(words_ >> next))
        throw user_error("an argument is missing");
    return next;
}

uint64_t arguments::number()
{
    const std::string text = word();
    char* end;
    // Base 0 lets the prefix decide: 0x10 is 16 and 010 is 8.
    const uint64_t value = std::strtoull(text.c_str(), &end, 0);
    if (*end)
        throw user_error("not a number: " + text);
    return value;
}

double arguments::real()
{
    const std::string text = word();
    char* end;
    const double value = std::strtod(text.c_str(), &end);
    // Written as a negation so that NaN, which fails every comparison, is refused along with
    // negative numbers.
    if (*end || !(value >= 0))
        throw user_error("not a quantity: " + text);
    return value;
}

std::string arguments::rest()
{
    std::string text;
    std::getline(words_ >> std::ws, text, '\0');
    return text;
}

std::string arguments::bytes() { return empty() ? "" : from_hex(word()); }

std::string to_hex(std::string_view bytes)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * bytes.size());
    // Taken as unsigned, since a negative `char` would index outside the digits.
    for (const uint8_t byte : bytes) {
        text += digits[byte / 16];
        text += digits[byte % 16];
    }
    return text;
}

std::string from_hex(std::string_view digits)
{
    if (digits.size() % 2)
        throw user_error("odd number of hexadecimal digits");
    std::string bytes;
    for (const char* pair = digits.data(); pair != digits.data() + digits.size(); pair += 2) {
        uint8_t byte = 0;
        // Parsing must use both characters: "4g" stops after one and is refused.
        if (std::from_chars(pair, pair + 2, byte, 16).ptr != pair + 2)
            throw user_error("bad hexadecimal digit");
        bytes += char(byte);
    }
    return bytes;
}

} // namespace decsim
