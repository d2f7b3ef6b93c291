#include "lib/text_format.h"

#include "lib/string.h"

const char hexdigits[] = "0123456789abcdef";
const char HEXDIGITS[] = "0123456789ABCDEF";

namespace {

struct directive {
    bool alternate, left_adjust, zero_pad;
    const char* positive_sign = "";
    int width;
    // -1 means that none was given, which is not the same as 0: a zero value prints as "0" without
    // a precision and as nothing with "%.0d".
    int precision = -1;
    enum { plain, quad, half, byte } size; // long, size_t and ptrdiff_t are plain; the narrow ones last
};

// Tested in line: a directive or two in every message, and a call of strchr() took most of its parse.
static bool is_flag(char c)
{
    switch (c) {
    case '#':
    case '-':
    case '+':
    case ' ':
    case '0':
        return true;
    default:
        return false;
    }
}

static bool is_size(char c)
{
    switch (c) {
    case 'h':
    case 'l':
    case 'q':
    case 'j':
    case 't':
    case 'z':
        return true;
    default:
        return false;
    }
}

class formatter {
public:
    formatter(format_sink* to, va_list* arguments) : sink(to), args(arguments) {}

    int run(const char* format)
    {
        while (const char c = *format++) {
            if (c != '%') {
                put(c);
                continue;
            }
            directive d = parse(&format);
            // A format that ends inside a directive, such as "%5", prints nothing for it, and the
            // loop then meets the NUL.
            if (*format)
                convert(d, *format++);
        }
        return count;
    }

private:
    void put(char c)
    {
        sink->put(sink, c);
        count++;
    }

    void repeat(char c, int times)
    {
        while (times-- > 0)
            put(c);
    }

    int parse_number(const char** at)
    {
        // A '*' takes its argument here, ahead of the value to be converted, so width, precision
        // and value are consumed in the order of the format. No digits at all give 0.
        if (**at == '*') {
            ++*at;
            return va_arg(*args, int);
        }
        int value = 0;
        while (isdigit(**at))
            value = value * 10 + (*(*at)++ - '0');
        return value;
    }

    // Stops at the conversion character.
    directive parse(const char** cursor)
    {
        const char* at = *cursor;
        directive d = {};
        for (; is_flag(*at); at++) {
            d.alternate |= *at == '#';
            d.left_adjust |= *at == '-';
            d.zero_pad |= *at == '0';
            // A '+' wins over a blank in whichever order they come.
            if (*at == '+' || (*at == ' ' && !*d.positive_sign))
                d.positive_sign = *at == '+' ? "+" : " ";
        }
        d.width = parse_number(&at);
        // Only a '*' can give a negative width: -5 means left-adjusted in 5 columns.
        if (d.width < 0) {
            d.left_adjust = true;
            d.width = -d.width;
        }
        // A negative precision from a '*' counts as none given, since the users of it test for
        // less than 0.
        if (*at == '.')
            d.precision = parse_number(&++at);
        for (; is_size(*at); at++) {
            // The second h of "hh" finds the size already at half and narrows it to byte.
            if (*at == 'h')
                d.size = d.size == directive::half ? directive::byte : directive::half;
            else if (*at == 'q' || *at == 'j' || (at[0] == 'l' && at[1] == 'l'))
                d.size = directive::quad;
        }
        *cursor = at;
        return d;
    }

    void field(const directive& d, const char* prefix, int zeros, const char* text, int length)
    {
        // This is negative when the text is wider than the field; repeat() then does nothing, and
        // the zero padding below is clamped.
        const int padding = d.width - int(strlen(prefix)) - zeros - length;
        if (!d.left_adjust && !d.zero_pad)
            repeat(' ', padding);
        while (*prefix)
            put(*prefix++);
        // Padding zeros go between prefix and digits: 255 with "%#06x" has 6 - 2 - 2 = 2 of them
        // and prints as 0x00ff.
        repeat('0', zeros + (!d.left_adjust && d.zero_pad ? max(padding, 0) : 0));
        for (int i = 0; i < length; i++)
            put(text[i]);
        if (d.left_adjust)
            repeat(' ', padding);
    }

    void number(directive d, const char* prefix, uint64_t value, unsigned base,
                const char* digits = hexdigits)
    {
        // Octal is the longest form: 64 bits take 22 digits.
        char buffer[24];
        char* const end = buffer + sizeof(buffer);
        char* first = end;
        for (; value > UINT32_MAX; value /= base) // the slow division only while it is needed
            *--first = digits[value % base];
        // Digits are written backwards from the end of the buffer. A zero value writes none, and
        // its "0" comes from the least number of digits below.
        for (auto rest = uint32_t(value); rest != 0; rest /= base)
            *--first = digits[rest % base];

        const int length = end - first;
        // The alternate octal form asks for one digit more than the value has: 8 is "10", so three
        // digits are due and it prints as 010.
        const int least_digits = max(d.precision < 0 ? 1 : d.precision, length + (base == 8 && d.alternate));
        // An explicit precision cancels the zero flag: 5 with "%08.3d" is five blanks and 005.
        d.zero_pad &= d.precision < 0;
        field(d, prefix, least_digits - length, first, length);
    }

    uint64_t unsigned_argument(const directive& d)
    {
        if (d.size == directive::quad)
            return va_arg(*args, uint64_t);
        // Arguments narrower than int are promoted when passed, so they are fetched as a whole
        // word and cut down afterwards.
        const unsigned value = va_arg(*args, unsigned);
        if (d.size >=
            directive::half) // one test for the two narrow sizes, so that the usual one pays no more
            return d.size == directive::half ? uint16_t(value) : uint8_t(value);
        return value;
    }

    static int32_t narrow_signed(const directive& d, uint64_t bits)
    {
        // The cast brings back the sign: the byte 0xff becomes -1.
        return d.size == directive::half ? int16_t(bits) : int8_t(bits);
    }

    void signed_number(const directive& d)
    {
        const uint64_t bits = unsigned_argument(d);
        const int64_t value = d.size == directive::quad   ? int64_t(bits)
                              : d.size >= directive::half ? narrow_signed(d, bits)
                                                          : int32_t(bits);
        // Negating in unsigned arithmetic is defined even for the lowest value, whose magnitude no
        // int64_t can hold.
        number(d, value < 0 ? "-" : d.positive_sign, value < 0 ? -uint64_t(value) : value, 10);
    }

    void hexadecimal(const directive& d, const char* prefix, const char* digits)
    {
        const uint64_t value = unsigned_argument(d);
        number(d, d.alternate && value != 0 ? prefix : "", value, 16, digits);
    }

    void string(const directive& d)
    {
        const char* text = va_arg(*args, const char*);
        text = text ? text : "(null)";
        // With a precision, no more than that many bytes are read, so the text need not be
        // terminated within them.
        field(d, "", 0, text, d.precision < 0 ? strlen(text) : strnlen(text, d.precision));
    }

    void convert(const directive& d, char conversion)
    {
        switch (conversion) {
        case 'd':
        case 'i':
        case 'D':
            return signed_number(d);
        case 'u':
        case 'U':
            return number(d, "", unsigned_argument(d), 10);
        case 'o':
        case 'O':
            return number(d, "", unsigned_argument(d), 8);
        case 'x':
            return hexadecimal(d, "0x", hexdigits);
        case 'X':
            return hexadecimal(d, "0X", HEXDIGITS);
        case 'p':
            // Unlike %#x, this keeps its prefix for zero: a null pointer prints as 0x0.
            return number(d, "0x", reinterpret_cast<uintptr_t>(va_arg(*args, void*)), 16);
        case 's':
            return string(d);
        case 'n':
            // The argument is still consumed, or the directives after it would take the wrong
            // ones.
            va_arg(*args, void*);
            return;
        case 'c':
            conversion = va_arg(*args, int);
            [[fallthrough]];
        default:
            // For %c this is the argument just fetched. Otherwise it is the conversion character
            // itself, which is how "%%" prints a percent sign and how an unknown conversion shows
            // up.
            return field(d, "", 0, &conversion, 1);
        }
    }

    format_sink* const sink;
    va_list* const args;
    int count = 0;
};

struct buffer_sink : format_sink {
    char* next;
    size_t room;
};

void put_in_buffer(format_sink* self, char c)
{
    // The cast holds because put_in_buffer() is installed only in a buffer_sink.
    auto* buffer = static_cast<buffer_sink*>(self);
    if (buffer->room > 0) {
        *buffer->next++ = c;
        buffer->room--;
    }
}

} // namespace

// The caller's list is left as it was, so it can be formatted again.
int format_text(format_sink* sink, const char* format, va_list args)
{
    va_list own;
    va_copy(own, args);
    const int count = formatter(sink, &own).run(format);
    va_end(own);
    return count;
}

int vsnprintf(char* buffer, size_t size, const char* format, va_list args)
{
    const bool storing = buffer && size > 0;
    // One byte is kept back for the NUL. With no buffer or a size of 0 nothing is stored, and the
    // length is still worked out.
    buffer_sink sink = {{put_in_buffer}, buffer, storing ? size - 1 : 0};
    const int length = format_text(&sink, format, args);
    if (storing)
        *sink.next = '\0';
    return length;
}

int snprintf(char* buffer, size_t size, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const int length = vsnprintf(buffer, size, format, args);
    va_end(args);
    return length;
}
