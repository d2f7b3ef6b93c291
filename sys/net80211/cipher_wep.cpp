// WEP: RC4 under the IV and the key, with a CRC-32 ICV (IEEE 802.11).
#include "kern/alloc/kmem.h"
#include "net80211/cipher_util.h"

// Encrypts and decrypts WEP frames with RC4, keyed by the 3-byte IV followed by the shared key.
// Encap chooses the IV and writes the header before encryption, which reads the IV back from the
// frame; decap takes it from the received header. Either way the cipher state is set up anew for
// each frame. Keys without the software-encryption flag get only the header handling and the
// stripping.
inline constexpr unsigned WEP_MINKEY = 5;

struct wep_ctx {
    ieee80211com* ic;
    uint32_t iv; // the next; only the low 24 bits are sent
    rc4_icv rc4;
};

static void* wep_attach(ieee80211com* ic, ieee80211_key*)
{
    wep_ctx* ctx = static_cast<wep_ctx*>(kmem_intr_zalloc(sizeof(wep_ctx), KM_NOSLEEP));
    if (ctx == nullptr) {
        IEEE80211_STAT(ic, crypto_no_mem);
        return nullptr;
    }
    ctx->ic = ic;
    // The IV sequence starts at a random point for each attached key.
    get_random_bytes(&ctx->iv, sizeof(ctx->iv));
    return ctx;
}

static void wep_detach(ieee80211_key* k) { cipher_context_free<wep_ctx>(k); }

// Only a minimum is enforced here: 5 bytes, which with the IV make a 64-bit RC4 key.
static int wep_setkey(ieee80211_key* k) { return k->wk_keylen >= WEP_MINKEY; }

// The key buffer holds at most WLAN_KEYBUF_SIZE key bytes behind the IV, so wk_keylen must not
// exceed that.
static void wep_rc4_init(wep_ctx* ctx, const ieee80211_key* k, const uint8_t* iv)
{
    uint8_t rc4key[WEP_IVLEN + WLAN_KEYBUF_SIZE];
    memcpy(rc4key, iv, WEP_IVLEN);
    memcpy(rc4key + WEP_IVLEN, k->wk_key, k->wk_keylen);
    rc4_icv_init(&ctx->rc4, rc4key, WEP_IVLEN + k->wk_keylen);
}

static bool wep_encrypt(wep_ctx* ctx, ieee80211_key* k, mbuf* m, int hdrlen)
{
    ieee80211com* ic = ctx->ic;
    IEEE80211_STAT(ic, crypto_wep);
    // The IV comes from the frame itself, so encap must have written the header first.
    wep_rc4_init(ctx, k, reinterpret_cast<uint8_t*>(m->data + hdrlen));
    const int off = hdrlen + int(WEP_HEADER);
    uint8_t icv[WEP_CRCLEN];
    if (!rc4_icv_encrypt_range(&ctx->rc4, cipher_reader(m), off, m->pkthdr.len, icv)) {
        CIPHER_NOTE_MAC(ic, cipher_transmitter(m), "out of data for WEP (data_len %zu)\n",
                        size_t(m->pkthdr.len - off));
        return false;
    }
    return m_append(m, sizeof(icv), icv);
}

static bool wep_decrypt(wep_ctx* ctx, ieee80211_key* k, mbuf* m, int hdrlen)
{
    ieee80211com* ic = ctx->ic;
    IEEE80211_STAT(ic, crypto_wep);
    uint8_t iv[WEP_IVLEN];
    m_copydata(m, hdrlen, WEP_IVLEN, iv);
    wep_rc4_init(ctx, k, iv);
    const bool ok =
        rc4_icv_decrypt_range(&ctx->rc4, cipher_reader(m), hdrlen + int(WEP_HEADER), m->pkthdr.len);
    if (!ok) {
        CIPHER_NOTE_MAC(ic, cipher_transmitter(m), "WEP ICV mismatch on decrypt\n");
        IEEE80211_STAT(ic, rx_wep_fail);
    }
    return ok;
}

static int wep_encap(ieee80211_key* k, mbuf* m, uint8_t keyid)
{
    wep_ctx* ctx = static_cast<wep_ctx*>(k->wk_private);
    const int hdrlen = ieee80211_hdrspace(ctx->ic, m->data);

    // Skip the IVs that leak key bytes: (B + 3, 0xff, x) for the B-th key byte.
    uint32_t iv = ctx->iv & 0xffffff;
    const uint32_t first = iv >> 16 & 0xff;
    // First bytes 3 to 15 correspond to key bytes 0 to 12. Adding 0x100 jumps past the whole run:
    // 0x03ffab becomes 0x0400ab.
    if ((iv & 0xff00) == 0xff00 && first >= 3 && first < 16)
        iv += 0x100;
    // May grow beyond 24 bits; the mask on the next call brings 0x1000000 back to 0.
    ctx->iv = iv + 1;

    uint8_t* ivp = reinterpret_cast<uint8_t*>(m->data + hdrlen);
    // The IV is sent most significant byte first, so 0x0400ab goes out as 04, 00, ab.
    ivp[0] = uint8_t(iv >> 16);
    ivp[1] = uint8_t(iv >> 8);
    ivp[2] = uint8_t(iv);
    ivp[3] = keyid;
    if (k->wk_flags & IEEE80211_KEY_SWCRYPT)
        return wep_encrypt(ctx, k, m, hdrlen);
    return 1;
}

static int wep_decap(ieee80211_key* k, mbuf* m, int hdrlen)
{
    wep_ctx* ctx = static_cast<wep_ctx*>(k->wk_private);
    if ((k->wk_flags & IEEE80211_KEY_SWCRYPT) && !wep_decrypt(ctx, k, m, hdrlen))
        return 0;
    // Runs for every accepted frame, so a frame not decrypted here must still carry its WEP header
    // and ICV.
    cipher_strip(m, hdrlen, WEP_HEADER, WEP_CRCLEN);
    return 1;
}

// WEP has no MIC besides the ICV handled in encap and decap, so both report success.
static int wep_enmic(ieee80211_key*, mbuf*, int) { return 1; }
static int wep_demic(ieee80211_key*, mbuf*, int) { return 1; }

const ieee80211_cipher ieee80211_cipher_wep = {
    .ic_name = "WEP",
    .ic_cipher = WLAN_CIPHER_WEP,
    .ic_header = WEP_HEADER,
    .ic_trailer = WEP_CRCLEN,
    .ic_miclen = 0,
    .ic_attach = wep_attach,
    .ic_detach = wep_detach,
    .ic_setkey = wep_setkey,
    .ic_encap = wep_encap,
    .ic_decap = wep_decap,
    .ic_enmic = wep_enmic,
    .ic_demic = wep_demic,
};

void wep_register() { ieee80211_crypto_register(&ieee80211_cipher_wep); }
LINK_SET_ADD_RANKED(ieee80211_funcs, wep_register, 300);
