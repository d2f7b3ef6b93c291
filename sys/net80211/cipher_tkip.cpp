// TKIP: per-packet RC4 keys from the two-phase key mixing, a 48-bit sequence counter, and the Michael MIC
// over the whole MSDU (IEEE 802.11i).
#include "kern/alloc/kmem.h"
#include "net80211/cipher_util.h"

// Protects frames in two layers: the Michael MIC over the payload, then RC4 with an ICV under a
// key mixed afresh for each packet. Sending runs enmic and then encap, so the MIC is encrypted
// with the data; receiving runs decap and then demic. Decap leaves the frame's sequence counter in
// the context, and demic commits it to the key, so the two must be paired for the same key. The
// slow first mixing phase is cached for each direction and redone when the upper 32 counter bits
// change.
inline constexpr unsigned TKIP_KEYLEN = 16;

// The RC4 and Michael states are working space for both directions, so sending and receiving under
// one key must not overlap.
struct tkip_ctx {
    ieee80211com* ic;
    // Result of phase 1, which depends on the key, the transmitter and the upper 32 counter bits;
    // valid only while tx_phase1_done is set.
    uint16_t tx_ttak[5];
    uint8_t tx_rc4key[16];
    bool tx_phase1_done;
    uint16_t rx_ttak[5];
    uint8_t rx_rc4key[16];
    bool rx_phase1_done;
    uint64_t rx_rsc; // of the frame being received, until its MIC is verified
    rc4_icv rc4;
    wlan_michael michael;
};

static void* tkip_attach(ieee80211com* ic, ieee80211_key*)
{
    tkip_ctx* ctx = static_cast<tkip_ctx*>(kmem_intr_zalloc(sizeof(tkip_ctx), KM_NOSLEEP));
    if (ctx == nullptr) {
        IEEE80211_STAT(ic, crypto_no_mem);
        return nullptr;
    }
    ctx->ic = ic;
    return ctx;
}

static void tkip_detach(ieee80211_key* k) { cipher_context_free<tkip_ctx>(k); }

static int tkip_setkey(ieee80211_key* k)
{
    tkip_ctx* ctx = static_cast<tkip_ctx*>(k->wk_private);
    if (k->wk_keylen != TKIP_KEYLEN) {
        CIPHER_NOTE(ctx->ic, "%s: Invalid key length %u, expecting %u\n", "tkip_setkey", k->wk_keylen,
                    TKIP_KEYLEN);
        return 0;
    }
    // Starts at 1 because a receiver whose counter is 0 refuses a frame numbered 0.
    k->wk_keytsc = 1;
    // Cached phase 1 results belong to the previous key and would give wrong packet keys under the
    // new one.
    ctx->tx_phase1_done = ctx->rx_phase1_done = false;
    return 1;
}

// Writes the TKIP header into the 8 bytes reserved behind the 802.11 header and, for software
// keys, encrypts the rest and appends the ICV. Returns 0 when the frame must not be sent.
static int tkip_encap(ieee80211_key* k, mbuf* m, uint8_t keyid)
{
    tkip_ctx* ctx = static_cast<tkip_ctx*>(k->wk_private);
    ieee80211com* ic = ctx->ic;
    if (ic->ic_flags & IEEE80211_F_COUNTERM) {
        CIPHER_NOTE_MAC(ic, cipher_transmitter(m), "Discard frame due to countermeasures (%s)\n",
                        "tkip_encap");
        IEEE80211_STAT(ic, crypto_tkip_cm);
        return 0;
    }
    const int hdrlen = ieee80211_hdrspace(ic, m->data);
    const uint64_t tsc = k->wk_keytsc;
    uint8_t* ivp = reinterpret_cast<uint8_t*>(m->data + hdrlen);
    ivp[0] = uint8_t(tsc >> 8);
    // The seed byte repeats the one before it with bit 5 set and bit 7 cleared, which avoids known
    // weak RC4 keys. For counter 0x1234 the first three bytes are 0x12, 0x32, 0x34.
    ivp[1] = uint8_t((ivp[0] | 0x20) & 0x7f);
    ivp[2] = uint8_t(tsc);
    ivp[3] = keyid | IEEE80211_WEP_EXTIV;
    for (unsigned i = 0; i < 4; i++)
        ivp[4 + i] = uint8_t(tsc >> (16 + 8 * i));

    if (k->wk_flags & IEEE80211_KEY_SWCRYPT) {
        IEEE80211_STAT(ic, crypto_tkip);
        if (!ctx->tx_phase1_done) {
            tkip_mixing_phase1(ctx->tx_ttak, k->wk_key, cipher_transmitter(m), uint32_t(tsc >> 16));
            ctx->tx_phase1_done = true;
        }
        // Phase 2 mixes in the low 16 counter bits, so it has to run for every packet.
        tkip_mixing_phase2(ctx->tx_rc4key, k->wk_key, ctx->tx_ttak, uint16_t(tsc));
        rc4_icv_init(&ctx->rc4, ctx->tx_rc4key, sizeof(ctx->tx_rc4key));
        uint8_t icv[TKIP_ICVLEN];
        if (!rc4_icv_encrypt_range(&ctx->rc4, cipher_reader(m), hdrlen + int(TKIP_HEADER), m->pkthdr.len,
                                   icv) ||
            !m_append(m, sizeof(icv), icv))
            return 0;
    }
    k->wk_keytsc = tsc + 1;
    // Going from 0xffff to 0x10000 clears the low 16 bits and changes the upper 32, so phase 1
    // must be redone for the next frame.
    if (uint16_t(k->wk_keytsc) == 0)
        ctx->tx_phase1_done = false;
    return 1;
}

// Checks the format, countermeasures and replay before any decryption work, then removes the TKIP
// header and ICV. The Michael MIC stays at the end of the payload for demic.
static int tkip_decap(ieee80211_key* k, mbuf* m, int hdrlen)
{
    tkip_ctx* ctx = static_cast<tkip_ctx*>(k->wk_private);
    ieee80211com* ic = ctx->ic;
    uint8_t ivp[TKIP_HEADER];
    m_copydata(m, hdrlen, TKIP_HEADER, ivp);
    if (!cipher_has_extiv(ivp)) {
        CIPHER_NOTE_MAC(ic, cipher_transmitter(m), "missing ExtIV for TKIP cipher\n");
        IEEE80211_STAT(ic, rx_tkip_format);
        return 0;
    }
    if (ic->ic_flags & IEEE80211_F_COUNTERM) {
        CIPHER_NOTE_MAC(ic, cipher_transmitter(m), "discard frame due to countermeasures (%s)\n",
                        "tkip_decap");
        IEEE80211_STAT(ic, crypto_tkip_cm);
        return 0;
    }
    const uint64_t tsc = tkip_header_tsc(ivp);
    // Held here rather than in wk_keyrsc, because the frame has yet to pass its MIC check.
    ctx->rx_rsc = tsc;
    if (tsc <= k->wk_keyrsc) {
        ieee80211_notify_replay_failure(ic, m->data_as<ieee80211_frame>(), k, tsc);
        IEEE80211_STAT(ic, rx_tkip_replay);
        return 0;
    }

    if (k->wk_flags & IEEE80211_KEY_SWCRYPT) {
        IEEE80211_STAT(ic, crypto_tkip);
        const uint32_t iv32 = uint32_t(tsc >> 16);
        // With wk_keyrsc at 0x1ffff, counter 0x20000 changes the upper part from 1 to 2 and calls
        // for a new phase 1.
        const bool new_iv32 = iv32 != uint32_t(k->wk_keyrsc >> 16);
        if (new_iv32 || !ctx->rx_phase1_done) {
            tkip_mixing_phase1(ctx->rx_ttak, k->wk_key, cipher_transmitter(m), iv32);
            ctx->rx_phase1_done = true;
        }
        tkip_mixing_phase2(ctx->rx_rc4key, k->wk_key, ctx->rx_ttak, uint16_t(tsc));
        rc4_icv_init(&ctx->rc4, ctx->rx_rc4key, sizeof(ctx->rx_rc4key));
        if (!rc4_icv_decrypt_range(&ctx->rc4, cipher_reader(m), hdrlen + int(TKIP_HEADER), m->pkthdr.len)) {
            // A forged IV32 must not leave its phase 1 behind for the genuine frames.
            if (new_iv32)
                ctx->rx_phase1_done = false;
            CIPHER_NOTE_MAC(ic, cipher_transmitter(m), "TKIP ICV mismatch on decrypt\n");
            IEEE80211_STAT(ic, rx_tkip_icv);
            return 0;
        }
    }
    cipher_strip(m, hdrlen, TKIP_HEADER, TKIP_ICVLEN);
    return 1;
}

// Michael over the pseudo-header (destination, source, priority, three zeros) and the payload.
static void tkip_michael(tkip_ctx* ctx, const uint8_t key[8], mbuf* m, int hdrlen, int len, uint8_t mic[8])
{
    const uint8_t* fc = reinterpret_cast<const uint8_t*>(m->data);
    const ieee80211_frame_addr4* wh = m->data_as<ieee80211_frame_addr4>();
    uint8_t pseudo[TKIP_PSEUDO_HEADER] = {};
    const uint8_t *da, *sa;
    // Michael covers the final destination and the original source, whose places in the header
    // depend on the two DS bits; the default case is the four-address frame with both bits set.
    switch (fc[1] & IEEE80211_FC1_DIR_MASK) {
    case IEEE80211_FC1_DIR_NODS:
        da = wh->i_addr1, sa = wh->i_addr2;
        break;
    case IEEE80211_FC1_DIR_TODS:
        da = wh->i_addr3, sa = wh->i_addr2;
        break;
    case IEEE80211_FC1_DIR_FROMDS:
        da = wh->i_addr1, sa = wh->i_addr3;
        break;
    default:
        da = wh->i_addr3, sa = wh->i_addr4;
        break;
    }
    ieee80211_addr_copy(pseudo, da);
    ieee80211_addr_copy(pseudo + IEEE80211_ADDR_LEN, sa);
    // Bytes 13 to 15 keep the zeros of the initialiser.
    pseudo[12] = uint8_t(ieee80211_tid(fc));
    tkip_michael_range(&ctx->michael, key, pseudo, cipher_reader(m), hdrlen, len, mic);
}

// The payload is taken to start right behind the 802.11 header, so this must run before space for
// the TKIP header is opened there. Without force, keys lacking the software-MIC flag pass through
// unchanged.
static int tkip_enmic(ieee80211_key* k, mbuf* m, int force)
{
    tkip_ctx* ctx = static_cast<tkip_ctx*>(k->wk_private);
    if (!force && !(k->wk_flags & IEEE80211_KEY_SWMIC))
        return 1;
    IEEE80211_STAT(ctx->ic, crypto_tkip_enmic);
    const int hdrlen = ieee80211_hdrspace(ctx->ic, m->data);
    uint8_t mic[TKIP_MICLEN];
    tkip_michael(ctx, ieee80211_key_txmic(k), m, hdrlen, m->pkthdr.len - hdrlen, mic);
    return m_append(m, sizeof(mic), mic);
}

static int tkip_demic(ieee80211_key* k, mbuf* m, int force)
{
    tkip_ctx* ctx = static_cast<tkip_ctx*>(k->wk_private);
    ieee80211com* ic = ctx->ic;
    const int hdrlen = ieee80211_hdrspace(ic, m->data);
    // A 132-byte frame with a 24-byte header leaves 132 - 24 - 8 = 100 bytes of data. The check
    // below also covers frames whose MIC is not verified here, since the trim at the end removes 8
    // bytes regardless.
    const int len = m->pkthdr.len - hdrlen - int(TKIP_MICLEN);
    if (len < 0) {
        CIPHER_NOTE_MAC(ic, cipher_transmitter(m), "TKIP payload too short for its MIC\n");
        IEEE80211_STAT(ic, rx_tkip_format);
        return 0;
    }
    if (force || (k->wk_flags & IEEE80211_KEY_SWMIC)) {
        IEEE80211_STAT(ic, crypto_tkip_demic);
        uint8_t mic[TKIP_MICLEN], received[TKIP_MICLEN];
        tkip_michael(ctx, ieee80211_key_rxmic(k), m, hdrlen, len, mic);
        m_copydata(m, hdrlen + len, TKIP_MICLEN, received);
        if (memcmp(mic, received, TKIP_MICLEN) != 0) {
            // Reports the receive key index where one is set, otherwise the ordinary one.
            // Returning here leaves wk_keyrsc untouched.
            ieee80211_notify_michael_failure(ic, m->data_as<ieee80211_frame>(),
                                             k->wk_rxkeyix != IEEE80211_KEYIX_NONE ? k->wk_rxkeyix
                                                                                   : k->wk_keyix);
            return 0;
        }
    }
    // A negative count trims from the end of the packet.
    m_adj(m, -int(TKIP_MICLEN));
    // The replay counter advances only now, after the MIC check where one is made.
    k->wk_keyrsc = ctx->rx_rsc;
    return 1;
}

const ieee80211_cipher ieee80211_cipher_tkip = {
    .ic_name = "TKIP",
    .ic_cipher = WLAN_CIPHER_TKIP,
    .ic_header = TKIP_HEADER,
    .ic_trailer = TKIP_ICVLEN,
    .ic_miclen = TKIP_MICLEN,
    .ic_attach = tkip_attach,
    .ic_detach = tkip_detach,
    .ic_setkey = tkip_setkey,
    .ic_encap = tkip_encap,
    .ic_decap = tkip_decap,
    .ic_enmic = tkip_enmic,
    .ic_demic = tkip_demic,
};

void tkip_register() { ieee80211_crypto_register(&ieee80211_cipher_tkip); }
LINK_SET_ADD_RANKED(ieee80211_funcs, tkip_register, 200);
