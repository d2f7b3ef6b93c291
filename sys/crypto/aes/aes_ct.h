// The constant-time AES core: no branch and no address depends on a key or on data.
//
// Two blocks are processed at once. Word w of the block in lane n goes to q[2 * w + n]; aes_ct_ortho() then
// leaves bit k of all 32 bytes in q[k], and every step is Boolean arithmetic on those eight planes.
#pragma once

#include "crypto/aes/aes.h"

#include <array>

using aes_planes = std::array<uint32_t, 8>;
using aes_expanded_key = std::array<aes_planes, AES_256_NROUNDS + 1>;

void aes_ct_bitslice_Sbox(aes_planes& q);
void aes_ct_bitslice_invSbox(aes_planes& q);
void aes_ct_inv_mix_columns(aes_planes& q);
void aes_ct_bitslice_encrypt(unsigned rounds, const aes_expanded_key&, aes_planes& q);
void aes_ct_bitslice_decrypt(unsigned rounds, const aes_expanded_key&, aes_planes& q);

// These fill 4 * (rounds + 1) words and return the round count: 0 unless the length is 16, 24 or 32. The
// compressed schedules are for aes_ct_bitslice_encrypt() and aes_ct_bitslice_decrypt() respectively.
unsigned aes_ct_keysched_enc(uint32_t* compressed, const uint8_t* key, size_t length);
unsigned aes_ct_keysched_dec(uint32_t* compressed, const uint8_t* key, size_t length);
unsigned aes_ct_keysched_stdenc(uint32_t* words, const uint8_t* key, size_t length); // as in FIPS-197
unsigned aes_ct_keysched_stddec(uint32_t* words, const uint8_t* key,
                                size_t length); // equivalent inverse cipher

void aes_ct_skey_expand(aes_expanded_key&, unsigned rounds, const uint32_t* compressed);

template <unsigned Distance, uint32_t Mask>
inline void aes_ct_exchange_bits(aes_planes& q)
{
#pragma GCC unroll 8
    for (unsigned k = 0; k < q.size(); k++) {
        if (k & Distance)
            continue;
        const uint32_t difference = (q[k] >> Distance ^ q[k + Distance]) & Mask;
        q[k] ^= difference << Distance;
        q[k + Distance] ^= difference;
    }
}

// Its own inverse. In line, so that a mode keeps the planes in registers around it.
inline void aes_ct_ortho(aes_planes& q)
{
    aes_ct_exchange_bits<1, 0x55555555>(q);
    aes_ct_exchange_bits<2, 0x33333333>(q);
    aes_ct_exchange_bits<4, 0x0f0f0f0f>(q);
}
