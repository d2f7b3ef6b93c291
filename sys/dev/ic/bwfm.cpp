// bwfm's core: the network interface, the task thread, and scanning, joining and keys through the
// firmware. The firmware scans, authenticates and associates by itself; the 802.11 layer's state machine
// follows its events.
#include "dev/ic/bwfm.h"

#include "abi/errno.h"
#include "abi/if_media.h"
#include "abi/sockio.h"
#include "arch/mips/cpu.h"
#include "arch/mips/intr.h"
#include "dev/ic/bwfm_reg.h"
#include "kern/alloc/kmem.h"
#include "kern/alloc/pool.h"
#include "kern/device/device.h"
#include "kern/log/printf.h"
#include "kern/sched/cpu.h"
#include "kern/sched/priority.h"
#include "kern/socket/mbuf.h"
#include "lib/string.h"
#include "net/bpf.h"
#include "net/if_ether.h"
#include "net80211/node.h"

namespace {

constexpr unsigned BWFM_TASK_POOL = 256;
constexpr int BWFM_PHY_OFDM = 2; // the stack numbers PHY types DS, FH, OFDM
constexpr uint32_t BWFM_CAPS = IEEE80211_C_WEP | IEEE80211_C_TKIP | IEEE80211_C_AES | IEEE80211_C_AES_CCM |
                               IEEE80211_C_PMGT | IEEE80211_C_SHSLOT | IEEE80211_C_SHPREAMBLE |
                               IEEE80211_C_WPA1 | IEEE80211_C_WPA2;
static_assert(BWFM_CAPS == 0x0180c20f);
constexpr uint16_t BWFM_CHAN_2GHZ =
    IEEE80211_CHAN_2GHZ | IEEE80211_CHAN_CCK | IEEE80211_CHAN_OFDM | IEEE80211_CHAN_DYN;
constexpr uint16_t BWFM_CHAN_5GHZ = IEEE80211_CHAN_A;

constexpr uint8_t bwfm_2ghz_channels[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
constexpr uint8_t bwfm_5ghz_channels[] = {34,  36,  38,  40,  42,  44,  46,  48,  52,  56,
                                          60,  64,  100, 104, 108, 112, 116, 120, 124, 128,
                                          132, 136, 140, 144, 149, 153, 157, 161, 165};
static_assert(sizeof bwfm_5ghz_channels == 29);

constexpr uint8_t bwfm_join_pref[8] = {4, 2, 8, 1, 1, 2, 0, 0};
constexpr uint32_t BWFM_SCAN_CHANNEL_TIME = 40, BWFM_SCAN_UNASSOC_TIME = 40, BWFM_SCAN_PASSIVE_TIME = 120;

// The events each mode listens to: bit n of byte n / 8 enables event n.
constexpr uint8_t BWFM_EVENTS_STA[BWFM_EVENT_MASK_LEN] = {0xa9, 0x08, 0x01, 0, 0, 0, 0x40, 0, 0x20};
constexpr uint8_t BWFM_EVENTS_AP[BWFM_EVENT_MASK_LEN] = {0x50, 0x15, 0, 0, 0, 0, 0, 0, 0x20};

// The fields of a media word that the station information refines.
constexpr int IFM_SUBTYPE_MASK = 0x1f, IFM_MODE_MASK = IFM_MMASK;
constexpr int IFM_IEEE80211_MCS = 0x18, IFM_IEEE80211_VHT = 0x19;
constexpr int IFM_IEEE80211_11NA = 5 << 16, IFM_IEEE80211_11NG = 6 << 16, IFM_IEEE80211_11AC = 7 << 16;

constexpr uint8_t WPA_OUI_TYPE[4] = {0x00, 0x50, 0xf2, 0x01};
constexpr uint8_t WPA_CIPHER_TKIP[4] = {0x00, 0x50, 0xf2, 0x02},
                  WPA_CIPHER_CCMP[4] = {0x00, 0x50, 0xf2, 0x04};
constexpr uint8_t RSN_CIPHER_TKIP[4] = {0x00, 0x0f, 0xac, 0x02},
                  RSN_CIPHER_CCMP[4] = {0x00, 0x0f, 0xac, 0x04};

const char* xname(bwfm_softc* sc) { return device_xname(sc->sc_dev); }
ifnet* ifp_of(bwfm_softc* sc) { return &sc->sc_ec.ec_if; }

int bwfm_init(ifnet* ifp);
void bwfm_stop(ifnet* ifp, int disable);

// The task thread

void bwfm_scan(bwfm_softc* sc)
{
    (void)bwfm_fwvar_cmd_set_int(sc, int(BWFM_C_SET_PASSIVE_SCAN), 1);
    bwfm_escan_params params = {};
    params.version = BWFM_ESCAN_REQ_VERSION;
    params.action = WL_ESCAN_ACTION_START;
    params.sync_id = BWFM_ESCAN_SYNC_ID;
    memset(params.bssid, 0xff, sizeof params.bssid);
    params.bss_type = DOT11_BSSTYPE_ANY;
    params.scan_type = 0;
    params.nprobes = 0xffffffff;
    params.active_time = 0xffffffff;
    params.passive_time = 0xffffffff;
    params.home_time = 0xffffffff;
    params.channel_num = 0;
    (void)bwfm_fwvar_var_set_data(sc, "escan", &params, sizeof params);
}

// The cipher the BSS's element asks for: the first pairwise suite of an RSN element with WPA2 on, or of a
// WPA element with WPA1 on.
uint32_t wpa_cipher(const ieee80211com* ic, const uint8_t* ie, size_t len)
{
    if (ie[0] == IEEE80211_ELEMID_RSN) {
        if (len < 14 || !(ic->ic_flags & IEEE80211_F_WPA2))
            return 0;
        if (memcmp(ie + 10, RSN_CIPHER_TKIP, 4) == 0)
            return BWFM_WSEC_TKIP;
        if (memcmp(ie + 10, RSN_CIPHER_CCMP, 4) == 0)
            return BWFM_WSEC_AES;
        return 0;
    }
    if (len < 12 || ie[1] < 4 || !(ic->ic_flags & IEEE80211_F_WPA1) || memcmp(ie + 2, WPA_OUI_TYPE, 4) != 0)
        return 0;
    if (memcmp(ie + 8, WPA_CIPHER_TKIP, 4) == 0)
        return BWFM_WSEC_TKIP;
    if (memcmp(ie + 8, WPA_CIPHER_CCMP, 4) == 0)
        return BWFM_WSEC_AES;
    return 0;
}

void bwfm_connect(bwfm_softc* sc)
{
    ieee80211com* ic = &sc->sc_ic;
    ieee80211_node* ni = ic->ic_bss;
    if (!(ic->ic_flags & IEEE80211_F_WPA)) {
        (void)bwfm_fwvar_var_set_int(sc, "wpa_auth", BWFM_WPA_AUTH_DISABLED);
        (void)bwfm_fwvar_var_set_int(sc, "wsec", 0);
    } else {
        uint32_t wsec = 0;
        if (ic->ic_opt_ie && ic->ic_opt_ie_len > 0) {
            (void)bwfm_fwvar_var_set_data(sc, "wpaie", ic->ic_opt_ie, ic->ic_opt_ie_len);
            wsec = wpa_cipher(ic, ic->ic_opt_ie, ic->ic_opt_ie_len);
        }
        uint32_t auth = 0;
        if (ic->ic_flags & IEEE80211_F_WPA1)
            auth |= BWFM_WPA_AUTH_WPA_PSK;
        if (ic->ic_flags & IEEE80211_F_WPA2)
            auth |= BWFM_WPA_AUTH_WPA2_PSK;
        (void)bwfm_fwvar_var_set_int(sc, "wpa_auth", auth);
        (void)bwfm_fwvar_var_set_int(sc, "wsec", wsec);
    }
    (void)bwfm_fwvar_var_set_int(sc, "auth", 0);
    (void)bwfm_fwvar_var_set_int(sc, "mfp", 0);

    // An SSID of all 32 bytes is left unjoined, as the firmware interface has always done.
    if (ni->ni_esslen == 0 || ni->ni_esslen >= WLAN_NWID_LEN)
        return;
    bwfm_ext_join_params join = {};
    join.ssid_len = ni->ni_esslen;
    memcpy(join.ssid, ni->ni_essid, ni->ni_esslen);
    join.scan_type = BWFM_JOIN_SCAN_TYPE_DEFAULT;
    join.nprobes = 0xffffffff;
    join.active_time = 0xffffffff;
    join.passive_time = 0xffffffff;
    join.home_time = 0xffffffff;
    memcpy(join.bssid, ni->ni_bssid, WLAN_ADDR_LEN);
    join.channel_num = 0;
    if (bwfm_fwvar_var_set_data(sc, "join", &join, sizeof join) == 0)
        return;
    bwfm_join_params fallback = {};
    fallback.ssid_len = ni->ni_esslen;
    memcpy(fallback.ssid, ni->ni_essid, ni->ni_esslen);
    memcpy(fallback.bssid, ni->ni_bssid, WLAN_ADDR_LEN);
    (void)bwfm_fwvar_cmd_set_data(sc, int(BWFM_C_SET_SSID), &fallback, sizeof fallback);
}

void bwfm_newstate_cb(bwfm_softc* sc, ieee80211_state state, int arg)
{
    ieee80211com* ic = &sc->sc_ic;
    spl_guard vm(IPL_VM);
    if (state == IEEE80211_S_SCAN && ic->ic_state != IEEE80211_S_SCAN)
        bwfm_scan(sc);
    else if (state == IEEE80211_S_AUTH)
        bwfm_connect(sc);
    (void)sc->sc_newstate(ic, state, arg);
}

bool is_group_address(const uint8_t* mac) { return mac[0] & 1; }

void bwfm_key_set_cb(bwfm_softc* sc, const bwfm_task_key& k)
{
    bwfm_wsec_key wsec = {};
    wsec.index = k.keyix;
    wsec.len = k.keylen;
    memcpy(wsec.data, k.key, sizeof wsec.data);
    const bool wep = k.cipher == WLAN_CIPHER_WEP;
    if ((k.flags & IEEE80211_KEY_GROUP) || wep)
        wsec.flags = BWFM_PRIMARY_KEY;
    else if (!is_group_address(k.mac))
        memcpy(wsec.ea, k.mac, WLAN_ADDR_LEN);
    uint32_t bit;
    switch (k.cipher) {
    case WLAN_CIPHER_WEP:
        if (k.keylen == 5)
            wsec.algo = BWFM_CRYPTO_ALGO_WEP1;
        else if (k.keylen == 13)
            wsec.algo = BWFM_CRYPTO_ALGO_WEP128;
        else
            return;
        bit = BWFM_WSEC_WEP;
        break;
    case WLAN_CIPHER_TKIP:
        wsec.algo = BWFM_CRYPTO_ALGO_TKIP;
        bit = BWFM_WSEC_TKIP;
        break;
    case WLAN_CIPHER_AES_CCM:
        wsec.algo = BWFM_CRYPTO_ALGO_AES_CCM;
        bit = BWFM_WSEC_AES;
        break;
    default: {
        static const char* const names[WLAN_CIPHER_MAX] = {"WEP",     "TKIP", "AES-OCB", "AES-CCM",
                                                           "TKIPMIC", "CKIP", "NONE"};
        printf("%s: %s: cipher %s not supported\n", xname(sc), "bwfm_key_set_cb",
               k.cipher < WLAN_CIPHER_MAX ? names[k.cipher] : "unknown");
        return;
    }
    }
    if (bwfm_fwvar_var_set_data(sc, "wsec_key", &wsec, sizeof wsec) != 0)
        return;
    (void)bwfm_fwvar_var_set_int(sc, "wpa_auth", BWFM_WPA_AUTH_WPA2_PSK);
    uint32_t current = 0;
    (void)bwfm_fwvar_var_get_int(sc, "wsec", &current);
    (void)bwfm_fwvar_var_set_int(sc, "wsec", current | bit);
}

void bwfm_key_delete_cb(bwfm_softc* sc, const bwfm_task_key& k)
{
    bwfm_wsec_key wsec = {};
    wsec.index = k.keyix;
    wsec.flags = BWFM_PRIMARY_KEY;
    (void)bwfm_fwvar_var_set_data(sc, "wsec_key", &wsec, sizeof wsec);
}

void bwfm_task(work* item, void*)
{
    auto* t = reinterpret_cast<bwfm_task_entry*>(item);
    bwfm_softc* sc = t->t_sc;
    switch (t->t_cmd) {
    case BWFM_TASK_NEWSTATE:
        bwfm_newstate_cb(sc, t->t_u.newstate.state, t->t_u.newstate.arg);
        break;
    case BWFM_TASK_KEY_SET:
        bwfm_key_set_cb(sc, t->t_u.key);
        break;
    case BWFM_TASK_KEY_DELETE:
        bwfm_key_delete_cb(sc, t->t_u.key);
        break;
    case BWFM_TASK_RX_EVENT:
        bwfm_rx_event_cb(sc, t->t_u.event);
        break;
    default:
        panic("bwfm: unknown task command %d", t->t_cmd);
    }
    pool_cache_put(sc->sc_freetask, t);
}

// The 802.11 layer's hooks: each only queues work.

int bwfm_newstate(ieee80211com* ic, ieee80211_state state, int arg)
{
    auto* sc = static_cast<bwfm_softc*>(ic->ic_ifp->if_softc);
    bwfm_task_entry* t = bwfm_task_get(sc);
    if (t == nullptr)
        return EIO;
    t->t_cmd = BWFM_TASK_NEWSTATE;
    t->t_u.newstate.state = state;
    t->t_u.newstate.arg = arg;
    bwfm_task_queue(sc, t);
    return 0;
}

void bwfm_newassoc(ieee80211_node* ni, int) { ni->ni_txrate = 0; }

int bwfm_send_mgmt(ieee80211com*, ieee80211_node*, int, int) { return 0; } // the firmware sends its own

void bwfm_recv_mgmt(ieee80211com*, mbuf*, ieee80211_node*, int, int, uint32_t) {}

bwfm_task_key copy_key(const ieee80211_key* k, const uint8_t* mac)
{
    bwfm_task_key copy = {};
    copy.keyix = k->wk_keyix;
    copy.flags = k->wk_flags;
    copy.keylen = k->wk_keylen;
    copy.cipher = k->wk_cipher ? uint8_t(k->wk_cipher->ic_cipher) : WLAN_CIPHER_NONE;
    memcpy(copy.key, k->wk_key, min(sizeof copy.key, sizeof k->wk_key));
    if (mac)
        memcpy(copy.mac, mac, WLAN_ADDR_LEN);
    return copy;
}

int bwfm_key_set(ieee80211com* ic, const ieee80211_key* k, const uint8_t mac[WLAN_ADDR_LEN])
{
    auto* sc = static_cast<bwfm_softc*>(ic->ic_ifp->if_softc);
    bwfm_task_entry* t = bwfm_task_get(sc);
    if (t == nullptr)
        return 0;
    t->t_cmd = BWFM_TASK_KEY_SET;
    t->t_u.key = copy_key(k, mac);
    bwfm_task_queue(sc, t);
    return 1;
}

int bwfm_key_delete(ieee80211com* ic, const ieee80211_key* k)
{
    auto* sc = static_cast<bwfm_softc*>(ic->ic_ifp->if_softc);
    bwfm_task_entry* t = bwfm_task_get(sc);
    if (t == nullptr)
        return 0;
    t->t_cmd = BWFM_TASK_KEY_DELETE;
    t->t_u.key = copy_key(k, nullptr);
    bwfm_task_queue(sc, t);
    return 1;
}

int bwfm_media_change(ifnet*) { return 0; }

// The interface

// A frame the bus could not take goes back to the head of the send queue, under the queue's lock.
void requeue_front(if_send_queue* q, mbuf* m)
{
    if (q->ifq_lock) {
        spin_guard held(q->ifq_lock);
        ifq_put_front(q, m);
    } else {
        spl_guard net(IPL_NET);
        ifq_put_front(q, m);
    }
}

void bwfm_start(ifnet* ifp)
{
    auto* sc = static_cast<bwfm_softc*>(ifp->if_softc);
    ieee80211com* ic = &sc->sc_ic;
    if ((ifp->if_flags & (IFF_RUNNING | IFF_OACTIVE)) != IFF_RUNNING)
        return;
    // The request sleeps: a start from the deferred-start soft interrupt leaves it to the next from a thread.
    if (sc->sc_pm_pending && !cpu_intr_p() && !cpu_softintr_p()) {
        sc->sc_pm_pending = 0;
        if (bwfm_fwvar_cmd_set_int(sc, int(BWFM_C_SET_PM), sc->sc_pm))
            printf("%s: could not set power\n", xname(sc));
    }
    for (;;) {
        // The firmware sends its own management frames. Each the stack queued holds a reference to its
        // node, which goes with the frame.
        ieee80211_drain_ifq(&ic->ic_mgtq);
        // The level keeps the bus's completions, which free frames and clear output-active, from running
        // between the check and the flag, or between the hand-over and the tap.
        spl_guard vm(IPL_VM);
        if (sc->sc_bus_ops->bs_txcheck(sc)) {
            ifp->if_flags |= IFF_OACTIVE;
            return;
        }
        mbuf* m = ifq_dequeue(&ifp->if_snd);
        if (m == nullptr)
            return;
        // The bus hands the firmware the access category the stack gives the frame. The firmware keeps the
        // stations' nodes, so it is classified for the bss node: a station's access point.
        if (!ieee80211_tx_classify(ic, m, ic->ic_bss))
            continue;
        const int error = sc->sc_bus_ops->bs_txdata(sc, &m);
        if (error == ENOBUFS) {
            requeue_front(&ifp->if_snd, m);
            ifp->if_flags |= IFF_OACTIVE;
            return;
        }
        if (error) {
            if_statinc(ifp, if_oerrors);
            m_freem(m);
            continue;
        }
        if (m) // null when the bus could not start its transfer and freed the frame
            bpf_mtap(ifp, m, BPF_TAP_OUT);
    }
}

void bwfm_watchdog(ifnet* ifp)
{
    auto* sc = static_cast<bwfm_softc*>(ifp->if_softc);
    ifp->if_timer = 0;
    ieee80211_watchdog(&sc->sc_ic);
}

int bwfm_init(ifnet* ifp)
{
    auto* sc = static_cast<bwfm_softc*>(ifp->if_softc);
    ieee80211com* ic = &sc->sc_ic;
    if (bwfm_fwvar_var_set_int(sc, "mpc", 1)) {
        printf("%s: could not set mpc\n", xname(sc));
        return EIO;
    }
    if (bwfm_fwvar_var_set_data(sc, "join_pref", bwfm_join_pref, sizeof bwfm_join_pref)) {
        printf("%s: could not set join pref\n", xname(sc));
        return EIO;
    }
    uint8_t events[BWFM_EVENT_MASK_LEN] = {};
    if (ic->ic_opmode == IEEE80211_M_STA)
        memcpy(events, BWFM_EVENTS_STA, sizeof events);
    else if (ic->ic_opmode == IEEE80211_M_HOSTAP)
        memcpy(events, BWFM_EVENTS_AP, sizeof events);
    if (bwfm_fwvar_var_set_data(sc, "event_msgs", events, sizeof events)) {
        printf("%s: could not set event mask\n", xname(sc));
        return EIO;
    }
    if (bwfm_fwvar_cmd_set_int(sc, int(BWFM_C_SET_SCAN_CHANNEL_TIME), BWFM_SCAN_CHANNEL_TIME)) {
        printf("%s: could not set scan channel time\n", xname(sc));
        return EIO;
    }
    if (bwfm_fwvar_cmd_set_int(sc, int(BWFM_C_SET_SCAN_UNASSOC_TIME), BWFM_SCAN_UNASSOC_TIME)) {
        printf("%s: could not set scan unassoc time\n", xname(sc));
        return EIO;
    }
    if (bwfm_fwvar_cmd_set_int(sc, int(BWFM_C_SET_SCAN_PASSIVE_TIME), BWFM_SCAN_PASSIVE_TIME)) {
        printf("%s: could not set scan passive time\n", xname(sc));
        return EIO;
    }
    sc->sc_pm = (ic->ic_flags & IEEE80211_F_PMGTON) && ic->ic_opmode != IEEE80211_M_HOSTAP ? BWFM_PM_FAST
                                                                                           : BWFM_PM_OFF;
    sc->sc_pm_pending = 1;

    (void)bwfm_fwvar_var_set_int(sc, "txbf", 1);
    (void)bwfm_fwvar_cmd_set_int(sc, int(BWFM_C_UP), 0);
    (void)bwfm_fwvar_cmd_set_int(sc, int(BWFM_C_SET_INFRA), 1);
    (void)bwfm_fwvar_cmd_set_int(sc, int(BWFM_C_SET_AP), 0);
    for (const char* var : {"arp_ol", "arpoe", "ndoe", "toe"})
        (void)bwfm_fwvar_var_set_int(sc, var, 0);
    (void)bwfm_fwvar_var_set_int(sc, "allmulti", 1);
    (void)bwfm_fwvar_cmd_set_int(sc, int(BWFM_C_SET_PROMISC), ifp->if_flags & IFF_PROMISC ? 1 : 0);
    (void)bwfm_fwvar_var_set_int(sc, "sup_wpa", 0);

    ifp->if_flags &= uint16_t(~IFF_OACTIVE);
    ifp->if_flags |= IFF_RUNNING;
    if (ic->ic_opmode == IEEE80211_M_MONITOR)
        (void)ieee80211_new_state(ic, IEEE80211_S_RUN, -1);
    else if (ic->ic_roaming != IEEE80211_ROAMING_MANUAL)
        (void)ieee80211_new_state(ic, IEEE80211_S_SCAN, -1);
    return 0;
}

void bwfm_stop(ifnet* ifp, int)
{
    auto* sc = static_cast<bwfm_softc*>(ifp->if_softc);
    ieee80211com* ic = &sc->sc_ic;
    KASSERT(mutex_owned(ifp->if_ioctl_lock)); // requests and the detach alike
    ifp->if_timer = 0;
    ifp->if_flags &= uint16_t(~(IFF_RUNNING | IFF_OACTIVE));
    (void)ieee80211_new_state(ic, IEEE80211_S_INIT, -1);
    const bwfm_join_params none = {};
    (void)bwfm_fwvar_cmd_set_data(sc, int(BWFM_C_SET_SSID), &none, sizeof none);
    (void)bwfm_fwvar_cmd_set_int(sc, int(BWFM_C_SET_PM), BWFM_PM_OFF);
    (void)bwfm_fwvar_cmd_set_int(sc, int(BWFM_C_DOWN), 1);
    (void)bwfm_fwvar_cmd_set_int(sc, int(BWFM_C_SET_AP), 0);
    (void)bwfm_fwvar_cmd_set_int(sc, int(BWFM_C_SET_INFRA), 0);
    (void)bwfm_fwvar_cmd_set_int(sc, int(BWFM_C_UP), 1);
    (void)bwfm_fwvar_cmd_set_int(sc, int(BWFM_C_SET_PM), BWFM_PM_FAST);
    (void)bwfm_fwvar_var_set_int(sc, "mpc", 1);
    if (sc->sc_bus_ops->bs_stop)
        sc->sc_bus_ops->bs_stop(sc);
    sc->sc_pm_pending = 1;
}

// The rate the firmware uses with the access point, in the active media word.
void bwfm_get_sta_info(bwfm_softc* sc, ifmediareq* ifmr)
{
    ieee80211com* ic = &sc->sc_ic;
    ieee80211_node* ni = ic->ic_bss;
    auto* sta = static_cast<bwfm_sta_info*>(kmem_zalloc(sizeof(bwfm_sta_info), KM_SLEEP));
    memcpy(sta, ni->ni_macaddr, WLAN_ADDR_LEN);
    const int error = bwfm_fwvar_var_get_data(sc, "sta_info", sta, sizeof *sta);
    const uint32_t flags = sta->flags;
    const bool usable = error == 0 && memcmp(sta->ea, ni->ni_macaddr, WLAN_ADDR_LEN) == 0 &&
                        sta->ver >= BWFM_STA_VER_4 && (flags & BWFM_STA_ASSOC) &&
                        uint32_t(sta->tx_rate) != BWFM_STA_RATE_UNKNOWN;
    kmem_free(sta, sizeof *sta);
    if (!usable)
        return;
    int word = ifmr->ifm_active;
    if (flags & BWFM_STA_VHT_CAP) {
        word = (word & ~(IFM_SUBTYPE_MASK | IFM_MODE_MASK)) | IFM_IEEE80211_VHT | IFM_IEEE80211_11AC;
    } else if (flags & BWFM_STA_N_CAP) {
        word = (word & ~(IFM_SUBTYPE_MASK | IFM_MODE_MASK)) | IFM_IEEE80211_MCS |
               (ieee80211_is_chan_2ghz(ic->ic_curchan) ? IFM_IEEE80211_11NG : IFM_IEEE80211_11NA);
    }
    ifmr->ifm_active = word;
}

int bwfm_ioctl(ifnet* ifp, ioctl_word command, void* data)
{
    auto* sc = static_cast<bwfm_softc*>(ifp->if_softc);
    ieee80211com* ic = &sc->sc_ic;
    spl_guard vm(IPL_VM);
    int error;
    if (command == SIOCSIFFLAGS) {
        const uint16_t before = ifp->if_flags;
        error = ifioctl_common(ifp, command, data);
        if (error == 0) {
            const uint16_t now = ifp->if_flags;
            if ((now & IFF_UP) && !(now & IFF_RUNNING) && !(before & IFF_UP)) {
                error = bwfm_init(ifp);
                if (error)
                    ifp->if_flags &= uint16_t(~IFF_UP); // a failed up leaves the interface down
            } else if ((now & IFF_RUNNING) && !(now & IFF_UP) && (before & IFF_UP))
                bwfm_stop(ifp, 1);
        }
    } else if (command == SIOCADDMULTI || command == SIOCDELMULTI) {
        error = ether_ioctl(ifp, command, data);
        if (error == ENETRESET)
            error = 0; // every multicast frame is delivered already
    } else if (command == SIOCGIFMEDIA) {
        error = ieee80211_ioctl(ic, command, data);
        if (error == 0 && ic->ic_state == IEEE80211_S_RUN)
            bwfm_get_sta_info(sc, static_cast<ifmediareq*>(data));
    } else {
        error = ieee80211_ioctl(ic, command, data);
    }
    if (error == ENETRESET) {
        if ((ifp->if_flags & (IFF_UP | IFF_RUNNING)) == (IFF_UP | IFF_RUNNING))
            (void)bwfm_init(ifp);
        error = 0;
    }
    return error;
}

void setup_channels(bwfm_softc* sc, uint32_t band)
{
    ieee80211com* ic = &sc->sc_ic;
    switch (band) {
    case BWFM_BAND_5G:
        ic->ic_sup_rates[IEEE80211_MODE_11A] = ieee80211_std_rateset_11a;
        for (uint8_t n : bwfm_5ghz_channels) {
            ic->ic_channels[n].ic_freq = uint16_t(ieee80211_ieee2mhz(n, IEEE80211_CHAN_5GHZ));
            ic->ic_channels[n].ic_flags = BWFM_CHAN_5GHZ;
        }
        break;
    case BWFM_BAND_2G:
        ic->ic_sup_rates[IEEE80211_MODE_11B] = ieee80211_std_rateset_11b;
        ic->ic_sup_rates[IEEE80211_MODE_11G] = ieee80211_std_rateset_11g;
        for (uint8_t n : bwfm_2ghz_channels) {
            ic->ic_channels[n].ic_freq = uint16_t(ieee80211_ieee2mhz(n, IEEE80211_CHAN_2GHZ));
            ic->ic_channels[n].ic_flags = BWFM_CHAN_2GHZ;
        }
        break;
    default:
        printf("%s: unsupported band 0x%x\n", xname(sc), band);
        break;
    }
}

} // namespace

bwfm_task_entry* bwfm_task_get(bwfm_softc* sc)
{
    if (sc->sc_taskq == nullptr)
        return nullptr; // detaching
    auto* t = pool_cache_get<bwfm_task_entry>(sc->sc_freetask, PR_NOWAIT);
    if (t == nullptr) {
        printf("%s: no free tasks\n", xname(sc));
        return nullptr;
    }
    *t = {};
    t->t_sc = sc;
    return t;
}

void bwfm_task_queue(bwfm_softc* sc, bwfm_task_entry* t)
{
    workqueue_enqueue(sc->sc_taskq, &t->t_work, nullptr);
}

void bwfm_attach(bwfm_softc* sc)
{
    ieee80211com* ic = &sc->sc_ic;
    ifnet* ifp = ifp_of(sc);
    mutex_init(&sc->sc_ctl_lock, MUTEX_DEFAULT, IPL_NONE);
    if (workqueue_create(&sc->sc_taskq, xname(sc), bwfm_task, sc, PRI_NONE, IPL_VM, 0) != 0) {
        printf("%s: could not create workqueue\n", xname(sc));
        return;
    }
    sc->sc_freetask = pool_cache_init(sizeof(bwfm_task_entry), 0, 0, 0, "bwfmtask", nullptr, IPL_VM, nullptr,
                                      nullptr, nullptr);
    pool_cache_prime(sc->sc_freetask, BWFM_TASK_POOL);

    (void)bwfm_fwvar_cmd_set_int(sc, int(BWFM_C_DOWN), 1);
    uint32_t io_type = 0;
    if (bwfm_fwvar_cmd_get_int(sc, int(BWFM_C_GET_VERSION), &io_type)) {
        printf("%s: could not read io type\n", xname(sc));
        return;
    }
    sc->sc_io_type = uint8_t(io_type);
    if (bwfm_fwvar_var_get_data(sc, "cur_etheraddr", ic->ic_myaddr, sizeof ic->ic_myaddr)) {
        printf("%s: could not read mac address\n", xname(sc));
        return;
    }
    printf("%s: address %s\n", xname(sc), ether_sprintf(ic->ic_myaddr));
    bwfm_process_blob(sc, "clmload", &sc->sc_clm);
    bwfm_process_blob(sc, "txcapload", &sc->sc_txcap);
    bwfm_process_blob(sc, "calload", &sc->sc_cal);

    {
        char* version = static_cast<char*>(kmem_zalloc(256, KM_SLEEP));
        if (bwfm_fwvar_var_get_data(sc, "ver", version, 256) == 0) {
            version[255] = 0;
            printf("%s: %s", xname(sc), version);
        }
        kmem_free(version, 256);
    }

    ic->ic_ifp = ifp;
    ic->ic_phytype = BWFM_PHY_OFDM;
    ic->ic_opmode = IEEE80211_M_STA;
    ic->ic_state = IEEE80211_S_INIT;
    ic->ic_ibss_chan = &ic->ic_channels[0];
    ic->ic_caps = BWFM_CAPS;

    le32 bands[3] = {};
    if (bwfm_fwvar_cmd_get_data(sc, int(BWFM_C_GET_BANDLIST), bands, sizeof bands)) {
        printf("%s: couldn't get supported band list\n", xname(sc));
        return;
    }
    const uint32_t count = min(uint32_t(bands[0]), 2u);
    for (uint32_t i = 1; i <= count; i++)
        setup_channels(sc, bands[i]);

    ifp->if_softc = sc;
    ifp->if_flags = IFF_BROADCAST | IFF_SIMPLEX | IFF_MULTICAST;
    ifp->if_init = bwfm_init;
    ifp->if_ioctl = bwfm_ioctl;
    ifp->if_start = bwfm_start;
    ifp->if_stop = bwfm_stop;
    ifp->if_watchdog = bwfm_watchdog;
    ifp->if_snd.ifq_maxlen = IFQ_MAXLEN;
    strlcpy(ifp->if_xname, xname(sc), sizeof ifp->if_xname);

    if_initialize(ifp);
    ieee80211_ifattach(ic);
    sc->sc_newstate = ic->ic_newstate;
    ic->ic_newstate = bwfm_newstate;
    ic->ic_newassoc = bwfm_newassoc;
    ic->ic_send_mgmt = bwfm_send_mgmt;
    ic->ic_recv_mgmt = bwfm_recv_mgmt;
    ic->ic_crypto.cs_key_set = bwfm_key_set;
    ic->ic_crypto.cs_key_delete = bwfm_key_delete;
    (void)if_percpuq_create(ifp);
    if_deferred_start_init(ifp, nullptr);
    if_register(ifp);
    ieee80211_media_init(ic, bwfm_media_change, ieee80211_media_status);
    ieee80211_announce(ic);
    sc->sc_attached = 1;
}

int bwfm_detach(bwfm_softc* sc, int)
{
    ifnet* ifp = ifp_of(sc);
    const bool attached = sc->sc_attached;
    sc->sc_attached = 0; // receive completions drop what still arrives
    if (attached) {
        // Under the ioctl lock, where the interface's requests run the driver, so that this stop does not
        // overlap one an unplug woke.
        if_mark_detaching(ifp);
        mutex_guard held(ifp->if_ioctl_lock);
        if (ifp->if_flags & IFF_RUNNING)
            bwfm_stop(ifp, 1);
    }
    // What is queued runs while the interface still exists; nothing is queued after.
    if (sc->sc_taskq) {
        workqueue_destroy(std::exchange(sc->sc_taskq, nullptr));
    }
    if (attached) {
        ieee80211_ifdetach(&sc->sc_ic);
        if_detach(ifp);
    }
    if (sc->sc_freetask) {
        pool_cache_destroy(sc->sc_freetask);
        sc->sc_freetask = nullptr;
    }
    mutex_destroy(&sc->sc_ctl_lock);
    return 0;
}

void bwfm_rx(bwfm_softc* sc, mbuf* m)
{
    ifnet* ifp = ifp_of(sc);
    if (!sc->sc_attached) {
        m_freem(m);
        return;
    }
    const auto* e = m->data_as<const bwfm_event>();
    if (m->len >= int(offsetof(bwfm_event, version2)) && e->ether_type == BWFM_ETHERTYPE_LINK_CTL &&
        memcmp(e->oui, BWFM_BRCM_OUI, sizeof e->oui) == 0 && e->usr_subtype == BWFM_BRCM_OUI_SUBTYPE_EVENT) {
        bwfm_rx_event(sc, m);
        return;
    }
    m->pkthdr.rcvif = ifp->if_index;
    if_percpuq_enqueue(ifp->if_percpuq, m);
}
