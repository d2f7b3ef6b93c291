// od [-v] [-A d|o|x|n] [-j skip] [-N count] [-t type]... [-bcdosx] [file...]: the bytes of the files, by
// lines of sixteen, with their offset. Types are a (named characters), c, o x d and u of 1, 2, 4 or 8 bytes
// or of the C types C S I L (an int without a size), and f of 4 or 8 bytes or F D L (a double without one).
// Words are little-endian, as the machine's. When types of different widths share a line, the narrower are
// spaced out so that each column stays under the bytes it shows.
#include "runtime.h"

namespace {

constexpr size_t LINE_BYTES = 16;
constexpr size_t MAX_TYPES = 8;
constexpr char USAGE[] = "[-v] [-A d|o|x|n] [-j skip] [-N count] [-t type]... [-bcdosx] [file...]";

struct output_type {
    char kind; // a c o x d u f
    unsigned size;
    int width;          // of the widest value, without the space before it
    unsigned extra = 0; // spaces the line's wider types leave over, spread over the fields
};

constinit output_type types[MAX_TYPES];
size_t type_count;
char address_base = 'o';

// The widest value of each kind and size: octal takes 3 digits a byte, hexadecimal 2; a signed number
// takes its sign; a float's shortest form is at most "-1.17549435e-38" and a double's
// "-2.2250738585072014e-308".
int value_width(char kind, unsigned size)
{
    const int decimal = size == 1 ? 3 : size == 2 ? 5 : size == 4 ? 10 : 20;
    switch (kind) {
    case 'x':
        return 2 * size;
    case 'o':
        return (8 * size + 2) / 3;
    case 'u':
        return decimal;
    case 'd':
        return size == 8 ? decimal : decimal + 1;
    case 'f':
        return size == 4 ? 15 : 24;
    default:
        return 3;
    }
}

// The size after an integer or float type: a number of bytes or a letter for a C type; `*at` moves past it.
unsigned type_size(char kind, const char** at)
{
    if (isdigit(**at)) {
        const unsigned long long size = strtoull(*at, const_cast<char**>(at), 10);
        return size <= sizeof(long double) ? static_cast<unsigned>(size) : 0;
    }
    static constexpr struct {
        char kind, letter;
        unsigned size;
    } letters[] = {{'i', 'C', sizeof(char)},       {'i', 'S', sizeof(short)}, {'i', 'I', sizeof(int)},
                   {'i', 'L', sizeof(long)},       {'f', 'F', sizeof(float)}, {'f', 'D', sizeof(double)},
                   {'f', 'L', sizeof(long double)}};
    const char family = kind == 'f' ? 'f' : 'i';
    for (const auto& known : letters) {
        if (known.kind == family && known.letter == **at) {
            ++*at;
            return known.size;
        }
    }
    return family == 'f' ? sizeof(double) : sizeof(int);
}

void add_type(const char* text)
{
    static_assert(sizeof(long double) == sizeof(double), "a long double is printed as a double");
    for (const char* at = text; *at;) {
        output_type t{*at++, 1, 0};
        if (!strchr("acoxduf", t.kind) || type_count == MAX_TYPES)
            usage(USAGE);
        if (t.kind != 'a' && t.kind != 'c')
            t.size = type_size(t.kind, &at);
        const bool fits = t.kind == 'f' ? t.size == 4 || t.size == 8
                                        : t.size == 1 || t.size == 2 || t.size == 4 || t.size == 8;
        if (!fits)
            usage(USAGE);
        t.width = value_width(t.kind, t.size);
        types[type_count++] = t;
    }
}

// Every type's line as wide as the widest one's.
void align_types()
{
    unsigned widest = 0;
    for (size_t t = 0; t < type_count; ++t) {
        const unsigned line = LINE_BYTES / types[t].size * (types[t].width + 1);
        widest = line > widest ? line : widest;
    }
    for (size_t t = 0; t < type_count; ++t)
        types[t].extra = widest - LINE_BYTES / types[t].size * (types[t].width + 1);
}

// A count of bytes as -j and -N take it: decimal, octal after 0, hexadecimal after 0x. With `multiplied`, a
// b, k or m after it counts blocks of 512, 1024 or 1048576 bytes (after hexadecimal digits b is a digit).
unsigned long long byte_count(const char* text, bool multiplied)
{
    const bool hexadecimal = text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const int base = hexadecimal ? 16 : text[0] == '0' ? 8 : 10;
    if (!isxdigit(text[hexadecimal ? 2 : 0]))
        usage(USAGE);
    char* end;
    errno = 0;
    unsigned long long count = strtoull(text, &end, base);
    unsigned long long unit = 1;
    if (multiplied && !hexadecimal && *end && !end[1]) {
        unit = *end == 'b' ? 512 : *end == 'k' ? 1024 : *end == 'm' ? 1048576 : 0;
        end += unit != 0;
    }
    if (*end || errno || (unit && count > ~0ULL / unit))
        usage(USAGE);
    return count * unit;
}

void print_address(unsigned long long offset)
{
    switch (address_base) {
    case 'd':
        put_format("%07llu", offset);
        break;
    case 'x':
        put_format("%06llx", offset);
        break;
    case 'o':
        put_format("%07llo", offset);
        break;
    }
}

// Numbers as large as a double's digits need: 2^1076, or a value scaled by 10^324, times 10^17, and a margin.
struct big_number {
    static constexpr size_t WORDS = 40;
    uint32_t word[WORDS] = {}; // least significant first
    size_t used = 0;

    explicit big_number(unsigned long long value = 0)
    {
        for (; value; value >>= 32)
            word[used++] = static_cast<uint32_t>(value);
    }
    void multiply(uint32_t factor)
    {
        uint64_t carry = 0;
        for (size_t i = 0; i < used; ++i) {
            carry += static_cast<uint64_t>(word[i]) * factor;
            word[i] = static_cast<uint32_t>(carry);
            carry >>= 32;
        }
        if (carry)
            word[used++] = static_cast<uint32_t>(carry);
    }
    void multiply_by_power_of_ten(int exponent)
    {
        for (; exponent > 0; --exponent)
            multiply(10);
    }
    void shift_left(unsigned bits)
    {
        if (!used)
            return;
        const size_t words = bits / 32, rest = bits % 32;
        word[used] = 0;
        for (size_t i = used + 1; i-- > 0;)
            word[i + words] = (word[i] << rest) | (rest && i ? word[i - 1] >> (32 - rest) : 0);
        for (size_t i = 0; i < words; ++i)
            word[i] = 0;
        used += words + 1;
        while (used && !word[used - 1])
            --used;
    }
    void add(const big_number& other)
    {
        uint64_t carry = 0;
        const size_t longest = used > other.used ? used : other.used;
        for (size_t i = 0; i < longest; ++i) {
            carry += static_cast<uint64_t>(i < used ? word[i] : 0) + (i < other.used ? other.word[i] : 0);
            word[i] = static_cast<uint32_t>(carry);
            carry >>= 32;
        }
        used = longest;
        if (carry)
            word[used++] = static_cast<uint32_t>(carry);
    }
    // Only where this is the larger.
    void subtract(const big_number& other)
    {
        int64_t borrow = 0;
        for (size_t i = 0; i < used; ++i) {
            borrow += static_cast<int64_t>(word[i]) - (i < other.used ? other.word[i] : 0);
            word[i] = static_cast<uint32_t>(borrow);
            borrow = borrow < 0 ? -1 : 0;
        }
        while (used && !word[used - 1])
            --used;
    }
    friend int compare(const big_number& a, const big_number& b)
    {
        if (a.used != b.used)
            return a.used < b.used ? -1 : 1;
        for (size_t i = a.used; i-- > 0;)
            if (a.word[i] != b.word[i])
                return a.word[i] < b.word[i] ? -1 : 1;
        return 0;
    }
    friend big_number operator+(big_number a, const big_number& b)
    {
        a.add(b);
        return a;
    }
};

struct float_format {
    unsigned exponent_bits, fraction_bits;
    int fixed_digits; // %g's precision that the shortest form is at least given: FLT_DIG, DBL_DIG
};
constexpr float_format SINGLE{8, 23, 6}, DOUBLE{11, 52, 15};

// The digits of f x 2^e as printf rounds them (to nearest, a tie to even), the fewest from `least` on that a
// reader rounding to nearest takes back to the same value. The value, its distances to the midpoints between
// it and its neighbours, and the scale are kept as exact integers. Gives the number of digits; the value is
// near 0.DIGITS x 10^*decimal_exponent.
size_t float_digits(uint64_t f, int e, bool lower_neighbour_closer, size_t least, char digits[],
                    int* decimal_exponent)
{
    // value = r / s, and the midpoints are (r + high) / s and (r - low) / s.
    const unsigned up = e > 0 ? e : 0, down = e < 0 ? -e : 0;
    big_number r(f), s(1), high(2), low(lower_neighbour_closer ? 1 : 2);
    r.shift_left(up + 2);
    s.shift_left(down + 2);
    high.shift_left(up);
    low.shift_left(up);
    // An estimate of the decimal exponent from the binary one (78913 / 2^18 is near log10 2), then exact:
    // s / 10 <= r < s.
    int bits = 0;
    for (uint64_t rest = f; rest; rest >>= 1)
        ++bits;
    int k = static_cast<int>((static_cast<long long>(bits + e - 1) * 78913) >> 18) + 1;
    if (k >= 0) {
        s.multiply_by_power_of_ten(k);
    } else {
        r.multiply_by_power_of_ten(-k);
        high.multiply_by_power_of_ten(-k);
        low.multiply_by_power_of_ten(-k);
    }
    while (compare(r, s) >= 0) {
        s.multiply(10);
        ++k;
    }
    for (big_number tenfold = r; tenfold.multiply(10), compare(tenfold, s) < 0; tenfold = r) {
        r.multiply(10);
        high.multiply(10);
        low.multiply(10);
        --k;
    }
    // The midpoints themselves read back as this value when its fraction is even.
    const bool even = (f & 1) == 0;
    for (size_t count = least;; ++count) {
        big_number rest = r;
        uint64_t candidate = 0;
        for (size_t i = 0; i < count; ++i) {
            rest.multiply(10);
            int digit = 0;
            while (compare(rest, s) >= 0) {
                rest.subtract(s);
                ++digit;
            }
            digits[i] = static_cast<char>('0' + digit);
            candidate = candidate * 10 + digit;
        }
        rest.shift_left(1);
        const int order = compare(rest, s);
        if (order > 0 || (order == 0 && candidate % 2))
            ++candidate;
        // Whether candidate / 10^count lies between the midpoints: candidate x s against r x 10^count.
        big_number scaled = r, product = s, low_half = s;
        scaled.multiply_by_power_of_ten(static_cast<int>(count));
        product.multiply(static_cast<uint32_t>(candidate >> 32));
        product.shift_left(32);
        low_half.multiply(static_cast<uint32_t>(candidate));
        product.add(low_half);
        const bool above = compare(product, scaled) > 0;
        big_number distance = above ? product : scaled, bound = above ? high : low;
        distance.subtract(above ? scaled : product);
        bound.multiply_by_power_of_ten(static_cast<int>(count));
        const int to_bound = compare(distance, bound);
        if (even ? to_bound > 0 : to_bound >= 0)
            continue;
        // The candidate's digits, with the carry of its rounding.
        for (size_t i = count; i-- > 0; candidate /= 10)
            digits[i] = static_cast<char>('0' + candidate % 10);
        if (candidate) {
            digits[0] = '1';
            for (size_t i = 1; i < count; ++i)
                digits[i] = '0';
            ++k;
        }
        *decimal_exponent = k;
        return count;
    }
}

// As printf's %g with the least precision (but the type's usual digits) that reads back as the same value.
void format_float(uint64_t bits, const float_format& format, char* text, size_t size)
{
    const uint64_t fraction_mask = (1ULL << format.fraction_bits) - 1;
    const uint64_t fraction = bits & fraction_mask;
    const unsigned exponent_mask = (1U << format.exponent_bits) - 1;
    const unsigned biased = static_cast<unsigned>(bits >> format.fraction_bits) & exponent_mask;
    const bool negative = (bits >> (format.exponent_bits + format.fraction_bits)) & 1;
    const char* sign = negative ? "-" : "";
    if (biased == exponent_mask) {
        snprintf(text, size, "%s%s", sign, fraction ? "nan" : "inf");
        return;
    }
    if (biased == 0 && fraction == 0) {
        snprintf(text, size, "%s0", sign);
        return;
    }
    const int bias = static_cast<int>(exponent_mask >> 1);
    const int lowest = 1 - bias - static_cast<int>(format.fraction_bits);
    const uint64_t f = biased ? fraction | (1ULL << format.fraction_bits) : fraction;
    const int e = biased ? lowest + static_cast<int>(biased) - 1 : lowest;
    // At a power of two the next value down is half as far as the next one up.
    const bool lower_closer = biased > 1 && fraction == 0;

    // A subnormal value has fewer digits of its own than the type's usual: its least precision is one.
    char digits[24];
    int k;
    size_t count = float_digits(f, e, lower_closer, biased ? format.fixed_digits : 1, digits, &k);
    const int exponent = k - 1, precision = static_cast<int>(count);
    while (count > 1 && digits[count - 1] == '0')
        --count;
    char* out = text;
    const char* const end = text + size - 1;
    auto emit = [&](char c) {
        if (out < end)
            *out++ = c;
    };
    for (const char* c = sign; *c; ++c)
        emit(*c);
    if (exponent < -4 || exponent >= precision) {
        emit(digits[0]);
        if (count > 1)
            emit('.');
        for (size_t i = 1; i < count; ++i)
            emit(digits[i]);
        char tail[12];
        snprintf(tail, sizeof(tail), "e%c%02d", exponent < 0 ? '-' : '+',
                 exponent < 0 ? -exponent : exponent);
        for (const char* c = tail; *c; ++c)
            emit(*c);
    } else if (exponent < 0) {
        emit('0');
        emit('.');
        for (int i = -1; i > exponent; --i)
            emit('0');
        for (size_t i = 0; i < count; ++i)
            emit(digits[i]);
    } else {
        for (int i = 0; i <= exponent; ++i)
            emit(size_t(i) < count ? digits[i] : '0');
        if (count > size_t(exponent) + 1)
            emit('.');
        for (size_t i = exponent + 1; i < count; ++i)
            emit(digits[i]);
    }
    *out = '\0';
}

// The names of the ASCII control characters, space and DEL, from the low seven bits of a byte.
const char* character_name(unsigned char c)
{
    static constexpr const char* controls[] = {"nul", "soh", "stx", "etx", "eot", "enq", "ack", "bel",
                                               "bs",  "ht",  "nl",  "vt",  "ff",  "cr",  "so",  "si",
                                               "dle", "dc1", "dc2", "dc3", "dc4", "nak", "syn", "etb",
                                               "can", "em",  "sub", "esc", "fs",  "gs",  "rs",  "us"};
    static char printable[2];
    c &= 0x7f;
    if (c < sizeof(controls) / sizeof(controls[0]))
        return controls[c];
    if (c == ' ')
        return "sp";
    if (c == 0x7f)
        return "del";
    printable[0] = static_cast<char>(c);
    return printable;
}

// A byte as C writes it in a string: itself, an escape, or three octal digits.
void format_character(unsigned char c, char* text, size_t size)
{
    static constexpr struct {
        unsigned char c;
        const char* text;
    } named[] = {{'\0', "\\0"}, {'\a', "\\a"}, {'\b', "\\b"}, {'\f', "\\f"},
                 {'\n', "\\n"}, {'\r', "\\r"}, {'\t', "\\t"}, {'\v', "\\v"}};
    for (const auto& known : named) {
        if (known.c == c) {
            snprintf(text, size, "%s", known.text);
            return;
        }
    }
    if (isprint(c))
        snprintf(text, size, "%c", c);
    else
        snprintf(text, size, "%03o", c);
}

void format_value(const output_type& type, const unsigned char* bytes, char* text, size_t size)
{
    unsigned long long value = 0;
    for (unsigned b = 0; b < type.size; ++b)
        value |= static_cast<unsigned long long>(bytes[b]) << (8 * b);
    switch (type.kind) {
    case 'a':
        snprintf(text, size, "%s", character_name(bytes[0]));
        break;
    case 'c':
        format_character(bytes[0], text, size);
        break;
    case 'x':
        snprintf(text, size, "%0*llx", type.width, value);
        break;
    case 'o':
        snprintf(text, size, "%0*llo", type.width, value);
        break;
    case 'u':
        snprintf(text, size, "%llu", value);
        break;
    case 'd': {
        const unsigned shift = 64 - 8 * type.size;
        snprintf(text, size, "%lld", static_cast<long long>(value << shift) >> shift);
        break;
    }
    case 'f':
        format_float(value, type.size == 4 ? SINGLE : DOUBLE, text, size);
        break;
    }
}

void print_line(const unsigned char* bytes, size_t count, unsigned long long offset)
{
    for (size_t t = 0; t < type_count; ++t) {
        const output_type& type = types[t];
        if (t == 0)
            print_address(offset);
        else if (address_base != 'n')
            put_format("%*s", address_base == 'x' ? 6 : 7, "");
        // A word that the input ends inside has zeros for its missing bytes.
        unsigned char word[8];
        const unsigned fields = LINE_BYTES / type.size;
        for (unsigned field = 0; field * type.size < count; ++field) {
            const size_t at = field * type.size;
            for (unsigned b = 0; b < type.size; ++b)
                word[b] = at + b < count ? bytes[at + b] : 0;
            char text[40];
            format_value(type, word, text, sizeof(text));
            const unsigned spread =
                type.extra * (fields - field) / fields - type.extra * (fields - field - 1) / fields;
            put_format(" %*s", type.width + static_cast<int>(spread), text);
        }
        put('\n');
    }
}

} // namespace

int main(int argc, char** argv)
{
    unsigned long long skip = 0, limit = ~0ULL;
    bool every_line = false;
    for (int option; (option = getopt(argc, argv, "A:j:N:t:vbcdosx")) != -1;) {
        switch (option) {
        case 'A':
            if (!strchr("doxn", optarg[0]) || optarg[1])
                usage(USAGE);
            address_base = optarg[0];
            break;
        case 'j':
            skip = byte_count(optarg, true);
            break;
        case 'N':
            limit = byte_count(optarg, false);
            break;
        case 't':
            add_type(optarg);
            break;
        case 'v':
            every_line = true;
            break;
        case 'b':
            add_type("o1");
            break;
        case 'c':
            add_type("c");
            break;
        case 'd':
            add_type("u2");
            break;
        case 'o':
            add_type("o2");
            break;
        case 's':
            add_type("d2");
            break;
        case 'x':
            add_type("x2");
            break;
        default:
            usage(USAGE);
        }
    }
    if (type_count == 0)
        add_type("oS");
    align_types();

    unsigned char line[LINE_BYTES], previous[LINE_BYTES];
    size_t filled = 0;
    unsigned long long offset = skip, left = limit;
    bool have_previous = false, starred = false;
    auto finish_line = [&] {
        if (!every_line && have_previous && filled == LINE_BYTES && memcmp(line, previous, LINE_BYTES) == 0) {
            if (!starred)
                put("*\n");
            starred = true;
        } else {
            print_line(line, filled, offset);
            starred = false;
        }
        memcpy(previous, line, LINE_BYTES);
        have_previous = true;
        offset += filled;
        filled = 0;
    };
    // The files are one stream: the skip and the count run across them.
    auto dump = [&](int fd, const char* name) {
        unsigned char buffer[4096];
        while (left || skip) {
            const ssize_t got = read(fd, buffer, sizeof(buffer));
            if (got == 0)
                return;
            if (got < 0)
                return warn(name);
            size_t from = 0;
            if (skip) {
                from = skip < static_cast<unsigned long long>(got) ? static_cast<size_t>(skip) : got;
                skip -= from;
            }
            for (size_t i = from; i < static_cast<size_t>(got) && left; ++i, --left) {
                line[filled++] = buffer[i];
                if (filled == LINE_BYTES)
                    finish_line();
            }
        }
    };
    if (optind == argc)
        dump(STDIN, "stdin");
    for (int i = optind; i < argc && (left || skip); ++i) {
        const int fd = open_input(argv[i]);
        if (fd >= 0) {
            dump(fd, argv[i]);
            close_input(fd);
        }
    }
    if (skip) {
        dprintf(STDERR, "%s: cannot skip past the end of the input\n", program_name());
        return 1;
    }
    if (filled)
        finish_line();
    if (address_base != 'n') {
        print_address(offset);
        put('\n');
    }
    return flush_output() ? exit_status() : 1;
}
