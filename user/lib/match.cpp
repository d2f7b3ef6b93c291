// Character classes and shell patterns.
#include "runtime.h"

// Returns whether the name is known, and puts whether `c` belongs to the class in `member`, which
// an unknown name leaves unchanged.
bool character_class(const char* name, size_t length, int c, bool* member)
{
    static constexpr struct {
        const char* name;
        bool (*test)(int);
    } classes[] = {
        {"alpha", [](int c) { return isalpha(c); }},
        {"digit", [](int c) { return isdigit(c); }},
        {"alnum", [](int c) { return isalnum(c); }},
        {"upper", [](int c) { return isupper(c); }},
        {"lower", [](int c) { return islower(c); }},
        {"space", [](int c) { return isspace(c); }},
        {"blank", [](int c) { return c == ' ' || c == '\t'; }},
        {"xdigit", [](int c) { return isxdigit(c); }},
        {"print", [](int c) { return isprint(c); }},
        {"cntrl", [](int c) { return c < 0x20 || c == 0x7f; }},
        {"graph", [](int c) { return isprint(c) && c != ' '; }},
        {"punct", [](int c) { return isprint(c) && c != ' ' && !isalnum(c); }},
    };
    for (const auto& known : classes) {
        // The name is followed by more of the pattern rather than a terminator, so the lengths
        // must agree before the bytes are compared.
        if (strlen(known.name) == length && strncmp(known.name, name, length) == 0) {
            *member = known.test(c);
            return true;
        }
    }
    return false;
}

// Matches one character against the bracket expression at `pattern`, and moves `pattern` past it
// only if a closing bracket is found, whether or not the character matched.
static bool bracket_matches(const char*& pattern, char c)
{
    const char* at = pattern + 1;
    const bool negated = *at == '!' || *at == '^';
    if (negated)
        ++at;
    bool matched = false;
    // A closing bracket in first place is a member, so []a] matches ] or a.
    for (bool first = true; *at && (first || *at != ']'); first = false) {
        if (at[0] == '[' && at[1] == ':') {
            const char* end = strstr(at + 2, ":]");
            if (end) {
                bool member = false;
                // An unknown class name leaves `member` false, so it adds nothing to the set.
                character_class(at + 2, end - at - 2, static_cast<unsigned char>(c), &member);
                matched |= member;
                at = end + 2;
                continue;
            }
        }
        char low = *at++;
        if (low == '\\' && *at)
            low = *at++;
        char high = low;
        // A hyphen just before the closing bracket is an ordinary member, not a range: [a-]
        // matches a or -.
        if (at[0] == '-' && at[1] && at[1] != ']') {
            high = at[1];
            at += 2;
            if (high == '\\' && *at)
                high = *at++;
        }
        matched |= c >= low && c <= high;
    }
    if (*at != ']')
        return false; // not a bracket expression: the caller matches '[' itself
    pattern = at + 1;
    return matched != negated;
}

// Goes through the text once, with a way back to the latest star alone. On a mismatch that star
// takes one more character and the pattern after it starts over. For *ab against aab, the star
// first takes nothing, b fails against the second a, then the star takes one a and ab matches.
bool pattern_matches(const char* pattern, const char* text)
{
    const char* star_pattern = nullptr;
    const char* star_text = nullptr;
    while (*text) {
        const char* at = pattern;
        bool advanced = false;
        if (*at == '*') {
            star_pattern = ++pattern;
            star_text = text;
            // The star consumes nothing yet, so the same character is tried against what follows
            // it.
            continue;
        }
        if (*at == '?') {
            pattern = at + 1;
            advanced = true;
        } else if (*at == '[') {
            // Looks ahead for a closing bracket, skipping one in first place; without it the [ is
            // matched as a plain character.
            const char* after = at;
            const char* probe = at + 1;
            if (*probe == '!' || *probe == '^')
                ++probe;
            if (*probe == ']')
                ++probe;
            while (*probe && *probe != ']')
                ++probe;
            if (*probe == ']') {
                advanced = bracket_matches(after, *text);
                if (advanced)
                    pattern = after;
            } else {
                advanced = *text == '[';
                pattern = at + 1;
            }
        } else {
            char literal = *at;
            const char* next = at + 1;
            if (literal == '\\' && at[1])
                literal = at[1], next = at + 2;
            // At the end of the pattern `literal` is zero, so leftover text counts as a mismatch
            // and goes back to the star.
            advanced = literal && literal == *text;
            if (advanced)
                pattern = next;
        }
        if (advanced) {
            ++text;
        } else if (star_pattern) {
            pattern = star_pattern;
            text = ++star_text;
        } else {
            return false;
        }
    }
    // The text is used up, and only stars can match nothing; anything else left in the pattern
    // means failure.
    while (*pattern == '*')
        ++pattern;
    return *pattern == '\0';
}
