// Byte order. The processor is little-endian.
//
// be16, be24, be32, be64, le16, le32 and le64 are fields of stored or sent records: they need no
// alignment, and read and assign like integers.
#pragma once

#include "lib/base.h"

constexpr uint16_t bswap16(uint16_t value) { return value << 8 | value >> 8; }
constexpr uint32_t bswap32(uint32_t value) { return uint32_t{bswap16(value)} << 16 | bswap16(value >> 16); }
constexpr uint64_t bswap64(uint64_t value) { return uint64_t{bswap32(value)} << 32 | bswap32(value >> 32); }

constexpr uint16_t htons(uint16_t value) { return bswap16(value); }
constexpr uint16_t ntohs(uint16_t value) { return bswap16(value); }
constexpr uint32_t htonl(uint32_t value) { return bswap32(value); }
constexpr uint32_t ntohl(uint32_t value) { return bswap32(value); }

template <typename T, size_t Size, bool BigEndian>
struct packed_integer {
    uint8_t bytes[Size];

    packed_integer() = default;

    constexpr packed_integer(T value)
    {
#pragma GCC unroll 8
        for (size_t i = 0; i < Size; ++i)
            bytes[BigEndian ? Size - 1 - i : i] = value >> 8 * i;
    }

    constexpr operator T() const
    {
        T value = 0;
#pragma GCC unroll 8
        for (size_t i = 0; i < Size; ++i)
            value |= T{bytes[BigEndian ? Size - 1 - i : i]} << 8 * i;
        return value;
    }
};

using be16 = packed_integer<uint16_t, 2, true>;
using be24 = packed_integer<uint32_t, 3, true>;
using be32 = packed_integer<uint32_t, 4, true>;
using be64 = packed_integer<uint64_t, 8, true>;
using le16 = packed_integer<uint16_t, 2, false>;
using le32 = packed_integer<uint32_t, 4, false>;
using le64 = packed_integer<uint64_t, 8, false>;

// For bytes that are no record's field: `load<be32>(p)`, `store<le64>(p, value)`.
template <typename Packed>
auto load(const void* bytes)
{
    return +*static_cast<const Packed*>(bytes);
}

template <typename Packed>
void store(void* bytes, Packed value)
{
    *static_cast<Packed*>(bytes) = value;
}
