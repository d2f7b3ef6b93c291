/*
 * Formats text for descriptors and for memory through one engine, and holds the loops that write
 * whole buffers and copy streams. vdprintf() and vsnprintf(), which stand behind the other
 * variants, set up a sink and hand it to put_formatted(). That reads one conversion at a time and
 * sends the result through put_number() and put_field() into the sink. The sink decides what a
 * full buffer means: with a descriptor it is written out, without one the excess is only counted.
 */
#include "lib/calendar.h"
#include "runtime.h"

namespace {

constexpr int NO_FILE = -1;

// Fills a buffer. With a descriptor the buffer is written out whenever it is full; without, the rest is lost.
struct sink {
    char* buffer;
    size_t size;
    int fd = NO_FILE;
    size_t used = 0, total = 0;
    bool failed = false;

    void put(char character)
    {
        // The buffer is emptied only when another character needs room, so the last part stays in
        // it until vdprintf() flushes.
        if (used == size && fd != NO_FILE)
            flush();
        if (used < size)
            buffer[used++] = character;
        // Lost characters count too, which is how vsnprintf() can return the length the whole text
        // would have had.
        ++total;
    }

    // `used` goes back to zero even when the write fails, so formatting carries on with room in
    // the buffer; `failed` keeps the error until the end.
    void flush() { failed |= !write_all(fd, buffer, std::exchange(used, 0)); }
};

struct conversion {
    bool left_justified = false, zero_padded = false, signed_plus = false, signed_space = false,
         alternate = false, wide = false;
    size_t width = 0, precision = SIZE_MAX; // SIZE_MAX: none given
};

// A count written in the format or, for "*", taken from the arguments, where it may be negative.
long read_count(const char*& format, va_list& arguments)
{
    if (*format == '*') {
        ++format;
        return va_arg(arguments, int);
    }
    long count = 0;
    while (isdigit(*format))
        count = 10 * count + digit_value(*format++);
    return count;
}

conversion read_conversion(const char*& format, va_list& arguments)
{
    conversion how;
    for (;; ++format) {
        if (*format == '-')
            how.left_justified = true;
        else if (*format == '0')
            how.zero_padded = true;
        else if (*format == '+')
            how.signed_plus = true;
        else if (*format == ' ')
            how.signed_space = true;
        else if (*format == '#')
            how.alternate = true;
        else
            break;
    }
    // A negative width from the arguments justifies to the left; a negative precision is none.
    const long width = read_count(format, arguments);
    how.left_justified |= width < 0;
    how.width = static_cast<size_t>(width < 0 ? -width : width);
    if (*format == '.') {
        // A point with no digits after it reads as 0, so "%.s" prints nothing.
        const long precision = read_count(++format, arguments);
        how.precision = precision < 0 ? SIZE_MAX : static_cast<size_t>(precision);
    }
    // Only "ll" selects a 64-bit argument. A single l or z is skipped and the argument read as int
    // or unsigned, which relies on long and size_t being no wider.
    how.wide = strncmp(format, "ll", 2) == 0;
    while (*format == 'l' || *format == 'z')
        ++format;
    return how;
}

// The prefix, `zeros` zeros and the text, padded to the width; '-' wins over '0'.
void put_field(sink& out, const conversion& how, const char* prefix, const char* text, size_t length,
               size_t zeros = 0)
{
    const bool zero_padded = how.zero_padded && !how.left_justified;
    auto pad = [&](char filler) {
        for (size_t column = strlen(prefix) + zeros + length; column < how.width; ++column)
            out.put(filler);
    };

    // Blanks go before the prefix but zeros after it: -42 in "%5d" gives "  -42", in "%05d"
    // "-0042". A field longer than its width is not cut.
    if (!how.left_justified && !zero_padded)
        pad(' ');
    for (const char* at = prefix; *at; ++at)
        out.put(*at);
    if (zero_padded)
        pad('0');
    for (size_t i = 0; i < zeros; ++i)
        out.put('0');
    for (size_t i = 0; i < length; ++i)
        out.put(text[i]);
    if (how.left_justified)
        pad(' ');
}

// A precision is the least number of digits (none for a zero of precision 0), and turns '0' off.
void put_number(sink& out, conversion how, const char* prefix, uint64_t value, unsigned base)
{
    // Digits are filled in from the end. The smallest base used is 8, in which 64 bits take 22
    // digits.
    char digits[24];
    size_t start = sizeof(digits);
    if (value != 0 || how.precision != 0) {
        do
            digits[--start] = "0123456789abcdef"[value % base];
        while ((value /= base) != 0);
    }
    size_t length = sizeof(digits) - start;
    size_t zeros = 0;
    if (how.precision != SIZE_MAX) {
        zeros = how.precision > length ? how.precision - length : 0;
        how.zero_padded = false;
    }
    // '#' makes an octal number start with 0, unless it already does: 8 gives "010" and 0 stays
    // "0". With precision 0 a zero has no digits, and this supplies its only one.
    if (how.alternate && base == 8 && zeros == 0 && (length == 0 || digits[start] != '0'))
        zeros = 1;
    put_field(out, how, prefix, digits + start, length, zeros);
}

void put_formatted(sink& out, const char* format, va_list arguments)
{
    for (; *format; ++format) {
        if (*format != '%') {
            out.put(*format);
            continue;
        }

        const conversion how = read_conversion(++format, arguments);
        if (*format == 'd' || *format == 'i') {
            const int64_t value = how.wide ? va_arg(arguments, int64_t) : va_arg(arguments, int);
            const char* sign = value < 0 ? "-" : how.signed_plus ? "+" : how.signed_space ? " " : "";
            // Negating as unsigned gives the right magnitude even for the lowest int64_t, whose
            // negative does not fit the signed type.
            put_number(out, how, sign, value < 0 ? -static_cast<uint64_t>(value) : value, 10);
        } else if (*format && strchr("uoxp", *format)) {
            const uint64_t value = how.wide ? va_arg(arguments, uint64_t) : va_arg(arguments, unsigned);
            const bool hex_prefix = *format == 'p' || (*format == 'x' && how.alternate && value != 0);
            put_number(out, how, hex_prefix ? "0x" : "", value,
                       *format == 'u'   ? 10
                       : *format == 'o' ? 8
                                        : 16);
        } else if (*format == 's') {
            const char* text = va_arg(arguments, const char*);
            // At most `precision` bytes are looked at, so "%.3s" works on three characters with no
            // NUL after them.
            put_field(out, how, "", text, strnlen(text, how.precision));
        } else if (*format == 'c') {
            // Padded with blanks, as a '0' flag pads numbers only.
            const char character = static_cast<char>(va_arg(arguments, int));
            conversion blank_padded = how;
            blank_padded.zero_padded = false;
            put_field(out, blank_padded, "", &character, 1);
        } else if (*format) {
            // Any other character stands for itself, which is also how "%%" prints a percent sign.
            out.put(*format);
        } else {
            // The format ended inside a conversion. Going on would let the loop step past its NUL.
            return;
        }
    }
}

} // namespace

int vdprintf(int fd, const char* format, va_list arguments)
{
    char buffer[256];
    sink out{buffer, sizeof(buffer), fd};
    put_formatted(out, format, arguments);
    out.flush();
    return out.failed ? -1 : out.total;
}

int dprintf(int fd, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    scope_exit end([&] { va_end(arguments); });
    return vdprintf(fd, format, arguments);
}

int printf(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    scope_exit end([&] { va_end(arguments); });
    return vdprintf(STDOUT, format, arguments);
}

int vsnprintf(char* buffer, size_t size, const char* format, va_list arguments)
{
    // One byte is held back for the NUL, and a size of 0 leaves the buffer untouched. With size 4,
    // 12345 is stored as "123" and 5 is returned, so a result not below `size` means the text was
    // cut.
    sink out{buffer, size != 0 ? size - 1 : 0};
    put_formatted(out, format, arguments);
    if (size != 0)
        buffer[out.used] = '\0';
    return out.total;
}

int snprintf(char* buffer, size_t size, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    scope_exit end([&] { va_end(arguments); });
    return vsnprintf(buffer, size, format, arguments);
}

const char* format_time(time_t seconds)
{
    // The next call overwrites this text.
    static char text[48];

    clock_ymdhms date;
    if (clock_secs_to_ymdhms(seconds, &date) != 0)
        return "before 1970";
    snprintf(text, sizeof(text), "%llu-%02u-%02u %02u:%02u:%02u", date.year, date.month, date.day, date.hour,
             date.minute, date.second);
    return text;
}

bool write_all(int fd, const void* bytes, size_t size)
{
    for (size_t done = 0; done < size;) {
        const ssize_t count = write(fd, static_cast<const char*>(bytes) + done, size - done);
        if (count < 0 && errno != EINTR)
            return false;
        // A short write goes on from where it stopped; an interrupted one returned -1, adds
        // nothing here and is tried again.
        done += max(count, 0);
    }
    return true;
}

bool copy_stream(int from, int to)
{
    alignas(8) static char buffer[64 * 1024];

    ssize_t count;
    while ((count = read(from, buffer, sizeof(buffer))) > 0) {
        if (!write_all(to, buffer, count))
            return false;
    }
    // The loop ends on 0 at the end of the input or on a negative count for a read error, and only
    // the first is success.
    return count == 0;
}
