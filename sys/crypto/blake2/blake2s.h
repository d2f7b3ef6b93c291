// BLAKE2s (RFC 7693): a hash with an optional key. Digests have 1 to 32 bytes, keys up to 32.
#pragma once

#include "lib/base.h"

inline constexpr size_t BLAKE2S_BLOCK_SIZE = 64;
inline constexpr size_t BLAKE2S_MAX_DIGEST = 32;
inline constexpr size_t BLAKE2S_MAX_KEY = 32;

struct blake2s_state {
    uint8_t b[BLAKE2S_BLOCK_SIZE]; // input not yet compressed
    uint32_t h[8];                 // chaining value
    uint64_t t;                    // bytes compressed
    uint8_t nb;                    // bytes in b
    uint8_t dlen;
};

void blake2s_init(blake2s_state*, size_t dlen, const void* key, size_t keylen);
void blake2s_update(blake2s_state*, const void* data, size_t length);
void blake2s_final(blake2s_state*, void* digest); // wipes the state
void blake2s(void* digest, size_t dlen, const void* key, size_t keylen, const void* data, size_t length);

int blake2s_selftest();
