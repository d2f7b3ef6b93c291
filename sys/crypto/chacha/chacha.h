// The ChaCha stream cipher (RFC 8439) with any even number of rounds, HChaCha and XChaCha.
//
// Usable in any context and at any time. Buffers need no alignment; the block number wraps.
#pragma once

#include "lib/base.h"

inline constexpr size_t CHACHA_KEY_SIZE = 32;
inline constexpr size_t CHACHA_NONCE_SIZE = 12;
inline constexpr size_t CHACHA_INPUT_SIZE = 16;
inline constexpr size_t CHACHA_BLOCK_SIZE = 64;
inline constexpr size_t XCHACHA_NONCE_SIZE = 24;

extern const uint8_t chacha_const32[16];

using chacha_block_fn = void(uint8_t* out, const uint8_t* in, const uint8_t* key, const uint8_t* constant,
                             unsigned rounds);
using chacha_stream_fn = void(uint8_t* out, size_t length, uint32_t block, const uint8_t* nonce,
                              const uint8_t* key, unsigned rounds);
using chacha_stream_xor_fn = void(uint8_t* out, const uint8_t* in, size_t length, uint32_t block,
                                  const uint8_t* nonce, const uint8_t* key, unsigned rounds);

chacha_block_fn chacha_core; // gives a block
chacha_block_fn hchacha;     // gives a key
chacha_stream_fn chacha_stream, xchacha_stream;
chacha_stream_xor_fn chacha_stream_xor, xchacha_stream_xor;

struct chacha_impl_ops {
    const char* name;
    int (*probe)(); // 0 if usable
    chacha_block_fn* core;
    chacha_block_fn* hchacha;
    chacha_stream_fn* stream;
    chacha_stream_xor_fn* stream_xor;
    chacha_stream_fn* xchacha_stream;
    chacha_stream_xor_fn* xchacha_stream_xor;
};

extern const chacha_impl_ops chacha_ref_impl;

// Offers a faster implementation; before the module starts.
void chacha_md_init(const chacha_impl_ops*);
int chacha_selftest(const chacha_impl_ops*);
