// The constant-time AES core: no branch and no address depends on a key or on data.
//
// Two blocks are processed at once. Word w of the block in lane n goes to q[2 * w + n]; aes_ct_ortho() then
// leaves bit k of all 32 bytes in q[k], and every step is Boolean arithmetic on those eight planes.
#pragma once

#include "crypto/aes/aes.h"

#include <array>

using aes_planes = std::array<uint32_t, 8>;
using aes_expanded_key = std::array<aes_planes, AES_256_NROUNDS + 1>;

void aes_ct_ortho(aes_planes& q); // its own inverse
void aes_ct_bitslice_Sbox(aes_planes& q);
void aes_ct_bitslice_invSbox(aes_planes& q);
void aes_ct_inv_mix_columns(aes_planes& q);
void aes_ct_bitslice_encrypt(unsigned rounds, const aes_expanded_key&, aes_planes& q);
void aes_ct_bitslice_decrypt(unsigned rounds, const aes_expanded_key&, aes_planes& q);

// These fill 4 * (rounds + 1) words and return the round count: 0 unless the length is 16, 24 or 32.
unsigned aes_ct_keysched(uint32_t* compressed, const uint8_t* key, size_t length);
unsigned aes_ct_keysched_stdenc(uint32_t* words, const uint8_t* key, size_t length); // as in FIPS-197
unsigned aes_ct_keysched_stddec(uint32_t* words, const uint8_t* key,
                                size_t length); // equivalent inverse cipher

void aes_ct_skey_expand(aes_expanded_key&, unsigned rounds, const uint32_t* compressed);
