// The ciphers' work on a frame's bytes: the extended IV's counter, RC4 with the CRC-32 ICV of WEP and TKIP,
// and Michael over the payload.
//
// Nothing here knows buffer chains, keys or instances, so it runs over any input on the host as well. The
// protected part of a frame is reached through a reader: read(off, len, visit) calls visit(bytes, count) for
// each piece of [off, off + len) in order, and returns false when the frame holds fewer bytes. The cipher
// modules read buffer chains that way; a flat buffer cut into pieces is read the same way.
#pragma once

#include "lib/base.h"
#include "net80211/algorithms.h"

inline constexpr uint8_t IEEE80211_WEP_KIDLEN = 1; // the key-id byte
inline constexpr uint8_t IEEE80211_WEP_EXTIV = 0x20;
inline constexpr unsigned IEEE80211_WEP_KEYID_SHIFT = 6;

inline constexpr unsigned WEP_IVLEN = 3;
inline constexpr unsigned WEP_HEADER = WEP_IVLEN + IEEE80211_WEP_KIDLEN;
inline constexpr unsigned WEP_CRCLEN = 4;
inline constexpr unsigned TKIP_HEADER = 8; // TSC1, seed, TSC0, key id, TSC2-TSC5
inline constexpr unsigned TKIP_ICVLEN = WEP_CRCLEN;
inline constexpr unsigned TKIP_MICLEN = 8;
inline constexpr unsigned CCMP_HEADER = 8; // PN0, PN1, 0, key id, PN2-PN5
inline constexpr unsigned CCMP_MICLEN = 8;

// The key-id byte follows the IV in every cipher header.
inline constexpr unsigned CIPHER_KEYID_OFFSET = WEP_IVLEN;

inline bool cipher_has_extiv(const uint8_t* header)
{
    return header[CIPHER_KEYID_OFFSET] & IEEE80211_WEP_EXTIV;
}

// The 48-bit counters of the extended IV: TSC0 is byte 2 and TSC1 byte 0 in TKIP, PN0 and PN1 bytes 0 and 1
// in CCMP; bytes 4-7 are the upper 32 bits in both.
uint64_t tkip_header_tsc(const uint8_t header[TKIP_HEADER]);
uint64_t ccmp_header_pn(const uint8_t header[CCMP_HEADER]);

// RC4 with the CRC-32 of the plaintext over the payload [off, total - trailer), a piece at a time.
struct rc4_icv {
    wlan_rc4 rc4;
    uint32_t crc;
};
void rc4_icv_init(rc4_icv* state, const uint8_t* key, size_t length);
void rc4_icv_encrypt(rc4_icv* state, uint8_t* data, size_t length);
void rc4_icv_decrypt(rc4_icv* state, uint8_t* data, size_t length);
void rc4_icv_seal(rc4_icv* state, uint8_t icv[WEP_CRCLEN]);                  // the encrypted ICV to append
[[nodiscard]] bool rc4_icv_matches(rc4_icv* state, uint8_t icv[WEP_CRCLEN]); // decrypts icv in place

// Encrypts [off, total) in place and gives the ICV to append; false when the frame is shorter.
template <typename Read>
bool rc4_icv_encrypt_range(rc4_icv* state, Read read, int off, int total, uint8_t icv[WEP_CRCLEN])
{
    if (!read(off, total - off, [state](uint8_t* p, size_t n) { rc4_icv_encrypt(state, p, n); }))
        return false;
    rc4_icv_seal(state, icv);
    return true;
}

// Decrypts [off, total - 4) in place and checks the ICV in the last 4 bytes; false when the frame is too
// short or the ICV differs.
template <typename Read>
bool rc4_icv_decrypt_range(rc4_icv* state, Read read, int off, int total)
{
    const int len = total - off - int(WEP_CRCLEN);
    if (len < 0 || !read(off, len, [state](uint8_t* p, size_t n) { rc4_icv_decrypt(state, p, n); }))
        return false;
    uint8_t icv[WEP_CRCLEN];
    uint8_t* at = icv;
    if (!read(off + len, int(WEP_CRCLEN), [&at](uint8_t* p, size_t n) {
            for (size_t i = 0; i < n; i++)
                *at++ = p[i];
        }))
        return false;
    return rc4_icv_matches(state, icv);
}

// Michael over the 16-byte pseudo-header (destination, source, priority, three zeros) and [off, off + len).
inline constexpr size_t TKIP_PSEUDO_HEADER = 16;
template <typename Read>
void tkip_michael_range(wlan_michael* state, const uint8_t key[8], const uint8_t pseudo[TKIP_PSEUDO_HEADER],
                        Read read, int off, int len, uint8_t mic[TKIP_MICLEN])
{
    michael_init(state, key);
    michael_update(state, pseudo, TKIP_PSEUDO_HEADER);
    (void)read(off, len, [state](uint8_t* p, size_t n) { michael_update(state, p, n); });
    michael_final(state, mic);
}
