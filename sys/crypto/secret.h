// A local variable that is wiped when it goes out of scope: `secret<SHA256_CTX> context;`
#pragma once

#include "lib/string.h"

#include <array>

template <typename T>
struct secret : T {
    ~secret() { explicit_memset(static_cast<T*>(this), 0, sizeof(T)); }
};

template <size_t Size>
using byte_array = std::array<uint8_t, Size>;

template <size_t Size>
using secret_bytes = secret<byte_array<Size>>;

inline void xor_bytes(uint8_t* out, const uint8_t* a, const uint8_t* b, size_t length)
{
    for (size_t i = 0; i < length; i++)
        out[i] = a[i] ^ b[i];
}
