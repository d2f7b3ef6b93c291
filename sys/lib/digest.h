// Message digests: MD5 (RFC 1321), SHA-1 and SHA-2 (FIPS 180).
//
// Init, any number of Updates, then Final, which wipes the context. A null digest buffer only wipes it.
// The Transforms fold one whole block into the state, for callers that do their own blocking; SHA512_Last
// pads and folds in the rest, leaving the digest in the state words (SHA-384 shares it).
#pragma once

#include "lib/base.h"

inline constexpr size_t MD5_DIGEST_LENGTH = 16;
inline constexpr size_t SHA1_DIGEST_LENGTH = 20;
inline constexpr size_t SHA224_DIGEST_LENGTH = 28;
inline constexpr size_t SHA256_DIGEST_LENGTH = 32;
inline constexpr size_t SHA384_DIGEST_LENGTH = 48;
inline constexpr size_t SHA512_DIGEST_LENGTH = 64;

template <typename Word, size_t StateWords>
struct digest_context {
    Word state[StateWords];
    uint64_t length; // in bytes
    uint8_t block[16 * sizeof(Word)];
};

using MD5_CTX = digest_context<uint32_t, 4>;
using SHA1_CTX = digest_context<uint32_t, 5>;
using SHA224_CTX = digest_context<uint32_t, 8>;
using SHA256_CTX = digest_context<uint32_t, 8>;
using SHA384_CTX = digest_context<uint64_t, 8>;
using SHA512_CTX = digest_context<uint64_t, 8>;

void MD5Init(MD5_CTX* context);
void MD5Update(MD5_CTX* context, const void* data, size_t size);
void MD5Final(uint8_t digest[MD5_DIGEST_LENGTH], MD5_CTX* context);

void SHA1Init(SHA1_CTX* context);
void SHA1Update(SHA1_CTX* context, const void* data, size_t size);
void SHA1Final(uint8_t digest[SHA1_DIGEST_LENGTH], SHA1_CTX* context);

void SHA224_Init(SHA224_CTX* context);
void SHA224_Update(SHA224_CTX* context, const void* data, size_t size);
void SHA224_Final(uint8_t digest[SHA224_DIGEST_LENGTH], SHA224_CTX* context);

void SHA256_Init(SHA256_CTX* context);
void SHA256_Update(SHA256_CTX* context, const void* data, size_t size);
void SHA256_Final(uint8_t digest[SHA256_DIGEST_LENGTH], SHA256_CTX* context);

void SHA384_Init(SHA384_CTX* context);
void SHA384_Update(SHA384_CTX* context, const void* data, size_t size);
void SHA384_Final(uint8_t digest[SHA384_DIGEST_LENGTH], SHA384_CTX* context);

void SHA512_Init(SHA512_CTX* context);
void SHA512_Update(SHA512_CTX* context, const void* data, size_t size);
void SHA512_Final(uint8_t digest[SHA512_DIGEST_LENGTH], SHA512_CTX* context);

// One block: 64 bytes for MD5, SHA-1, SHA-224 and SHA-256, 128 for the others.
void MD5Transform(uint32_t state[4], const uint8_t* block);
void SHA1Transform(uint32_t state[5], const uint8_t* block);
void SHA224_Transform(SHA224_CTX* context, const uint8_t* block);
void SHA256_Transform(SHA256_CTX* context, const uint8_t* block);
void SHA384_Transform(SHA384_CTX* context, const uint8_t* block);
void SHA512_Transform(SHA512_CTX* context, const uint8_t* block);
void SHA512_Last(SHA512_CTX* context);
