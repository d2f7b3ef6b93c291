// The 802.11 requests: network name, keys, power save, channel, BSSID, statistics, the generic typed
// request and the older "wi" records. A driver calls ieee80211_ioctl() for every request it does not
// handle itself, and re-initialises its hardware when the answer is ENETRESET.
//
// Every request that changes the interface asks for set-private authorisation first; key bytes and
// counters are shown only with get-private authorisation.
#include "abi/compat_if.h"
#include "abi/sockio.h"
#include "arch/mips/copy.h"
#include "arch/mips/intr.h"
#include "kern/alloc/kmem.h"
#include "kern/module/compat_hooks.h"
#include "kern/module/module.h"
#include "kern/security/kauth.h"
#include "kern/sysctl/sysctl.h"
#include "lib/string.h"
#include "net/if_ether.h"
#include "net80211/wlan.h"

// The longest host name, in bytes, that WI_RID_NODENAME returns. With the length word in front,
// 1022 bytes fill 1024 bytes, or 512 words, of the record's value area.
inline constexpr unsigned WI_NODENAME_MAX = 1022;
// An upper limit for copy_stats(): a caller with a shorter buffer gets the leading part of the
// counters, and one with a longer buffer gets no more than the structure.
inline constexpr size_t STATS_SIZE = sizeof(wlan_stats);
// scan_results() leaves out a node whose padded record would be longer than this and goes on with
// the next one.
inline constexpr size_t SCAN_RESULT_MAX = 584;
// sta_info() answers EFAULT to a buffer below this size before it allocates anything.
inline constexpr size_t STA_INFO_MIN = 12;
// Bounds of WI_RID_FRAG_THRESH alone. WI_RID_FRAG_THRESH_ANY and the generic request use
// IEEE80211_FRAG_MIN and IEEE80211_FRAG_MAX for the same ic_fragthreshold field.
inline constexpr int WI_FRAG_MIN = 350, WI_FRAG_MAX = 2312;

// Both flags must be set. An interface that is marked up but not yet running counts as stopped, so
// restart() and reset() ask nothing of the driver for it.
static bool up_and_running(const ifnet* ifp)
{
    return (ifp->if_flags & (IFF_UP | IFF_RUNNING)) == (IFF_UP | IFF_RUNNING);
}

// ENETRESET when the interface is running and roams by itself, else 0.
static int restart(ieee80211com* ic)
{
    // With any other roaming mode a changed setting is stored and the request succeeds, but the
    // driver isn't told to re-initialise. Whoever controls roaming then has to bring the change
    // into effect.
    return up_and_running(ic->ic_ifp) && ic->ic_roaming == IEEE80211_ROAMING_AUTO ? ENETRESET : 0;
}

// The driver's reset when the interface is running, else 0.
static int reset(ieee80211com* ic)
{
    // The new value already sits in the ieee80211com when this runs, so a stopped interface needs
    // no action here.
    if (!up_and_running(ic->ic_ifp))
        return 0;
    const int error = ic->ic_reset(ic->ic_ifp);
    // A driver may answer its reset with ENETRESET to ask for the full path. That passes through
    // restart(), so manual roaming turns it into 0, while other errors reach the caller unchanged.
    return error == ENETRESET ? restart(ic) : error;
}

// Sets or clears `bits` of the interface's flags; true where that changed any of them.
static bool set_flags(ieee80211com* ic, uint32_t bits, bool on)
{
    // The old word is kept so that callers can skip a restart for a request that repeats the
    // present state. With two bits in `bits`, one of which was already set, turning them on still
    // counts as a change.
    const uint32_t before = ic->ic_flags;
    if (on)
        ic->ic_flags |= bits;
    else
        ic->ic_flags &= ~bits;
    return ic->ic_flags != before;
}

// Asks the kernel's authorisation layer about the current caller. 0 means allowed; any other value
// is the error to return, which is why most callers wrap this in TRY and get_key() and wi_get()
// compare it with 0.
static int authorise(ieee80211com* ic, kauth_network_request request, ioctl_word cmd, void* data)
{
    return kauth_authorize_network(kauth_cred_get(), KAUTH_NETWORK_INTERFACE, request, ic->ic_ifp, cmd, data);
}

static bool chan_active(ieee80211com* ic, unsigned n)
{
    // The range test has to come first: channel numbers arrive from requests as wider values, and
    // wlan_isset would otherwise read beyond the bitmap.
    return n <= IEEE80211_CHAN_MAX && wlan_isset(ic->ic_chan_active, n);
}

// Request bit j of a channel list names channel j + 1 for PHY type 0; that makes bit 255 nobody's.
static int chanlist_channel(const ieee80211com* ic, unsigned bit)
{
    // For PHY type 0, bit 0 is channel 1 and bit 10 is channel 11. For other types the bit number
    // is the channel number, so bit 36 is channel 36.
    const unsigned chan = ic->ic_phytype == 0 ? bit + 1 : bit;
    return chan <= IEEE80211_CHAN_MAX ? int(chan) : -1;
}

// The inverse of chanlist_channel(). For PHY type 0 the channel must be at least 1, since 0 would
// wrap to a huge bit number; wi_get() skips channel 0 for that reason.
static unsigned channel_bit(const ieee80211com* ic, unsigned chan)
{
    return ic->ic_phytype == 0 ? chan - 1 : chan;
}

// The dedicated requests.

static int set_power(ieee80211com* ic, const wlan_power_req* power)
{
    ic->ic_lintval = uint16_t(power->i_maxsleep);
    if (power->i_enabled && !(ic->ic_caps & IEEE80211_C_PMGT))
        return EINVAL;
    // ENETRESET depends on the flag alone: enabling power save that is already enabled, even with
    // a new sleep value, returns 0.
    return set_flags(ic, IEEE80211_F_PMGTON, power->i_enabled) ? ENETRESET : 0;
}

// Works in two phases. Everything is checked and all key bytes are fetched from user space first;
// then the slots are changed between key_update_begin and key_update_end. A bad length or a
// faulting pointer thus returns before any slot has been touched.
static int set_nwkey(ieee80211com* ic, const wlan_nwkey* nwkey)
{
    if (nwkey->i_defkid < 1 || nwkey->i_defkid > int(WLAN_WEP_NKID))
        return EINVAL;
    // Requests number the keys from 1 and the key table from 0, so default key 3 selects slot 2.
    // get_nwkey() adds the 1 back.
    const int kid = nwkey->i_defkid - 1;
    const bool wepon = nwkey->i_wepon != WLAN_NWKEY_OPEN;
    // Turning WEP on needs a key in the default slot: either new bytes here or, by the next check,
    // a kept key whose slot really holds one.
    if (nwkey->i_key[kid].i_keydat == nullptr && wepon)
        return EINVAL;
    // WLAN_NWKEY_KEEP is a marker in place of a user address and must not be dereferenced. It is
    // compared wherever i_keydat is about to be used.
    if (nwkey->i_key[kid].i_keydat == WLAN_NWKEY_KEEP && wepon && ic_nw_keys(ic)[kid].wk_keylen == 0)
        return EINVAL;
    uint8_t keys[WLAN_WEP_NKID][WLAN_KEYBUF_SIZE] = {};
    for (unsigned i = 0; i < WLAN_WEP_NKID; i++) {
        const int len = nwkey->i_key[i].i_keylen;
        // A length of 0 means that no key is given for this slot; otherwise 5 bytes is the least
        // accepted. Negative lengths fail the first comparison, so the cast to size_t below sees
        // positive values.
        if (len != 0 && (len < 5 || len > int(WLAN_KEYBUF_SIZE)))
            return EINVAL;
        if (len > 0 && nwkey->i_key[i].i_keydat != WLAN_NWKEY_KEEP)
            TRY(copyin(user_ptr<const void>(nwkey->i_key[i].i_keydat), keys[i], size_t(len)));
    }
    int error = 0;
    // The bracket lets the crypto layer treat the slot changes as one update. The code between
    // here and key_update_end has no early return, so that the end call is reached after failures
    // too.
    ic->ic_crypto.cs_key_update_begin(ic);
    for (unsigned i = 0; i < WLAN_WEP_NKID; i++) {
        const int len = nwkey->i_key[i].i_keylen;
        if (len <= 0 || nwkey->i_key[i].i_keydat == WLAN_NWKEY_KEEP)
            continue;
        ieee80211_key* k = &ic_nw_keys(ic)[i];
        k->wk_keyix = uint16_t(i);
        // The order matters: newkey prepares the slot for the cipher, then length and bytes are
        // filled in, and setkey hands over the finished key. set_key() and the
        // WI_RID_DEFLT_CRYPT_KEYS case of wi_set() follow the same sequence.
        if (!ieee80211_crypto_newkey(ic, WLAN_CIPHER_WEP, IEEE80211_KEY_XMIT | IEEE80211_KEY_RECV, k)) {
            // A failing slot is noted and the loop goes on, so later slots are still loaded. The
            // request as a whole then reports EINVAL and skips the flag and default key changes
            // below.
            error = EINVAL;
            continue;
        }
        k->wk_keylen = uint8_t(len);
        // Clearing the whole buffer first keeps the tail of a longer old key from staying behind a
        // shorter new one, such as 5 bytes written over 13.
        memset(k->wk_key, 0, sizeof(k->wk_key));
        memcpy(k->wk_key, keys[i], size_t(len));
        if (!ieee80211_crypto_setkey(ic, k, ic->ic_myaddr))
            error = EINVAL;
    }
    // explicit_memset is used because the array isn't read again, and a compiler may drop a plain
    // memset of such a buffer.
    explicit_memset(keys, 0, sizeof(keys));
    // Emptying unused slots, choosing the transmit key and switching privacy wait until every
    // given key was accepted. After an error the old default key and the old flags stay in force.
    if (error == 0) {
        for (unsigned i = 0; i < WLAN_WEP_NKID; i++)
            if (nwkey->i_key[i].i_keylen <= 0)
                (void)ieee80211_crypto_delkey(ic, &ic_nw_keys(ic)[i]);
        // ENETRESET is raised just for a real change of default key or flags. Replacing the bytes
        // of a key while both stay the same returns 0.
        if (ic_def_txkey(ic) != uint16_t(kid)) {
            ic_def_txkey(ic) = uint16_t(kid);
            error = ENETRESET;
        }
        // WLAN_NWKEY_OPEN clears both flags. Any other i_wepon value sets both, so unencrypted
        // frames are then dropped as well.
        if (set_flags(ic, IEEE80211_F_PRIVACY | IEEE80211_F_DROPUNENC, wepon))
            error = ENETRESET;
    }
    ic->ic_crypto.cs_key_update_end(ic);
    return error;
}

static int get_nwkey(ieee80211com* ic, wlan_nwkey* nwkey)
{
    nwkey->i_wepon = ic->ic_flags & IEEE80211_F_PRIVACY ? WLAN_NWKEY_WEP : WLAN_NWKEY_OPEN;
    // 0 tells the caller that no default transmit key is chosen; slots 0 to 3 are reported as 1 to
    // 4.
    nwkey->i_defkid = ic_def_txkey(ic) == IEEE80211_KEYIX_NONE ? 0 : ic_def_txkey(ic) + 1;
    for (unsigned i = 0; i < WLAN_WEP_NKID; i++) {
        // A null pointer means the caller doesn't want this key. A request with four null pointers
        // gets the mode and default key number without get-private authorisation.
        if (nwkey->i_key[i].i_keydat == nullptr)
            continue;
        // Authorisation is asked just before key bytes are exposed. A refusal ends the request
        // with that error.
        TRY(authorise(ic, KAUTH_NETWORK_INTERFACE_GET_PRIVATE, WLANIOC_GET_NWKEY, nwkey));
        const ieee80211_key* k = &ic_nw_keys(ic)[i];
        nwkey->i_key[i].i_keylen = k->wk_keylen;
        TRY(copyout(k->wk_key, user_ptr<void>(nwkey->i_key[i].i_keydat), k->wk_keylen));
    }
    return 0;
}

// Stores the wanted channel, then decides whether the driver has to re-initialise. ENETRESET is
// returned where the present channel may not match the wish; otherwise the change costs nothing.
static int set_channel(ieee80211com* ic, const wlan_chan_req* req)
{
    if (req->i_channel == WLAN_CHAN_ANY) {
        // "Any" resets the desired channel and leaves ic_ibss_chan as it was, because that field
        // has to name a real channel for the modes that start a network themselves.
        ic->ic_des_chan = IEEE80211_CHAN_ANYC;
    } else {
        if (!chan_active(ic, req->i_channel))
            return EINVAL;
        ic->ic_ibss_chan = ic->ic_des_chan = &ic->ic_channels[req->i_channel];
    }
    // No network has been joined yet, so the wish may affect the scan in progress or the next one,
    // and a restart is asked for without comparing channels.
    if (ic->ic_state == IEEE80211_S_INIT || ic->ic_state == IEEE80211_S_SCAN)
        return ENETRESET;
    switch (ic->ic_opmode) {
    case IEEE80211_M_STA:
        // A station restarts if a definite channel was asked for and its access point is on
        // another one. Asking for "any", or for the channel already in use, keeps the association.
        return ic->ic_des_chan != IEEE80211_CHAN_ANYC && ic->ic_des_chan != ic->ic_bss->ni_chan ? ENETRESET
                                                                                                : 0;
    case IEEE80211_M_MONITOR:
        // A monitor has no network to follow, so the current channel is set directly and the
        // driver is told to tune to it.
        ic->ic_curchan = ic->ic_ibss_chan;
        return ENETRESET;
    default:
        // The other modes run on ic_ibss_chan, so that is what is compared with the channel of the
        // running network.
        return ic->ic_bss->ni_chan != ic->ic_ibss_chan ? ENETRESET : 0;
    }
}

// Before a network is joined this reports the wish: the desired channel for a station and
// ic_ibss_chan for other modes. Afterwards it reports the channel in use. get_bssid() and
// WLANIOC_GET_NWID divide the states in the same way.
static unsigned get_channel(ieee80211com* ic)
{
    if (ic->ic_state == IEEE80211_S_INIT || ic->ic_state == IEEE80211_S_SCAN)
        return ieee80211_chan2ieee(ic, ic->ic_opmode == IEEE80211_M_STA ? ic->ic_des_chan : ic->ic_ibss_chan);
    return ieee80211_chan2ieee(ic, ic->ic_curchan);
}

// In the INIT and SCAN states an access point answers with its own address, which is its BSSID,
// and other modes with the address asked for, or zeros if there is none. In later states the
// answer comes from the bss node.
static void get_bssid(ieee80211com* ic, uint8_t* bssid)
{
    static constexpr uint8_t zero[WLAN_ADDR_LEN] = {};
    if (ic->ic_state == IEEE80211_S_INIT || ic->ic_state == IEEE80211_S_SCAN) {
        if (ic->ic_opmode == IEEE80211_M_HOSTAP)
            ieee80211_addr_copy(bssid, ic->ic_myaddr);
        else if (ic->ic_flags & IEEE80211_F_DESBSSID)
            ieee80211_addr_copy(bssid, ic->ic_des_bssid);
        else
            ieee80211_addr_copy(bssid, zero);
    } else {
        ieee80211_addr_copy(bssid, ic->ic_bss->ni_bssid);
    }
}

// Node lookups of the key requests: in station mode the bss node, whose BSSID must be the address.
static int key_node(ieee80211com* ic, const uint8_t* mac, ieee80211_node** out)
{
    if (ic->ic_opmode == IEEE80211_M_STA) {
        if (!ieee80211_addr_eq(mac, ic->ic_bss->ni_bssid))
            return EADDRNOTAVAIL;
        *out = ieee80211_ref_node(ic->ic_bss);
        // The extra reference makes both branches alike: the holder can free the node without
        // knowing whether it came from a lookup or is ic_bss itself.
        return 0;
    }
    *out = ieee80211_find_node(&ic->ic_sta, mac);
    return *out ? 0 : ENOENT;
}

// Owns one node reference and drops it at the end of the scope, so the many early returns,
// including those inside TRY, can't leak it. It is noncopyable because two copies would release
// the same reference twice. A null ni, as after a failed lookup, releases nothing.
class node_ref : noncopyable {
public:
    node_ref() = default;
    ~node_ref()
    {
        if (ni)
            ieee80211_free_node(ni);
    }
    ieee80211_node* ni = nullptr;
};

// A transmit-power request read in, and the station it names; EINVAL for a record of another size or a
// station that is not known.
static int txpow_station(ieee80211com* ic, const wlan_request* req, wlan_sta_txpow_req* txpow, node_ref* ref)
{
    if (req->i_len != sizeof(wlan_sta_txpow_req))
        return EINVAL;
    // The whole record is copied in, as the address in it selects the station. On success the
    // reference stays in *ref, and the caller may use the node until that object goes out of
    // scope.
    TRY(copyin(user_ptr<const void>(req->i_data), txpow, sizeof(*txpow)));
    ref->ni = ieee80211_find_node(&ic->ic_sta, txpow->it_macaddr);
    return ref->ni ? 0 : EINVAL;
}

// Installs one key: a station's own pairwise key if the index is WLAN_KEYIX_NONE, otherwise one of
// the shared slots. All checks and the node lookup come before the update bracket.
static int set_key(ieee80211com* ic, const wlan_request* req)
{
    if (req->i_len != sizeof(wlan_key_req))
        return EINVAL;
    // The record is held on the heap rather than the stack, and is overwritten at the end because
    // it contains the key.
    kmem_ptr<wlan_key_req> ik;
    TRY(copyin(user_ptr<const void>(req->i_data), ik.get(), sizeof(wlan_key_req)));
    // This bound protects the memcpy below, which copies ik_keylen bytes out of ik_keydata.
    if (ik->ik_keylen > WLAN_KEYDATA_SIZE)
        return E2BIG;
    // WLAN_KEY_DEFAULT is masked off here, since newkey is given just the direction bits. The full
    // ik_flags is consulted again after the key has been set.
    const uint8_t flags = ik->ik_flags & (WLAN_KEY_XMIT | WLAN_KEY_RECV);
    node_ref ref;
    ieee80211_key* k;
    if (ik->ik_keyix == WLAN_KEYIX_NONE) {
        // A pairwise key serves both directions, so a request with just one of the two bits is
        // refused.
        if (flags != (WLAN_KEY_XMIT | WLAN_KEY_RECV))
            return EINVAL;
        TRY(key_node(ic, ik->ik_macaddr, &ref.ni));
        k = &ref.ni->ni_ucastkey;
    } else {
        if (ik->ik_keyix >= WLAN_WEP_NKID)
            return EINVAL;
        k = &ic_nw_keys(ic)[ik->ik_keyix];
        // The slot records its own index, which get_key() later compares with the default transmit
        // key to report WLAN_KEY_DEFAULT.
        k->wk_keyix = ik->ik_keyix;
    }
    int error = 0;
    ic->ic_crypto.cs_key_update_begin(ic);
    if (ieee80211_crypto_newkey(ic, ik->ik_type, flags, k)) {
        // wk_keylen counts the cipher key alone, while the copy below stores every byte given. A
        // TKIP key of WLAN_KEYBUF_SIZE + 16 bytes is recorded with length WLAN_KEYBUF_SIZE, and
        // the remaining 16 bytes, the Michael keys, lie behind it in wk_key. get_key() reads them
        // from that offset.
        k->wk_keylen = uint8_t(min<unsigned>(ik->ik_keylen, WLAN_KEYBUF_SIZE));
        // The receive counter comes from the caller, so that frames older than the key exchange
        // can be rejected as replays. The transmit counter starts over, since a new key has sent
        // nothing.
        k->wk_keyrsc = ik->ik_keyrsc;
        k->wk_keytsc = 0;
        memset(k->wk_key, 0, sizeof(k->wk_key));
        memcpy(k->wk_key, ik->ik_keydata, ik->ik_keylen);
        // A pairwise key is bound to its station's address, a shared key to the address in the
        // request. The default index changes just if the key was accepted, and not for a pairwise
        // key, which has no slot number to select.
        if (!ieee80211_crypto_setkey(ic, k, ref.ni ? ref.ni->ni_macaddr : ik->ik_macaddr))
            error = EIO;
        else if ((ik->ik_flags & WLAN_KEY_DEFAULT) && ik->ik_keyix != WLAN_KEYIX_NONE)
            ic_def_txkey(ic) = ik->ik_keyix;
    } else {
        // ENXIO means that the cipher couldn't be prepared for this slot; EIO above means that it
        // was prepared but the key wasn't accepted.
        error = ENXIO;
    }
    ic->ic_crypto.cs_key_update_end(ic);
    explicit_memset(ik.get(), 0, sizeof(wlan_key_req));
    return error;
}

// Answers in two levels. Cipher type, length and flags go to every caller; key bytes and counters
// are added if get-private authorisation is granted.
static int get_key(ieee80211com* ic, wlan_request* req)
{
    if (req->i_len != sizeof(wlan_key_req))
        return EINVAL;
    kmem_ptr<wlan_key_req> ik;
    TRY(copyin(user_ptr<const void>(req->i_data), ik.get(), sizeof(wlan_key_req)));
    node_ref ref;
    const ieee80211_key* k;
    if (ik->ik_keyix == WLAN_KEYIX_NONE) {
        // The lookup goes through the station table in every operating mode, unlike key_node(),
        // and an unknown address gives EINVAL.
        ref.ni = ieee80211_find_node(&ic->ic_sta, ik->ik_macaddr);
        if (ref.ni == nullptr)
            return EINVAL;
        k = &ref.ni->ni_ucastkey;
    } else {
        if (ik->ik_keyix >= WLAN_WEP_NKID)
            return EINVAL;
        k = &ic_nw_keys(ic)[ik->ik_keyix];
        // A shared key belongs to no single station, so the reply carries the address of the bss
        // node.
        ieee80211_addr_copy(ik->ik_macaddr, ic->ic_bss->ni_macaddr);
    }
    // Index and address are saved because the record is cleared next. Clearing it keeps bytes the
    // caller sent in from being returned as if they were key data when authorisation is refused.
    const uint16_t keyix = ik->ik_keyix;
    uint8_t mac[WLAN_ADDR_LEN];
    ieee80211_addr_copy(mac, ik->ik_macaddr);
    *ik = {};
    ik->ik_keyix = keyix;
    ieee80211_addr_copy(ik->ik_macaddr, mac);
    ik->ik_type = uint8_t(k->wk_cipher->ic_cipher);
    ik->ik_keylen = k->wk_keylen;
    ik->ik_flags = uint8_t(k->wk_flags & (IEEE80211_KEY_XMIT | IEEE80211_KEY_RECV));
    if (k->wk_keyix == ic_def_txkey(ic))
        ik->ik_flags |= WLAN_KEY_DEFAULT;
    // A refusal isn't an error here: the counter and key fields then stay zero and the request
    // succeeds.
    if (authorise(ic, KAUTH_NETWORK_INTERFACE_GET_PRIVATE, WLANIOC_GET, req) == 0) {
        ik->ik_keyrsc = k->wk_keyrsc;
        ik->ik_keytsc = k->wk_keytsc;
        memcpy(ik->ik_keydata, k->wk_key, k->wk_keylen);
        if (k->wk_cipher->ic_cipher == WLAN_CIPHER_TKIP) {
            // TKIP keeps its Michael keys behind the cipher key buffer in wk_key. They are
            // appended straight after the cipher key and the length grows to match, which undoes
            // the split made by set_key().
            memcpy(ik->ik_keydata + k->wk_keylen, k->wk_key + WLAN_KEYBUF_SIZE, WLAN_MICBUF_SIZE);
            ik->ik_keylen = uint8_t(ik->ik_keylen + WLAN_MICBUF_SIZE);
        }
    }
    const int error = copyout(ik.get(), user_ptr<void>(req->i_data), sizeof(wlan_key_req));
    explicit_memset(ik.get(), 0, sizeof(wlan_key_req));
    return error;
}

static int delete_key(ieee80211com* ic, const wlan_request* req)
{
    if (req->i_len != sizeof(wlan_delkey_req))
        return EINVAL;
    wlan_delkey_req dk;
    TRY(copyin(user_ptr<const void>(req->i_data), &dk, sizeof(dk)));
    // The unicast marker has to be tested before the range check, which would reject it as a slot
    // number.
    if (dk.idk_keyix == WLAN_DELKEY_UNICAST) {
        node_ref ref;
        TRY(key_node(ic, dk.idk_macaddr, &ref.ni));
        (void)ieee80211_node_delucastkey(ref.ni);
        return 0;
    }
    if (dk.idk_keyix >= WLAN_WEP_NKID)
        return EINVAL;
    (void)ieee80211_crypto_delkey(ic, &ic_nw_keys(ic)[dk.idk_keyix]);
    return 0;
}

// Carries the arguments of a disassociate or deauthenticate request through the untyped pointer of
// ieee80211_iterate_nodes(), so that the broadcast case and the single station case share
// mlme_one().
struct mlme_args {
    ieee80211com* ic;
    uint8_t op;
    uint16_t reason;
};

static void mlme_one(void* arg, ieee80211_node* ni)
{
    const mlme_args* a = static_cast<const mlme_args*>(arg);
    ieee80211com* ic = a->ic;
    // The bss node stands for the access point itself and must remain when all stations are sent
    // away.
    if (ni == ic->ic_bss)
        return;
    // A station without an association ID isn't associated, so it gets no frame and is merely
    // removed.
    if (ni->ni_associd != 0)
        (void)ic->ic_send_mgmt(ic, ni,
                               a->op == WLAN_MLME_DEAUTH ? int(IEEE80211_FC0_SUBTYPE_DEAUTH)
                                                         : int(IEEE80211_FC0_SUBTYPE_DISASSOC),
                               a->reason);
    // The frame is sent before the node leaves, as the driver's send routine is given that node.
    ieee80211_node_leave(ic, ni);
}

// Handles the management requests by operation. Station mode acts on its own association; access
// point mode acts on one station, or on all of them if the address is broadcast.
static int mlme(ieee80211com* ic, const wlan_request* req)
{
    if (req->i_len != sizeof(wlan_mlme_req))
        return EINVAL;
    wlan_mlme_req mr;
    TRY(copyin(user_ptr<const void>(req->i_data), &mr, sizeof(mr)));
    switch (mr.im_op) {
    case WLAN_MLME_ASSOC: {
        if (ic->ic_opmode != IEEE80211_M_STA)
            return EINVAL;
        // The length comes from the caller and is cut to WLAN_NWID_LEN, so that the comparison
        // stays inside im_ssid. A length of 0 looks the address up without regard to the network
        // name.
        const unsigned ssidlen = min<unsigned>(mr.im_ssid_len, WLAN_NWID_LEN);
        ieee80211_node* ni =
            ssidlen ? ieee80211_find_node_with_ssid(&ic->ic_scan, mr.im_macaddr, ssidlen, mr.im_ssid)
                    : ieee80211_find_node(&ic->ic_scan, mr.im_macaddr);
        if (ni == nullptr)
            return EINVAL;
        // The reference from the lookup passes on with a successful join, so it is released here
        // just when the join fails. A node_ref would release it in both cases.
        if (!ieee80211_sta_join(ic, ni)) {
            ieee80211_free_node(ni);
            return EINVAL;
        }
        return 0;
    }
    case WLAN_MLME_DISASSOC:
    case WLAN_MLME_DEAUTH:
        if (ic->ic_opmode == IEEE80211_M_STA) {
            // A station has one association, so the address isn't looked at: going to INIT ends
            // it, with the reason passed along.
            ieee80211_new_state(ic, IEEE80211_S_INIT, mr.im_reason);
            return 0;
        }
        if (ic->ic_opmode != IEEE80211_M_HOSTAP)
            return EINVAL;
        if (ieee80211_addr_eq(mr.im_macaddr, etherbroadcastaddr)) {
            mlme_args args = {ic, mr.im_op, mr.im_reason};
            ieee80211_iterate_nodes(&ic->ic_sta, mlme_one, &args);
            return 0;
        } else {
            // The reference is held for the whole call, because mlme_one() makes the node leave
            // the table while its fields are still in use.
            node_ref ref;
            ref.ni = ieee80211_find_node(&ic->ic_sta, mr.im_macaddr);
            if (ref.ni == nullptr)
                return EINVAL;
            mlme_args args = {ic, mr.im_op, mr.im_reason};
            mlme_one(&args, ref.ni);
            return 0;
        }
    case WLAN_MLME_AUTHORIZE:
    case WLAN_MLME_UNAUTHORIZE: {
        node_ref ref;
        if (ic->ic_opmode == IEEE80211_M_HOSTAP) {
            ref.ni = ieee80211_find_node(&ic->ic_sta, mr.im_macaddr);
        } else if (ic->ic_opmode == IEEE80211_M_STA &&
                   ieee80211_addr_eq(mr.im_macaddr, ic->ic_bss->ni_bssid)) {
            // A station's supplicant opens its own port once the keys are in.
            ref.ni = ieee80211_ref_node(ic->ic_bss);
        }
        // Reached with a null node for an unknown station, for a station-mode address other than
        // the BSSID, and in the remaining operating modes.
        if (ref.ni == nullptr)
            return EINVAL;
        if (mr.im_op == WLAN_MLME_AUTHORIZE)
            ieee80211_node_authorize(ref.ni);
        else
            ieee80211_node_unauthorize(ref.ni);
        return 0;
    }
    default:
        return EINVAL;
    }
}

// Replaces the optional element kept for a station. The new bytes are fetched completely before
// the old ones are freed, so a faulting address leaves the former element in place. A length of 0
// removes it.
static int set_optie(ieee80211com* ic, const wlan_request* req)
{
    if (ic->ic_opmode != IEEE80211_M_STA || req->i_len > WLAN_MAX_OPT_IE)
        return EINVAL;
    uint8_t* ie = nullptr;
    if (req->i_len) {
        ie = static_cast<uint8_t*>(kmem_alloc(req->i_len, KM_SLEEP));
        if (int error = copyin(user_ptr<const void>(req->i_data), ie, req->i_len)) {
            kmem_free(ie, req->i_len);
            return error;
        }
    }
    // kmem_free needs the size that was allocated, so ic_opt_ie and ic_opt_ie_len have to change
    // together.
    if (ic->ic_opt_ie)
        kmem_free(ic->ic_opt_ie, ic->ic_opt_ie_len);
    ic->ic_opt_ie = ie;
    ic->ic_opt_ie_len = req->i_len;
    return 0;
}

// Starts a scan over every available channel. An access point accepts the request and does
// nothing; an interface that isn't running gives EINVAL.
static int start_scan(ieee80211com* ic)
{
    if (ic->ic_opmode == IEEE80211_M_HOSTAP)
        return 0;
    if (!up_and_running(ic->ic_ifp))
        return EINVAL;
    // An earlier channel list or scan request may have narrowed the active set, so it is widened
    // again to all that the hardware offers.
    memcpy(ic->ic_chan_active, ic->ic_chan_avail, sizeof(ic->ic_chan_active));
    // The state is written directly, so that the change to SCAN starts from INIT whatever the
    // interface was doing before.
    ic->ic_state = IEEE80211_S_INIT;
    return ieee80211_new_state(ic, IEEE80211_S_SCAN, -1);
}

// Narrows the active channels to those both asked for and available. Unavailable ones are dropped
// without an error. The result is built in a local bitmap, so a list with nothing usable returns
// EINVAL and leaves the old set intact.
static int set_chanlist(ieee80211com* ic, const wlan_request* req)
{
    if (req->i_len != WLAN_CHAN_BYTES)
        return EINVAL;
    uint8_t wanted[WLAN_CHAN_BYTES], active[WLAN_CHAN_BYTES] = {};
    TRY(copyin(user_ptr<const void>(req->i_data), wanted, sizeof(wanted)));
    bool any = false;
    for (unsigned bit = 0; bit < 256; bit++) {
        const int chan = chanlist_channel(ic, bit);
        if (chan >= 0 && wlan_isset(wanted, bit) && wlan_isset(ic->ic_chan_avail, unsigned(chan))) {
            wlan_setbit(active, unsigned(chan));
            any = true;
        }
    }
    if (!any)
        return EINVAL;
    // ic_ibss_chan must lie inside the active set. If it doesn't, the lowest active channel takes
    // its place: with channels 6 and 11 left and ic_ibss_chan on 1, it becomes 6.
    if (ic->ic_ibss_chan == nullptr || !wlan_isset(active, ieee80211_chan2ieee(ic, ic->ic_ibss_chan)))
        for (unsigned n = 0; n <= IEEE80211_CHAN_MAX; n++)
            if (wlan_isset(active, n)) {
                ic->ic_ibss_chan = &ic->ic_channels[n];
                break;
            }
    memcpy(ic->ic_chan_active, active, sizeof(active));
    return restart(ic);
}

// Whether a cipher can be used: in hardware, or as a module.
static bool cipher_supported(ieee80211com* ic, unsigned cipher)
{
    // Indexed by cipher number. A 0 entry has no capability bit, so that cipher is decided by the
    // module test, as is any number beyond the table.
    static constexpr uint32_t caps[] = {
        IEEE80211_C_WEP, IEEE80211_C_TKIP, IEEE80211_C_AES, IEEE80211_C_AES_CCM, 0, IEEE80211_C_CKIP};
    if (cipher < countof(caps) && caps[cipher] && (ic->ic_caps & caps[cipher]))
        return true;
    return ieee80211_crypto_available(cipher);
}

// The parameter a WME request names; any other request is the no-acknowledgement policy.
static uint8_t wmeParams::*wme_field(int type)
{
    switch (type) {
    case WLAN_REQ_WME_CWMIN:
        return &wmeParams::wmep_logcwmin;
    case WLAN_REQ_WME_CWMAX:
        return &wmeParams::wmep_logcwmax;
    case WLAN_REQ_WME_AIFS:
        return &wmeParams::wmep_aifsn;
    case WLAN_REQ_WME_TXOPLIMIT:
        return &wmeParams::wmep_txopLimit;
    case WLAN_REQ_WME_ACM:
        return &wmeParams::wmep_acm;
    default:
        return &wmeParams::wmep_noackPolicy;
    }
}

// Reads or writes one WME parameter of one access category. For these requests i_len isn't a
// length: its low bits hold the category, and another bit selects the values announced to the BSS
// instead of our own.
static int wme_param(ieee80211com* ic, wlan_request* req, bool set)
{
    if (!(ic->ic_caps & IEEE80211_C_WME))
        return EINVAL;
    ieee80211_wme_state* wme = &ic->ic_wme;
    const unsigned low = req->i_len & WLAN_WMEPARAM_VAL;
    // A category out of range falls back to best effort, which also keeps the array index below in
    // bounds.
    const unsigned ac = low < WME_NUM_AC ? low : unsigned(WME_AC_BE);
    const bool bss = req->i_len & WLAN_WMEPARAM_BSS;
    wmeParams& own = wme->wme_wmeChanParams.cap_wmeParams[ac];
    wmeParams& announced = wme->wme_wmeBssChanParams.cap_wmeParams[ac];
    wmeParams& hw = wme->wme_chanParams.cap_wmeParams[ac];
    wmeParams& beacon = wme->wme_bssChanParams.cap_wmeParams[ac];
    const bool aggressive = wme->wme_flags & WME_F_AGGRMODE;
    // A pointer to member lets one body serve all parameters. Just ACM and the acknowledgement
    // policy need treatment of their own, hence the two comparisons.
    uint8_t wmeParams::*const field = wme_field(req->i_type);
    const bool acm = field == &wmeParams::wmep_acm, noack = field == &wmeParams::wmep_noackPolicy;
    if (!set) {
        // ACM is read from what the BSS announces, the policy from our own, as a "needs ack" flag.
        if (noack)
            req->i_val = own.wmep_noackPolicy == 0;
        else
            req->i_val = (bss || acm ? announced : own).*field;
        return 0;
    }
    // The request says "needs ack" while the field says "no ack", so the policy is inverted: i_val
    // 1 stores 0 and i_val 0 stores 1. The read path turns it back.
    const uint8_t v = noack ? uint8_t(req->i_val == 0) : uint8_t(req->i_val);
    // The beacon's copy follows the announced one unless aggressive mode keeps its own (the policy always
    // follows); the hardware's copy follows our own, but for ACM in aggressive mode.
    if (bss) {
        announced.*field = v;
        if (!aggressive || noack)
            beacon.*field = v;
    } else {
        own.*field = v;
        if (!aggressive || !acm)
            hw.*field = v;
    }
    // Runs after either branch, so that the updated tables are taken over by the WME code.
    ieee80211_wme_updateparams(ic);
    return 0;
}

// Manages the address access list. The "mac" module is attached by the first request that needs
// it, namely adding or removing an address or setting a policy. Flushing without a list succeeds,
// as there is nothing to empty.
static int acl_set(ieee80211com* ic, wlan_request* req)
{
    // Repeated calls are harmless: an attached list returns 0 at once. ic_acl is set after
    // iac_attach has succeeded, so a non-null pointer means that the module's state exists.
    auto attach_mac = [&]() -> int {
        if (ic->ic_acl)
            return 0;
        const ieee80211_aclator_ops* acl = ieee80211_aclator_get("mac");
        if (acl == nullptr || (acl->iac_attach && !acl->iac_attach(ic)))
            return EINVAL;
        ic->ic_acl = acl;
        return 0;
    };
    if (req->i_type == WLAN_REQ_ADDMAC || req->i_type == WLAN_REQ_DELMAC) {
        if (req->i_len != WLAN_ADDR_LEN)
            return EINVAL;
        uint8_t mac[WLAN_ADDR_LEN];
        // The address is fetched before the list is attached, so a faulting pointer doesn't leave
        // a new list behind.
        TRY(copyin(user_ptr<const void>(req->i_data), mac, sizeof(mac)));
        TRY(attach_mac());
        return req->i_type == WLAN_REQ_ADDMAC ? ic->ic_acl->iac_add(ic, mac)
                                              : ic->ic_acl->iac_remove(ic, mac);
    }
    switch (req->i_val) {
    case WLAN_MACCMD_POLICY_OPEN:
    case WLAN_MACCMD_POLICY_ALLOW:
    case WLAN_MACCMD_POLICY_DENY:
        TRY(attach_mac());
        return ic->ic_acl->iac_setpolicy(ic, req->i_val);
    case WLAN_MACCMD_FLUSH:
        return ic->ic_acl ? ic->ic_acl->iac_flush(ic) : 0;
    case WLAN_MACCMD_DETACH:
        // The pointer is cleared before the detach call, so ic_acl no longer offers the list while
        // its state is being torn down. Without a list the request succeeds.
        if (const ieee80211_aclator_ops* acl = std::exchange(ic->ic_acl, nullptr))
            acl->iac_detach(ic);
        return 0;
    default:
        return ic->ic_acl ? ic->ic_acl->iac_setioctl(ic, req) : EINVAL;
    }
}

// Dispatches a typed set. Most cases check the range, store the value and end in one of three
// ways: restart() where the network must be set up again, reset() where the driver must reload a
// hardware setting, or 0 where the new value is simply read on next use.
static int generic_set(ieee80211com* ic, wlan_request* req)
{
    const int16_t val = req->i_val;
    // The RSN parameters live in the current bss node, not in the ieee80211com, so these settings
    // belong to that node.
    ieee80211_rsn_params& rsn = ic->ic_bss->ni_rsn;
    // Security parameters are stored in any case, but they ask for a restart just when WPA was on
    // as the request arrived.
    const bool wpa = ic->ic_flags & IEEE80211_F_WPA;
    switch (req->i_type) {
    case WLAN_REQ_WEP:
        if (val == WLAN_WEP_ON)
            ic->ic_flags |= IEEE80211_F_PRIVACY | IEEE80211_F_DROPUNENC;
        else if (val == WLAN_WEP_MIXED)
            set_flags(ic, IEEE80211_F_PRIVACY, true), set_flags(ic, IEEE80211_F_DROPUNENC, false);
        else if (val == WLAN_WEP_OFF)
            ic->ic_flags &= ~(IEEE80211_F_PRIVACY | IEEE80211_F_DROPUNENC);
        return restart(ic);
    case WLAN_REQ_AUTHMODE: {
        if (val < WLAN_AUTH_OPEN || val > WLAN_AUTH_WPA)
            return EINVAL;
        // The authenticator is looked up before any flag changes, so a mode that has none fails
        // without side effects.
        const ieee80211_authenticator_ops* auth = ieee80211_authenticator_get(unsigned(val));
        if (auth == nullptr)
            return EINVAL;
        uint8_t mode = uint8_t(val);
        switch (val) {
        case WLAN_AUTH_WPA:
            ic->ic_flags |= IEEE80211_F_PRIVACY;
            // WPA is stored as 802.1X in the node. generic_get() reports WLAN_AUTH_WPA from the
            // WPA flags instead, which WLAN_REQ_WPA sets and this case doesn't.
            mode = WLAN_AUTH_8021X;
            break;
        case WLAN_AUTH_OPEN:
            ic->ic_flags &= ~(IEEE80211_F_WPA | IEEE80211_F_PRIVACY);
            break;
        case WLAN_AUTH_SHARED:
        case WLAN_AUTH_8021X:
            ic->ic_flags &= ~IEEE80211_F_WPA;
            ic->ic_flags |= IEEE80211_F_PRIVACY;
            break;
        default:
            ic->ic_flags &= ~IEEE80211_F_WPA;
            break;
        }
        ic->ic_bss->ni_authmode = mode;
        ic->ic_auth = auth;
        return restart(ic);
    }
    case WLAN_REQ_RTSTHRESHOLD:
        if (val < int(IEEE80211_RTS_MIN) || val > int(IEEE80211_RTS_MAX))
            return EINVAL;
        ic->ic_rtsthreshold = uint16_t(val);
        return reset(ic);
    case WLAN_REQ_PROTMODE:
        if (val < IEEE80211_PROT_NONE || val > IEEE80211_PROT_RTSCTS)
            return EINVAL;
        ic->ic_protmode = val;
        // Protection concerns 802.11g operation, so in other modes the value is just remembered.
        return ic->ic_curmode == IEEE80211_MODE_11G ? reset(ic) : 0;
    case WLAN_REQ_TXPOWER:
        if (!(ic->ic_caps & IEEE80211_C_TXPMGT) || val < 1 || val > 99)
            return EINVAL;
        ic->ic_txpowlimit = uint16_t(val);
        return reset(ic);
    case WLAN_REQ_ROAMING:
        if (val < IEEE80211_ROAMING_DEVICE || val > IEEE80211_ROAMING_MANUAL)
            return EINVAL;
        ic->ic_roaming = val;
        return 0;
    case WLAN_REQ_PRIVACY:
        set_flags(ic, IEEE80211_F_PRIVACY, val);
        return 0;
    case WLAN_REQ_DROPUNENCRYPTED:
        set_flags(ic, IEEE80211_F_DROPUNENC, val);
        return 0;
    case WLAN_REQ_KEY:
        return set_key(ic, req);
    case WLAN_REQ_DELKEY:
        return delete_key(ic, req);
    case WLAN_REQ_MLME:
        return mlme(ic, req);
    case WLAN_REQ_OPTIE:
        return set_optie(ic, req);
    case WLAN_REQ_SCAN_REQ:
        return start_scan(ic);
    case WLAN_REQ_COUNTERMEASURES:
        if (val == 0) {
            ic->ic_flags &= ~IEEE80211_F_COUNTERM;
            return 0;
        }
        // Countermeasures belong to WPA and can't be started without it. Ending them, above, works
        // in any state.
        if (!wpa)
            return EINVAL;
        ic->ic_flags |= IEEE80211_F_COUNTERM;
        return 0;
    case WLAN_REQ_WPA:
        if (val < 0 || val > 3)
            return EINVAL;
        // Both versions are cleared first so that the value replaces the old choice: 0 turns WPA
        // off, 1 and 2 select one version, 3 selects both.
        ic->ic_flags &= ~IEEE80211_F_WPA;
        if (val & 1)
            ic->ic_flags |= IEEE80211_F_WPA1;
        if (val & 2)
            ic->ic_flags |= IEEE80211_F_WPA2;
        return restart(ic);
    case WLAN_REQ_CHANLIST:
        return set_chanlist(ic, req);
    case WLAN_REQ_WME:
        if (val && !(ic->ic_caps & IEEE80211_C_WME))
            return EINVAL;
        set_flags(ic, IEEE80211_F_WME, val);
        return restart(ic);
    case WLAN_REQ_HIDESSID:
        set_flags(ic, IEEE80211_F_HIDESSID, val);
        return restart(ic);
    case WLAN_REQ_APBRIDGE:
        // The request says "bridge" while the flag says "don't bridge", so the value is inverted.
        // flag_requests marks the same entry as inverted for reading.
        set_flags(ic, IEEE80211_F_NOBRIDGE, val == 0);
        return 0;
    case WLAN_REQ_MCASTCIPHER:
        if (val < 0 || !cipher_supported(ic, unsigned(val)))
            return EINVAL;
        rsn.rsn_mcastcipher = uint8_t(val);
        return wpa ? restart(ic) : 0;
    case WLAN_REQ_MCASTKEYLEN:
        if (val < 1 || val > 15)
            return EINVAL;
        rsn.rsn_mcastkeylen = uint8_t(val);
        return wpa ? restart(ic) : 0;
    case WLAN_REQ_UCASTCIPHERS: {
        uint8_t set = 0;
        // Ciphers that can't be used are dropped from the set without an error, and bit 0 is
        // ignored. For a value of 0x0A with cipher 3 usable and cipher 1 not, 0x08 is stored.
        // EINVAL is returned when nothing remains.
        for (unsigned c = 1; c < 8; c++)
            if ((val & (1 << c)) && cipher_supported(ic, c))
                set |= uint8_t(1 << c);
        if (set == 0)
            return EINVAL;
        rsn.rsn_ucastcipherset = set;
        return wpa ? restart(ic) : 0;
    }
    case WLAN_REQ_UCASTCIPHER:
        // The single cipher has to be a member of the stored set, so WLAN_REQ_UCASTCIPHERS must
        // come first. The range test keeps the shift within the 8 bits of that set.
        if (val < 0 || val >= 8 || !(rsn.rsn_ucastcipherset & (1 << val)))
            return EINVAL;
        rsn.rsn_ucastcipher = uint8_t(val);
        return 0;
    case WLAN_REQ_UCASTKEYLEN:
        if (val < 1 || val > 15)
            return EINVAL;
        rsn.rsn_ucastkeylen = uint8_t(val);
        return 0;
    case WLAN_REQ_DRIVER_CAPS:
        // The 32-bit word travels in two 16-bit fields, the upper half in i_val and the lower in
        // i_len: 0x0012 and 0x3400 make 0x00123400. generic_get() splits it the same way.
        ic->ic_caps = uint32_t(uint16_t(val)) << 16 | req->i_len;
        return 0;
    case WLAN_REQ_KEYMGTALGS:
        rsn.rsn_keymgmtset = uint8_t(val);
        return wpa ? restart(ic) : 0;
    case WLAN_REQ_RSNCAPS:
        rsn.rsn_caps = uint16_t(val);
        return wpa ? restart(ic) : 0;
    case WLAN_REQ_MACCMD:
    case WLAN_REQ_ADDMAC:
    case WLAN_REQ_DELMAC:
        return acl_set(ic, req);
    case WLAN_REQ_STA_TXPOW: {
        wlan_sta_txpow_req txpow;
        node_ref ref;
        TRY(txpow_station(ic, req, &txpow, &ref));
        ref.ni->ni_txpower = txpow.it_txpow;
        return 0;
    }
    case WLAN_REQ_WME_CWMIN:
    case WLAN_REQ_WME_CWMAX:
    case WLAN_REQ_WME_AIFS:
    case WLAN_REQ_WME_TXOPLIMIT:
    case WLAN_REQ_WME_ACM:
    case WLAN_REQ_WME_ACKPOLICY:
        return wme_param(ic, req, true);
    case WLAN_REQ_DTIM_PERIOD:
        if (ic->ic_opmode != IEEE80211_M_HOSTAP && ic->ic_opmode != IEEE80211_M_IBSS)
            return EINVAL;
        if (val < 1 || val > 15)
            return EINVAL;
        ic->ic_dtim_period = uint8_t(val);
        return restart(ic);
    case WLAN_REQ_BEACON_INTERVAL:
        if (ic->ic_opmode != IEEE80211_M_HOSTAP && ic->ic_opmode != IEEE80211_M_IBSS)
            return EINVAL;
        if (val < 25 || val > 1000)
            return EINVAL;
        // The listen interval follows the beacon interval here, so this also replaces the value
        // that the power save requests store in ic_lintval.
        ic->ic_lintval = ic->ic_bintval = uint16_t(val);
        return restart(ic);
    case WLAN_REQ_PUREG:
        set_flags(ic, IEEE80211_F_PUREG, val);
        return ic->ic_curmode == IEEE80211_MODE_11G ? restart(ic) : 0;
    case WLAN_REQ_MCAST_RATE:
        // The mask removes the flag bit that marks a basic rate and leaves the rate number.
        ic->ic_mcast_rate = val & IEEE80211_RATE_VAL;
        return 0;
    case WLAN_REQ_FRAGTHRESHOLD:
        // Hardware that can't fragment accepts just the maximum, which means no fragmentation.
        // That way a caller restoring the default still succeeds.
        if ((ic->ic_caps & IEEE80211_C_TXFRAG)
                ? (val < int(IEEE80211_FRAG_MIN) || val > int(IEEE80211_FRAG_MAX))
                : val != int(IEEE80211_FRAG_MAX))
            return EINVAL;
        ic->ic_fragthreshold = uint16_t(val);
        return reset(ic);
    default:
        return EINVAL;
    }
}

// Packs the scan table into variable-length records, each made of a header, the network name and
// the elements. It stops at the first record that doesn't fit, so a short buffer gives a shorter
// list and not an error. i_len returns the bytes used.
static int scan_results(ieee80211com* ic, wlan_request* req)
{
    // Gathered under the table lock into a kernel buffer, copied out after.
    kmem_array<uint8_t> buffer(req->i_len);
    size_t used = 0;
    {
        // The guard's block ends before copyout, because a copy to user memory can fault and
        // sleep, which isn't allowed under a spin lock.
        spin_guard held(ic->ic_scan.nt_nodelock);
        for (ieee80211_node* ni : ic->ic_scan.nt_node) {
            if (ni->ni_chan == IEEE80211_CHAN_ANYC)
                continue;
            // Byte 1 of an element holds its length without the two header bytes, hence the 2. A
            // WPA element with length 24 and a WME element with length 7 need 26 + 9 = 35 bytes.
            size_t ielen =
                (ni->ni_wpa_ie ? ni->ni_wpa_ie[1] + 2u : 0) + (ni->ni_wme_ie ? ni->ni_wme_ie[1] + 2u : 0);
            ielen = min<size_t>(ielen, 255); // the record's element length has 8 bits
            // Adding 3 and masking rounds up to a multiple of 4, so that the next header is
            // aligned: 61 becomes 64. isr_len holds the rounded size, and a reader steps from
            // record to record by it.
            const size_t len = (sizeof(wlan_scan_result) + ni->ni_esslen + ielen + 3) & ~size_t(3);
            if (len > SCAN_RESULT_MAX)
                continue;
            if (used + len > buffer.size())
                break;
            wlan_scan_result* sr = reinterpret_cast<wlan_scan_result*>(buffer.data() + used);
            sr->isr_len = uint16_t(len);
            sr->isr_freq = ni->ni_chan->ic_freq;
            sr->isr_flags = ni->ni_chan->ic_flags;
            sr->isr_rssi = ic->ic_node_getrssi(ni);
            sr->isr_intval = uint8_t(ni->ni_intval);
            sr->isr_capinfo = uint8_t(ni->ni_capinfo);
            sr->isr_erp = ni->ni_erp;
            ieee80211_addr_copy(sr->isr_bssid, ni->ni_bssid);
            sr->isr_nrates = min<uint8_t>(ni->ni_rates.rs_nrates, WLAN_RATE_MAXSIZE);
            memcpy(sr->isr_rates, ni->ni_rates.rs_rates, sr->isr_nrates);
            sr->isr_ssid_len = ni->ni_esslen;
            sr->isr_ie_len = uint8_t(ielen);
            uint8_t* p = reinterpret_cast<uint8_t*>(sr + 1);
            memcpy(p, ni->ni_essid, ni->ni_esslen);
            p += ni->ni_esslen;
            // `left` carries the 8-bit limit into the copy. Elements of 200 and 100 bytes are cut
            // to 255 in total, so the second contributes 55 bytes, and the copy agrees with
            // isr_ie_len.
            size_t left = ielen;
            for (const uint8_t* ie : {ni->ni_wpa_ie, ni->ni_wme_ie}) {
                if (ie == nullptr || left == 0)
                    continue;
                const size_t n = min<size_t>(ie[1] + 2u, left);
                memcpy(p, ie, n);
                p += n;
                left -= n;
            }
            used += len;
        }
    }
    req->i_len = uint16_t(used);
    return copyout(buffer.data(), user_ptr<void>(req->i_data), used);
}

// Packs one record for each station, with its WPA element behind the header, on the same plan as
// scan_results(): gather under the lock, stop when the buffer is full, then copy out.
static int sta_info(ieee80211com* ic, wlan_request* req)
{
    if (req->i_len < STA_INFO_MIN)
        return EFAULT;
    kmem_array<uint8_t> buffer(req->i_len);
    size_t used = 0;
    {
        spin_guard held(ic->ic_sta.nt_nodelock);
        for (ieee80211_node* ni : ic->ic_sta.nt_node) {
            if (ni->ni_chan == IEEE80211_CHAN_ANYC)
                continue;
            // An access point's table can also hold stations that haven't associated. They are
            // left out, as are nodes without a channel, whose ni_chan couldn't be read.
            if (ic->ic_opmode == IEEE80211_M_HOSTAP && ni->ni_associd == 0)
                continue;
            const size_t ielen = ni->ni_wpa_ie ? ni->ni_wpa_ie[1] + 2u : 0;
            const size_t len = (sizeof(wlan_sta_info) + ielen + 3) & ~size_t(3);
            if (used + len > buffer.size())
                break;
            wlan_sta_info* si = reinterpret_cast<wlan_sta_info*>(buffer.data() + used);
            si->isi_len = uint16_t(len);
            si->isi_freq = ni->ni_chan->ic_freq;
            si->isi_flags = ni->ni_chan->ic_flags;
            si->isi_state = ni->ni_flags;
            si->isi_authmode = ni->ni_authmode;
            si->isi_rssi = ic->ic_node_getrssi(ni);
            si->isi_capinfo = uint8_t(ni->ni_capinfo);
            si->isi_erp = ni->ni_erp;
            ieee80211_addr_copy(si->isi_macaddr, ni->ni_macaddr);
            si->isi_nrates = min<uint8_t>(ni->ni_rates.rs_nrates, WLAN_RATE_MAXSIZE);
            memcpy(si->isi_rates, ni->ni_rates.rs_rates, si->isi_nrates);
            si->isi_txrate = uint8_t(ni->ni_txrate);
            si->isi_ie_len = uint16_t(ielen);
            si->isi_associd = ni->ni_associd;
            si->isi_txpower = ni->ni_txpower;
            si->isi_vlan = ni->ni_vlan;
            // A station without QoS has one sequence number space, so just the first entry of each
            // array is filled in.
            const unsigned tids = ni->ni_flags & IEEE80211_NODE_QOS ? WLAN_TID_SIZE : 1;
            memcpy(si->isi_txseqs, ni->ni_txseqs, tids * sizeof(uint16_t));
            memcpy(si->isi_rxseqs, ni->ni_rxseqs, tids * sizeof(uint16_t));
            // The starting value of the inactivity counter depends on how far the station has
            // come: authorised, associated or neither. It has to match the state for the
            // difference below to make sense.
            const int setting = ieee80211_node_is_authorized(ni) ? ic->ic_inact_run
                                : ni->ni_associd                 ? ic->ic_inact_auth
                                                                 : ic->ic_inact_init;
            // Idle time is the distance from the starting value down to the present counter, times
            // the length of a step. A setting of 20 with ni_inact at 18 gives 2 *
            // IEEE80211_INACT_WAIT.
            si->isi_inact = uint16_t((setting - ni->ni_inact) * int(IEEE80211_INACT_WAIT));
            if (ielen)
                memcpy(si + 1, ni->ni_wpa_ie, ielen);
            used += len;
        }
    }
    req->i_len = uint16_t(used);
    return copyout(buffer.data(), user_ptr<void>(req->i_data), used);
}

// The generic gets that only read a flag of the instance.
struct flag_request {
    uint16_t type;
    uint32_t flag;
    // Set where the flag means the opposite of what the request asks, as with NOBRIDGE for
    // WLAN_REQ_APBRIDGE. The value returned is then 1 while the flag is clear.
    bool inverted;
};
static constexpr flag_request flag_requests[] = {
    {WLAN_REQ_PRIVACY, IEEE80211_F_PRIVACY, false},
    {WLAN_REQ_DROPUNENCRYPTED, IEEE80211_F_DROPUNENC, false},
    {WLAN_REQ_COUNTERMEASURES, IEEE80211_F_COUNTERM, false},
    {WLAN_REQ_WME, IEEE80211_F_WME, false},
    {WLAN_REQ_HIDESSID, IEEE80211_F_HIDESSID, false},
    {WLAN_REQ_PUREG, IEEE80211_F_PUREG, false},
    {WLAN_REQ_APBRIDGE, IEEE80211_F_NOBRIDGE, true},
};

// The value of a generic get that reads one number, or -1 when the type is not one of them.
static int simple_value(ieee80211com* ic, uint16_t type)
{
    const ieee80211_rsn_params& rsn = ic->ic_bss->ni_rsn;
    switch (type) {
    case WLAN_REQ_RTSTHRESHOLD:
        return ic->ic_rtsthreshold;
    case WLAN_REQ_PROTMODE:
        return ic->ic_protmode;
    case WLAN_REQ_ROAMING:
        return ic->ic_roaming;
    case WLAN_REQ_MCASTCIPHER:
        return rsn.rsn_mcastcipher;
    case WLAN_REQ_MCASTKEYLEN:
        return rsn.rsn_mcastkeylen;
    case WLAN_REQ_UCASTCIPHER:
        return rsn.rsn_ucastcipher;
    case WLAN_REQ_UCASTKEYLEN:
        return rsn.rsn_ucastkeylen;
    case WLAN_REQ_KEYMGTALGS:
        return rsn.rsn_keymgmtset;
    case WLAN_REQ_RSNCAPS:
        return rsn.rsn_caps;
    case WLAN_REQ_TXPOWMAX:
        return ic->ic_bss->ni_txpower;
    case WLAN_REQ_DTIM_PERIOD:
        return ic->ic_dtim_period;
    case WLAN_REQ_BEACON_INTERVAL:
        return ic->ic_bss->ni_intval;
    case WLAN_REQ_MCAST_RATE:
        return ic->ic_mcast_rate;
    case WLAN_REQ_FRAGTHRESHOLD:
        return ic->ic_fragthreshold;
    default:
        // -1 can serve as the marker because the caller treats any value from 0 up as an answer.
        return -1;
    }
}

// Tries the flag table first, then simple_value(), and leaves to the switch the requests that need
// a check, a buffer or a conversion. Small answers go back in i_val; larger ones are copied to
// i_data, often with i_len set to the size delivered.
static int generic_get(ieee80211com* ic, wlan_request* req)
{
    const ieee80211_rsn_params& rsn = ic->ic_bss->ni_rsn;
    for (const flag_request& f : flag_requests)
        if (f.type == req->i_type) {
            req->i_val = int16_t(bool(ic->ic_flags & f.flag) != f.inverted);
            return 0;
        }
    if (const int value = simple_value(ic, req->i_type); value >= 0) {
        req->i_val = int16_t(value);
        return 0;
    }
    switch (req->i_type) {
    case WLAN_REQ_AUTHMODE:
        // Undoes the mapping made on setting, where WPA is stored in the node as 802.1X: as long
        // as a WPA version is enabled, that is what is reported.
        req->i_val = ic->ic_flags & IEEE80211_F_WPA ? WLAN_AUTH_WPA : ic->ic_bss->ni_authmode;
        return 0;
    case WLAN_REQ_TXPOWER:
        if (!(ic->ic_caps & IEEE80211_C_TXPMGT))
            return EINVAL;
        req->i_val = int16_t(ic->ic_txpowlimit);
        return 0;
    case WLAN_REQ_KEY:
        return get_key(ic, req);
    case WLAN_REQ_OPTIE:
        if (ic->ic_opt_ie == nullptr)
            return EINVAL;
        // The copy is cut to the caller's buffer, and i_len tells how much was delivered.
        req->i_len = min(req->i_len, ic->ic_opt_ie_len);
        return copyout(ic->ic_opt_ie, user_ptr<void>(req->i_data), req->i_len);
    case WLAN_REQ_SCAN_RESULTS:
        return scan_results(ic, req);
    case WLAN_REQ_WPA: {
        int mode = 0;
        if (ic->ic_flags & IEEE80211_F_WPA1)
            mode |= 1;
        if (ic->ic_flags & IEEE80211_F_WPA2)
            mode |= 2;
        req->i_val = int16_t(mode);
        return 0;
    }
    case WLAN_REQ_CHANLIST: {
        uint8_t list[WLAN_CHAN_BYTES] = {};
        for (unsigned n = 0; n <= IEEE80211_CHAN_MAX; n++)
            if (wlan_isset(ic->ic_chan_active, n))
                wlan_setbit(list, n);
        return copyout(list, user_ptr<void>(req->i_data), min<size_t>(req->i_len, sizeof(list)));
    }
    case WLAN_REQ_UCASTCIPHERS: {
        // The mask is 0x2F: bits 0 to 3 and bit 5. Other bits that the stored set may contain
        // aren't reported.
        static constexpr uint8_t known = 1 << 0 | 1 << 1 | 1 << 2 | 1 << 3 | 1 << 5;
        req->i_val = int16_t(rsn.rsn_ucastcipherset & known);
        return 0;
    }
    case WLAN_REQ_DRIVER_CAPS:
        req->i_val = int16_t(ic->ic_caps >> 16);
        req->i_len = uint16_t(ic->ic_caps);
        return 0;
    case WLAN_REQ_WPAIE: {
        // The buffer is input as well as output: it starts with the station's address, so it must
        // at least hold that.
        if (req->i_len < WLAN_ADDR_LEN)
            return EINVAL;
        kmem_ptr<wlan_wpaie_req> wpaie;
        TRY(copyin(user_ptr<const void>(req->i_data), wpaie->wpa_macaddr, WLAN_ADDR_LEN));
        node_ref ref;
        ref.ni = ieee80211_find_node(&ic->ic_sta, wpaie->wpa_macaddr);
        if (ref.ni == nullptr)
            return EINVAL;
        if (const uint8_t* ie = ref.ni->ni_wpa_ie) {
            // A saved element is its length plus 2, up to 257 bytes: the record holds 256.
            memcpy(wpaie->wpa_ie, ie, min<size_t>(ie[1] + 2u, sizeof(wpaie->wpa_ie)));
        }
        req->i_len = min<uint16_t>(req->i_len, sizeof(wlan_wpaie_req));
        return copyout(wpaie.get(), user_ptr<void>(req->i_data), req->i_len);
    }
    case WLAN_REQ_STA_STATS: {
        // The buffer has to reach up to the counters. This also keeps `i_len - off` at the final
        // copyout from going below zero.
        if (req->i_len < offsetof(wlan_sta_stats, is_stats))
            return EINVAL;
        kmem_ptr<wlan_sta_stats> stats;
        TRY(copyin(user_ptr<const void>(req->i_data), stats->is_u_macaddr, WLAN_ADDR_LEN));
        node_ref ref;
        ref.ni = ieee80211_find_node(&ic->ic_sta, stats->is_u_macaddr);
        if (ref.ni == nullptr)
            return EINVAL;
        stats->is_stats = ref.ni->ni_stats;
        req->i_len = min<uint16_t>(req->i_len, sizeof(wlan_sta_stats));
        const size_t off = offsetof(wlan_sta_stats, is_stats);
        // The copy starts behind the address, at the same offset on both sides, so the part the
        // caller filled in isn't written again.
        return copyout(reinterpret_cast<const uint8_t*>(stats.get()) + off,
                       user_ptr<void>(static_cast<uint8_t*>(req->i_data) + off), req->i_len - off);
    }
    case WLAN_REQ_MACCMD:
        return ic->ic_acl ? ic->ic_acl->iac_getioctl(ic, req) : EINVAL;
    case WLAN_REQ_CHANINFO: {
        kmem_ptr<wlan_chaninfo> info;
        // PHY type 0 has no channel 0, in line with its channel lists, which start at channel 1.
        const unsigned first = ic->ic_phytype == 0 ? 1 : 0;
        // The second condition stops the list when the record's array is full.
        for (unsigned n = first; n <= IEEE80211_CHAN_MAX && info->ic_nchans < WLAN_CHAN_MAX; n++)
            if (wlan_isset(ic->ic_chan_avail, n)) {
                info->ic_chans[info->ic_nchans].ic_freq = ic->ic_channels[n].ic_freq;
                info->ic_chans[info->ic_nchans].ic_flags = ic->ic_channels[n].ic_flags;
                info->ic_nchans++;
            }
        return copyout(info.get(), user_ptr<void>(req->i_data),
                       min<size_t>(req->i_len, sizeof(wlan_chaninfo)));
    }
    case WLAN_REQ_STA_TXPOW: {
        wlan_sta_txpow_req txpow;
        node_ref ref;
        TRY(txpow_station(ic, req, &txpow, &ref));
        txpow.it_txpow = uint8_t(ref.ni->ni_txpower);
        return copyout(&txpow, user_ptr<void>(req->i_data), sizeof(txpow));
    }
    case WLAN_REQ_STA_INFO:
        return sta_info(ic, req);
    case WLAN_REQ_WME_CWMIN:
    case WLAN_REQ_WME_CWMAX:
    case WLAN_REQ_WME_AIFS:
    case WLAN_REQ_WME_TXOPLIMIT:
    case WLAN_REQ_WME_ACM:
    case WLAN_REQ_WME_ACKPOLICY:
        return wme_param(ic, req, false);
    default:
        return EINVAL;
    }
}

// The "wi" records.

[[gnu::noinline]] static int wi_get(ieee80211com* ic, wi_request* wreq)
{
    uint16_t* v = wreq->wi_val;
    unsigned words = 1;
    // The record came in from the caller and goes back out whole, so the value area is cleared
    // first and unused words read as zero.
    memset(wreq->wi_val, 0, sizeof(wreq->wi_val));
    auto essid = [&](const uint8_t* bytes, unsigned len) {
        v[0] = uint16_t(len);
        memcpy(v + 1, bytes, len);
        // One word for the length and then the bytes rounded up to words: a name of 5 bytes takes
        // 1 + 3 = 4 words. wi_set() expects the same layout.
        words = 1 + (len + 1) / 2;
    };
    switch (wreq->wi_type) {
    case WI_RID_PORTTYPE:
        v[0] = uint16_t(ic->ic_opmode);
        break;
    case WI_RID_MAC_NODE:
        memcpy(v, ic->ic_myaddr, WLAN_ADDR_LEN);
        words = WLAN_ADDR_LEN / 2;
        break;
    case WI_RID_DESIRED_SSID:
    case WI_RID_OWN_SSID:
        essid(ic->ic_des_essid, unsigned(ic->ic_des_esslen));
        break;
    case WI_RID_OWN_CHNL:
        v[0] = uint16_t(ieee80211_chan2ieee(ic, ic->ic_ibss_chan));
        break;
    case WI_RID_OWN_ATIM_WIN:
    case WI_RID_CNFAUTHMODE:
    case WI_RID_PROCFRAME:
        v[0] = 1;
        break;
    case WI_RID_FRAG_THRESH:
    case WI_RID_FRAG_THRESH_ANY:
        v[0] = ic->ic_fragthreshold;
        break;
    case WI_RID_PM_ENABLED:
        v[0] = ic->ic_flags & IEEE80211_F_PMGTON ? 1 : 0;
        break;
    case WI_RID_MAX_SLEEP:
        v[0] = ic->ic_lintval;
        break;
    case WI_RID_NODENAME: {
        kmem_array<char> name(WI_NODENAME_MAX + 1);
        size_t len = 0;
        int mib[] = {CTL_KERN, KERN_HOSTNAME};
        // The size given is one less than the buffer, and strnlen is bounded by the same limit, so
        // a name without a terminator can't lead the scan past the array. If the call fails, the
        // name is reported as empty.
        size_t size = WI_NODENAME_MAX;
        if (old_sysctl(mib, countof(mib), name.data(), &size, nullptr, 0, nullptr) == 0)
            len = strnlen(name.data(), WI_NODENAME_MAX);
        v[0] = uint16_t(len);
        memcpy(v + 1, name.data(), len);
        words = 1 + unsigned((len + 1) / 2);
        break;
    }
    case WI_RID_ENCRYPTION:
        v[0] = ic->ic_flags & IEEE80211_F_PRIVACY ? 1 : 0;
        break;
    case WI_RID_MICROWAVE_OVEN:
        v[0] = 0;
        break;
    case WI_RID_ROAMING_MODE:
        v[0] = uint16_t(ic->ic_roaming);
        break;
    case WI_RID_CREATE_IBSS:
        v[0] = ic->ic_flags & IEEE80211_F_IBSSON ? 1 : 0;
        break;
    case WI_RID_RTS_THRESH:
        v[0] = ic->ic_rtsthreshold;
        break;
    case WI_RID_TX_RATE:
        v[0] =
            ic->ic_fixed_rate == -1
                ? 0
                : uint16_t(IEEE80211_RATE2MBS(ic->ic_sup_rates[ic->ic_curmode].rs_rates[ic->ic_fixed_rate]));
        break;
    case WI_RID_PROMISC:
        v[0] = ic->ic_ifp->if_flags & IFF_PROMISC ? 1 : 0;
        break;
    case WI_RID_DEFLT_CRYPT_KEYS: {
        // A caller without get-private authorisation gets a single zero word and success, not an
        // error.
        if (authorise(ic, KAUTH_NETWORK_INTERFACE_GET_PRIVATE, WLANIOC_GET_WI, wreq) != 0) {
            v[0] = 0;
            break;
        }
        wi_key* keys = reinterpret_cast<wi_key*>(v);
        for (unsigned i = 0; i < WLAN_WEP_NKID; i++) {
            const ieee80211_key* k = &ic_nw_keys(ic)[i];
            keys[i].wi_keylen = k->wk_keylen;
            // The record's key field is smaller than a key slot may be, so the bytes are limited
            // to WI_KEY_BYTES while wi_keylen reports the stored length.
            memcpy(keys[i].wi_keydat, k->wk_key, min<size_t>(k->wk_keylen, WI_KEY_BYTES));
        }
        words = WLAN_WEP_NKID * sizeof(wi_key) / 2;
        break;
    }
    case WI_RID_TX_CRYPT_KEY:
        v[0] = ic_def_txkey(ic);
        break;
    case WI_RID_CHANNEL_LIST: {
        uint8_t* bits = reinterpret_cast<uint8_t*>(v);
        for (unsigned n = 0; n <= IEEE80211_CHAN_MAX; n++)
            if (wlan_isset(ic->ic_chan_active, n) && (ic->ic_phytype != 0 || n > 0))
                wlan_setbit(bits, channel_bit(ic, n));
        words = WLAN_CHAN_BYTES / 2;
        break;
    }
    case WI_RID_SCAN_RES: {
        // The table is still changing while a scan runs, so the caller is told to come back later.
        if ((ic->ic_flags & (IEEE80211_F_SCAN | IEEE80211_F_ASCAN)) != 0)
            return EINPROGRESS;
        uint32_t count = 0;
        // The records start behind a 32-bit count that is known after the loop and is written
        // last. With no nodes, `off` stays at 4, `words` becomes 2 and wi_len 3.
        size_t off = sizeof(count);
        const size_t room = sizeof(wreq->wi_val);
        spin_guard held(ic->ic_scan.nt_nodelock);
        for (ieee80211_node* ni : ic->ic_scan.nt_node) {
            if (off + sizeof(wlan_ap_info) > room)
                break;
            wlan_ap_info ap = {};
            if (ic->ic_opmode == IEEE80211_M_HOSTAP) {
                ieee80211_addr_copy(ap.bssid, ni->ni_macaddr);
                ap.namelen = ic->ic_des_esslen;
                memcpy(ap.name, ic->ic_des_essid, sizeof(ap.name));
            } else {
                ieee80211_addr_copy(ap.bssid, ni->ni_bssid);
                ap.namelen = ni->ni_esslen;
                memcpy(ap.name, ni->ni_essid, sizeof(ap.name));
            }
            ap.channel = int32_t(ieee80211_chan2ieee(ic, ni->ni_chan));
            ap.signal = ic->ic_node_getrssi(ni);
            ap.capinfo = ni->ni_capinfo;
            ap.interval = ni->ni_intval;
            // Searches from the end of the rate list for a basic rate and takes the first one
            // found. Rates are in units of 500 kbit/s, so the factor 5 gives units of 100 kbit/s:
            // 22 becomes 110, or 11 Mbit/s.
            for (int i = ni->ni_rates.rs_nrates - 1; i >= 0; i--)
                if (ni->ni_rates.rs_rates[i] & IEEE80211_RATE_BASIC) {
                    ap.rate = (ni->ni_rates.rs_rates[i] & IEEE80211_RATE_VAL) * 5;
                    break;
                }
            memcpy(reinterpret_cast<uint8_t*>(v) + off, &ap, sizeof(ap));
            off += sizeof(ap);
            count++;
        }
        memcpy(v, &count, sizeof(count));
        words = unsigned((off + 1) / 2);
        break;
    }
    case WI_RID_CURRENT_SSID:
        // Outside the RUN state there is no current network. The cleared area then reads as a name
        // of length 0, and in the next case as a zero address.
        if (ic->ic_state == IEEE80211_S_RUN)
            essid(ic->ic_bss->ni_essid, ic->ic_bss->ni_esslen);
        break;
    case WI_RID_CURRENT_BSSID:
        if (ic->ic_state == IEEE80211_S_RUN)
            memcpy(v, ic->ic_bss->ni_bssid, WLAN_ADDR_LEN);
        words = WLAN_ADDR_LEN / 2;
        break;
    case WI_RID_COMMS_QUALITY:
        // Three words are returned, of which the signal strength is the middle one; the outer two
        // stay zero.
        v[1] = ic->ic_node_getrssi(ic->ic_bss);
        words = 3;
        break;
    case WI_RID_CUR_TX_RATE:
        v[0] = uint16_t(ieee80211_get_rate(ic->ic_bss) / 2);
        break;
    case WI_RID_CUR_BEACON_INT:
        v[0] = ic->ic_bss->ni_intval;
        break;
    case WI_RID_CUR_CHAN:
        v[0] = uint16_t(ieee80211_chan2ieee(ic, ic->ic_curchan));
        break;
    case WI_RID_IFACE_STATS:
    case WI_RID_SYSTEM_SCALE:
    case WI_RID_PRISM2:
    case WI_RID_STA_IDENTITY:
        words = 0;
        break;
    default:
        return EINVAL;
    }
    // wi_len also counts the type word, hence the 1. A single number gives 2, and a type with no
    // values gives 1.
    wreq->wi_len = uint16_t(words + 1);
    return 0;
}

// Applies one record. The first switch checks that a length is present for the types that need it,
// and the second checks the values and acts. Types that can't be set return EPERM or EINVAL from
// the second switch.
[[gnu::noinline]] static int wi_set(ieee80211com* ic, wi_request* wreq)
{
    // wi_len includes the type word, so 2 means one value. The test for 0 keeps the subtraction
    // from wrapping to a huge count.
    const unsigned nvalues = wreq->wi_len ? wreq->wi_len - 1u : 0;
    const uint16_t v0 = wreq->wi_val[0];
    auto one_value = [&]() { return nvalues == 1; };
    switch (wreq->wi_type) {
    case WI_RID_DESIRED_SSID:
    case WI_RID_OWN_SSID:
    case WI_RID_CHANNEL_LIST:
    case WI_RID_SCAN_REQ:
    case WI_RID_SCAN_APS:
    case WI_RID_NODENAME:
    case WI_RID_CURRENT_SSID:
    case WI_RID_CURRENT_BSSID:
    case WI_RID_COMMS_QUALITY:
    case WI_RID_CUR_TX_RATE:
    case WI_RID_CUR_BEACON_INT:
    case WI_RID_CUR_CHAN:
    case WI_RID_PROCFRAME:
    case WI_RID_IFACE_STATS:
    case WI_RID_PRISM2:
        // These types may come with a length of 0: some take no value, some check their own
        // length, and others are refused below with EPERM, which this check would otherwise hide
        // behind EINVAL.
        break;
    default:
        if (wreq->wi_len == 0)
            return EINVAL;
        break;
    }
    switch (wreq->wi_type) {
    case WI_RID_PORTTYPE: {
        if (!one_value())
            return EINVAL;
        int mode;
        switch (v0) {
        case IEEE80211_M_STA:
            mode = IEEE80211_M_STA;
            break;
        case IEEE80211_M_IBSS:
            if (!(ic->ic_caps & IEEE80211_C_IBSS))
                return EINVAL;
            mode = IEEE80211_M_IBSS;
            break;
        case IEEE80211_M_AHDEMO:
            if (ic->ic_phytype != 0 || !(ic->ic_caps & IEEE80211_C_AHDEMO))
                return EINVAL;
            mode = IEEE80211_M_AHDEMO;
            break;
        case IEEE80211_M_HOSTAP:
            if (!(ic->ic_caps & IEEE80211_C_HOSTAP))
                return EINVAL;
            mode = IEEE80211_M_HOSTAP;
            break;
        default:
            return EINVAL;
        }
        // Setting the mode already in use must not reset the hardware, which would interrupt a
        // working network.
        if (mode == ic->ic_opmode)
            return 0;
        ic->ic_opmode = mode;
        return reset(ic);
    }
    case WI_RID_DESIRED_SSID:
    case WI_RID_OWN_SSID: {
        const unsigned len = v0;
        // The count in front of the name must be covered by the words supplied. A name of 5 bytes
        // needs 3 words after the length word, so nvalues must be at least 4. An empty name needs
        // none.
        if (len > WLAN_NWID_LEN || (len + 1) / 2 > (nvalues ? nvalues - 1 : 0))
            return ENOSPC;
        // The rest of the buffer is cleared because the scan record in access point mode copies
        // ic_des_essid at full size, not just the valid bytes.
        memset(ic->ic_des_essid, 0, sizeof(ic->ic_des_essid));
        ic->ic_des_esslen = int(len);
        memcpy(ic->ic_des_essid, wreq->wi_val + 1, len);
        return restart(ic);
    }
    case WI_RID_OWN_CHNL:
        if (!one_value() || !chan_active(ic, v0))
            return EINVAL;
        ic->ic_ibss_chan = &ic->ic_channels[v0];
        // A monitor just needs its radio tuned again, so the driver's reset is enough. Other modes
        // have to set up the network on the new channel.
        return ic->ic_opmode == IEEE80211_M_MONITOR ? reset(ic) : restart(ic);
    case WI_RID_OWN_ATIM_WIN:
        return one_value() && v0 == 1 ? 0 : EINVAL;
    case WI_RID_CNFAUTHMODE:
        if (!one_value() || v0 > WLAN_AUTH_WPA)
            return EINVAL;
        ic->ic_bss->ni_authmode = uint8_t(v0);
        return restart(ic);
    case WI_RID_PROCFRAME:
        return EPERM;
    case WI_RID_FRAG_THRESH:
        if (!one_value() || v0 < WI_FRAG_MIN || v0 > WI_FRAG_MAX)
            return EINVAL;
        ic->ic_fragthreshold = v0;
        return reset(ic);
    case WI_RID_FRAG_THRESH_ANY:
        // Fragmentation needs a threshold above header and cipher header; the generic request's bounds hold.
        if (!one_value() || v0 < IEEE80211_FRAG_MIN || v0 > IEEE80211_FRAG_MAX)
            return EINVAL;
        ic->ic_fragthreshold = v0;
        return reset(ic);
    case WI_RID_PM_ENABLED:
        if (!one_value() || (v0 && !(ic->ic_caps & IEEE80211_C_PMGT)))
            return EINVAL;
        // The driver is reset when the flag really changes. Without the capability the feature can
        // still be turned off.
        return set_flags(ic, IEEE80211_F_PMGTON, v0) ? reset(ic) : 0;
    case WI_RID_MAX_SLEEP:
        if (!one_value())
            return EINVAL;
        ic->ic_lintval = v0;
        // The interval matters while power save is on; otherwise it is stored for later.
        return ic->ic_flags & IEEE80211_F_PMGTON ? reset(ic) : 0;
    case WI_RID_NODENAME:
        return EPERM;
    case WI_RID_ENCRYPTION:
        // Encryption can be turned on if WEP is available in hardware or as a module. Turning it
        // off needs neither.
        if (!one_value() ||
            (v0 && !(ic->ic_caps & IEEE80211_C_WEP) && !ieee80211_crypto_available(WLAN_CIPHER_WEP)))
            return EINVAL;
        return set_flags(ic, IEEE80211_F_PRIVACY, v0) ? restart(ic) : 0;
    case WI_RID_MICROWAVE_OVEN:
        return one_value() && v0 == 0 ? 0 : EINVAL;
    case WI_RID_ROAMING_MODE:
        if (!one_value() || v0 > IEEE80211_ROAMING_MANUAL)
            return EINVAL;
        ic->ic_roaming = v0;
        return 0;
    case WI_RID_CREATE_IBSS:
        if (!one_value())
            return EINVAL;
        if (v0) {
            if (!(ic->ic_caps & IEEE80211_C_IBSS))
                return EINVAL;
            if (ic->ic_flags & IEEE80211_F_IBSSON)
                return 0;
            ic->ic_flags |= IEEE80211_F_IBSSON;
            // Permission to create a network matters at once just for an interface that is
            // scanning for an ad hoc network at that moment, so no other state is disturbed.
            return ic->ic_opmode == IEEE80211_M_IBSS && ic->ic_state == IEEE80211_S_SCAN &&
                           up_and_running(ic->ic_ifp) && ic->ic_roaming == IEEE80211_ROAMING_AUTO
                       ? ENETRESET
                       : 0;
        }
        if (!(ic->ic_flags & IEEE80211_F_IBSSON))
            return 0;
        // With IEEE80211_F_SIBSS set as well, both flags are cleared together and a restart is
        // asked for. Otherwise clearing the permission is enough.
        if (ic->ic_flags & IEEE80211_F_SIBSS) {
            ic->ic_flags &= ~(IEEE80211_F_IBSSON | IEEE80211_F_SIBSS);
            return restart(ic);
        }
        ic->ic_flags &= ~IEEE80211_F_IBSSON;
        return 0;
    case WI_RID_RTS_THRESH:
        if (!one_value())
            return EINVAL;
        ic->ic_rtsthreshold = v0;
        return reset(ic);
    case WI_RID_TX_RATE: {
        if (!one_value())
            return EINVAL;
        if (v0 == 0) {
            ic->ic_fixed_rate = -1;
            return 0;
        }
        // The record gives Mbit/s and the tables use units of 500 kbit/s, so 11 becomes 22. The
        // comparison masks off the basic rate bit, as table entries may carry it.
        const int rate = 2 * v0;
        auto find = [&](unsigned mode) {
            const ieee80211_rateset* rs = &ic->ic_sup_rates[mode];
            for (unsigned i = 0; i < rs->rs_nrates; i++)
                if ((rs->rs_rates[i] & IEEE80211_RATE_VAL) == rate)
                    return int(i);
            return -1;
        };
        int index = -1;
        if (ic->ic_curmode == IEEE80211_MODE_AUTO) {
            // In automatic mode there is no single table to search, so the first supported PHY
            // mode that has the rate wins and becomes the current mode. That has to happen
            // together with the index, which has a meaning just in that mode's table.
            for (unsigned mode = IEEE80211_MODE_11A; mode < IEEE80211_MODE_MAX && index < 0; mode++)
                if ((ic->ic_modecaps & (1 << mode)) && (index = find(mode)) >= 0)
                    ic->ic_curmode = uint16_t(mode);
        } else {
            index = find(ic->ic_curmode);
        }
        if (index < 0)
            return EINVAL;
        ic->ic_fixed_rate = index;
        return reset(ic);
    }
    case WI_RID_PROMISC:
        if (!one_value())
            return EINVAL;
        if (v0)
            ic->ic_ifp->if_flags |= IFF_PROMISC;
        else
            ic->ic_ifp->if_flags &= uint16_t(~IFF_PROMISC);
        return reset(ic);
    case WI_RID_DEFLT_CRYPT_KEYS: {
        // nvalues counts 16-bit words and is doubled to compare with bytes. The whole key array
        // must be present, so no slot is read from words the caller didn't supply.
        if (nvalues * 2 < WLAN_WEP_NKID * sizeof(wi_key))
            return EINVAL;
        const wi_key* keys = reinterpret_cast<const wi_key*>(wreq->wi_val);
        // The record holds 14 key bytes: a longer length would reach into the next key.
        for (unsigned i = 0; i < WLAN_WEP_NKID; i++)
            if (keys[i].wi_keylen != 0 && (keys[i].wi_keylen < 5 || keys[i].wi_keylen > WI_KEY_BYTES))
                return EINVAL;
        // The lengths have all been checked by now, so a bad one in the last key can't leave the
        // first ones already replaced.
        ic->ic_crypto.cs_key_update_begin(ic);
        int error = 0;
        for (unsigned i = 0; i < WLAN_WEP_NKID; i++) {
            ieee80211_key* k = &ic_nw_keys(ic)[i];
            // In this record an empty entry deletes its slot, so the request describes the full
            // set of keys.
            if (keys[i].wi_keylen == 0) {
                (void)ieee80211_crypto_delkey(ic, k);
                continue;
            }
            k->wk_keyix = uint16_t(i);
            if (!ieee80211_crypto_newkey(ic, WLAN_CIPHER_WEP, IEEE80211_KEY_XMIT | IEEE80211_KEY_RECV, k)) {
                error = EINVAL;
                continue;
            }
            k->wk_keylen = uint8_t(keys[i].wi_keylen);
            memset(k->wk_key, 0, sizeof(k->wk_key));
            memcpy(k->wk_key, keys[i].wi_keydat, k->wk_keylen);
            if (!ieee80211_crypto_setkey(ic, k, ic->ic_myaddr))
                error = EINVAL;
        }
        ic->ic_crypto.cs_key_update_end(ic);
        return error ? error : restart(ic);
    }
    case WI_RID_TX_CRYPT_KEY:
        if (!one_value() || v0 >= WLAN_WEP_NKID)
            return EINVAL;
        ic_def_txkey(ic) = v0;
        return reset(ic);
    case WI_RID_SCAN_REQ:
    case WI_RID_CHANNEL_LIST: {
        // The two requests share a layout but differ in strictness. A scan silently ignores
        // channels that aren't active; a channel list may also take in available ones, and fails
        // with EPERM for a channel the hardware doesn't have.
        const bool scan = wreq->wi_type == WI_RID_SCAN_REQ;
        if (scan && ic->ic_opmode == IEEE80211_M_HOSTAP)
            return 0;
        const uint8_t* bits = reinterpret_cast<const uint8_t*>(wreq->wi_val);
        uint8_t wanted[WLAN_CHAN_BYTES] = {};
        // The second condition limits the bitmap to the words supplied. One value gives 16 bits,
        // which for PHY type 0 cover channels 1 to 16.
        for (unsigned bit = 0; bit < 256 && bit / 8 < nvalues * 2; bit++) {
            const int chan = chanlist_channel(ic, bit);
            if (chan < 0 || !wlan_isset(bits, bit))
                continue;
            if (wlan_isset(ic->ic_chan_active, unsigned(chan)))
                wlan_setbit(wanted, unsigned(chan));
            else if (!scan) {
                if (!wlan_isset(ic->ic_chan_avail, unsigned(chan)))
                    return EPERM;
                wlan_setbit(wanted, unsigned(chan));
            }
        }
        // No channel left would leave a scan nothing to visit, and each pass would start the next at once.
        bool any = false;
        for (uint8_t byte : wanted)
            any |= byte != 0;
        if (!any)
            return EINVAL;
        if (!up_and_running(ic->ic_ifp))
            return scan ? EINVAL : 0;
        // The active set is replaced after all checks, so a refused request leaves it unchanged.
        // As in start_scan(), the state goes back to INIT before a new scan.
        memcpy(ic->ic_chan_active, wanted, sizeof(wanted));
        ic->ic_state = IEEE80211_S_INIT;
        return scan ? ieee80211_new_state(ic, IEEE80211_S_SCAN, -1) : restart(ic);
    }
    case WI_RID_SCAN_APS:
        return start_scan(ic);
    case WI_RID_CURRENT_SSID:
    case WI_RID_CURRENT_BSSID:
    case WI_RID_COMMS_QUALITY:
    case WI_RID_CUR_TX_RATE:
    case WI_RID_CUR_BEACON_INT:
    case WI_RID_CUR_CHAN:
    case WI_RID_IFACE_STATS:
    case WI_RID_PRISM2:
        return EPERM;
    case WI_RID_SYSTEM_SCALE:
    case WI_RID_STA_IDENTITY:
        return EINVAL;
    default:
        return EINVAL;
    }
}

// Moves the record between user space and a heap buffer. A set copies nothing back; a get copies
// the whole record out, but not if wi_get() failed, so the caller's buffer then stays as it was.
static int wi_request_call(ieee80211com* ic, ioctl_word cmd, ifreq* ifr)
{
    kmem_ptr<wi_request> wreq;
    TRY(copyin(user_ptr<const void>(ifr->ifr_ifru.ifru_data), wreq.get(), sizeof(wi_request)));
    if (cmd == WLANIOC_SET_WI)
        return wi_set(ic, wreq.get());
    TRY(wi_get(ic, wreq.get()));
    return copyout(wreq.get(), user_ptr<void>(ifr->ifr_ifru.ifru_data), sizeof(wi_request));
}

static int copy_stats(ieee80211com* ic, ioctl_word cmd, ifreq* ifr)
{
    kmem_ptr<wlan_stats> stats;
    {
        // Raising the interrupt level keeps interrupt handlers from counting in the middle of the
        // copy. The level drops again before copyout, which may have to wait for a page.
        spl_guard vm(IPL_VM);
        *stats = ic->ic_stats;
    }
    const size_t len = min<size_t>(ifr->ifr_ifru.ifru_b.b_buflen, STATS_SIZE);
    TRY(copyout(stats.get(), user_ptr<void>(ifr->ifr_ifru.ifru_b.b_buf), len));
    // The counters are cleared after the copy has succeeded, so a bad buffer address doesn't lose
    // them.
    if (cmd == WLANIOC_GET_ZSTATS) {
        spl_guard vm(IPL_VM);
        ic->ic_stats = {};
    }
    return 0;
}

// Runs in two steps: the first switch asks for authorisation, the second dispatches. Small
// fixed-size requests find their structure directly in `data`; those that use ifru_data or i_data
// carry a user pointer and do their own copying. Unknown requests go on to ether_ioctl().
int ieee80211_ioctl(ieee80211com* ic, ioctl_word cmd, void* data)
{
    ifnet* ifp = ic->ic_ifp;
    ifreq* ifr = static_cast<ifreq*>(data);
    switch (cmd) {
    case WLANIOC_SET_POWER:
    case WLANIOC_SET_NWKEY:
    case WLANIOC_SET_CHANNEL:
    case WLANIOC_SET_BSSID:
    case WLANIOC_SET_NWID:
    case WLANIOC_SET:
    case WLANIOC_SET_WI:
    case WLANIOC_GET_ZSTATS:
    case OSIOCG80211ZSTATS:
        // Done once here, ahead of the dispatch, so the set handlers contain no check of their
        // own. A new request that changes state has to be added to this list. Reading and clearing
        // the counters is on it because of the clearing.
        TRY(authorise(ic, KAUTH_NETWORK_INTERFACE_SET_PRIVATE, cmd, data));
        break;
    default:
        break;
    }

    switch (cmd) {
    case SIOCSIFMEDIA:
        // A word this radio cannot take is a bad argument, as media change would find it.
        if (ifmedia_match(&ic->ic_media, ifr->ifr_ifru.ifru_media, ic->ic_media.ifm_mask) == nullptr)
            return EINVAL;
        return ifmedia_ioctl(ifp, ifr, &ic->ic_media, cmd);
    case SIOCGIFMEDIA:
        return ifmedia_ioctl(ifp, ifr, &ic->ic_media, cmd);
    case WLANIOC_SET_POWER:
        return set_power(ic, static_cast<wlan_power_req*>(data));
    case WLANIOC_GET_POWER: {
        wlan_power_req* power = static_cast<wlan_power_req*>(data);
        power->i_enabled = ic->ic_flags & IEEE80211_F_PMGTON ? 1 : 0;
        power->i_maxsleep = ic->ic_lintval;
        return 0;
    }
    case WLANIOC_SET_NWKEY:
        return set_nwkey(ic, static_cast<wlan_nwkey*>(data));
    case WLANIOC_GET_NWKEY:
        return get_nwkey(ic, static_cast<wlan_nwkey*>(data));
    case WLANIOC_SET_CHANNEL:
        return set_channel(ic, static_cast<wlan_chan_req*>(data));
    case WLANIOC_GET_CHANNEL:
        static_cast<wlan_chan_req*>(data)->i_channel = uint16_t(get_channel(ic));
        return 0;
    case WLANIOC_SET_BSSID: {
        static constexpr uint8_t zero[WLAN_ADDR_LEN] = {};
        const wlan_bssid_req* req = static_cast<wlan_bssid_req*>(data);
        ieee80211_addr_copy(ic->ic_des_bssid, req->i_bssid);
        // An all-zero address means "no particular access point". get_bssid() answers zeros when
        // the flag is clear, so the value can be read and set back.
        if (ieee80211_addr_eq(req->i_bssid, zero))
            ic->ic_flags &= ~IEEE80211_F_DESBSSID;
        else
            ic->ic_flags |= IEEE80211_F_DESBSSID;
        return ENETRESET;
    }
    case WLANIOC_GET_BSSID:
        get_bssid(ic, static_cast<wlan_bssid_req*>(data)->i_bssid);
        return 0;
    case WLANIOC_SET_NWID: {
        wlan_nwid nwid;
        TRY(copyin(user_ptr<const void>(ifr->ifr_ifru.ifru_data), &nwid, sizeof(nwid)));
        // The length is checked before it is used as the size of the copy into ic_des_essid.
        if (nwid.i_len > WLAN_NWID_LEN)
            return EINVAL;
        memset(ic->ic_des_essid, 0, sizeof(ic->ic_des_essid));
        ic->ic_des_esslen = nwid.i_len;
        memcpy(ic->ic_des_essid, nwid.i_nwid, nwid.i_len);
        return ENETRESET;
    }
    case WLANIOC_GET_NWID: {
        // Zeroed because the full structure is copied out, including the bytes behind a short
        // name.
        wlan_nwid nwid = {};
        if (ic->ic_state == IEEE80211_S_INIT || ic->ic_state == IEEE80211_S_SCAN) {
            nwid.i_len = uint8_t(ic->ic_des_esslen);
            memcpy(nwid.i_nwid, ic->ic_des_essid, nwid.i_len);
        } else {
            nwid.i_len = ic->ic_bss->ni_esslen;
            memcpy(nwid.i_nwid, ic->ic_bss->ni_essid, nwid.i_len);
        }
        return copyout(&nwid, user_ptr<void>(ifr->ifr_ifru.ifru_data), sizeof(nwid));
    }
    case WLANIOC_GET_STATS:
    case WLANIOC_GET_ZSTATS:
        return copy_stats(ic, cmd, ifr);
    case OSIOCG80211STATS:
    case OSIOCG80211ZSTATS:
        (void)module_autoload("compat_20", MODULE_CLASS_EXEC);
        // The older layout is handled by a compatibility module. Loading may fail, and its result
        // is ignored: if nothing has filled the hook, the call gives ENOSYS.
        return ieee80211_ioctl_20_hook.call_or(ENOSYS, ic, cmd, data);
    case WLANIOC_SET:
        return generic_set(ic, static_cast<wlan_request*>(data));
    case WLANIOC_GET:
        return generic_get(ic, static_cast<wlan_request*>(data));
    case WLANIOC_SET_WI:
    case WLANIOC_GET_WI:
        return wi_request_call(ic, cmd, ifr);
    case SIOCSIFMTU: {
        // Read as a signed number, so that a negative size falls below the minimum instead of
        // looking very large.
        const int32_t mtu = ifr->ifr_ifru.ifru_mtu;
        if (mtu < int32_t(IEEE80211_MTU_MIN) || mtu > int32_t(IEEE80211_MTU_MAX))
            return EINVAL;
        const int error = ifioctl_common(ifp, cmd, data);
        // The common code may ask for a restart after a change of size. That isn't needed here, so
        // the driver sees plain success.
        return error == ENETRESET ? 0 : error;
    }
    default:
        return ether_ioctl(ifp, cmd, data);
    }
}
