// The receive side of WEP, TKIP and CCMP under fixed keys: the first byte picks the cipher, the second how
// the frame is cut into pieces, and the rest is what follows the 802.11 header (cipher header, payload,
// trailer). Each piece lies in a block of its own size, as in a buffer chain. Decrypting the pieces must give
// what a single pass over a flat copy gives, with the same verdict; a frame that decrypts must encrypt back
// to the bytes it came as; and the counters read from the header must be those of the byte layout.
#include <cstring>
#include <memory>
#include <vector>

#include "crypto/aes/aes_impl.h"
#include "crypto/aes/ccm.h"
#include "net80211/cipher_bytes.h"

// The kernel chooses an AES implementation when its module starts; here it is always the portable one.
unsigned aes_setenckey128(aes_enc_key* enc, const uint8_t* key)
{
    aes_sliced_impl.setenckey(enc, key, AES_128_NROUNDS);
    return AES_128_NROUNDS;
}
void aes_enc(const aes_enc_key* key, const uint8_t* in, uint8_t* out, unsigned rounds)
{
    aes_sliced_impl.enc(key, in, out, rounds);
}
void aes_ccm_enc1(const aes_enc_key* key, const uint8_t* in, uint8_t* out, size_t length, uint8_t* authctr,
                  unsigned rounds)
{
    aes_sliced_impl.ccm_enc1(key, in, out, length, authctr, rounds);
}
void aes_ccm_dec1(const aes_enc_key* key, const uint8_t* in, uint8_t* out, size_t length, uint8_t* authctr,
                  unsigned rounds)
{
    aes_sliced_impl.ccm_dec1(key, in, out, length, authctr, rounds);
}
void aes_cbcmac_update1(const aes_enc_key* key, const uint8_t* in, size_t length, uint8_t* auth,
                        unsigned rounds)
{
    aes_sliced_impl.cbcmac_update1(key, in, length, auth, rounds);
}

namespace {

// The keys and addresses that tests/fuzz/seeds/wlan_decap.py protects its frames with.
constexpr uint8_t WEP_KEY[13] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
constexpr uint8_t TKIP_TK[16] = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17,
                                 0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f};
constexpr uint8_t TKIP_MIC_KEY[8] = {0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27};
constexpr uint8_t CCMP_TK[16] = {0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37,
                                 0x38, 0x39, 0x3a, 0x3b, 0x3c, 0x3d, 0x3e, 0x3f};
constexpr uint8_t TRANSMITTER[6] = {0x02, 0x5a, 0, 0, 0, 1};
constexpr uint8_t RECEIVER[6] = {0x02, 0x5a, 0, 0, 0, 2};
// A data frame from TRANSMITTER to RECEIVER in an ad-hoc network of BSSID RECEIVER, sequence 0, as CCMP
// authenticates it: frame control masked, three addresses, the sequence control without its number.
constexpr uint8_t CCMP_AAD[22] = {0x08, 0x40, 0x02, 0x5a, 0,    0, 0, 2, 0x02, 0x5a, 0,
                                  0,    0,    1,    0x02, 0x5a, 0, 0, 0, 2,    0,    0};

enum cipher : uint8_t { wep, tkip, ccmp, kinds };

// The frame as a chain of pieces.
struct chain {
    std::vector<std::unique_ptr<uint8_t[]>> blocks;
    std::vector<size_t> sizes;
    int total = 0;

    chain(const uint8_t* data, size_t size, uint8_t cuts)
    {
        uint32_t x = cuts | 0x100u;
        for (size_t at = 0; at < size;) {
            x = x * 1103515245 + 12345;
            const size_t n = std::min<size_t>(size - at, 1 + (x >> 16) % 64);
            blocks.emplace_back(new uint8_t[n]);
            memcpy(blocks.back().get(), data + at, n);
            sizes.push_back(n);
            at += n;
        }
        total = int(size);
    }

    auto reader()
    {
        return [this](int off, int len, auto visit) {
            size_t i = 0;
            for (; i < sizes.size() && size_t(off) >= sizes[i]; i++)
                off -= int(sizes[i]);
            for (; len > 0; i++) {
                if (i == sizes.size())
                    return false;
                const int n = std::min(int(sizes[i]) - off, len);
                visit(blocks[i].get() + off, size_t(n));
                len -= n;
                off = 0;
            }
            return true;
        };
    }

    std::vector<uint8_t> flat() const
    {
        std::vector<uint8_t> bytes;
        for (size_t i = 0; i < sizes.size(); i++)
            bytes.insert(bytes.end(), blocks[i].get(), blocks[i].get() + sizes[i]);
        return bytes;
    }
};

void expect(bool condition)
{
    if (!condition)
        __builtin_trap();
}

// The extended IV's bit, and its counter with TSC0/PN0 at `low` and TSC1/PN1 at `high`, from the bytes.
uint64_t extiv_counter(const uint8_t* h, uint64_t read, unsigned low, unsigned high)
{
    expect(cipher_has_extiv(h) == bool(h[3] & 0x20));
    uint64_t value = uint64_t(h[low]) | uint64_t(h[high]) << 8;
    for (unsigned i = 0; i < 4; i++)
        value |= uint64_t(h[4 + i]) << (16 + 8 * i);
    expect(read == value);
    return value;
}

// A single pass over a flat copy: RC4 over the payload and the ICV, and the ICV compared with the CRC.
bool flat_rc4_decrypt(const uint8_t* key, size_t keylen, std::vector<uint8_t>& body, size_t off)
{
    if (body.size() < off + WEP_CRCLEN)
        return false;
    wlan_rc4 rc4;
    wlan_rc4_init(&rc4, key, keylen);
    wlan_rc4_crypt(&rc4, body.data() + off, body.size() - off);
    const size_t len = body.size() - off - WEP_CRCLEN;
    const uint32_t crc = ~wlan_crc32_update(~0u, body.data() + off, len);
    const uint8_t* icv = body.data() + off + len;
    return (icv[0] | icv[1] << 8 | icv[2] << 16 | uint32_t(icv[3]) << 24) == crc;
}

// Decrypts the pieces; when they decrypt, encrypts them back and compares with the frame as it came.
void rc4_case(const uint8_t* key, size_t keylen, const uint8_t* data, size_t size, uint8_t cuts, int off,
              bool with_mic)
{
    chain frame(data, size, cuts);
    rc4_icv state;
    rc4_icv_init(&state, key, keylen);
    const bool ok = rc4_icv_decrypt_range(&state, frame.reader(), off, frame.total);

    std::vector<uint8_t> reference(data, data + size);
    expect(ok == flat_rc4_decrypt(key, keylen, reference, size_t(off)));
    if (!ok)
        return;
    const std::vector<uint8_t> plain = frame.flat();
    expect(memcmp(plain.data(), reference.data(), size - WEP_CRCLEN) == 0);

    rc4_icv_init(&state, key, keylen);
    uint8_t icv[WEP_CRCLEN];
    expect(rc4_icv_encrypt_range(&state, frame.reader(), off, frame.total - int(WEP_CRCLEN), icv));
    const std::vector<uint8_t> again = frame.flat();
    expect(memcmp(again.data(), data, size - WEP_CRCLEN) == 0);
    expect(memcmp(icv, data + size - WEP_CRCLEN, WEP_CRCLEN) == 0);

    if (with_mic && size_t(off) + WEP_CRCLEN + TKIP_MICLEN <= size) {
        // The MIC covers the payload in front of it, however it is cut.
        const int len = frame.total - off - int(WEP_CRCLEN + TKIP_MICLEN);
        uint8_t pseudo[TKIP_PSEUDO_HEADER] = {};
        memcpy(pseudo, RECEIVER, 6);
        memcpy(pseudo + 6, TRANSMITTER, 6);
        chain decrypted(plain.data(), plain.size(), uint8_t(cuts + 1));
        wlan_michael michael;
        uint8_t pieces[TKIP_MICLEN], whole[TKIP_MICLEN];
        tkip_michael_range(&michael, TKIP_MIC_KEY, pseudo, decrypted.reader(), off, len, pieces);
        michael_init(&michael, TKIP_MIC_KEY);
        michael_update(&michael, pseudo, sizeof(pseudo));
        michael_update(&michael, plain.data() + off, size_t(len));
        michael_final(&michael, whole);
        expect(memcmp(pieces, whole, sizeof(whole)) == 0);
    }
}

void wep_case(const uint8_t* data, size_t size, uint8_t cuts)
{
    if (size < WEP_HEADER)
        return; // the key-id byte is required before a cipher is chosen
    uint8_t key[WEP_IVLEN + sizeof(WEP_KEY)];
    memcpy(key, data, WEP_IVLEN);
    memcpy(key + WEP_IVLEN, WEP_KEY, sizeof(WEP_KEY));
    rc4_case(key, sizeof(key), data, size, cuts, int(WEP_HEADER), false);
}

void tkip_case(const uint8_t* data, size_t size, uint8_t cuts)
{
    if (size < TKIP_HEADER)
        return;
    const uint64_t tsc = extiv_counter(data, tkip_header_tsc(data), 2, 0);
    uint16_t ttak[5];
    uint8_t rc4key[16];
    tkip_mixing_phase1(ttak, TKIP_TK, TRANSMITTER, uint32_t(tsc >> 16));
    tkip_mixing_phase2(rc4key, TKIP_TK, ttak, uint16_t(tsc));
    rc4_case(rc4key, sizeof(rc4key), data, size, cuts, int(TKIP_HEADER), true);
}

void ccmp_case(const uint8_t* data, size_t size, uint8_t cuts)
{
    if (size < CCMP_HEADER)
        return;
    const uint64_t pn = extiv_counter(data, ccmp_header_pn(data), 0, 1);
    if (size < CCMP_HEADER + CCMP_MICLEN)
        return;
    uint8_t nonce[13] = {0};
    memcpy(nonce + 1, TRANSMITTER, 6);
    for (unsigned i = 0; i < 6; i++)
        nonce[7 + i] = uint8_t(pn >> (8 * (5 - i)));
    static aes_enc_key enc;
    static const unsigned rounds = aes_setenckey128(&enc, CCMP_TK);
    const size_t len = size - CCMP_HEADER - CCMP_MICLEN;
    const uint8_t* tag = data + size - CCMP_MICLEN;

    chain frame(data, size - CCMP_MICLEN, cuts);
    aes_ccm_state state;
    aes_ccm_init(&state, rounds, &enc, 2, CCMP_MICLEN, nonce, sizeof(nonce), CCMP_AAD, sizeof(CCMP_AAD), len);
    expect(frame.reader()(int(CCMP_HEADER), int(len),
                          [&state](uint8_t* p, size_t n) { aes_ccm_dec(&state, p, p, n); }));
    const bool ok = aes_ccm_verify(&state, tag);

    std::vector<uint8_t> reference(data + CCMP_HEADER, data + CCMP_HEADER + len);
    aes_ccm_init(&state, rounds, &enc, 2, CCMP_MICLEN, nonce, sizeof(nonce), CCMP_AAD, sizeof(CCMP_AAD), len);
    aes_ccm_dec(&state, reference.data(), reference.data(), len);
    expect(ok == aes_ccm_verify(&state, tag));
    const std::vector<uint8_t> plain = frame.flat();
    expect(std::vector<uint8_t>(plain.begin() + CCMP_HEADER, plain.end()) == reference);
    if (!ok)
        return;

    aes_ccm_init(&state, rounds, &enc, 2, CCMP_MICLEN, nonce, sizeof(nonce), CCMP_AAD, sizeof(CCMP_AAD), len);
    expect(frame.reader()(int(CCMP_HEADER), int(len),
                          [&state](uint8_t* p, size_t n) { aes_ccm_enc(&state, p, p, n); }));
    uint8_t again[CCMP_MICLEN];
    aes_ccm_tag(&state, again);
    expect(memcmp(again, tag, CCMP_MICLEN) == 0);
    expect(frame.flat() == std::vector<uint8_t>(data, data + size - CCMP_MICLEN));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    const uint8_t* body = data + 2;
    const size_t length = size - 2;
    switch (data[0] % kinds) {
    case wep:
        wep_case(body, length, data[1]);
        break;
    case tkip:
        tkip_case(body, length, data[1]);
        break;
    case ccmp:
        ccmp_case(body, length, data[1]);
        break;
    }
    return 0;
}
