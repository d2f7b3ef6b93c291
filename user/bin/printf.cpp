// printf format [argument...]: the format is used again while arguments remain. Conversions d i o u x X
// c s b and %%, with flags, width and precision; escapes as in C.
#include "runtime.h"

namespace {

char** arguments;
int remaining;
bool failed;

const char* next_argument()
{
    if (remaining == 0)
        return "";
    --remaining;
    return *arguments++;
}

// An unsigned conversion takes numbers up to 2^64 - 1, which it gets back by casting.
long long number_of(const char* text, bool for_unsigned = false)
{
    if ((text[0] == '\'' || text[0] == '"') && text[1])
        return static_cast<unsigned char>(text[1]);
    if (!*text)
        return 0;
    char* end;
    const long long value =
        for_unsigned ? static_cast<long long>(strtoull(text, &end, 0)) : strtoll(text, &end, 0);
    if (*end) {
        dprintf(STDERR, "printf: %s: not completely converted\n", text);
        failed = true;
    }
    return value;
}

// Returns the position after one escape of the format, having put its character.
const char* put_escape(const char* at)
{
    if (*at >= '0' && *at <= '7') {
        int value = 0;
        for (int digits = 0; digits < 3 && *at >= '0' && *at <= '7'; ++digits)
            value = 8 * value + (*at++ - '0');
        put(static_cast<char>(value));
        return at;
    }
    static constexpr char letters[] = "abfnrtv\\\"'", values[] = "\a\b\f\n\r\t\v\\\"'";
    const char* known = *at ? strchr(letters, *at) : nullptr;
    if (known)
        put(values[known - letters]);
    else
        put('\\'), put(*at);
    return *at ? at + 1 : at;
}

// One conversion by `spec`, however wide it makes the text.
template <typename Value>
void put_converted(const char* spec, Value value, bool upper_case = false)
{
    const size_t length = static_cast<size_t>(snprintf(nullptr, 0, spec, value));
    char* text = static_cast<char*>(malloc(length + 1));
    if (!text)
        die("printf");
    snprintf(text, length + 1, spec, value);
    if (upper_case)
        for (char* c = text; *c; ++c)
            *c = static_cast<char>(toupper(*c));
    put(text, length);
    free(text);
}

// One pass over the format; false if \c stopped the output.
bool run_format(const char* format)
{
    for (const char* at = format; *at;) {
        if (*at == '\\') {
            if (at[1] == 'c')
                return false;
            at = put_escape(at + 1);
            continue;
        }
        if (*at != '%') {
            put(*at++);
            continue;
        }
        if (at[1] == '%') {
            put('%');
            at += 2;
            continue;
        }
        // '%', the flags, a width and a precision of at most NUMBER_DIGITS characters each, "ll", the
        // conversion and a NUL.
        constexpr size_t MOST_FLAGS = 19, NUMBER_DIGITS = 20;
        char spec[1 + MOST_FLAGS + NUMBER_DIGITS + 1 + NUMBER_DIGITS + 4] = "%";
        size_t used = 1;
        for (++at; *at && strchr("-+ #0", *at) && used <= MOST_FLAGS; ++at)
            spec[used++] = *at;
        // A negative width from the arguments is a '-' flag; a negative precision is none.
        auto take_number = [&](bool precision) {
            if (*at == '*') {
                ++at;
                const int value = static_cast<int>(number_of(next_argument()));
                if (precision && value < 0)
                    --used; // the '.'
                else
                    used += snprintf(spec + used, NUMBER_DIGITS + 1, "%d", value);
                return;
            }
            for (size_t digits = 0; isdigit(*at) && digits < NUMBER_DIGITS; ++digits)
                spec[used++] = *at++;
        };
        take_number(false);
        if (*at == '.') {
            spec[used++] = *at++;
            take_number(true);
        }
        const char conversion = *at ? *at++ : '\0';
        switch (conversion) {
        case 'd':
        case 'i':
            spec[used++] = 'l', spec[used++] = 'l', spec[used++] = 'd', spec[used] = '\0';
            put_converted(spec, number_of(next_argument()));
            break;
        case 'o':
        case 'u':
        case 'x':
        case 'X':
            spec[used++] = 'l', spec[used++] = 'l', spec[used++] = conversion == 'X' ? 'x' : conversion;
            spec[used] = '\0';
            put_converted(spec, static_cast<unsigned long long>(number_of(next_argument(), true)),
                          conversion == 'X');
            break;
        case 'c': // the first byte, which for an empty argument is its NUL
            spec[used++] = 'c', spec[used] = '\0';
            put_converted(spec, static_cast<int>(static_cast<unsigned char>(next_argument()[0])));
            break;
        case 's':
        case 'b': {
            const char* argument = next_argument();
            char* expanded = nullptr;
            if (conversion == 'b') {
                bool stopped;
                expanded = static_cast<char*>(malloc(strlen(argument) + 1));
                expanded[unescape(argument, expanded, &stopped)] = '\0';
                argument = expanded;
                if (stopped) {
                    put(argument);
                    free(expanded);
                    return false;
                }
            }
            spec[used++] = 's', spec[used] = '\0';
            put_converted(spec, argument);
            free(expanded);
            break;
        }
        default:
            dprintf(STDERR, "printf: %%%c: invalid conversion\n", conversion);
            exit(1);
        }
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        usage("format [argument...]");
    arguments = argv + 2;
    remaining = argc - 2;
    do {
        if (!run_format(argv[1]))
            break;
    } while (remaining > 0 && remaining < argc - 2);
    return !flush_output() || failed ? 1 : 0;
}
