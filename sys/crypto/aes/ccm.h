// AES-CCM (RFC 3610), one message at a time: init, the payload in pieces of any size, then the tag.
//
// Input and output may be the same buffer. Decrypted text must not be used before aes_ccm_verify() agrees.
#pragma once

#include "crypto/aes/aes.h"

struct mbuf;

struct aes_ccm_state {
    const aes_enc_key* enc;
    uint8_t authctr[2 * AES_BLOCK_SIZE]; // the CBC-MAC state, then the counter block
    uint8_t out[AES_BLOCK_SIZE];         // keystream of the block in progress
    size_t mlen, mleft;                  // of the payload
    unsigned i;                          // position in the block in progress
    uint8_t nr;
    uint8_t L; // bytes of the length field, 2 to 8; the nonce has 15 - L
    uint8_t M; // bytes of the tag: 4, 6, ... 16
};

void aes_ccm_init(aes_ccm_state*, unsigned nr, const aes_enc_key* enc, unsigned L, unsigned M,
                  const uint8_t* nonce, size_t nonce_length, const void* ad, size_t ad_length,
                  size_t payload_length);
void aes_ccm_enc(aes_ccm_state*, const void* in, void* out, size_t length);
void aes_ccm_dec(aes_ccm_state*, const void* in, void* out, size_t length);
void aes_ccm_tag(aes_ccm_state*, void* tag);
[[nodiscard]] bool aes_ccm_verify(aes_ccm_state*, const void* tag);

// The whole payload, in place in a packet. A forged one is left zeroed.
void aes_ccm_enc_mbuf(aes_ccm_state*, mbuf* chain, size_t offset, size_t length, uint8_t* tag);
[[nodiscard]] bool aes_ccm_dec_mbuf(aes_ccm_state*, mbuf* chain, size_t offset, size_t length,
                                    const uint8_t* tag);

int aes_ccm_selftest();
