// The algorithms under the ciphers: RC4 and the CRC-32 of WEP, TKIP's key mixing, and Michael.
//
// They work on plain bytes; the cipher modules run them across buffer chains. The tables are generated at
// compile time from their definitions.
#include <array>

#include "net80211/algorithms.h"

// RC4.

void wlan_rc4_init(wlan_rc4* state, const uint8_t* key, size_t length)
{
    for (unsigned i = 0; i < 256; i++)
        state->s[i] = uint8_t(i);
    uint8_t j = 0;
    for (unsigned i = 0; i < 256; i++) {
        j = uint8_t(j + state->s[i] + key[i % length]);
        std::swap(state->s[i], state->s[j]);
    }
    state->i = state->j = 0;
}

void wlan_rc4_crypt(wlan_rc4* state, uint8_t* data, size_t length)
{
    uint8_t i = state->i, j = state->j;
    for (size_t n = 0; n < length; n++) {
        i = uint8_t(i + 1);
        j = uint8_t(j + state->s[i]);
        std::swap(state->s[i], state->s[j]);
        data[n] ^= state->s[uint8_t(state->s[i] + state->s[j])];
    }
    state->i = i;
    state->j = j;
}

// CRC-32, reflected, polynomial 0x04c11db7.

static constexpr std::array<uint32_t, 256> crc32_table = [] {
    std::array<uint32_t, 256> table{};
    for (uint32_t n = 0; n < 256; n++) {
        uint32_t c = n;
        for (int k = 0; k < 8; k++)
            c = c & 1 ? 0xedb88320 ^ (c >> 1) : c >> 1;
        table[n] = c;
    }
    return table;
}();
static_assert(crc32_table[1] == 0x77073096 && crc32_table[255] == 0x2d02ef8d);

uint32_t wlan_crc32_update(uint32_t crc, const uint8_t* data, size_t length)
{
    for (size_t n = 0; n < length; n++)
        crc = crc32_table[(crc ^ data[n]) & 0xff] ^ (crc >> 8);
    return crc;
}

// TKIP key mixing. Its S-box is the AES S-box through one column of MixColumns: (2s << 8) | 3s.

static constexpr uint8_t gf_mul(uint8_t a, uint8_t b)
{
    uint8_t product = 0;
    while (b) {
        if (b & 1)
            product ^= a;
        a = uint8_t(a << 1 ^ (a & 0x80 ? 0x1b : 0));
        b >>= 1;
    }
    return product;
}

static constexpr uint8_t aes_sbox(uint8_t x)
{
    uint8_t inverse = 0;
    for (unsigned y = 1; x && y < 256; y++)
        if (gf_mul(x, uint8_t(y)) == 1)
            inverse = uint8_t(y);
    uint8_t s = inverse;
    for (int k = 1; k <= 4; k++)
        s ^= uint8_t(inverse << k | inverse >> (8 - k));
    return s ^ 0x63;
}

static constexpr std::array<uint16_t, 256> tkip_sbox = [] {
    std::array<uint16_t, 256> table{};
    for (unsigned n = 0; n < 256; n++) {
        const uint8_t s = aes_sbox(uint8_t(n));
        table[n] = uint16_t(gf_mul(s, 2) << 8 | gf_mul(s, 3));
    }
    return table;
}();
static_assert(tkip_sbox[0] == 0xc6a5 && tkip_sbox[1] == 0xf884 && tkip_sbox[255] == 0x2c3a);

static uint16_t tkip_s(uint16_t v)
{
    const uint16_t high = tkip_sbox[v >> 8];
    return tkip_sbox[v & 0xff] ^ uint16_t(high << 8 | high >> 8);
}

static uint16_t mk16(uint8_t high, uint8_t low) { return uint16_t(high << 8 | low); }
static uint16_t rotr1(uint16_t v) { return uint16_t(v >> 1 | v << 15); }

void tkip_mixing_phase1(uint16_t ttak[5], const uint8_t tk[16], const uint8_t ta[6], uint32_t iv32)
{
    ttak[0] = uint16_t(iv32);
    ttak[1] = uint16_t(iv32 >> 16);
    ttak[2] = mk16(ta[1], ta[0]);
    ttak[3] = mk16(ta[3], ta[2]);
    ttak[4] = mk16(ta[5], ta[4]);
    for (unsigned i = 0; i < 8; i++) {
        const unsigned j = 2 * (i & 1);
        ttak[0] = uint16_t(ttak[0] + tkip_s(ttak[4] ^ mk16(tk[1 + j], tk[0 + j])));
        ttak[1] = uint16_t(ttak[1] + tkip_s(ttak[0] ^ mk16(tk[5 + j], tk[4 + j])));
        ttak[2] = uint16_t(ttak[2] + tkip_s(ttak[1] ^ mk16(tk[9 + j], tk[8 + j])));
        ttak[3] = uint16_t(ttak[3] + tkip_s(ttak[2] ^ mk16(tk[13 + j], tk[12 + j])));
        ttak[4] = uint16_t(ttak[4] + tkip_s(ttak[3] ^ mk16(tk[1 + j], tk[0 + j])) + i);
    }
}

void tkip_mixing_phase2(uint8_t rc4key[16], const uint8_t tk[16], const uint16_t ttak[5], uint16_t iv16)
{
    uint16_t ppk[6];
    for (unsigned i = 0; i < 5; i++)
        ppk[i] = ttak[i];
    ppk[5] = uint16_t(ttak[4] + iv16);

    for (unsigned i = 0; i < 6; i++)
        ppk[i] = uint16_t(ppk[i] + tkip_s(ppk[(i + 5) % 6] ^ mk16(tk[2 * i + 1], tk[2 * i])));
    ppk[0] = uint16_t(ppk[0] + rotr1(ppk[5] ^ mk16(tk[13], tk[12])));
    ppk[1] = uint16_t(ppk[1] + rotr1(ppk[0] ^ mk16(tk[15], tk[14])));
    for (unsigned i = 2; i < 6; i++)
        ppk[i] = uint16_t(ppk[i] + rotr1(ppk[i - 1]));

    rc4key[0] = uint8_t(iv16 >> 8);
    rc4key[1] = uint8_t(((iv16 >> 8) | 0x20) & 0x7f);
    rc4key[2] = uint8_t(iv16);
    rc4key[3] = uint8_t((ppk[5] ^ mk16(tk[1], tk[0])) >> 1);
    for (unsigned i = 0; i < 6; i++) {
        rc4key[4 + 2 * i] = uint8_t(ppk[i]);
        rc4key[5 + 2 * i] = uint8_t(ppk[i] >> 8);
    }
}

// Michael.

static uint32_t rotl(uint32_t v, unsigned n) { return v << n | v >> (32 - n); }
static uint32_t le32_of(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

static void michael_block(wlan_michael* state, uint32_t word)
{
    uint32_t l = state->l ^ word, r = state->r;
    r ^= rotl(l, 17);
    l += r;
    r ^= (l & 0xff00ff00) >> 8 | (l & 0x00ff00ff) << 8;
    l += r;
    r ^= rotl(l, 3);
    l += r;
    r ^= rotl(l, 30);
    l += r;
    state->l = l;
    state->r = r;
}

void michael_init(wlan_michael* state, const uint8_t key[8])
{
    state->l = le32_of(key);
    state->r = le32_of(key + 4);
    state->npending = 0;
}

void michael_update(wlan_michael* state, const uint8_t* data, size_t length)
{
    while (length > 0 && state->npending > 0) {
        state->pending[state->npending++] = *data++;
        length--;
        if (state->npending == 4) {
            michael_block(state, le32_of(state->pending));
            state->npending = 0;
        }
    }
    for (; length >= 4; data += 4, length -= 4)
        michael_block(state, le32_of(data));
    while (length-- > 0)
        state->pending[state->npending++] = *data++;
}

void michael_final(wlan_michael* state, uint8_t mic[8])
{
    // The message ends with 0x5a and four to seven zero bytes.
    uint8_t last[4] = {};
    for (unsigned i = 0; i < state->npending; i++)
        last[i] = state->pending[i];
    last[state->npending] = 0x5a;
    michael_block(state, le32_of(last));
    michael_block(state, 0);
    for (unsigned i = 0; i < 4; i++) {
        mic[i] = uint8_t(state->l >> (8 * i));
        mic[4 + i] = uint8_t(state->r >> (8 * i));
    }
}
