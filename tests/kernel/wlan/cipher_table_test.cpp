// The ciphers against a table of 1,000 frames that independent implementations computed at build time
// (cipher_vectors.py): for random keys, counters, addresses, directions, QoS identifiers and payload lengths
// up to 2,304 bytes, the stack's encapsulation gives the same frame, the frame decapsulates to its payload,
// and the same frame with one bit flipped is refused and counted.
#include "alloc/freed_watch.h"
#include "cipher_vectors.h"
#include "kern/alloc/kmem.h"
#include "kern/log/printf.h"
#include "kern/socket/mbuf.h"
#include "kernel_test.h"
#include "lib/cstring.h"
#include "net80211/wlan.h"

namespace {

// A vector's payload is regenerated from its seed, sealed by the stack and measured against the
// table's length, CRC and tail; the sealed bytes then go back through the receive path twice,
// intact and altered. Sender and receiver are one instance and one key slot, so counters, MIC
// halves and the default transmit key are set by hand between the steps. Both tests share the
// interface wlsim6, which whichever runs first creates and neither destroys. The second test pins
// WEP to a published frame, independently of the generated table.
constexpr size_t MAX_PAYLOAD = 2304;
// TKIP adds the most to a payload: 8 bytes in front, then an 8-byte MIC and a 4-byte ICV behind,
// so the largest frame is 32 + 8 + 2304 + 8 + 4 = 2356 bytes.
constexpr size_t MAX_FRAME = 32 + 8 + MAX_PAYLOAD + 8 + 4;
constexpr int LEADING = 16; // room for the cipher header in front, as frame output leaves it

// The start of the WEP module's key state: its instance, then the next IV.
struct wep_iv {
    // Laid over wk_private by a cast, so the order and types of these two members must follow the
    // module's own.
    ieee80211com* ic;
    uint32_t iv;
};

// The payloads, drawn as the generator draws them.
void payload_of(uint32_t seed, uint8_t* out, size_t n)
{
    // A 32-bit xorshift, of which each step gives its low byte: seed 1 steps to 0x42021 and yields
    // 0x21. The shifts must stay those of the generator, or every frame differs. A seed of 0 would
    // give only zeros.
    uint32_t x = seed;
    for (size_t i = 0; i < n; i++) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out[i] = uint8_t(x);
    }
}

mbuf* frame_of(const uint8_t* bytes, size_t len, int leading)
{
    // The lengths start at 0 so that m_copyback() grows the chain from nothing and keeps the
    // packet length in step. The caller frees the result.
    mbuf* m = m_gethdr(MB_WAIT, MBT_DATA);
    m->data += leading;
    m->len = m->pkthdr.len = 0;
    m_copyback(m, 0, int(len), bytes);
    return m;
}

uint32_t& failures_of(ieee80211com* ic, uint8_t cipher)
{
    // Returned by reference into the statistics, so that a caller reads the live count before and
    // after. TKIP is watched at its ICV, which decapsulation checks before the MIC is looked at.
    switch (cipher) {
    case WLAN_CIPHER_WEP:
        return ic->ic_stats.rx_wep_fail;
    case WLAN_CIPHER_TKIP:
        return ic->ic_stats.rx_tkip_icv;
    default:
        return ic->ic_stats.rx_ccmp_mic;
    }
}

void swap_mic_halves(ieee80211_key* k)
{
    uint8_t mic[8];
    memcpy(mic, ieee80211_key_txmic(k), sizeof(mic));
    memcpy(ieee80211_key_txmic(k), ieee80211_key_rxmic(k), sizeof(mic));
    memcpy(ieee80211_key_rxmic(k), mic, sizeof(mic));
}

// Encapsulates one vector's frame, compares it, and decapsulates it whole and with its bit flipped.
bool check_vector(ieee80211com* ic, const cipher_vector& v, uint8_t* payload, uint8_t* plain, uint8_t* out)
{
    // The slot is used again by later vectors with other ciphers and key lengths, so the key is
    // built afresh each time.
    ieee80211_key* k = &ic_nw_keys(ic)[v.keyix];
    k->wk_keyix = v.keyix;
    if (!ieee80211_crypto_newkey(ic, v.cipher, IEEE80211_KEY_XMIT | IEEE80211_KEY_RECV, k))
        return false;
    // Clears what a longer key before this one may have left behind the new key's bytes.
    memset(k->wk_key, 0, sizeof(k->wk_key));
    memcpy(k->wk_key, v.key, v.keylen);
    // The whole of the vector's key is copied above, but the length given to the cipher stops at
    // WLAN_KEYBUF_SIZE.
    k->wk_keylen = uint8_t(min(unsigned(v.keylen), unsigned(WLAN_KEYBUF_SIZE)));
    if (!ieee80211_crypto_setkey(ic, k, ic->ic_myaddr))
        return false;
    // Encapsulation is handed a node and no key; it must find this slot by itself and return it.
    ic_def_txkey(ic) = v.keyix;
    // The frame must carry v.counter. WEP and TKIP use the stored value and then advance it, while
    // CCMP advances first: for a counter of 100, TKIP starts at 100 and CCMP at 99.
    if (v.cipher == WLAN_CIPHER_WEP)
        static_cast<wep_iv*>(k->wk_private)->iv = uint32_t(v.counter);
    else
        k->wk_keytsc = v.cipher == WLAN_CIPHER_TKIP ? v.counter : v.counter - 1;

    payload_of(v.seed, payload, v.length);
    memcpy(out, v.header, v.hdrlen);
    memcpy(out + v.hdrlen, payload, v.length);
    mbuf* m = frame_of(out, size_t(v.hdrlen) + v.length, LEADING);
    // The MIC goes on first, because encapsulation encrypts it together with the payload.
    if (!ieee80211_crypto_enmic(ic, k, m, 0) || ieee80211_crypto_encap(ic, ic->ic_bss, m) != k) {
        m_freem(m);
        return false;
    }
    const int total = m->pkthdr.len;
    // The length is settled before the copy, so that a frame of the wrong size is never written
    // over the buffer.
    const bool fits = total == v.total;
    if (fits)
        m_copydata(m, 0, total, out);
    m_freem(m);
    if (!fits) {
        printf("frame of %d bytes, not %u\n", total, v.total);
        return false;
    }
    // The table holds a CRC-32 of the whole frame and its last 8 bytes in place of the frame
    // itself.
    if (~wlan_crc32_update(~0u, out, size_t(total)) != v.crc || memcmp(out + total - 8, v.tail, 8) != 0) {
        printf("frame differs\n");
        return false;
    }

    // The receiver's view of a TKIP key has the two MIC halves the other way round.
    if (v.cipher == WLAN_CIPHER_TKIP)
        swap_mic_halves(k);
    // The whole frame must come first, since the flip changes the buffer in place.
    for (bool flipped : {false, true}) {
        // Shifting false gives a mask of 0, so the first pass changes nothing. A flip of 203 would
        // alter byte 25 with the mask 0x08.
        out[v.flip / 8] ^= uint8_t(flipped << (v.flip % 8));
        // Set back on each pass to just below the frame's counter; otherwise the second pass would
        // be refused as a replay and not for its flipped bit.
        k->wk_keyrsc = v.cipher == WLAN_CIPHER_WEP ? 0 : v.counter - 1;
        const uint32_t failures = failures_of(ic, v.cipher);
        m = frame_of(out, size_t(total), 0);
        const bool opened = ieee80211_crypto_decap(ic, ic->ic_bss, &m, v.hdrlen) == k && m != nullptr &&
                            ieee80211_crypto_demic(ic, k, m, 0);
        bool right;
        if (flipped) {
            // Refusal is not enough: the cipher's own counter must rise by exactly one, which
            // shows that the integrity check did the refusing.
            right = !opened && failures_of(ic, v.cipher) == failures + 1;
        } else {
            right = opened && m->pkthdr.len == v.hdrlen + v.length;
            if (right) {
                m_copydata(m, v.hdrlen, v.length, plain);
                // WEP keeps no replay counter; for the others, accepting the frame must have moved
                // it up to the frame's own.
                right = memcmp(plain, payload, v.length) == 0 &&
                        (v.cipher == WLAN_CIPHER_WEP || k->wk_keyrsc == v.counter);
            }
        }
        m_freem(m);
        if (!right) {
            printf("%s decapsulation went wrong\n", flipped ? "flipped" : "whole");
            return false;
        }
    }
    // The key's state goes with its context, which holds nothing of it once freed.
    freed_watch.block = k->wk_private;
    if (!ieee80211_crypto_delkey(ic, k))
        return false;
    // A block still set means that the free was not seen, and a size above the watch's buffer
    // means that the tail of the context could not be examined.
    if (freed_watch.block != nullptr || freed_watch.size > sizeof(freed_watch.held)) {
        printf("the key's context was not freed, or not seen whole\n");
        return false;
    }
    for (size_t i = 0; i < freed_watch.size; i++)
        if (freed_watch.held[i] != 0) {
            printf("the key's context was freed with byte %zu of %zu left\n", i, freed_watch.size);
            return false;
        }
    return true;
}

} // namespace

KERNEL_TEST(wlan_ciphers_match_the_table)
{
    ifnet* ifp = ifunit("wlsim6");
    if (ifp == nullptr) {
        CHECK_EQ(if_clone_create("wlsim6"), 0);
        ifp = ifunit("wlsim6");
    }
    CHECK(ifp != nullptr);
    ieee80211com* ic = ieee80211_find_instance(ifp);
    CHECK(ic != nullptr && ic->ic_bss != nullptr);
    // Nearly 7 KB in all, kept off the kernel stack.
    kmem_array<uint8_t> payload{MAX_PAYLOAD}, plain{MAX_PAYLOAD}, out{MAX_FRAME};
    unsigned per_cipher[4] = {};
    for (uint32_t n = 0; n < CIPHER_VECTOR_COUNT; n++) {
        const cipher_vector& v = cipher_vectors[n];
        const bool same = check_vector(ic, v, payload.data(), plain.data(), out.data());
        if (!same)
            printf("vector %u: cipher %u, header %u, payload %u\n", n, v.cipher, v.hdrlen, v.length);
        CHECK(same);
        per_cipher[v.cipher]++;
    }
    // Guards against a table that is empty or lopsided, with which the loop alone would pass.
    CHECK(per_cipher[WLAN_CIPHER_WEP] > 300 && per_cipher[WLAN_CIPHER_TKIP] > 300 &&
          per_cipher[WLAN_CIPHER_AES_CCM] > 300);
    // The slots used have been deleted, so none may stay the default for sending.
    ic_def_txkey(ic) = IEEE80211_KEYIX_NONE;
}

// The WEP example published with IEEE 802.11i: key "01234" as key 2, IV fb 02 9e.
KERNEL_TEST(wlan_wep_example_frame)
{
    static constexpr uint8_t key[5] = {0x30, 0x31, 0x32, 0x33, 0x34};
    static constexpr uint32_t iv = 0xfb029e;
    static constexpr uint8_t keyix = 2;
    static constexpr uint8_t plain[] = {
        0xaa, 0xaa, 0x03, 0x00, 0x00, 0x00, 0x08, 0x00, 0x45, 0x00, 0x00, 0x4e, 0x66, 0x1a, 0x00,
        0x00, 0x80, 0x11, 0xbe, 0x64, 0x0a, 0x00, 0x01, 0x22, 0x0a, 0xff, 0xff, 0xff, 0x00, 0x89,
        0x00, 0x89, 0x00, 0x3a, 0x00, 0x00, 0x80, 0xa6, 0x01, 0x10, 0x00, 0x01, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x20, 0x45, 0x43, 0x45, 0x4a, 0x45, 0x48, 0x45, 0x43, 0x46, 0x43, 0x45,
        0x50, 0x46, 0x45, 0x45, 0x49, 0x45, 0x46, 0x46, 0x43, 0x43, 0x41, 0x43, 0x41, 0x43, 0x41,
        0x43, 0x41, 0x43, 0x41, 0x41, 0x41, 0x00, 0x00, 0x20, 0x00, 0x01};
    // The 86 bytes of plaintext and their 4-byte ICV, encrypted together.
    static constexpr uint8_t sealed[sizeof(plain) + 4] = {
        0xf6, 0x9c, 0x58, 0x06, 0xbd, 0x6c, 0xe8, 0x46, 0x26, 0xbc, 0xbe, 0xfb, 0x94, 0x74, 0x65,
        0x0a, 0xad, 0x1f, 0x79, 0x09, 0xb0, 0xf6, 0x4d, 0x5f, 0x58, 0xa5, 0x03, 0xa2, 0x58, 0xb7,
        0xed, 0x22, 0xeb, 0x0e, 0xa6, 0x49, 0x30, 0xd3, 0xa0, 0x56, 0xa5, 0x57, 0x42, 0xfc, 0xce,
        0x14, 0x1d, 0x48, 0x5f, 0x8a, 0xa8, 0x36, 0xde, 0xa1, 0x8d, 0xf4, 0x2c, 0x53, 0x80, 0x80,
        0x5a, 0xd0, 0xc6, 0x1a, 0x5d, 0x6f, 0x58, 0xf4, 0x10, 0x40, 0xb2, 0x4b, 0x7d, 0x1a, 0x69,
        0x38, 0x56, 0xed, 0x0d, 0x43, 0x98, 0xe7, 0xae, 0xe3, 0xbf, 0x0e, 0x2a, 0x2c, 0xa8, 0xf7};
    static constexpr uint8_t header[24] = {0x08, 0x41, 0x3a, 0x01, 0x00, 0x60, 0x1d, 0x00,
                                           0x01, 0x02, 0x00, 0x60, 0x1d, 0x00, 0x01, 0x03,
                                           0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x10, 0x00};

    ifnet* ifp = ifunit("wlsim6");
    if (ifp == nullptr) {
        CHECK_EQ(if_clone_create("wlsim6"), 0);
        ifp = ifunit("wlsim6");
    }
    CHECK(ifp != nullptr);
    ieee80211com* ic = ieee80211_find_instance(ifp);
    ieee80211_key* k = &ic_nw_keys(ic)[keyix];
    k->wk_keyix = keyix;
    CHECK(ieee80211_crypto_newkey(ic, WLAN_CIPHER_WEP, IEEE80211_KEY_XMIT | IEEE80211_KEY_RECV, k));
    memcpy(k->wk_key, key, sizeof(key));
    k->wk_keylen = sizeof(key);
    CHECK(ieee80211_crypto_setkey(ic, k, ic->ic_myaddr));
    ic_def_txkey(ic) = keyix;
    // The IV lives in the context that the key was given above, so it can be set only now.
    static_cast<wep_iv*>(k->wk_private)->iv = iv;

    // 24 + 4 + 90 = 118 bytes, used in turn for the plain frame, the sealed frame and the
    // recovered payload.
    uint8_t frame[sizeof(header) + 4 + sizeof(sealed)];
    memcpy(frame, header, sizeof(header));
    memcpy(frame + sizeof(header), plain, sizeof(plain));
    mbuf* m = frame_of(frame, sizeof(header) + sizeof(plain), LEADING);
    // WEP has no MIC step, so the frame goes straight to encapsulation.
    CHECK(ieee80211_crypto_encap(ic, ic->ic_bss, m) == k);
    CHECK_EQ(m->pkthdr.len, int(sizeof(frame)));
    m_copydata(m, 0, int(sizeof(frame)), frame);
    m_freem(m);
    // The IV goes out high byte first, and the key's number sits in the top two bits of the fourth
    // byte: 2 << 6 is 0x80.
    static constexpr uint8_t iv_field[4] = {0xfb, 0x02, 0x9e, keyix << 6};
    CHECK_EQ(memcmp(frame + sizeof(header), iv_field, sizeof(iv_field)), 0);
    CHECK_EQ(memcmp(frame + sizeof(header) + 4, sealed, sizeof(sealed)), 0);

    m = frame_of(frame, sizeof(frame), 0);
    CHECK(ieee80211_crypto_decap(ic, ic->ic_bss, &m, int(sizeof(header))) == k);
    // Both the 4-byte IV field and the ICV must be gone, leaving 24 + 86 = 110 bytes.
    CHECK_EQ(m->pkthdr.len, int(sizeof(header) + sizeof(plain)));
    m_copydata(m, int(sizeof(header)), int(sizeof(plain)), frame);
    CHECK_EQ(memcmp(frame, plain, sizeof(plain)), 0);
    m_freem(m);
    CHECK(ieee80211_crypto_delkey(ic, k));
    ic_def_txkey(ic) = IEEE80211_KEYIX_NONE;
}
