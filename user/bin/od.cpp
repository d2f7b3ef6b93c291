// od [-v] [-A d|o|x|n] [-j skip] [-N count] [-t type]... [-bcdosx] [file...]: the bytes of the files, by
// lines of sixteen, with their offset. Types are a (named characters), c, o x d and u of 1, 2, 4 or 8 bytes
// or of the C types C S I L (an int without a size).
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
// takes its sign.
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
    default:
        return 3;
    }
}

// The size after an integer type: a number of bytes or a letter for a C type; `*at` moves past it.
unsigned type_size(const char** at)
{
    if (isdigit(**at)) {
        const unsigned long long size = strtoull(*at, const_cast<char**>(at), 10);
        return size <= sizeof(long long) ? static_cast<unsigned>(size) : 0;
    }
    static constexpr struct {
        char letter;
        unsigned size;
    } letters[] = {{'C', sizeof(char)}, {'S', sizeof(short)}, {'I', sizeof(int)}, {'L', sizeof(long)}};
    for (const auto& known : letters) {
        if (known.letter == **at) {
            ++*at;
            return known.size;
        }
    }
    return sizeof(int);
}

void add_type(const char* text)
{
    for (const char* at = text; *at;) {
        output_type t{*at++, 1, 0};
        if (!strchr("acoxdu", t.kind) || type_count == MAX_TYPES)
            usage(USAGE);
        if (t.kind != 'a' && t.kind != 'c')
            t.size = type_size(&at);
        if (t.size != 1 && t.size != 2 && t.size != 4 && t.size != 8)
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
