/*
 * Decodes and compares hexadecimal test answers at run time and prints mismatches. Lengths count
 * bytes, so a string needs at least twice as many digits; extra ones are ignored.
 */
#include "crypto/selftest.h"

#include "kern/log/printf.h"
#include "lib/format.h"

static uint8_t hex_byte(const char* hex, size_t index)
{
    return digit_value(hex[2 * index]) << 4 | digit_value(hex[2 * index + 1]);
}

void bytes_from_hex(uint8_t* out, const char* hex, size_t length)
{
    for (size_t i = 0; i < length; i++)
        out[i] = hex_byte(hex, i);
}

bool equals_hex(const void* bytes, const char* hex, size_t length)
{
    for (size_t i = 0; i < length; i++)
        if (static_cast<const uint8_t*>(bytes)[i] != hex_byte(hex, i))
            return false;
    return true;
}

void dump_mismatch(const char* label, const void* bytes, const char* expected_hex, size_t length)
{
    hexdump(printf, label, bytes, length);
    // The precision limits the print to the digits compared, as the string may be longer than this
    // result.
    printf("expected: %.*s\n", int(2 * length), expected_hex);
}

void dump_mismatch(const char* label, const void* bytes, const uint8_t* expected, size_t length)
{
    hexdump(printf, label, bytes, length);
    hexdump(printf, "expected", expected, length);
}
