#include "lib/string.h"

void* explicit_memset(void* to, int byte, size_t size)
{
    memset(to, byte, size);
    asm volatile("" : : "r"(to) : "memory");
    return to;
}

bool consttime_memequal(const void* a, const void* b, size_t size)
{
    auto left = static_cast<const volatile uint8_t*>(a), right = static_cast<const volatile uint8_t*>(b);
    unsigned differences = 0;
    for (size_t i = 0; i < size; ++i)
        differences |= left[i] ^ right[i];
    return (differences - 1) >> 8 & 1;
}

// Measures the string and then moves what fits, which a destination inside what is read needs.
[[gnu::noinline]] static size_t strlcpy_measured(char* to, const char* from, size_t size)
{
    const size_t length = strlen(from);
    if (size != 0) {
        const size_t kept = min(length, size - 1);
        memmove(to, from, kept);
        to[kept] = '\0';
    }
    return length;
}

// What a truncated copy returns: the length of all the string, of which `copied` bytes came before `rest`.
[[gnu::noinline]] static size_t length_past(const char* rest, size_t copied) { return copied + strlen(rest); }

// The strings copied are mostly short names, for which a pass to measure them and another to copy cost more
// than the bytes: one pass copies and counts, without a frame. A destination that starts within `size` bytes
// above the source would see its own writes, so it goes the other way. A destination further up that the
// source runs into is not seen: a copy cut short measures the rest of the source after writing.
size_t strlcpy(char* to, const char* from, size_t size)
{
    const auto source = reinterpret_cast<uintptr_t>(from), target = reinterpret_cast<uintptr_t>(to);
    if (size == 0 || (target > source && target - source < size))
        return strlcpy_measured(to, from, size);
    char* const last = to + size - 1;
    const char* in = from;
    for (char* out = to; out != last; out++, in++) {
        if ((*out = *in) == '\0')
            return in - from;
    }
    *last = '\0';
    return length_past(in, in - from);
}

size_t strlcat(char* to, const char* from, size_t size)
{
    const size_t used = strnlen(to, size);
    return used + strlcpy(to + used, from, size - used);
}

int copystr(const char* from, char* to, size_t size, size_t* copied)
{
    size_t count = 0;
    bool ended = false;
    for (; count < size && !ended; ++count)
        ended = (to[count] = from[count]) == '\0';
    if (copied)
        *copied = count;
    return ended ? 0 : ENAMETOOLONG;
}

size_t skpc(int byte, size_t size, const uint8_t* bytes)
{
    const uint8_t* end = bytes + size;
    while (bytes != end && *bytes == static_cast<uint8_t>(byte))
        ++bytes;
    return end - bytes;
}

size_t scanc(size_t size, const uint8_t* bytes, const uint8_t table[256], int mask)
{
    const uint8_t* end = bytes + size;
    while (bytes != end && !(table[*bytes] & mask))
        ++bytes;
    return end - bytes;
}

// `pattern` stands behind the '[' and is moved behind the ']'.
static pmatch_result match_class(uint8_t byte, const char*& pattern)
{
    const bool negated = *pattern == '^';
    bool member = false;

    for (pattern += negated; *pattern != ']'; ++pattern) {
        if (!*pattern)
            return PMATCH_MALFORMED;
        const uint8_t low = *pattern;
        if (pattern[1] == '-' && pattern[2] && pattern[2] != ']')
            pattern += 2;
        member |= byte >= low && byte <= static_cast<uint8_t>(*pattern);
    }
    ++pattern;
    return member != negated ? PMATCH_WHOLE : PMATCH_NONE;
}

static pmatch_result match_star(const char* text, const char* rest, const char** end)
{
    pmatch_result best = PMATCH_NONE;
    do {
        const pmatch_result result = pmatch(text, rest, end);
        if (result == PMATCH_WHOLE || result == PMATCH_MALFORMED)
            return result;
        best = max(best, result);
    } while (*text++);
    return best;
}

pmatch_result pmatch(const char* text, const char* pattern, const char** end)
{
    for (; *pattern; ++text) {
        const char wanted = *pattern++;
        if (wanted == '*')
            return match_star(text, pattern, end);
        if (!*text)
            return PMATCH_NONE;
        if (wanted == '[') {
            if (const pmatch_result result = match_class(*text, pattern); result != PMATCH_WHOLE)
                return result;
        } else if (wanted != '?' && wanted != *text) {
            return PMATCH_NONE;
        }
    }
    if (end)
        *end = text;
    return *text ? PMATCH_PREFIX : PMATCH_WHOLE;
}

static bool is_filler(char byte) { return byte == ' ' || byte == '\0' || byte == '\xff'; }

// Returns the length of the rendering.
static size_t render_visibly(char rendering[4], uint8_t byte, int flags)
{
    if ((flags & VIS_OCTAL) && (byte < ' ' || byte > '\x7f')) {
        rendering[0] = '\\';
        rendering[1] = '0' + (byte >> 6);
        rendering[2] = '0' + (byte >> 3 & 7);
        rendering[3] = '0' + (byte & 7);
        return 4;
    }
    rendering[0] = rendering[1] = byte;
    return byte == '\\' ? 2 : 1;
}

int strnvisx(char* to, size_t size, const char* from, size_t length, int flags)
{
    if (size == 0)
        return -1;

    const char* end = from + length;
    if (flags & VIS_TRIM) {
        while (from != end && is_filler(*from))
            ++from;
        while (from != end && is_filler(end[-1]))
            --end;
    }

    size_t used = 0;
    for (; from != end; ++from) {
        char rendering[4];
        const size_t count = render_visibly(rendering, *from, flags);
        if (count >= size - used)
            break;
        memcpy(to + used, rendering, count);
        used += count;
    }
    to[used] = '\0';
    return from == end ? 0 : -1;
}
