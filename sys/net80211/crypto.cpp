// 802.11 keys: the cipher registry, binding keys to ciphers and driver slots, and the per-frame dispatch.
#include "kern/log/printf.h"
#include "net80211/cipher_bytes.h"
#include "net80211/wlan.h"

static const ieee80211_cipher* ciphers[WLAN_CIPHER_MAX];

static const char* const cipher_modnames[] = {"wlan_wep", "wlan_tkip", "wlan_aes_ocb", "wlan_ccmp",
                                              "wlan_ckip"};

#define CRYPTO_NOTE(ic, ...)                                                                                 \
    do {                                                                                                     \
        if (ieee80211_msg(ic, IEEE80211_MSG_CRYPTO))                                                         \
            ieee80211_note(ic, __VA_ARGS__);                                                                 \
    } while (0)

// The default key callbacks, for drivers without a key cache.

static int null_key_alloc(ieee80211com* ic, const ieee80211_key* k, uint16_t* keyix, uint16_t* rxkeyix)
{
    const ieee80211_key* global = ic_nw_keys(ic);
    if (k >= global && k < global + WLAN_WEP_NKID)
        *keyix = uint16_t(k - global);
    else if (k->wk_flags & IEEE80211_KEY_GROUP)
        return 0;
    else
        *keyix = 0;
    *rxkeyix = IEEE80211_KEYIX_NONE;
    return 1;
}

static int null_key_delete(ieee80211com*, const ieee80211_key*) { return 1; }
static int null_key_set(ieee80211com*, const ieee80211_key*, const uint8_t*) { return 1; }
static void null_key_update(ieee80211com*) {}

void ieee80211_crypto_resetkey(ieee80211com* ic, ieee80211_key* k, uint16_t keyix)
{
    *k = {};
    k->wk_cipher = &ieee80211_cipher_none;
    k->wk_private = k->wk_cipher->ic_attach(ic, k);
    k->wk_flags = IEEE80211_KEY_XMIT | IEEE80211_KEY_RECV;
    k->wk_keyix = k->wk_rxkeyix = keyix;
}

void ieee80211_crypto_attach(ieee80211com* ic)
{
    ieee80211_crypto_state* cs = &ic->ic_crypto;
    cs->cs_def_txkey = IEEE80211_KEYIX_NONE;
    cs->cs_max_keyix = WLAN_WEP_NKID;
    ciphers[WLAN_CIPHER_NONE] = &ieee80211_cipher_none;
    for (ieee80211_key& k : cs->cs_nw_keys)
        ieee80211_crypto_resetkey(ic, &k, IEEE80211_KEYIX_NONE);
    cs->cs_key_alloc = null_key_alloc;
    cs->cs_key_set = null_key_set;
    cs->cs_key_delete = null_key_delete;
    cs->cs_key_update_begin = null_key_update;
    cs->cs_key_update_end = null_key_update;
}

static void crypto_delkey(ieee80211com* ic, ieee80211_key* k)
{
    if (k->wk_cipher == nullptr)
        panic("No cipher!");
    CRYPTO_NOTE(ic, "%s: %s keyix %u flags 0x%x rsc %ju tsc %ju len %u\n", "_ieee80211_crypto_delkey",
                k->wk_cipher->ic_name, k->wk_keyix, k->wk_flags, uintmax_t(k->wk_keyrsc),
                uintmax_t(k->wk_keytsc), k->wk_keylen);
    if (k->wk_keyix != IEEE80211_KEYIX_NONE && !ic->ic_crypto.cs_key_delete(ic, k)) {
        CRYPTO_NOTE(ic, "%s: driver did not delete key index %u\n", __func__, k->wk_keyix);
        IEEE80211_STAT(ic, crypto_delkey);
    }
    k->wk_cipher->ic_detach(k);
    ieee80211_crypto_resetkey(ic, k, IEEE80211_KEYIX_NONE);
}

void ieee80211_crypto_detach(ieee80211com* ic) { ieee80211_crypto_delglobalkeys(ic); }

void ieee80211_crypto_delglobalkeys(ieee80211com* ic)
{
    ic->ic_crypto.cs_key_update_begin(ic);
    for (ieee80211_key& k : ic->ic_crypto.cs_nw_keys)
        crypto_delkey(ic, &k);
    ic->ic_crypto.cs_key_update_end(ic);
}

bool ieee80211_crypto_delkey(ieee80211com* ic, ieee80211_key* k)
{
    ic->ic_crypto.cs_key_update_begin(ic);
    crypto_delkey(ic, k);
    ic->ic_crypto.cs_key_update_end(ic);
    return true;
}

static bool registry_slot_ok(const ieee80211_cipher* cip, const char* caller)
{
    if (cip->ic_cipher >= WLAN_CIPHER_MAX) {
        printf("%s: cipher %s has an invalid cipher index %u\n", caller, cip->ic_name, cip->ic_cipher);
        return false;
    }
    if (ciphers[cip->ic_cipher] && ciphers[cip->ic_cipher] != cip) {
        printf("%s: cipher %s registered with a different template\n", caller, cip->ic_name);
        return false;
    }
    return true;
}

void ieee80211_crypto_register(const ieee80211_cipher* cip)
{
    if (registry_slot_ok(cip, "ieee80211_crypto_register"))
        ciphers[cip->ic_cipher] = cip;
}

void ieee80211_crypto_unregister(const ieee80211_cipher* cip)
{
    if (registry_slot_ok(cip, "ieee80211_crypto_unregister"))
        ciphers[cip->ic_cipher] = nullptr;
}

bool ieee80211_crypto_available(unsigned cipher) { return cipher < WLAN_CIPHER_MAX && ciphers[cipher]; }

bool ieee80211_crypto_newkey(ieee80211com* ic, int cipher, int flags, ieee80211_key* key)
{
    if (unsigned(cipher) >= WLAN_CIPHER_MAX) {
        CRYPTO_NOTE(ic, "%s: invalid cipher %u\n", __func__, cipher);
        IEEE80211_STAT(ic, crypto_bad_cipher);
        return false;
    }
    const ieee80211_cipher* cip = ciphers[cipher];
    if (cip == nullptr && cipher < WLAN_CIPHER_CKIP) {
        CRYPTO_NOTE(ic, "%s: unregistered cipher %u, load module %s\n", __func__, cipher,
                    cipher_modnames[cipher]);
        ieee80211_load_module(cipher_modnames[cipher]);
        cip = ciphers[cipher];
    }
    if (cip == nullptr) {
        CRYPTO_NOTE(ic, "%s: unable to load cipher %u, module %s\n", __func__, cipher,
                    cipher < int(countof(cipher_modnames)) ? cipher_modnames[cipher] : "<unknown>");
        IEEE80211_STAT(ic, crypto_no_cipher);
        return false;
    }

    const uint16_t oflags = key->wk_flags;
    flags &= IEEE80211_KEY_COMMON;
    if (!(ic->ic_caps & (1u << cipher))) {
        CRYPTO_NOTE(ic, "%s: no h/w support for cipher %s, falling back to s/w\n", __func__, cip->ic_name);
        flags |= IEEE80211_KEY_SWCRYPT;
    }
    if (cipher == WLAN_CIPHER_TKIP && !(ic->ic_caps & IEEE80211_C_TKIPMIC)) {
        CRYPTO_NOTE(ic, "%s: no h/w support for TKIP MIC, falling back to s/w\n", __func__);
        flags |= IEEE80211_KEY_SWMIC;
    }

    for (;;) {
        if (key->wk_cipher != cip || key->wk_flags != flags) {
            key->wk_flags = uint16_t(flags);
            void* keyctx = cip->ic_attach(ic, key);
            if (keyctx == nullptr) {
                CRYPTO_NOTE(ic, "%s: unable to attach cipher %s\n", __func__, cip->ic_name);
                key->wk_flags = oflags;
                IEEE80211_STAT(ic, crypto_attach_fail);
                return false;
            }
            key->wk_cipher->ic_detach(key);
            key->wk_cipher = cip;
            key->wk_private = keyctx;
        }
        key->wk_flags = uint16_t(flags);
        if (key->wk_keyix != IEEE80211_KEYIX_NONE)
            return true;
        if (ic->ic_crypto.cs_key_alloc(ic, key, &key->wk_keyix, &key->wk_rxkeyix))
            return true;
        if (flags & IEEE80211_KEY_SWCRYPT) {
            IEEE80211_STAT(ic, crypto_key_fail);
            CRYPTO_NOTE(ic, "%s: unable to setup cipher %s\n", __func__, cip->ic_name);
            return false;
        }
        IEEE80211_STAT(ic, crypto_sw_fallback);
        CRYPTO_NOTE(ic, "%s: no h/w resources for cipher %s, falling back to s/w\n", __func__, cip->ic_name);
        flags |= IEEE80211_KEY_SWCRYPT;
        if (cipher == WLAN_CIPHER_TKIP)
            flags |= IEEE80211_KEY_SWMIC;
    }
}

bool ieee80211_crypto_setkey(ieee80211com* ic, ieee80211_key* key, const uint8_t mac[WLAN_ADDR_LEN])
{
    const ieee80211_cipher* cip = key->wk_cipher;
    if (cip == nullptr)
        panic("No cipher!");
    CRYPTO_NOTE(ic, "%s: %s keyix %u flags 0x%x mac %s rsc %ju tsc %ju len %u\n", __func__, cip->ic_name,
                key->wk_keyix, key->wk_flags, ether_sprintf(mac), uintmax_t(key->wk_keyrsc),
                uintmax_t(key->wk_keytsc), key->wk_keylen);
    if (!cip->ic_setkey(key)) {
        CRYPTO_NOTE(ic, "%s: cipher %s rejected key index %u len %u flags 0x%x\n", __func__, cip->ic_name,
                    key->wk_keyix, key->wk_keylen, key->wk_flags);
        IEEE80211_STAT(ic, crypto_setkey_cipher);
        return false;
    }
    if (key->wk_keyix == IEEE80211_KEYIX_NONE) {
        CRYPTO_NOTE(ic, "%s: no key index; should not happen!\n", __func__);
        IEEE80211_STAT(ic, crypto_setkey_nokey);
        return false;
    }
    return ic->ic_crypto.cs_key_set(ic, key, mac);
}

int ieee80211_hdrspace(ieee80211com* ic, const void* wh)
{
    const uint8_t* fc = static_cast<const uint8_t*>(wh);
    if ((fc[0] & IEEE80211_FC0_TYPE_MASK) == IEEE80211_FC0_TYPE_CTL)
        panic("%s: control frame", "ieee80211_hdrsize");
    int size = int(ieee80211_anyhdrsize(fc));
    if (ic->ic_flags & IEEE80211_F_DATAPAD)
        size = (size + 3) & ~3;
    return size;
}

// Makes the first len bytes contiguous without freeing the chain when memory is short.
static bool contiguous(mbuf** m, int len) { return (*m)->len >= len || m_ensure_contig(m, len); }

ieee80211_key* ieee80211_crypto_encap(ieee80211com* ic, ieee80211_node* ni, mbuf* m)
{
    const ieee80211_frame* wh = m->data_as<ieee80211_frame>();
    ieee80211_key* k;
    unsigned keyid;
    if (ieee80211_is_multicast(wh->i_addr1) || ni->ni_ucastkey.wk_cipher == &ieee80211_cipher_none) {
        if (ic_def_txkey(ic) == IEEE80211_KEYIX_NONE) {
            if (ieee80211_msg(ic, IEEE80211_MSG_CRYPTO))
                ieee80211_note_mac(ic, wh->i_addr1, "no default transmit key (%s) deftxkey %u\n", __func__,
                                   ic_def_txkey(ic));
            IEEE80211_STAT(ic, tx_no_def_key);
            return nullptr;
        }
        keyid = ic_def_txkey(ic);
        k = &ic_nw_keys(ic)[keyid];
    } else {
        keyid = 0;
        k = &ni->ni_ucastkey;
    }
    const ieee80211_cipher* cip = k->wk_cipher;
    const int hdrlen = ieee80211_hdrspace(ic, wh);
    const int room = int(cip->ic_header);

    // The frame-output code leaves room in front. Without it the first buffer's bytes move back, so that
    // the frame keeps its first buffer and stays the caller's whatever happens.
    if (m->len < hdrlen)
        return nullptr;
    if (mbuf_leadingspace(m) >= room) {
        m->data -= room;
    } else if (mbuf_trailingspace(m) >= room) {
        memmove(m->data + room, m->data, size_t(m->len));
    } else {
        IEEE80211_STAT(ic, tx_no_headroom);
        return nullptr;
    }
    m->len += room;
    m->pkthdr.len += room;
    memmove(m->data, m->data + room, size_t(hdrlen));
    return cip->ic_encap(k, m, uint8_t(keyid << IEEE80211_WEP_KEYID_SHIFT)) ? k : nullptr;
}

ieee80211_key* ieee80211_crypto_decap(ieee80211com* ic, ieee80211_node* ni, mbuf** mp, int hdrlen)
{
    constexpr int MIN_LEN = int(sizeof(ieee80211_frame)) + 4 + 4; // header, IV, ICV
    mbuf* m = *mp;
    if (m->pkthdr.len < MIN_LEN || m->pkthdr.len < hdrlen + 4) {
        if (ic->ic_debug)
            ieee80211_note(ic, "%s: WEP data frame too short, len %u\n", __func__, m->pkthdr.len);
        IEEE80211_STAT(ic, rx_too_short);
        return nullptr;
    }
    // The key-id byte follows the first three bytes of the IV.
    if (!contiguous(mp, hdrlen + 4)) {
        IEEE80211_STAT(ic, rx_too_short);
        return nullptr;
    }
    m = *mp;
    const ieee80211_frame* wh = m->data_as<ieee80211_frame>();
    const uint8_t keyid = uint8_t(m->data[hdrlen + 3]);
    ieee80211_key* k;
    if (ieee80211_is_multicast(wh->i_addr1) || ni->ni_ucastkey.wk_cipher == &ieee80211_cipher_none)
        k = &ic_nw_keys(ic)[keyid >> IEEE80211_WEP_KEYID_SHIFT];
    else
        k = &ni->ni_ucastkey;

    const ieee80211_cipher* cip = k->wk_cipher;
    if (!contiguous(mp, hdrlen + int(cip->ic_header))) {
        IEEE80211_STAT(ic, rx_too_short);
        return nullptr;
    }
    m = *mp;
    if (m->pkthdr.len < hdrlen + int(cip->ic_header + cip->ic_trailer)) {
        if (ic->ic_debug)
            ieee80211_note(ic, "%s: WEP data frame too short, len %u\n", __func__, m->pkthdr.len);
        IEEE80211_STAT(ic, rx_too_short);
        return nullptr;
    }
    return cip->ic_decap(k, m, hdrlen) ? k : nullptr;
}

// A Michael failure that the hardware found counts as the software check's would: only for a TKIP data
// frame of a key that is set, outside countermeasures, and past the replay check of that key. A replayed
// frame is a replay, whatever its MIC; a frame that cannot be checked counts for nothing.
void ieee80211_notify_hw_michael_failure(ieee80211com* ic, const uint8_t* frame, size_t len, unsigned pad)
{
    if (len < sizeof(ieee80211_frame))
        return;
    const auto* wh = reinterpret_cast<const ieee80211_frame*>(frame);
    const size_t hdrlen = ieee80211_anyhdrsize(frame) + pad;
    if ((wh->i_fc[0] & IEEE80211_FC0_TYPE_MASK) != IEEE80211_FC0_TYPE_DATA ||
        !(wh->i_fc[1] & IEEE80211_FC1_WEP) || len < hdrlen + TKIP_HEADER)
        return;
    const uint8_t* ivp = frame + hdrlen;
    if (!cipher_has_extiv(ivp))
        return;
    if (ic->ic_flags & IEEE80211_F_COUNTERM) {
        IEEE80211_STAT(ic, crypto_tkip_cm);
        return;
    }
    ieee80211_node* ni = ieee80211_find_rxnode(ic, wh);
    const ieee80211_key* k =
        ieee80211_is_multicast(wh->i_addr1) || ni->ni_ucastkey.wk_cipher == &ieee80211_cipher_none
            ? &ic_nw_keys(ic)[ivp[CIPHER_KEYID_OFFSET] >> IEEE80211_WEP_KEYID_SHIFT]
            : &ni->ni_ucastkey;
    if (k->wk_cipher == &ieee80211_cipher_tkip) {
        const uint64_t tsc = tkip_header_tsc(ivp);
        if (tsc <= k->wk_keyrsc) {
            ieee80211_notify_replay_failure(ic, wh, k, tsc);
            IEEE80211_STAT(ic, rx_tkip_replay);
        } else {
            ieee80211_notify_michael_failure(
                ic, wh, k->wk_rxkeyix != IEEE80211_KEYIX_NONE ? k->wk_rxkeyix : k->wk_keyix);
        }
    }
    ieee80211_free_node(ni);
}

// NONE: the cipher of a key that is not set. Every frame given to it is an error.

static void* none_attach(ieee80211com* ic, ieee80211_key*) { return ic; }
static void none_detach(ieee80211_key*) {}
static int none_setkey(ieee80211_key*) { return 1; }

static int none_encap(ieee80211_key* k, mbuf* m, uint8_t keyid)
{
    ieee80211com* ic = static_cast<ieee80211com*>(k->wk_private);
    CRYPTO_NOTE(ic, "[%s] key id %u is not set (encap)\n",
                ether_sprintf(m->data_as<ieee80211_frame>()->i_addr1), keyid >> IEEE80211_WEP_KEYID_SHIFT);
    IEEE80211_STAT(ic, tx_bad_cipher);
    return 0;
}

static int none_decap(ieee80211_key* k, mbuf* m, int hdrlen)
{
    ieee80211com* ic = static_cast<ieee80211com*>(k->wk_private);
    CRYPTO_NOTE(ic, "[%s] key id %u is not set (decap)\n",
                ether_sprintf(m->data_as<ieee80211_frame>()->i_addr2),
                uint8_t(m->data[hdrlen + 3]) >> IEEE80211_WEP_KEYID_SHIFT);
    IEEE80211_STAT(ic, rx_bad_keyid);
    return 0;
}

static int none_enmic(ieee80211_key* k, mbuf*, int)
{
    IEEE80211_STAT(static_cast<ieee80211com*>(k->wk_private), tx_bad_cipher);
    return 0;
}

static int none_demic(ieee80211_key* k, mbuf*, int)
{
    IEEE80211_STAT(static_cast<ieee80211com*>(k->wk_private), rx_bad_keyid);
    return 0;
}

const ieee80211_cipher ieee80211_cipher_none = {
    .ic_name = "NONE",
    .ic_cipher = WLAN_CIPHER_NONE,
    .ic_header = 0,
    .ic_trailer = 0,
    .ic_miclen = 0,
    .ic_attach = none_attach,
    .ic_detach = none_detach,
    .ic_setkey = none_setkey,
    .ic_encap = none_encap,
    .ic_decap = none_decap,
    .ic_enmic = none_enmic,
    .ic_demic = none_demic,
};
