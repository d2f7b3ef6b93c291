/*
 * Reads the packet counter out of a cipher header and runs RC4 and the CRC-32 side by side over a
 * payload that may arrive in pieces. One state goes through init, then encrypt or decrypt for each
 * piece in order, then seal or matches once, because the ICV takes the next bytes of the same key
 * stream.
 */
#include "net80211/cipher_bytes.h"

// With TKIP's byte order, bytes 12, any, 34, any, 01, 00, 00, 00 (hex) give 0x11234.
static uint64_t extiv_counter(const uint8_t* header, unsigned low, unsigned high)
{
    uint64_t counter = header[low] | uint64_t(header[high]) << 8;
    for (unsigned i = 0; i < 4; i++)
        counter |= uint64_t(header[4 + i]) << (16 + 8 * i);
    return counter;
}

uint64_t tkip_header_tsc(const uint8_t header[TKIP_HEADER]) { return extiv_counter(header, 2, 0); }
uint64_t ccmp_header_pn(const uint8_t header[CCMP_HEADER]) { return extiv_counter(header, 0, 1); }

void rc4_icv_init(rc4_icv* state, const uint8_t* key, size_t length)
{
    wlan_rc4_init(&state->rc4, key, length);
    state->crc = ~0u;
}

void rc4_icv_encrypt(rc4_icv* state, uint8_t* data, size_t length)
{
    // The CRC covers the plaintext, so it must be taken before the data is encrypted in place;
    // decryption reverses the two steps.
    state->crc = wlan_crc32_update(state->crc, data, length);
    wlan_rc4_crypt(&state->rc4, data, length);
}

void rc4_icv_decrypt(rc4_icv* state, uint8_t* data, size_t length)
{
    wlan_rc4_crypt(&state->rc4, data, length);
    state->crc = wlan_crc32_update(state->crc, data, length);
}

// The ICV is the final CRC, least significant byte first.
static void icv_bytes(uint32_t crc, uint8_t icv[WEP_CRCLEN])
{
    for (unsigned i = 0; i < WEP_CRCLEN; i++)
        icv[i] = uint8_t(crc >> (8 * i));
}

void rc4_icv_seal(rc4_icv* state, uint8_t icv[WEP_CRCLEN])
{
    icv_bytes(~state->crc, icv);
    wlan_rc4_crypt(&state->rc4, icv, WEP_CRCLEN);
}

bool rc4_icv_matches(rc4_icv* state, uint8_t icv[WEP_CRCLEN])
{
    uint8_t expected[WEP_CRCLEN];
    icv_bytes(~state->crc, expected);
    wlan_rc4_crypt(&state->rc4, icv, WEP_CRCLEN);
    bool same = true;
    for (unsigned i = 0; i < WEP_CRCLEN; i++)
        same &= icv[i] == expected[i];
    return same;
}
