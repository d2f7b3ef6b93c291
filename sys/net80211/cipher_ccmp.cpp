// CCMP: AES-128 in CCM mode with an 8-byte MIC and a 48-bit packet number (IEEE 802.11i).
#include "crypto/aes/ccm.h"
#include "kern/alloc/kmem.h"
#include "net80211/cipher_util.h"

// Builds and checks CCMP frames for one key: attach allocates the context, setkey expands the key,
// and encap and decap then work on each frame. Both directions derive the same nonce and
// additional data from the 802.11 header and the packet number, so any difference between them
// makes the MIC fail. The key itself holds the counters, wk_keytsc for the last number sent and
// wk_keyrsc for the last one accepted. Without the software-encryption flag only the cipher
// header, the replay check and the stripping are done here.
inline constexpr unsigned CCMP_KEYLEN = 16;
inline constexpr unsigned CCMP_NONCE_LEN = 13;
// CCM shares 15 bytes between the nonce and the length field, so a 13-byte nonce leaves 2, which
// limits a payload to 65535 bytes.
inline constexpr unsigned CCM_LENGTH_BYTES = 2;

struct ccmp_ctx {
    // Filled in by setkey only for keys with the software-encryption flag.
    aes_enc_key enc;
    ieee80211com* ic;
};

static void* ccmp_attach(ieee80211com* ic, ieee80211_key*)
{
    // The allocation may not sleep, so it can fail; the failure is counted and null returned.
    ccmp_ctx* ctx = static_cast<ccmp_ctx*>(kmem_intr_zalloc(sizeof(ccmp_ctx), KM_NOSLEEP));
    if (ctx == nullptr) {
        IEEE80211_STAT(ic, crypto_no_mem);
        return nullptr;
    }
    ctx->ic = ic;
    return ctx;
}

static void ccmp_detach(ieee80211_key* k) { cipher_context_free<ccmp_ctx>(k); }

static int ccmp_setkey(ieee80211_key* k)
{
    ccmp_ctx* ctx = static_cast<ccmp_ctx*>(k->wk_private);
    if (k->wk_keylen != CCMP_KEYLEN) {
        CIPHER_NOTE(ctx->ic, "%s: Invalid key length %u, expecting %u\n", "ccmp_setkey", k->wk_keylen,
                    CCMP_KEYLEN);
        return 0;
    }
    if (k->wk_flags & IEEE80211_KEY_SWCRYPT)
        aes_setenckey128(&ctx->enc, k->wk_key);
    return 1;
}

// The nonce (priority, transmitter, PN5..PN0) and the additional data: the header with the fields that
// may change on the way masked out.
static size_t ccmp_nonce_aad(const mbuf* m, uint64_t pn, uint8_t nonce[CCMP_NONCE_LEN], uint8_t aad[32])
{
    const uint8_t* fc = reinterpret_cast<const uint8_t*>(m->data);
    const ieee80211_frame_addr4* wh = m->data_as<ieee80211_frame_addr4>();
    const unsigned tid = ieee80211_tid(fc);
    nonce[0] = uint8_t(tid);
    ieee80211_addr_copy(nonce + 1, wh->i_addr2);
    // The packet number goes in most significant byte first, the reverse of its order in the
    // cipher header: 0x010203 fills nonce bytes 7 to 12 with 0, 0, 0, 1, 2, 3.
    for (unsigned i = 0; i < 6; i++)
        nonce[7 + i] = uint8_t(pn >> (8 * (5 - i)));

    size_t n = 0;
    // Clears three subtype bits but keeps 0x80, which marks QoS data.
    aad[n++] = fc[0] & 0x8f;
    // Clears retry, power management and more data, so a retransmission with the retry bit set
    // still passes the MIC: 0x49 becomes 0x41.
    aad[n++] = fc[1] & 0xc7;
    // One copy takes addresses 1 to 3, relying on their lying next to each other in the header.
    memcpy(aad + n, wh->i_addr1, 3 * IEEE80211_ADDR_LEN);
    n += 3 * IEEE80211_ADDR_LEN;
    // Only the fragment number is protected; the sequence number is left as zero.
    aad[n++] = wh->i_seq[0] & IEEE80211_SEQ_FRAG_MASK;
    aad[n++] = 0;
    if (ieee80211_has_addr4(fc)) {
        ieee80211_addr_copy(aad + n, wh->i_addr4);
        n += IEEE80211_ADDR_LEN;
    }
    if (ieee80211_is_qosdata(fc)) {
        aad[n++] = uint8_t(tid);
        aad[n++] = 0;
    }
    return n;
}

static int ccmp_encap(ieee80211_key* k, mbuf* m, uint8_t keyid)
{
    ccmp_ctx* ctx = static_cast<ccmp_ctx*>(k->wk_private);
    ieee80211com* ic = ctx->ic;
    const int hdrlen = ieee80211_hdrspace(ic, m->data);
    // Incremented before use, so a counter of 0 sends 1 first; the receiver refuses numbers not
    // above its last one, and a nonce must not repeat under one key.
    const uint64_t pn = ++k->wk_keytsc;
    // The 8 bytes behind the 802.11 header must already be reserved, in the same buffer as the
    // header.
    uint8_t* ivp = reinterpret_cast<uint8_t*>(m->data + hdrlen);
    ivp[0] = uint8_t(pn);
    ivp[1] = uint8_t(pn >> 8);
    ivp[2] = 0;
    ivp[3] = keyid | IEEE80211_WEP_EXTIV;
    for (unsigned i = 0; i < 4; i++)
        ivp[4 + i] = uint8_t(pn >> (16 + 8 * i));
    if (!(k->wk_flags & IEEE80211_KEY_SWCRYPT))
        return 1;

    IEEE80211_STAT(ic, crypto_ccmp);
    uint8_t nonce[CCMP_NONCE_LEN], aad[32], mic[AES_BLOCK_SIZE];
    const size_t aadlen = ccmp_nonce_aad(m, pn, nonce, aad);
    const int off = hdrlen + int(CCMP_HEADER);
    // Taken before the MIC is appended, since that lengthens the packet.
    const size_t len = size_t(m->pkthdr.len - off);
    aes_ccm_state state;
    aes_ccm_init(&state, AES_128_NROUNDS, &ctx->enc, CCM_LENGTH_BYTES, CCMP_MICLEN, nonce, sizeof(nonce), aad,
                 aadlen, len);
    aes_ccm_enc_mbuf(&state, m, size_t(off), len, mic);
    return m_append(m, CCMP_MICLEN, mic);
}

static int ccmp_decap(ieee80211_key* k, mbuf* m, int hdrlen)
{
    ccmp_ctx* ctx = static_cast<ccmp_ctx*>(k->wk_private);
    ieee80211com* ic = ctx->ic;
    uint8_t ivp[CCMP_HEADER];
    m_copydata(m, hdrlen, CCMP_HEADER, ivp);
    if (!cipher_has_extiv(ivp)) {
        CIPHER_NOTE_MAC(ic, cipher_transmitter(m), "Missing ExtIV for AES-CCM cipher\n");
        IEEE80211_STAT(ic, rx_ccmp_format);
        return 0;
    }
    const uint64_t pn = ccmp_header_pn(ivp);
    // Numbers must strictly rise: after 5, another 5 is refused, while 6 or 9 passes.
    if (pn <= k->wk_keyrsc) {
        ieee80211_notify_replay_failure(ic, m->data_as<ieee80211_frame>(), k, pn);
        IEEE80211_STAT(ic, rx_ccmp_replay);
        return 0;
    }
    if (k->wk_flags & IEEE80211_KEY_SWCRYPT) {
        IEEE80211_STAT(ic, crypto_ccmp);
        uint8_t nonce[CCMP_NONCE_LEN], aad[32], mic[CCMP_MICLEN];
        const size_t aadlen = ccmp_nonce_aad(m, pn, nonce, aad);
        const int off = hdrlen + int(CCMP_HEADER);
        // A 60-byte frame with a 24-byte header has its payload at 32, 60 - 32 - 8 = 20 bytes
        // long, and its MIC at 52. An empty payload is allowed; a negative length is treated as a
        // MIC failure.
        const int len = m->pkthdr.len - off - int(CCMP_MICLEN);
        bool ok = len >= 0;
        if (ok) {
            m_copydata(m, off + len, CCMP_MICLEN, mic);
            aes_ccm_state state;
            aes_ccm_init(&state, AES_128_NROUNDS, &ctx->enc, CCM_LENGTH_BYTES, CCMP_MICLEN, nonce,
                         sizeof(nonce), aad, aadlen, size_t(len));
            ok = aes_ccm_dec_mbuf(&state, m, size_t(off), size_t(len), mic);
        }
        if (!ok) {
            CIPHER_NOTE_MAC(ic, cipher_transmitter(m), "AES-CCM decrypt failed; MIC mismatch\n");
            IEEE80211_STAT(ic, rx_ccmp_mic);
            return 0;
        }
    }
    cipher_strip(m, hdrlen, CCMP_HEADER, CCMP_MICLEN);
    // Moves only once the checks above have passed; with software decryption, a frame that fails
    // its MIC therefore cannot push the counter ahead and turn later genuine frames into replays.
    k->wk_keyrsc = pn;
    return 1;
}

// CCM makes and checks its MIC within encap and decap, so these two just report success, and
// ic_miclen is 0.
static int ccmp_enmic(ieee80211_key*, mbuf*, int) { return 1; }
static int ccmp_demic(ieee80211_key*, mbuf*, int) { return 1; }

const ieee80211_cipher ieee80211_cipher_ccmp = {
    .ic_name = "AES-CCM",
    .ic_cipher = WLAN_CIPHER_AES_CCM,
    .ic_header = CCMP_HEADER,
    .ic_trailer = CCMP_MICLEN,
    .ic_miclen = 0,
    .ic_attach = ccmp_attach,
    .ic_detach = ccmp_detach,
    .ic_setkey = ccmp_setkey,
    .ic_encap = ccmp_encap,
    .ic_decap = ccmp_decap,
    .ic_enmic = ccmp_enmic,
    .ic_demic = ccmp_demic,
};

void ccmp_register() { ieee80211_crypto_register(&ieee80211_cipher_ccmp); }
LINK_SET_ADD_RANKED(ieee80211_funcs, ccmp_register, 100);
