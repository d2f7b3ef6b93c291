// What an implementation of AES provides. One is chosen, by self-test, when the "aes" module starts.
#pragma once

#include "crypto/aes/aes.h"

struct aes_impl_ops {
    const char* name;
    int (*probe)(); // 0 if usable
    void (*setenckey)(aes_enc_key*, const uint8_t* key, unsigned rounds);
    void (*setdeckey)(aes_dec_key*, const uint8_t* key, unsigned rounds);
    decltype(aes_enc)* enc;
    decltype(aes_dec)* dec;
    decltype(aes_cbc_enc)* cbc_enc;
    decltype(aes_cbc_dec)* cbc_dec;
    decltype(aes_xts_enc)* xts_enc;
    decltype(aes_xts_dec)* xts_dec;
    decltype(aes_cbcmac_update1)* cbcmac_update1;
    decltype(aes_ccm_enc1)* ccm_enc1;
    decltype(aes_ccm_dec1)* ccm_dec1;
};

extern const aes_impl_ops aes_sliced_impl;

// Offers an implementation that is preferred if it passes the test; before the module starts.
void aes_md_init(const aes_impl_ops*);

// These return 0 or -1.
int aes_selftest(const aes_impl_ops*);
int aes_keysched_selftest();
