// Hash_DRBG (NIST SP 800-90A) over SHA-256, without prediction resistance. The caller serialises.
//
// All return 0, except that generate returns 1, and does nothing, when the state must be reseeded first.
#pragma once

#include "lib/base.h"

inline constexpr size_t HASH_DRBG_SEED_SIZE = 55;

struct hash_drbg_state {
    uint8_t V[HASH_DRBG_SEED_SIZE]; // big-endian numbers
    uint8_t C[HASH_DRBG_SEED_SIZE];
    uint32_t reseed_counter;
};

int nist_sha256_hash_drbg_instantiate(hash_drbg_state*, const void* entropy, size_t entropy_length,
                                      const void* nonce, size_t nonce_length, const void* personalisation,
                                      size_t personalisation_length);
int nist_sha256_hash_drbg_reseed(hash_drbg_state*, const void* entropy, size_t entropy_length,
                                 const void* additional, size_t additional_length);
[[nodiscard]] int nist_sha256_hash_drbg_generate(hash_drbg_state*, void* output, size_t length,
                                                 const void* additional, size_t additional_length);
int nist_sha256_hash_drbg_destroy(hash_drbg_state*);

// The self-test.
[[nodiscard]] int nist_sha256_hash_drbg_initialize();
