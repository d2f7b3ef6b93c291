// tr [-cds] string1 [string2]: translates, deletes (-d) or squeezes (-s) characters. The strings take
// ranges a-z, escapes such as \n and \012, and classes such as [:upper:].
#include "runtime.h"

namespace {

// Reduces both strings to tables indexed by byte value, then passes the input through them one
// byte at a time. expand walks a string, taking classes through class_member and other characters,
// escaped or not, through read_character, and appends the results in order to a character_list.
// That order matters for translation, which pairs the two lists by position. main builds the
// deletion, mapping and squeezing tables before it reads any input, and applies them to each byte
// in that order.
constexpr int CHARACTERS = 256;

struct character_list {
    unsigned char items[4096];
    size_t count = 0;
    void add(int c)
    {
        // Characters past the 4096th are dropped silently.
        if (count < sizeof(items))
            items[count++] = static_cast<unsigned char>(c);
    }
};

bool class_member(const char* name, size_t length, int c)
{
    bool member;
    if (!character_class(name, length, c, &member)) {
        dprintf(STDERR, "tr: unknown class %.*s\n", static_cast<int>(length), name);
        exit(1);
    }
    return member;
}

// Reads one character or escape and moves the caller's pointer past it, so that expand can look
// for a dash next. A backslash at the very end stands for itself; were it taken as an escape,
// strchr would match the terminating null of letters. Up to three octal digits are taken: \012 is
// 8 * 1 + 2 = 10.
int read_character(const char*& at)
{
    if (*at != '\\' || !at[1])
        return static_cast<unsigned char>(*at++);
    ++at;
    if (*at >= '0' && *at <= '7') {
        int value = 0;
        for (int digits = 0; digits < 3 && *at >= '0' && *at <= '7'; ++digits)
            value = 8 * value + (*at++ - '0');
        return value;
    }
    static constexpr char letters[] = "abfnrtv", values[] = "\a\b\f\n\r\t\v";
    const char* known = strchr(letters, *at);
    ++at;
    return known ? values[known - letters] : static_cast<unsigned char>(at[-1]);
}

void expand(const char* text, character_list& out)
{
    for (const char* at = text; *at;) {
        if (at[0] == '[' && at[1] == ':') {
            const char* end = strstr(at + 2, ":]");
            if (end) {
                // Members are added in ascending code order, so [:upper:] against [:lower:] pairs
                // A with a.
                for (int c = 0; c < CHARACTERS; ++c)
                    if (class_member(at + 2, end - at - 2, c))
                        out.add(c);
                at = end + 2;
                continue;
            }
        }
        const int low = read_character(at);
        // A dash at the end of the string is literal. So is an escaped one: in a\-z the character
        // after a is a backslash, so no range starts.
        if (at[0] == '-' && at[1]) {
            ++at;
            const int high = read_character(at);
            for (int c = low; c <= high; ++c)
                out.add(c);
        } else {
            out.add(low);
        }
    }
}

} // namespace

int main(int argc, char** argv)
{
    bool complement = false, remove = false, squeeze = false;
    take_options(argc, argv, "cCds", {&complement, &complement, &remove, &squeeze},
                 "[-cds] string1 [string2]");
    const int operands = argc - optind;
    if (operands < 1 || operands > 2 || (!remove && !squeeze && operands != 2))
        usage("[-cds] string1 [string2]");

    static character_list first, second;
    expand(argv[optind], first);
    if (operands == 2)
        expand(argv[optind + 1], second);

    bool in_first[CHARACTERS] = {};
    for (size_t i = 0; i < first.count; ++i)
        in_first[first.items[i]] = true;
    // The list is rebuilt along with the table, in ascending order, because the mapping below goes
    // by the list.
    if (complement) {
        first.count = 0;
        for (int c = 0; c < CHARACTERS; ++c) {
            in_first[c] = !in_first[c];
            if (in_first[c])
                first.add(c);
        }
    }
    int map[CHARACTERS];
    for (int c = 0; c < CHARACTERS; ++c)
        map[c] = c;
    const bool translating = !remove && operands == 2;
    if (translating && second.count) {
        // A short second string is extended with its last character: abc to xy maps a to x, and
        // both b and c to y.
        for (size_t i = 0; i < first.count; ++i)
            map[first.items[i]] = second.items[i < second.count ? i : second.count - 1];
    }
    // What -s squeezes: the last string given, after translation.
    bool squeezed[CHARACTERS] = {};
    const character_list& squeezing = operands == 2 ? second : first;
    for (size_t i = 0; i < squeezing.count; ++i)
        squeezed[squeezing.items[i]] = true;
    if (squeeze && operands == 1 && complement)
        for (int c = 0; c < CHARACTERS; ++c)
            squeezed[c] = in_first[c];

    char buffer[4096];
    // No byte equals -1, so the first one is never squeezed. The value outlives each read, so a
    // run split between two buffers is still one run.
    int last = -1;
    for (ssize_t got; (got = read(STDIN, buffer, sizeof(buffer))) > 0;) {
        for (ssize_t i = 0; i < got; ++i) {
            const int c = static_cast<unsigned char>(buffer[i]);
            // A deleted byte leaves last alone, so equal bytes on either side of it become
            // neighbours: -ds b a turns aba into a.
            if (remove && in_first[c])
                continue;
            const int out = translating ? map[c] : c;
            if (squeeze && squeezed[out] && out == last)
                continue;
            put(static_cast<char>(out));
            last = out;
        }
    }
    return flush_output() ? 0 : 1;
}
