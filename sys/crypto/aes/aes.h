// AES (FIPS-197) with the modes CBC, XTS and the building blocks of CCM.
//
// Keys and buffers belong to the caller, so everything here may run in any context, once the "aes" module
// is initialised. Lengths are multiples of AES_BLOCK_SIZE; input and output may be the same buffer; iv,
// tweak, auth and authctr are updated, so that the next call continues the stream.
#pragma once

#include "lib/base.h"

inline constexpr size_t AES_BLOCK_SIZE = 16;
inline constexpr unsigned AES_128_NROUNDS = 10;
inline constexpr unsigned AES_192_NROUNDS = 12;
inline constexpr unsigned AES_256_NROUNDS = 14;
inline constexpr size_t AES_KEY_WORDS = 60;

// Round keys, in the selected implementation's own form.
struct alignas(16) aes_enc_key {
    uint32_t words[AES_KEY_WORDS];
};
struct alignas(16) aes_dec_key {
    uint32_t words[AES_KEY_WORDS];
};

// These return the round count to pass to the rest.
unsigned aes_setenckey128(aes_enc_key*, const uint8_t* key);
unsigned aes_setenckey192(aes_enc_key*, const uint8_t* key);
unsigned aes_setenckey256(aes_enc_key*, const uint8_t* key);
unsigned aes_setdeckey128(aes_dec_key*, const uint8_t* key);
unsigned aes_setdeckey192(aes_dec_key*, const uint8_t* key);
unsigned aes_setdeckey256(aes_dec_key*, const uint8_t* key);

void aes_enc(const aes_enc_key*, const uint8_t* in, uint8_t* out, unsigned rounds);
void aes_dec(const aes_dec_key*, const uint8_t* in, uint8_t* out, unsigned rounds);
void aes_cbc_enc(const aes_enc_key*, const uint8_t* in, uint8_t* out, size_t length, uint8_t* iv,
                 unsigned rounds);
void aes_cbc_dec(const aes_dec_key*, const uint8_t* in, uint8_t* out, size_t length, uint8_t* iv,
                 unsigned rounds);
void aes_xts_enc(const aes_enc_key*, const uint8_t* in, uint8_t* out, size_t length, uint8_t* tweak,
                 unsigned rounds);
void aes_xts_dec(const aes_dec_key*, const uint8_t* in, uint8_t* out, size_t length, uint8_t* tweak,
                 unsigned rounds);
void aes_cbcmac_update1(const aes_enc_key*, const uint8_t* in, size_t length, uint8_t* auth, unsigned rounds);
// authctr is two blocks: the CBC-MAC state, then the counter block.
void aes_ccm_enc1(const aes_enc_key*, const uint8_t* in, uint8_t* out, size_t length, uint8_t* authctr,
                  unsigned rounds);
void aes_ccm_dec1(const aes_enc_key*, const uint8_t* in, uint8_t* out, size_t length, uint8_t* authctr,
                  unsigned rounds);
