// The algorithms under the 802.11 ciphers, over plain bytes: RC4 and CRC-32 for WEP and TKIP, TKIP's key
// mixing, and Michael. The cipher modules run them across buffer chains.
#pragma once

#include "lib/base.h"

struct wlan_rc4 {
    uint8_t s[256];
    uint8_t i, j;
};
void wlan_rc4_init(wlan_rc4* state, const uint8_t* key, size_t length);
void wlan_rc4_crypt(wlan_rc4* state, uint8_t* data, size_t length);           // in place
uint32_t wlan_crc32_update(uint32_t crc, const uint8_t* data, size_t length); // reflected, no final xor

// TKIP key mixing: phase 1 from the key, the transmitter and IV32; phase 2 gives the 16-byte RC4 key.
void tkip_mixing_phase1(uint16_t ttak[5], const uint8_t tk[16], const uint8_t ta[6], uint32_t iv32);
void tkip_mixing_phase2(uint8_t rc4key[16], const uint8_t tk[16], const uint16_t ttak[5], uint16_t iv16);

// Michael over a run of pieces: init with the 8-byte key, update, then the 8-byte value.
struct wlan_michael {
    uint32_t l, r;
    uint8_t pending[4];
    unsigned npending;
};
void michael_init(wlan_michael* state, const uint8_t key[8]);
void michael_update(wlan_michael* state, const uint8_t* data, size_t length);
void michael_final(wlan_michael* state, uint8_t mic[8]);
