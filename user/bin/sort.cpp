// sort [-bfnru] [-t char] [-k field[.char][,field[.char]]] [-o output] [file...]
#include "runtime.h"

namespace {

constexpr const char* USAGE = "[-bfnru] [-t char] [-k key] [-o output] [file...]";

struct line {
    const char* text;
    size_t length;
};

// How text compares: -b -f -n -r for the whole line, or the same letters after one key's fields.
struct ordering {
    bool blanks, fold, numeric, reverse;
};

struct key_spec {
    int first_field = 0, first_char = 0; // 0: the whole line
    int last_field = 0, last_char = 0;   // 0: to the end
    bool own_ordering = false;           // letters of its own, which replace the options for this key
    ordering order{};                    // blanks: skipped before the key's start
    bool end_blanks = false;             // skipped before the character that ends it
};

ordering global;
bool unique;
int separator = -1; // -1: runs of blanks separate fields
key_spec keys[10];
int key_count;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The start of field `field` (1 is the first) and of character `character` within it.
const char* field_start(const line& l, int field, int character, bool skip_blanks)
{
    const char* at = l.text;
    const char* end = l.text + l.length;
    for (int f = 1; f < field && at < end; ++f) {
        if (separator >= 0) {
            while (at < end && *at != separator)
                ++at;
            if (at < end)
                ++at;
        } else {
            while (at < end && is_blank(*at))
                ++at;
            while (at < end && !is_blank(*at))
                ++at;
        }
    }
    if (skip_blanks)
        while (at < end && is_blank(*at))
            ++at;
    for (int c = 1; c < character && at < end; ++c)
        ++at;
    return at;
}

const char* field_end(const line& l, int field, int character, bool skip_blanks)
{
    const char* end = l.text + l.length;
    if (field == 0)
        return end;
    if (character > 0) {
        const char* at = field_start(l, field, 1, skip_blanks);
        for (int c = 0; c < character && at < end; ++c)
            ++at;
        return at;
    }
    const char* at = field_start(l, field, 1, false);
    if (separator >= 0) {
        while (at < end && *at != separator)
            ++at;
    } else {
        while (at < end && is_blank(*at))
            ++at;
        while (at < end && !is_blank(*at))
            ++at;
    }
    return at;
}

// The number at the start of a key, after blanks: a minus sign, digits and a fraction, kept as written so
// that no length of digits overflows. Text that is no number is zero.
struct number_text {
    bool negative;
    const char *integer, *integer_end;   // without leading zeros
    const char *fraction, *fraction_end; // without trailing zeros
};

number_text number_at(const char* at, const char* end)
{
    while (at < end && is_blank(*at))
        ++at;
    number_text n{};
    n.negative = at < end && *at == '-';
    if (n.negative)
        ++at;
    while (at < end && *at == '0')
        ++at;
    n.integer = at;
    while (at < end && isdigit(*at))
        ++at;
    n.integer_end = n.fraction = n.fraction_end = at;
    if (at < end && *at == '.') {
        n.fraction = ++at;
        while (at < end && isdigit(*at))
            ++at;
        n.fraction_end = at;
        while (n.fraction_end > n.fraction && n.fraction_end[-1] == '0')
            --n.fraction_end;
    }
    if (n.integer == n.integer_end && n.fraction == n.fraction_end)
        n.negative = false; // -0 is 0
    return n;
}

int compare_numbers(const number_text& a, const number_text& b)
{
    if (a.negative != b.negative)
        return a.negative ? -1 : 1;
    int magnitude = 0;
    const long a_digits = a.integer_end - a.integer, b_digits = b.integer_end - b.integer;
    if (a_digits != b_digits)
        magnitude = a_digits < b_digits ? -1 : 1;
    else
        magnitude = memcmp(a.integer, b.integer, a_digits);
    for (long i = 0; !magnitude && (a.fraction + i < a.fraction_end || b.fraction + i < b.fraction_end);
         ++i) {
        const char x = a.fraction + i < a.fraction_end ? a.fraction[i] : '0';
        const char y = b.fraction + i < b.fraction_end ? b.fraction[i] : '0';
        magnitude = x - y;
    }
    return a.negative ? -magnitude : magnitude;
}

int compare_text(const char* a, const char* a_end, const char* b, const char* b_end, const ordering& order)
{
    if (order.numeric)
        return compare_numbers(number_at(a, a_end), number_at(b, b_end));
    for (; a < a_end && b < b_end; ++a, ++b) {
        int x = static_cast<unsigned char>(*a), y = static_cast<unsigned char>(*b);
        if (order.fold)
            x = toupper(x), y = toupper(y);
        if (x != y)
            return x - y;
    }
    return (a < a_end) - (b < b_end);
}

int compare_keys(const line& a, const line& b)
{
    if (key_count == 0) {
        const char* a_start = a.text;
        const char* b_start = b.text;
        if (global.blanks) {
            while (a_start < a.text + a.length && is_blank(*a_start))
                ++a_start;
            while (b_start < b.text + b.length && is_blank(*b_start))
                ++b_start;
        }
        const int difference = compare_text(a_start, a.text + a.length, b_start, b.text + b.length, global);
        return global.reverse ? -difference : difference;
    }
    for (int i = 0; i < key_count; ++i) {
        const key_spec& k = keys[i];
        const ordering& order = k.own_ordering ? k.order : global;
        const bool end_blanks = k.own_ordering ? k.end_blanks : global.blanks;
        const int difference = compare_text(field_start(a, k.first_field, k.first_char, order.blanks),
                                            field_end(a, k.last_field, k.last_char, end_blanks),
                                            field_start(b, k.first_field, k.first_char, order.blanks),
                                            field_end(b, k.last_field, k.last_char, end_blanks), order);
        if (difference)
            return order.reverse ? -difference : difference;
    }
    return 0;
}

int compare(const line& a, const line& b)
{
    const int difference = compare_keys(a, b);
    if (difference || unique)
        return difference;
    // Lines equal by their keys keep a total order by their whole text, unless -u asked otherwise.
    const int by_text = compare_text(a.text, a.text + a.length, b.text, b.text + b.length, ordering{});
    return global.reverse ? -by_text : by_text;
}

void merge_sort(line* lines, line* scratch, size_t count)
{
    if (count < 2)
        return;
    const size_t half = count / 2;
    merge_sort(lines, scratch, half);
    merge_sort(lines + half, scratch, count - half);
    size_t i = 0, j = half, k = 0;
    while (i < half && j < count)
        scratch[k++] = compare(lines[j], lines[i]) < 0 ? lines[j++] : lines[i++];
    while (i < half)
        scratch[k++] = lines[i++];
    while (j < count)
        scratch[k++] = lines[j++];
    memcpy(lines, scratch, count * sizeof(line));
}

// The letters after a key's start or end: b there, and f n r for the whole key.
void take_letters(key_spec& k, char*& end, bool at_end)
{
    for (; isalpha(*end); ++end) {
        k.own_ordering = true;
        switch (*end) {
        case 'b':
            (at_end ? k.end_blanks : k.order.blanks) = true;
            break;
        case 'f':
            k.order.fold = true;
            break;
        case 'n':
            k.order.numeric = true;
            break;
        case 'r':
            k.order.reverse = true;
            break;
        default:
            usage(USAGE);
        }
    }
}

// A field or character position of a key; one too large for an int is refused, not cut to another.
int key_position(const char* text, char** end)
{
    const long long position = strtoll(text, end, 10);
    if (position < 0 || position > INT32_MAX)
        usage(USAGE);
    return static_cast<int>(position);
}

void parse_key(const char* text)
{
    if (key_count == 10)
        usage(USAGE);
    key_spec& k = keys[key_count++];
    char* end;
    k.first_field = key_position(text, &end);
    if (*end == '.')
        k.first_char = key_position(end + 1, &end);
    take_letters(k, end, false);
    if (*end == ',') {
        k.last_field = key_position(end + 1, &end);
        if (*end == '.')
            k.last_char = key_position(end + 1, &end);
        take_letters(k, end, true);
    }
    if (k.first_field < 1)
        usage(USAGE);
}

// Appends the lines of a file to the list, keeping their text. A file that could not be read whole is
// reported, and the status says so.
void read_lines(int fd, const char* name, line*& lines, size_t& count, size_t& capacity)
{
    line_reader reader(fd);
    size_t length;
    for (const char* text; (text = reader.next(&length));) {
        if (count == capacity) {
            capacity = capacity ? 2 * capacity : 1024;
            lines = static_cast<line*>(realloc(lines, capacity * sizeof(line)));
            if (!lines)
                die("out of memory");
        }
        char* copy = static_cast<char*>(malloc(length + 1));
        if (!copy)
            die("out of memory");
        memcpy(copy, text, length);
        lines[count++] = {copy, length};
    }
    if (reader.failed)
        warn(name);
}

} // namespace

int main(int argc, char** argv)
{
    const char* output = nullptr;
    for (int option; (option = getopt(argc, argv, "bfnrut:k:o:")) != -1;) {
        switch (option) {
        case 'b':
            global.blanks = true;
            break;
        case 'f':
            global.fold = true;
            break;
        case 'n':
            global.numeric = true;
            break;
        case 'r':
            global.reverse = true;
            break;
        case 'u':
            unique = true;
            break;
        case 't':
            separator = static_cast<unsigned char>(optarg[0]);
            break;
        case 'k':
            parse_key(optarg);
            break;
        case 'o':
            output = optarg;
            break;
        default:
            usage(USAGE);
        }
    }
    line* lines = nullptr;
    size_t count = 0, capacity = 0;
    if (optind == argc)
        read_lines(STDIN, "stdin", lines, count, capacity);
    for (int i = optind; i < argc; ++i) {
        const int fd = open_input(argv[i]);
        if (fd >= 0) {
            read_lines(fd, argv[i], lines, count, capacity);
            close_input(fd);
        }
    }
    line* scratch = static_cast<line*>(malloc((count + 1) * sizeof(line)));
    if (!scratch)
        die("out of memory");
    merge_sort(lines, scratch, count);

    if (output) {
        const int fd = open(output, O_WRONLY | O_CREAT | O_TRUNC, 0666);
        if (fd < 0)
            die(output);
        dup2(fd, STDOUT);
        close(fd);
    }
    for (size_t i = 0; i < count; ++i) {
        if (unique && i > 0 && compare_keys(lines[i - 1], lines[i]) == 0)
            continue;
        put(lines[i].text, lines[i].length);
        put('\n');
    }
    return flush_output() ? exit_status() : 1;
}
