// od [-A d|o|x|n] [-t type]... [-c] [file...]: the bytes of the files, by lines of sixteen, with their
// offset. Types are c, and o, x, d and u of 1, 2 or 4 bytes (little-endian words; 4 without a size).
#include "runtime.h"

namespace {

constexpr size_t LINE_BYTES = 16;
constexpr size_t MAX_TYPES = 8;

struct output_type {
    char kind; // o x d u c
    unsigned size;
};

output_type types[MAX_TYPES];
size_t type_count;
char address_base = 'o';

void add_type(const char* text)
{
    for (const char* at = text; *at;) {
        output_type t{*at++, 1};
        if (!strchr("oxduc", t.kind) || type_count == MAX_TYPES)
            usage("[-A d|o|x|n] [-t type]... [-c] [file...]");
        // Without a size, a number is as wide as an int.
        if (t.kind != 'c')
            t.size = sizeof(int);
        if (t.kind != 'c' && isdigit(*at)) {
            const unsigned long long size = strtoull(at, const_cast<char**>(&at), 10);
            t.size = size <= sizeof(int) ? static_cast<unsigned>(size) : 0;
        }
        if (t.size != 1 && t.size != 2 && t.size != 4)
            usage("[-A d|o|x|n] [-t type]... [-c] [file...]");
        types[type_count++] = t;
    }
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

void print_character(unsigned char c)
{
    static constexpr struct {
        unsigned char c;
        const char* text;
    } named[] = {{'\0', "\\0"}, {'\a', "\\a"}, {'\b', "\\b"}, {'\f', "\\f"},
                 {'\n', "\\n"}, {'\r', "\\r"}, {'\t', "\\t"}, {'\v', "\\v"}};
    for (const auto& known : named) {
        if (known.c == c) {
            put_format("%4s", known.text);
            return;
        }
    }
    if (isprint(c))
        put_format("   %c", c);
    else
        put_format(" %03o", c);
}

void print_line(const unsigned char* bytes, size_t count, unsigned long long offset)
{
    for (size_t t = 0; t < type_count; ++t) {
        const output_type& type = types[t];
        if (t == 0)
            print_address(offset);
        else if (address_base != 'n')
            put_format("%*s", address_base == 'x' ? 6 : 7, "");
        for (size_t i = 0; i < count; i += type.size) {
            unsigned long value = 0;
            for (unsigned b = 0; b < type.size; ++b)
                value |= static_cast<unsigned long>(i + b < count ? bytes[i + b] : 0) << (8 * b);
            // Widths fit the largest value of the size: 3 octal digits a byte, 2 hexadecimal and so on.
            const int width = type.kind == 'x'   ? 2 * type.size
                              : type.kind == 'o' ? (8 * type.size + 2) / 3
                              : type.size == 1   ? 3
                              : type.size == 2   ? 5
                                                 : 10;
            switch (type.kind) {
            case 'c':
                print_character(bytes[i]);
                break;
            case 'x':
                put_format(" %0*lx", width, value);
                break;
            case 'o':
                put_format(" %0*lo", width, value);
                break;
            case 'u':
                put_format(" %*lu", width, value);
                break;
            case 'd': {
                long signed_value = static_cast<long>(value);
                if (type.size < 4 && (value >> (8 * type.size - 1)))
                    signed_value -= 1L << (8 * type.size);
                put_format(" %*ld", width + 1, signed_value);
                break;
            }
            }
        }
        put('\n');
    }
}

} // namespace

int main(int argc, char** argv)
{
    for (int option; (option = getopt(argc, argv, "A:t:cbxdo")) != -1;) {
        switch (option) {
        case 'A':
            if (!strchr("doxn", optarg[0]) || optarg[1])
                usage("[-A d|o|x|n] [-t type]... [-c] [file...]");
            address_base = optarg[0];
            break;
        case 't':
            add_type(optarg);
            break;
        case 'c':
            add_type("c");
            break;
        case 'b':
            add_type("o1");
            break;
        case 'x':
            add_type("x2");
            break;
        case 'd':
            add_type("u2");
            break;
        case 'o':
            add_type("o2");
            break;
        default:
            usage("[-A d|o|x|n] [-t type]... [-c] [file...]");
        }
    }
    if (type_count == 0)
        add_type("o2");

    unsigned char line[LINE_BYTES], previous[LINE_BYTES];
    size_t filled = 0;
    unsigned long long offset = 0;
    bool have_previous = false, starred = false;
    auto finish_line = [&] {
        if (have_previous && filled == LINE_BYTES && memcmp(line, previous, LINE_BYTES) == 0) {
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
    auto dump = [&](int fd, const char* name) {
        unsigned char buffer[4096];
        for (ssize_t got; (got = read(fd, buffer, sizeof(buffer))) != 0;) {
            if (got < 0)
                return warn(name);
            for (ssize_t i = 0; i < got; ++i) {
                line[filled++] = buffer[i];
                if (filled == LINE_BYTES)
                    finish_line();
            }
        }
    };
    if (optind == argc)
        dump(STDIN, "stdin");
    for (int i = optind; i < argc; ++i) {
        const int fd = open_input(argv[i]);
        if (fd >= 0) {
            dump(fd, argv[i]);
            close_input(fd);
        }
    }
    if (filled)
        finish_line();
    if (address_base != 'n') {
        print_address(offset);
        put('\n');
    }
    return flush_output() ? exit_status() : 1;
}
