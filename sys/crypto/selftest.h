// What the known-answer tests of the ciphers share.
#pragma once

#include "crypto/secret.h"

// The bytes first, first + 1, ...
template <size_t Size>
constexpr byte_array<Size> counting_bytes(uint8_t first)
{
    byte_array<Size> bytes{};
    for (uint8_t& byte : bytes)
        byte = first++;
    return bytes;
}

// An output buffer, at an odd address, between two bytes that must survive.
template <size_t Size, uint8_t Guard = 0x1a>
struct alignas(2) guarded_buffer {
    uint8_t before = Guard;
    uint8_t data[Size] = {};
    uint8_t after = Guard;

    bool intact_before() const { return before == Guard; }
    bool intact_after() const { return after == Guard; }
};

consteval uint8_t byte_of_hex(const char* digits)
{
    constexpr auto value = [](char digit) { return digit <= '9' ? digit - '0' : digit - 'a' + 10; };
    return value(digits[0]) << 4 | value(digits[1]);
}

// The bytes that lower-case hexadecimal spells, decoded when compiled.
template <size_t Size>
consteval byte_array<Size> bytes_of_hex(const char* hex)
{
    byte_array<Size> bytes{};
    for (size_t i = 0; i < Size; i++)
        bytes[i] = byte_of_hex(&hex[2 * i]);
    return bytes;
}

// Up to Capacity bytes written in a table as lower-case hexadecimal, decoded when compiled; more do not
// compile.
template <size_t Capacity>
struct hex_bytes {
    byte_array<Capacity> bytes{};
    size_t size = 0;

    consteval hex_bytes(const char* hex)
    {
        for (; hex[2 * size] != '\0'; size++)
            bytes[size] = byte_of_hex(&hex[2 * size]);
    }

    const uint8_t* data() const { return bytes.data(); }
};

// Decodes `length` bytes of hexadecimal.
void bytes_from_hex(uint8_t* out, const char* hex, size_t length);
bool equals_hex(const void* bytes, const char* hex, size_t length);

// Prints the bytes under `label`, and the right ones under "expected".
void dump_mismatch(const char* label, const void* bytes, const char* expected_hex, size_t length);
void dump_mismatch(const char* label, const void* bytes, const uint8_t* expected, size_t length);
