// 802.11 keys and the cipher modules that protect frames with them.
//
// A key binds key material and sequence counters to a cipher module and, when hardware does the work, to a
// slot of the driver's key cache. Every instance holds four global keys (WEP ids 0-3, also group keys) and
// every node one unicast key. Keys change only under the driver's serialisation (its ioctl and input/output
// paths); driver key updates are bracketed by key_update_begin/key_update_end so that a driver can hold its
// receive path meanwhile. The cipher registry is written only while instances attach.
//
// ieee80211_crypto_encap() never consumes the frame: null means the caller still owns it and frees it.
// ieee80211_crypto_decap() updates the caller's frame pointer when it rearranges the chain, and sets it to
// null when the frame was freed.
#pragma once

#include "abi/ieee80211.h"
#include "lib/base.h"
#include "net80211/algorithms.h"
#include "net80211/cipher_bytes.h"

struct ieee80211com;
struct ieee80211_node;
struct mbuf;

inline constexpr uint16_t IEEE80211_KEY_XMIT = 0x01;
inline constexpr uint16_t IEEE80211_KEY_RECV = 0x02;
inline constexpr uint16_t IEEE80211_KEY_GROUP = 0x04;
inline constexpr uint16_t IEEE80211_KEY_SWCRYPT = 0x10; // the host encrypts and decrypts
inline constexpr uint16_t IEEE80211_KEY_SWMIC = 0x20;   // the host computes and checks the TKIP MIC
inline constexpr uint16_t IEEE80211_KEY_COMMON =
    IEEE80211_KEY_XMIT | IEEE80211_KEY_RECV | IEEE80211_KEY_GROUP;

inline constexpr uint16_t IEEE80211_KEYIX_NONE = 0xffff;

struct ieee80211_cipher;

struct ieee80211_key {
    uint8_t wk_keylen; // bytes
    uint8_t wk_pad;
    uint16_t wk_flags; // IEEE80211_KEY_*
    uint16_t wk_keyix; // the driver's key-cache slot
    uint16_t wk_rxkeyix;
    uint8_t wk_key[WLAN_KEYDATA_SIZE]; // the key, then for TKIP the transmit and receive MIC keys
    uint64_t wk_keyrsc;                // the highest counter accepted
    uint64_t wk_keytsc;                // the next counter to send
    const ieee80211_cipher* wk_cipher;
    void* wk_private; // the cipher's; NONE's is the instance
};

inline uint8_t* ieee80211_key_txmic(ieee80211_key* k) { return k->wk_key + WLAN_KEYBUF_SIZE; }
inline uint8_t* ieee80211_key_rxmic(ieee80211_key* k) { return k->wk_key + WLAN_KEYBUF_SIZE + 8; }

// A cipher module. encap writes the cipher header into the room made for it (and encrypts for a software
// key); decap checks and strips header and trailer (decrypting for a software key); enmic and demic add and
// check a software MIC. Each returns non-zero on success.
struct ieee80211_cipher {
    const char* ic_name;
    uint32_t ic_cipher;
    unsigned ic_header;
    unsigned ic_trailer;
    unsigned ic_miclen;
    void* (*ic_attach)(ieee80211com* ic, ieee80211_key* k);
    void (*ic_detach)(ieee80211_key* k);
    int (*ic_setkey)(ieee80211_key* k);
    int (*ic_encap)(ieee80211_key* k, mbuf* m, uint8_t keyid);
    int (*ic_decap)(ieee80211_key* k, mbuf* m, int hdrlen);
    int (*ic_enmic)(ieee80211_key* k, mbuf* m, int force);
    int (*ic_demic)(ieee80211_key* k, mbuf* m, int force);
};

using ieee80211_wkey = ieee80211_key;

extern const ieee80211_cipher ieee80211_cipher_none;
extern const ieee80211_cipher ieee80211_cipher_wep;
extern const ieee80211_cipher ieee80211_cipher_tkip;
extern const ieee80211_cipher ieee80211_cipher_ccmp;

// The driver's key callbacks, part of the instance's crypto state.
struct ieee80211_crypto_state {
    ieee80211_key cs_nw_keys[WLAN_WEP_NKID];
    uint16_t cs_def_txkey; // IEEE80211_KEYIX_NONE when none
    uint16_t cs_max_keyix;
    int (*cs_key_alloc)(ieee80211com* ic, const ieee80211_key* k, uint16_t* keyix, uint16_t* rxkeyix);
    int (*cs_key_delete)(ieee80211com* ic, const ieee80211_key* k);
    int (*cs_key_set)(ieee80211com* ic, const ieee80211_key* k, const uint8_t mac[WLAN_ADDR_LEN]);
    void (*cs_key_update_begin)(ieee80211com* ic);
    void (*cs_key_update_end)(ieee80211com* ic);
};

void ieee80211_crypto_attach(ieee80211com* ic);
void ieee80211_crypto_detach(ieee80211com* ic);
void ieee80211_crypto_register(const ieee80211_cipher* cip);
void ieee80211_crypto_unregister(const ieee80211_cipher* cip);
bool ieee80211_crypto_available(unsigned cipher);
bool ieee80211_crypto_newkey(ieee80211com* ic, int cipher, int flags, ieee80211_key* k);
bool ieee80211_crypto_setkey(ieee80211com* ic, ieee80211_key* k, const uint8_t mac[WLAN_ADDR_LEN]);
bool ieee80211_crypto_delkey(ieee80211com* ic, ieee80211_key* k);
void ieee80211_crypto_delglobalkeys(ieee80211com* ic);
void ieee80211_crypto_resetkey(ieee80211com* ic, ieee80211_key* k, uint16_t keyix);
[[nodiscard]] ieee80211_key* ieee80211_crypto_encap(ieee80211com* ic, ieee80211_node* ni, mbuf* m);
[[nodiscard]] ieee80211_key* ieee80211_crypto_decap(ieee80211com* ic, ieee80211_node* ni, mbuf** m,
                                                    int hdrlen);

// The header length of a frame as the ciphers see it; a control frame is a caller's fault.
int ieee80211_hdrspace(ieee80211com* ic, const void* wh);

// With the MIC in software, checks or adds it for a key that has one.
inline int ieee80211_crypto_demic(ieee80211com*, ieee80211_key* k, mbuf* m, int force);
inline int ieee80211_crypto_enmic(ieee80211com*, ieee80211_key* k, mbuf* m, int force);

// The modules register themselves when the first instance attaches.
void wep_register();
void tkip_register();
void ccmp_register();

inline int ieee80211_crypto_demic(ieee80211com*, ieee80211_key* k, mbuf* m, int force)
{
    const ieee80211_cipher* cip = k->wk_cipher;
    return cip->ic_miclen > 0 ? cip->ic_demic(k, m, force) : 1;
}

inline int ieee80211_crypto_enmic(ieee80211com*, ieee80211_key* k, mbuf* m, int force)
{
    const ieee80211_cipher* cip = k->wk_cipher;
    return cip->ic_miclen > 0 ? cip->ic_enmic(k, m, force) : 1;
}
