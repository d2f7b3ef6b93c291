/*
 * Compares, measures, searches and copies strings and byte ranges, and parses integers. memcmp()
 * and strlen() go a word at a time once aligned and settle the last bytes singly; the rest mostly
 * work byte by byte. The number parsers share one template, which differs by result type only in
 * its limit. No state is kept between calls, and the copying routines rely on the caller for room.
 */
#include "lib/cstring.h"

#include <limits>

#include "lib/string.h"

// Compares as unsigned, whatever the sign of plain char: byte 0x80 ranks above 0x7f.
static int byte_difference(char a, char b) { return static_cast<uint8_t>(a) - static_cast<uint8_t>(b); }

namespace {
struct aligned_word {
    uint32_t value;
};
// Packed gives the type an alignment of 1, so the compiler loads it in a way that works at any
// address, at a higher cost than an aligned load.
struct [[gnu::packed]] unaligned_word {
    uint32_t value;
};
} // namespace

// Skips the equal words at the start, the right side's read aligned and the left side's as it lies.
template <typename LeftWord>
static void skip_equal_words(const char*& left, const char*& right, size_t& size)
{
    // Stops at the first unequal word without telling which byte differs. The caller's byte loop
    // finds that, so the result does not depend on the byte order of words.
    while (size >= sizeof(uint32_t) &&
           reinterpret_cast<const LeftWord*>(left)->value == *reinterpret_cast<const uint32_t*>(right)) {
        left += sizeof(uint32_t);
        right += sizeof(uint32_t);
        size -= sizeof(uint32_t);
    }
}

int memcmp(const void* a, const void* b, size_t size)
{
    auto left = static_cast<const char*>(a), right = static_cast<const char*>(b);

    // Aligns the right side only; the left may still lie off a boundary. If fewer than four bytes
    // remain first, no word is read at all.
    for (; size >= sizeof(uint32_t) && reinterpret_cast<uintptr_t>(right) % sizeof(uint32_t) != 0;
         ++left, ++right, --size) {
        if (*left != *right)
            return byte_difference(*left, *right);
    }
    if (reinterpret_cast<uintptr_t>(left) % sizeof(uint32_t) == 0)
        skip_equal_words<aligned_word>(left, right, size);
    else
        skip_equal_words<unaligned_word>(left, right, size);
    for (const char* end = left + size; left != end; ++left, ++right) {
        if (*left != *right)
            return byte_difference(*left, *right);
    }
    return 0;
}

void* memchr(const void* bytes, int byte, size_t size)
{
    for (auto at = static_cast<const char*>(bytes); size != 0; ++at, --size) {
        if (*at == static_cast<char>(byte))
            return const_cast<char*>(at);
    }
    return nullptr;
}

// Byte by byte to a word boundary, then a word at a time: an aligned word lies in one page, so reading past
// the terminator within it cannot fault.
size_t strlen(const char* text)
{
    constexpr uint32_t LOW_BITS = 0x01010101, HIGH_BITS = 0x80808080;
    const char* end = text;
    for (; reinterpret_cast<uintptr_t>(end) % sizeof(uint32_t) != 0; ++end)
        if (*end == '\0')
            return end - text;
    auto* word = reinterpret_cast<const uint32_t*>(end);
    // Subtracting 1 sets the top bit of a zero byte, and `~*word` discards bytes that had it set
    // already. A borrow can mark a byte wrongly only next to a real zero, which the byte loop
    // below then finds.
    while (((*word - LOW_BITS) & ~*word & HIGH_BITS) == 0) // no zero byte in it
        ++word;
    for (end = reinterpret_cast<const char*>(word); *end; ++end) {
    }
    return end - text;
}

size_t strnlen(const char* text, size_t limit)
{
    size_t length = 0;
    // The limit is tested first, so the byte at `limit` is not read and the text needs no
    // terminator within it.
    while (length < limit && text[length])
        ++length;
    return length;
}

// Both bytes are loaded before either is tested, which leaves the processor no load to wait for.
int strcmp(const char* a, const char* b)
{
    for (;; ++a, ++b) {
        const char left = *a, right = *b;
        if (left != right || left == '\0')
            return byte_difference(left, right);
    }
}

int strncmp(const char* a, const char* b, size_t limit)
{
    for (; limit != 0; --limit, ++a, ++b) {
        if (!*a || *a != *b)
            return byte_difference(*a, *b);
    }
    return 0;
}

int strcasecmp(const char* a, const char* b) { return strncasecmp(a, b, SIZE_MAX); }

int strncasecmp(const char* a, const char* b, size_t limit)
{
    for (; limit != 0; --limit, ++a, ++b) {
        if (!*a || tolower(*a) != tolower(*b))
            return byte_difference(tolower(*a), tolower(*b));
    }
    return 0;
}

char* strcpy(char* to, const char* from)
{
    for (char* at = to; (*at = *from); ++at)
        ++from;
    return to;
}

char* strcat(char* to, const char* from)
{
    strcpy(to + strlen(to), from);
    return to;
}

char* strncpy(char* to, const char* from, size_t size)
{
    const size_t length = strnlen(from, size);
    memcpy(to, from, length);
    // Fills all that is left with zeros. Text of `size` bytes or more leaves nothing to fill, and
    // the result then has no terminator.
    memset(to + length, 0, size - length);
    return to;
}

char* strchr(const char* text, int character)
{
    // Tested ahead of the terminator, so that a search for '\0' returns the end of the text rather
    // than null.
    for (; *text != static_cast<char>(character); ++text) {
        if (!*text)
            return nullptr;
    }
    return const_cast<char*>(text);
}

char* strrchr(const char* text, int character)
{
    const char* found = nullptr;
    do {
        if (*text == static_cast<char>(character))
            found = text;
    } while (*text++);
    return const_cast<char*>(found);
}

char* strstr(const char* haystack, const char* needle)
{
    const size_t length = strlen(needle);
    // An empty needle matches at once, even in an empty haystack. Near the end, strncmp() stops at
    // the haystack's terminator and reads nothing beyond it.
    for (; strncmp(haystack, needle, length) != 0; ++haystack) {
        if (!*haystack)
            return nullptr;
    }
    return const_cast<char*>(haystack);
}

// Settles base 0, and skips a "0x" that is followed by a digit.
static unsigned consume_base_prefix(const char*& at, int base)
{
    // Without a digit after it, as in "0xg", only the "0" is a number, and parsing ends at the
    // "x".
    if ((base == 0 || base == 16) && at[0] == '0' && tolower(at[1]) == 'x' && isxdigit(at[2])) {
        at += 2;
        return 16;
    }
    return base != 0 ? base : at[0] == '0' ? 8 : 10;
}

template <typename T>
static T parse_integer(const char* routine, const char* text, char** end, int base)
{
    using magnitude = std::make_unsigned_t<T>;

    if (base != 0 && (base < 2 || base > 36))
        panic("%s: invalid base %d", routine, base);
    // Set in advance: text without digits leaves `*end` at its very start, before any blanks or
    // sign.
    if (end)
        *end = const_cast<char*>(text);

    const char* at = text;
    while (isspace(*at))
        ++at;
    const bool negative = *at == '-';
    if (*at == '-' || *at == '+')
        ++at;
    const unsigned radix = consume_base_prefix(at, base);

    // A negative signed number may reach one further than a positive one: 9223372036854775808
    // against 9223372036854775807 in 64 bits.
    const magnitude limit = magnitude{std::numeric_limits<T>::max()} + (std::is_signed_v<T> && negative);
    const magnitude last_safe = limit / radix;
    const char* digits = at;
    magnitude value = 0;
    for (unsigned digit; (digit = digit_value(*at)) < radix; ++at) {
        // The first test keeps the product in the second from wrapping. With limit 4294967295 and
        // radix 10, `last_safe` is 429496729; after that value a digit 5 still fits, while 6 fails
        // as 4294967290 > 4294967289.
        if (value > last_safe || value * radix > limit - digit)
            return limit;
        value = value * radix + digit;
    }
    if (end && at != digits)
        *end = const_cast<char*>(at);
    // Negated as unsigned, which is defined for every magnitude. For an unsigned result "-1"
    // therefore gives the largest value.
    return negative ? -value : value;
}

unsigned long strtoul(const char* text, char** end, int base)
{
    return parse_integer<unsigned long>(__func__, text, end, base);
}

unsigned long long strtoull(const char* text, char** end, int base)
{
    return parse_integer<unsigned long long>(__func__, text, end, base);
}

long long strtoll(const char* text, char** end, int base)
{
    return parse_integer<long long>(__func__, text, end, base);
}
