// The 802.11 stack as wireless drivers see it: the common record every driver embeds, channels, PHY modes,
// and the entries of attach, input, output, scanning, the state machine, the requests and the glue.
//
// A driver fills in ic_ifp, ic_myaddr, the channel table, ic_caps, the supported rate sets and the operating
// mode (optionally the current mode and channel, beacon and listen intervals), calls ieee80211_ifattach()
// and then ieee80211_media_init(); after that the stack owns the record. It may then override callbacks,
// keeping the old pointer to chain to. It passes received frames to ieee80211_input() with the node from
// ieee80211_find_rxnode(), drains ic_mgtq before the send queue in its start routine, calls
// ieee80211_watchdog() once a second from its interface watchdog, and ieee80211_ifdetach() before freeing
// its state. The record must be zero-filled before the driver fills it in.
//
// Locking: the driver serialises its ioctl, input and output paths (its interface's network lock and
// interrupt level). The beacon lock, a spin mutex at IPL_VM, is held around beacon updates and TIM
// changes. The lists of instances change and are walked at splvm. Nothing under a spin lock sleeps, waits
// for memory, calls a driver callback that may sleep or copies to or from user space.
#pragma once

#include "abi/ieee80211.h"
#include "lib/link_set.h"
#include "net/if.h"
#include "net/if_ether.h"
#include "net/if_media.h"
#include "net80211/crypto.h"
#include "net80211/frame.h"
#include "net80211/node.h"

struct ieee80211_aclator_ops;
struct ieee80211_authenticator_ops;
struct ifmediareq;
struct sysctllog;

// Channels: an entry of the channel table. Flags 0: unused.
struct ieee80211_channel {
    uint16_t ic_freq; // MHz
    uint16_t ic_flags;
};
static_assert(sizeof(ieee80211_channel) == 4);
using ieee80211_chanrec = ieee80211_channel;

inline constexpr unsigned IEEE80211_CHAN_MAX = 255;
inline constexpr unsigned IEEE80211_CHAN_BYTES = WLAN_CHAN_BYTES;
inline constexpr uint16_t IEEE80211_CHAN_ANY = 0xffff;

inline constexpr uint16_t IEEE80211_CHAN_TURBO = 0x0010;
inline constexpr uint16_t IEEE80211_CHAN_CCK = 0x0020;
inline constexpr uint16_t IEEE80211_CHAN_OFDM = 0x0040;
inline constexpr uint16_t IEEE80211_CHAN_2GHZ = 0x0080;
inline constexpr uint16_t IEEE80211_CHAN_5GHZ = 0x0100;
inline constexpr uint16_t IEEE80211_CHAN_PASSIVE = 0x0200;
inline constexpr uint16_t IEEE80211_CHAN_DYN = 0x0400;
inline constexpr uint16_t IEEE80211_CHAN_GFSK = 0x0800;
inline constexpr uint16_t IEEE80211_CHAN_A = IEEE80211_CHAN_5GHZ | IEEE80211_CHAN_OFDM;
inline constexpr uint16_t IEEE80211_CHAN_B = IEEE80211_CHAN_2GHZ | IEEE80211_CHAN_CCK;
inline constexpr uint16_t IEEE80211_CHAN_PUREG = IEEE80211_CHAN_2GHZ | IEEE80211_CHAN_OFDM;
inline constexpr uint16_t IEEE80211_CHAN_FHSS = IEEE80211_CHAN_2GHZ | IEEE80211_CHAN_GFSK;
inline constexpr uint16_t IEEE80211_CHAN_T = IEEE80211_CHAN_5GHZ | IEEE80211_CHAN_OFDM | IEEE80211_CHAN_TURBO;
inline constexpr uint16_t IEEE80211_CHAN_108G = IEEE80211_CHAN_PUREG | IEEE80211_CHAN_TURBO;

inline bool ieee80211_chan_has(const ieee80211_channel* c, uint16_t flags)
{
    return (c->ic_flags & flags) == flags;
}
inline bool ieee80211_is_chan_5ghz(const ieee80211_channel* c) { return c->ic_flags & IEEE80211_CHAN_5GHZ; }
inline bool ieee80211_is_chan_2ghz(const ieee80211_channel* c) { return c->ic_flags & IEEE80211_CHAN_2GHZ; }
inline bool ieee80211_is_chan_passive(const ieee80211_channel* c)
{
    return c->ic_flags & IEEE80211_CHAN_PASSIVE;
}

// The any-channel: frequency 0, flags 0, channel number 0xffff.
extern ieee80211_channel ieee80211_channel_anyc;
inline ieee80211_channel* const IEEE80211_CHAN_ANYC = &ieee80211_channel_anyc;

// Bitmaps of channels 0-255.
inline bool wlan_isset(const uint8_t* map, unsigned n) { return map[n / 8] & (1 << (n % 8)); }
inline void wlan_setbit(uint8_t* map, unsigned n) { map[n / 8] |= uint8_t(1 << (n % 8)); }
inline void wlan_clrbit(uint8_t* map, unsigned n) { map[n / 8] &= uint8_t(~(1 << (n % 8))); }

// PHY modes: array indexes and bit numbers.
enum ieee80211_phymode : uint16_t {
    IEEE80211_MODE_AUTO = 0,
    IEEE80211_MODE_11A = 1,
    IEEE80211_MODE_11B = 2,
    IEEE80211_MODE_11G = 3,
    IEEE80211_MODE_FH = 4,
    IEEE80211_MODE_TURBO_A = 5,
    IEEE80211_MODE_TURBO_G = 6,
};
inline constexpr unsigned IEEE80211_MODE_MAX = 7;
extern const char* const ieee80211_phymode_name[IEEE80211_MODE_MAX];

// Operating modes.
enum ieee80211_opmode : int {
    IEEE80211_M_IBSS = 0,
    IEEE80211_M_STA = 1,
    IEEE80211_M_AHDEMO = 3,
    IEEE80211_M_HOSTAP = 6,
    IEEE80211_M_MONITOR = 8,
};

// Protocol states.
enum ieee80211_state : int {
    IEEE80211_S_INIT = 0,
    IEEE80211_S_SCAN = 1,
    IEEE80211_S_AUTH = 2,
    IEEE80211_S_ASSOC = 3,
    IEEE80211_S_RUN = 4,
};
inline constexpr unsigned IEEE80211_S_MAX = 5;
extern const char* const ieee80211_state_name[IEEE80211_S_MAX];
extern const char* const ieee80211_mgt_subtype_name[16];

inline constexpr int IEEE80211_T_FH = 1; // the PHY type that is compared here

enum ieee80211_protmode : int {
    IEEE80211_PROT_NONE = 0,
    IEEE80211_PROT_CTSONLY = 1,
    IEEE80211_PROT_RTSCTS = 2
};
enum ieee80211_roamingmode : int {
    IEEE80211_ROAMING_DEVICE = 0,
    IEEE80211_ROAMING_AUTO = 1,
    IEEE80211_ROAMING_MANUAL = 2
};

// Capabilities (ic_caps), set by the driver. Bit c (cipher c) says the hardware does that cipher.
inline constexpr uint32_t IEEE80211_C_WEP = 0x00000001;
inline constexpr uint32_t IEEE80211_C_TKIP = 0x00000002;
inline constexpr uint32_t IEEE80211_C_AES = 0x00000004;
inline constexpr uint32_t IEEE80211_C_AES_CCM = 0x00000008;
inline constexpr uint32_t IEEE80211_C_CKIP = 0x00000020;
inline constexpr uint32_t IEEE80211_C_IBSS = 0x00000100;
inline constexpr uint32_t IEEE80211_C_PMGT = 0x00000200;
inline constexpr uint32_t IEEE80211_C_HOSTAP = 0x00000400;
inline constexpr uint32_t IEEE80211_C_AHDEMO = 0x00000800;
inline constexpr uint32_t IEEE80211_C_TXPMGT = 0x00002000;
inline constexpr uint32_t IEEE80211_C_SHSLOT = 0x00004000;
inline constexpr uint32_t IEEE80211_C_SHPREAMBLE = 0x00008000;
inline constexpr uint32_t IEEE80211_C_MONITOR = 0x00010000;
inline constexpr uint32_t IEEE80211_C_TKIPMIC = 0x00020000;
inline constexpr uint32_t IEEE80211_C_WPA1 = 0x00800000;
inline constexpr uint32_t IEEE80211_C_WPA2 = 0x01000000;
inline constexpr uint32_t IEEE80211_C_WPA = IEEE80211_C_WPA1 | IEEE80211_C_WPA2;
inline constexpr uint32_t IEEE80211_C_BURST = 0x02000000;
inline constexpr uint32_t IEEE80211_C_WME = 0x04000000;
inline constexpr uint32_t IEEE80211_C_TXFRAG = 0x40000000;
inline constexpr uint32_t IEEE80211_C_CRYPTO = 0x0000002f; // the cipher bits

// Flags (ic_flags).
inline constexpr uint32_t IEEE80211_F_PRIVACY = 0x00000010;
inline constexpr uint32_t IEEE80211_F_PUREG = 0x00000020;
inline constexpr uint32_t IEEE80211_F_SCAN = 0x00000080;
inline constexpr uint32_t IEEE80211_F_ASCAN = 0x00000100;
inline constexpr uint32_t IEEE80211_F_SIBSS = 0x00000200;
inline constexpr uint32_t IEEE80211_F_SHSLOT = 0x00000400;
inline constexpr uint32_t IEEE80211_F_PMGTON = 0x00000800;
inline constexpr uint32_t IEEE80211_F_DESBSSID = 0x00001000;
inline constexpr uint32_t IEEE80211_F_WME = 0x00002000;
inline constexpr uint32_t IEEE80211_F_IBSSON = 0x00020000;
inline constexpr uint32_t IEEE80211_F_SHPREAMBLE = 0x00040000;
inline constexpr uint32_t IEEE80211_F_DATAPAD = 0x00080000;
inline constexpr uint32_t IEEE80211_F_USEPROT = 0x00100000;
inline constexpr uint32_t IEEE80211_F_USEBARKER = 0x00200000;
inline constexpr uint32_t IEEE80211_F_TIMUPDATE = 0x00400000;
inline constexpr uint32_t IEEE80211_F_WPA1 = 0x00800000;
inline constexpr uint32_t IEEE80211_F_WPA2 = 0x01000000;
inline constexpr uint32_t IEEE80211_F_WPA = IEEE80211_F_WPA1 | IEEE80211_F_WPA2;
inline constexpr uint32_t IEEE80211_F_DROPUNENC = 0x02000000;
inline constexpr uint32_t IEEE80211_F_COUNTERM = 0x04000000;
inline constexpr uint32_t IEEE80211_F_HIDESSID = 0x08000000;
inline constexpr uint32_t IEEE80211_F_NOBRIDGE = 0x10000000;
inline constexpr uint32_t IEEE80211_F_WMEUPDATE = 0x20000000;

inline constexpr uint32_t IEEE80211_FEXT_PROBECHAN = 0x00020000; // probe the passive channel once heard

// Debug mask bits.
inline constexpr uint32_t IEEE80211_MSG_DEBUG = 0x40000000;
inline constexpr uint32_t IEEE80211_MSG_DUMPPKTS = 0x20000000;
inline constexpr uint32_t IEEE80211_MSG_CRYPTO = 0x10000000;
inline constexpr uint32_t IEEE80211_MSG_INPUT = 0x08000000;
inline constexpr uint32_t IEEE80211_MSG_XRATE = 0x04000000;
inline constexpr uint32_t IEEE80211_MSG_ELEMID = 0x02000000;
inline constexpr uint32_t IEEE80211_MSG_NODE = 0x01000000;
inline constexpr uint32_t IEEE80211_MSG_ASSOC = 0x00800000;
inline constexpr uint32_t IEEE80211_MSG_AUTH = 0x00400000;
inline constexpr uint32_t IEEE80211_MSG_SCAN = 0x00200000;
inline constexpr uint32_t IEEE80211_MSG_OUTPUT = 0x00100000;
inline constexpr uint32_t IEEE80211_MSG_STATE = 0x00080000;
inline constexpr uint32_t IEEE80211_MSG_POWER = 0x00040000;
inline constexpr uint32_t IEEE80211_MSG_WPA = 0x00001000;
inline constexpr uint32_t IEEE80211_MSG_ACL = 0x00000800;
inline constexpr uint32_t IEEE80211_MSG_WME = 0x00000400;
inline constexpr uint32_t IEEE80211_MSG_ANY = 0xffffffff;

// Packet flags of the 802.11 layer (the link-layer bits of the mbuf flag word).
inline constexpr uint32_t MF_PWR_SAV = 0x00000008;         // leaves as the answer to a power-save poll
inline constexpr uint32_t MF_FCS = 0x00001000;             // receive: the frame check sequence is present
inline constexpr uint32_t MF_ENCRYPT = 0x00001000;         // transmit: protect this management frame
inline constexpr uint32_t MF_DECRYPTED_80211 = 0x00004000; // decrypted by input, or by the adapter before it
inline constexpr uint32_t MF_MORE_DATA = 0x00008000;
inline constexpr uint32_t MF_FRAG = 0x00010000;
inline constexpr uint32_t MF_FIRSTFRAG = 0x00020000;
inline constexpr uint32_t MF_NOFRAG = 0x00040000;
inline constexpr uint32_t MF_AC_MASK = 0x00006000; // transmit: the access category
inline constexpr unsigned MF_AC_SHIFT = 13;
inline constexpr uint32_t MF_80211_KEEP = MF_PWR_SAV | MF_MORE_DATA | MF_NOFRAG; // not in MF_COPYFLAGS

// WME: access categories and their parameters.
enum ieee80211_ac : uint8_t { WME_AC_BE = 0, WME_AC_BK = 1, WME_AC_VI = 2, WME_AC_VO = 3 };
inline constexpr unsigned WME_NUM_AC = 4;
extern const char* const ieee80211_wme_acnames[WME_NUM_AC + 1];

struct wmeParams {
    uint8_t wmep_acm;
    uint8_t wmep_aifsn;
    uint8_t wmep_logcwmin;
    uint8_t wmep_logcwmax;
    uint8_t wmep_txopLimit;
    uint8_t wmep_noackPolicy;
};
static_assert(sizeof(wmeParams) == 6);

struct chanAccParams {
    uint8_t cap_info; // the low 4 bits count parameter-set changes
    wmeParams cap_wmeParams[WME_NUM_AC];
};

inline constexpr uint32_t WME_F_AGGRMODE = 0x1;

struct ieee80211_wme_state {
    uint32_t wme_flags;
    uint32_t wme_hipri_traffic;
    uint32_t wme_hipri_switch_thresh;
    uint32_t wme_hipri_switch_hysteresis;
    wmeParams wme_params[WME_NUM_AC];   // received from the access point
    chanAccParams wme_wmeChanParams;    // applied to this station
    chanAccParams wme_wmeBssChanParams; // announced to stations
    chanAccParams wme_chanParams;       // applied to the hardware
    chanAccParams wme_bssChanParams;    // sent in beacons and responses
    int (*wme_update)(ieee80211com* ic);
};

struct ieee80211com {
    ieee80211com* ic_next; // on ieee80211_list
    ifnet* ic_ifp;
    wlan_stats ic_stats;
    sysctllog* ic_sysctllog;
    uint32_t ic_debug;
    int ic_vap;
    mutex ic_beaconlock;
    list_link<ieee80211com> ic_list; // on ieee80211com_head

    int (*ic_reset)(ifnet* ifp);
    void (*ic_recv_mgmt)(ieee80211com* ic, mbuf* m, ieee80211_node* ni, int subtype, int rssi,
                         uint32_t rstamp);
    int (*ic_send_mgmt)(ieee80211com* ic, ieee80211_node* ni, int subtype, int arg);
    int (*ic_newstate)(ieee80211com* ic, ieee80211_state state, int arg);
    void (*ic_newassoc)(ieee80211_node* ni, int isnew);
    void (*ic_updateslot)(ifnet* ifp);
    int (*ic_set_tim)(ieee80211_node* ni, int set);

    uint8_t ic_myaddr[WLAN_ADDR_LEN];
    ieee80211_rateset ic_sup_rates[IEEE80211_MODE_MAX];
    ieee80211_channel ic_channels[IEEE80211_CHAN_MAX + 1];
    uint8_t ic_chan_avail[IEEE80211_CHAN_BYTES];
    uint8_t ic_chan_active[IEEE80211_CHAN_BYTES];
    uint8_t ic_chan_scan[IEEE80211_CHAN_BYTES];
    ieee80211_node_table ic_scan;
    if_send_queue ic_mgtq;
    uint32_t ic_flags;
    uint32_t ic_flags_ext;
    uint32_t ic_caps;
    uint16_t ic_modecaps;
    uint16_t ic_curmode;
    int ic_phytype;
    int ic_opmode;
    int ic_state;
    int ic_protmode;
    int ic_roaming;
    ieee80211_node_table ic_sta;
    uint32_t* ic_aid_bitmap;
    uint16_t ic_max_aid;
    uint16_t ic_sta_assoc;
    uint16_t ic_ps_sta;
    uint16_t ic_ps_pending;
    uint8_t* ic_tim_bitmap;
    uint16_t ic_tim_len;
    uint8_t ic_dtim_period;
    uint8_t ic_dtim_count;
    ifmedia ic_media;
    void* ic_rawbpf; // the 802.11 capture, link type 105
    ieee80211_node* ic_bss;
    ieee80211_channel* ic_ibss_chan;
    ieee80211_channel* ic_curchan;
    int ic_fixed_rate; // an index of the current mode's set, or -1
    int ic_mcast_rate;
    uint16_t ic_rtsthreshold;
    uint16_t ic_fragthreshold;
    uint8_t ic_bmiss_count;
    int ic_bmiss_max;
    ieee80211_node* (*ic_node_alloc)(ieee80211_node_table* nt);
    void (*ic_node_free)(ieee80211_node* ni);
    void (*ic_node_cleanup)(ieee80211_node* ni);
    uint8_t (*ic_node_getrssi)(const ieee80211_node* ni);
    uint16_t ic_lintval;
    uint16_t ic_bintval;
    uint16_t ic_holdover;
    uint16_t ic_txmin, ic_txmax;
    uint16_t ic_txlifetime;
    uint16_t ic_txpowlimit;
    uint16_t ic_bmisstimeout; // ms
    uint16_t ic_nonerpsta;
    uint16_t ic_longslotsta;
    int ic_mgt_timer;
    int ic_inact_timer;
    int ic_des_esslen;
    uint8_t ic_des_essid[WLAN_NWID_LEN];
    ieee80211_channel* ic_des_chan;
    uint8_t ic_des_bssid[WLAN_ADDR_LEN];
    uint8_t* ic_opt_ie;
    uint16_t ic_opt_ie_len;
    int ic_inact_init, ic_inact_auth, ic_inact_run, ic_inact_probe;
    ieee80211_wme_state ic_wme;
    ieee80211_crypto_state ic_crypto;
    const ieee80211_authenticator_ops* ic_auth;
    void* ic_authprivate;
    const ieee80211_aclator_ops* ic_acl;
    void* ic_as;
};

// The association-id bitmap: bit id % 32 of word id / 32.
inline bool ieee80211_aid_isset(const ieee80211com* ic, unsigned aid)
{
    return ic->ic_aid_bitmap[aid / 32] & (1u << aid % 32);
}
inline void ieee80211_aid_set(ieee80211com* ic, unsigned aid)
{
    ic->ic_aid_bitmap[aid / 32] |= 1u << aid % 32;
}
// A station's bss node carries the id its access point gave, which may lie past this bitmap: nothing of
// ours to clear then.
inline void ieee80211_aid_clr(ieee80211com* ic, unsigned aid)
{
    if (aid < ic->ic_max_aid)
        ic->ic_aid_bitmap[aid / 32] &= ~(1u << aid % 32);
}

inline ieee80211_key* ic_nw_keys(ieee80211com* ic) { return ic->ic_crypto.cs_nw_keys; }
inline uint16_t& ic_def_txkey(ieee80211com* ic) { return ic->ic_crypto.cs_def_txkey; }

// Counting into the statistics: IEEE80211_STAT(ic, rx_too_short).
#define IEEE80211_STAT(ic, counter) ((ic)->ic_stats.counter++)

inline bool ieee80211_msg(const ieee80211com* ic, uint32_t bits) { return ic->ic_debug & bits; }

// Standard rate sets, for drivers to fill in ic_sup_rates.
extern const ieee80211_rateset ieee80211_std_rateset_11a;
extern const ieee80211_rateset ieee80211_std_rateset_11b;
extern const ieee80211_rateset ieee80211_std_rateset_11g;

// The instances, walked and changed at splvm.
extern ieee80211com* ieee80211_list;
extern list<ieee80211com, &ieee80211com::ic_list> ieee80211com_head;
extern uint8_t ieee80211_vapmap[256 / 8];
extern int ieee80211_debug;

// Attach, channels and media.
void ieee80211_ifattach(ieee80211com* ic);
void ieee80211_ifdetach(ieee80211com* ic);
void ieee80211_media_init(ieee80211com* ic, ifm_change_cb_t change, ifm_stat_cb_t status);
void ieee80211_media_init_with_lock(ieee80211com* ic, ifm_change_cb_t change, ifm_stat_cb_t status,
                                    mutex* lock);
[[nodiscard]] int ieee80211_media_change(ifnet* ifp);
void ieee80211_media_status(ifnet* ifp, ifmediareq* request);
int ieee80211_mhz2ieee(unsigned freq, unsigned flags);
unsigned ieee80211_ieee2mhz(unsigned chan, unsigned flags);
unsigned ieee80211_chan2ieee(ieee80211com* ic, const ieee80211_channel* c);
ieee80211_phymode ieee80211_chan2mode(ieee80211com* ic, const ieee80211_channel* c);
[[nodiscard]] int ieee80211_setmode(ieee80211com* ic, unsigned mode);
int ieee80211_rate2media(ieee80211com* ic, int rate, unsigned mode);
int ieee80211_media2rate(int word);
void ieee80211_announce(ieee80211com* ic);
ieee80211com* ieee80211_find_vap(const uint8_t mac[WLAN_ADDR_LEN]);
ieee80211com* ieee80211_find_instance(ifnet* ifp);
void ieee80211_watchdog(ieee80211com* ic);
int ieee80211_default_reset(ifnet* ifp);

// Input, and the messages the whole stack reports through.
int ieee80211_input(ieee80211com* ic, mbuf* m, ieee80211_node* ni, int rssi, uint32_t rstamp);
[[gnu::format(printf, 2, 3)]] void ieee80211_note(ieee80211com* ic, const char* fmt, ...);
[[gnu::format(printf, 3, 4)]] void ieee80211_note_mac(ieee80211com* ic, const uint8_t* mac, const char* fmt,
                                                      ...);
[[gnu::format(printf, 4, 5)]] void ieee80211_discard_frame(ieee80211com* ic, const void* wh, const char* type,
                                                           const char* fmt, ...);
[[gnu::format(printf, 4, 5)]] void ieee80211_discard_ie(ieee80211com* ic, const void* wh, const char* type,
                                                        const char* fmt, ...);
[[gnu::format(printf, 4, 5)]] void ieee80211_discard_mac(ieee80211com* ic, const uint8_t* mac,
                                                         const char* type, const char* fmt, ...);
void ieee80211_pwrsave_change(ieee80211com* ic, ieee80211_node* ni, bool enable);

// Management frames (their handler and the elements' parsers).
void ieee80211_recv_mgmt(ieee80211com* ic, mbuf* m, ieee80211_node* ni, int subtype, int rssi,
                         uint32_t rstamp);
// The WPA element into a copy of a station's security parameters: 0, or the reason to refuse it with.
int ieee80211_parse_wpa(ieee80211com* ic, const uint8_t* frm, ieee80211_rsn_params* rsn,
                        const ieee80211_frame* wh);
// A WME parameter element: -1 malformed, 0 the parameter set we have, 1 taken.
int ieee80211_parse_wmeparams(ieee80211com* ic, const uint8_t* frm, const ieee80211_frame* wh);
void ieee80211_saveie(uint8_t** slot, const uint8_t* ie);
void ieee80211_freeie(uint8_t** slot);
int ieee80211_setup_rates(ieee80211_node* ni, const uint8_t* rates, const uint8_t* xrates, int flags);

// Output.
[[nodiscard]] mbuf* ieee80211_encap(ieee80211com* ic, mbuf* m, ieee80211_node* ni);
// A data frame given its access category for `ni` by ieee80211_classify(), which a QoS header then carries.
// False, with the frame freed and one output error counted, when the node refuses it (its VLAN); the caller
// keeps its reference to `ni`.
[[nodiscard]] bool ieee80211_tx_classify(ieee80211com* ic, mbuf* m, ieee80211_node* ni);
// Which frames that ieee80211_encap_data() drops are output errors: every one, or only those the
// classification refuses, for drivers whose own rules leave a frame without a node uncounted.
enum class ieee80211_drops : uint8_t { counted, refused_counted };
// A frame from the send queue made ready for the air: made contiguous for its Ethernet header, its node
// found, classified, tapped before and after 802.11 encapsulation. Null when it was dropped, counted as
// `drops` says; else *ni holds the node's reference.
[[nodiscard]] mbuf* ieee80211_encap_data(ieee80211com* ic, mbuf* m, ieee80211_node** ni,
                                         ieee80211_drops drops);
// The next frame for the air, with its node's reference in *ni: a management frame first, else in RUN state
// a data frame from the send queue through ieee80211_encap_data(), each one dropped there counted as an
// output error. Frames are shown to the raw 802.11 capture. Null when there is nothing to send.
[[nodiscard]] mbuf* ieee80211_dequeue(ieee80211com* ic, ieee80211_node** ni);
// A frame about to be sent, encrypted in software when it asks for protection (its header then moves: read
// it again). False, and the frame freed, when that fails.
[[nodiscard]] bool ieee80211_tx_protect(ieee80211com* ic, ieee80211_node* ni, mbuf* m);
int ieee80211_classify(ieee80211com* ic, mbuf* m, ieee80211_node* ni);
int ieee80211_send_nulldata(ieee80211_node* ni);
int ieee80211_send_mgmt(ieee80211com* ic, ieee80211_node* ni, int subtype, int arg);
int ieee80211_send_probereq(ieee80211_node* ni, const uint8_t* sa, const uint8_t* da, const uint8_t* bssid,
                            const uint8_t* ssid, size_t ssidlen, const void* optie, size_t optielen);
void ieee80211_send_setup(ieee80211com* ic, ieee80211_node* ni, ieee80211_frame* wh, int type,
                          const uint8_t* sa, const uint8_t* da, const uint8_t* bssid);
struct ieee80211_duration {
    uint16_t d_rts_dur;
    uint16_t d_data_dur;
    uint16_t d_plcp_len;
    uint8_t d_residue;
};
int ieee80211_compute_duration(const ieee80211_frame_min* wh, const ieee80211_key* wk, int len,
                               uint32_t icflags, size_t fraglen, int rate, ieee80211_duration* d0,
                               ieee80211_duration* dn, int* npktp, int debug);
[[nodiscard]] mbuf* ieee80211_get_rts(ieee80211com* ic, const ieee80211_frame* wh, uint16_t dur);
[[nodiscard]] mbuf* ieee80211_get_cts_to_self(ieee80211com* ic, uint16_t dur);
void ieee80211_pwrsave(ieee80211com* ic, ieee80211_node* ni, mbuf* m);
uint8_t* ieee80211_add_rates(uint8_t* frm, const ieee80211_rateset* rs);
uint8_t* ieee80211_add_xrates(uint8_t* frm, const ieee80211_rateset* rs);
uint8_t* ieee80211_add_ssid(uint8_t* frm, const uint8_t* ssid, unsigned len);
uint8_t* ieee80211_add_wpa(uint8_t* frm, ieee80211com* ic);
uint8_t* ieee80211_add_erp(uint8_t* frm, ieee80211com* ic);
uint8_t* ieee80211_add_wme_info(uint8_t* frm, ieee80211_wme_state* wme);
uint8_t* ieee80211_add_wme_param(uint8_t* frm, ieee80211_wme_state* wme);

// Beacons. The layout says where the fields that change sit in the driver's beacon frame.
struct ieee80211_beacon_layout {
    uint8_t* bo_caps;
    uint8_t* bo_tim; // the TIM element, or the IBSS parameters in IBSS mode
    uint8_t* bo_wme;
    uint8_t* bo_trailer;
    uint16_t bo_tim_len; // bytes of partial virtual bitmap
    uint16_t bo_trailer_len;
};
using ieee80211_beacon_offsets = ieee80211_beacon_layout;
[[nodiscard]] mbuf* ieee80211_beacon_alloc(ieee80211com* ic, ieee80211_node* ni,
                                           ieee80211_beacon_offsets* bo);
int ieee80211_beacon_update(ieee80211com* ic, ieee80211_node* ni, ieee80211_beacon_offsets* bo, mbuf* m,
                            int mcast);

// Scanning and joining.
void ieee80211_begin_scan(ieee80211com* ic, int reset);
int ieee80211_next_scan(ieee80211com* ic);
void ieee80211_end_scan(ieee80211com* ic);
void ieee80211_cancel_scan(ieee80211com* ic);
void ieee80211_reset_scan(ieee80211com* ic);
void ieee80211_probe_curchan(ieee80211com* ic, int force);
void ieee80211_add_scan(ieee80211com* ic, const ieee80211_scan_params* sp, const ieee80211_frame* wh,
                        int subtype, int rssi, uint32_t rstamp);
int ieee80211_sta_join(ieee80211com* ic, ieee80211_node* selbs);
void ieee80211_create_ibss(ieee80211com* ic, ieee80211_channel* chan);
int ieee80211_ibss_merge(ieee80211_node* ni);
int ieee80211_match_bss(ieee80211com* ic, ieee80211_node* ni);
void ieee80211_print_essid(const uint8_t* essid, int len);

// The state machine.
void ieee80211_proto_attach(ieee80211com* ic);
void ieee80211_proto_detach(ieee80211com* ic);
int ieee80211_newstate(ieee80211com* ic, ieee80211_state nstate, int arg);
inline int ieee80211_new_state(ieee80211com* ic, ieee80211_state nstate, int arg)
{
    return ic->ic_newstate(ic, nstate, arg);
}
void ieee80211_beacon_miss(ieee80211com* ic);
void ieee80211_dump_pkt(const uint8_t* buf, int len, int rate, int rssi);

// Association and inactivity.
void ieee80211_node_join(ieee80211com* ic, ieee80211_node* ni, int resp);
void ieee80211_node_leave(ieee80211com* ic, ieee80211_node* ni);
void ieee80211_sta_leave(ieee80211com* ic, ieee80211_node* ni);
void ieee80211_timeout_stations(ieee80211_node_table* nt);

// Rates, ERP and WME.
inline constexpr int IEEE80211_F_DOSORT = 0x1;
inline constexpr int IEEE80211_F_DOFRATE = 0x2;
inline constexpr int IEEE80211_F_DONEGO = 0x4;
inline constexpr int IEEE80211_F_DODEL = 0x8;
int ieee80211_fix_rate(ieee80211_node* ni, int flags);
void ieee80211_reset_erp(ieee80211com* ic);
void ieee80211_set_shortslottime(ieee80211com* ic, int onoff);
int ieee80211_iserp_rateset(ieee80211com* ic, const ieee80211_rateset* rs);
void ieee80211_set11gbasicrates(ieee80211_rateset* rs, unsigned mode);

// PHY facts about a rate in 500 kb/s units, for drivers that build their own descriptors.
inline constexpr bool ieee80211_rate_is_ofdm(unsigned rate) { return rate >= 12 && rate != 22; }
// The PLCP SIGNAL field that stands for `rate` (0xff for a rate the PHYs do not know).
uint8_t ieee80211_plcp_signal(unsigned rate);
// The rate of a received DSSS or CCK frame from its PLCP SIGNAL byte (the rate in 100 kb/s); anything else
// reads as 1 Mb/s. An OFDM header's RATE field is read by ieee80211_ofdm_plcp_rate (frame.h).
uint8_t ieee80211_cck_plcp_rate(uint8_t signal);
// How long a frame of `len` bytes (with its check sequence) takes at `rate`, in µs.
unsigned ieee80211_txtime(unsigned len, unsigned rate, uint32_t icflags);
// The rate an ACK to a frame sent at `rate` comes back at.
unsigned ieee80211_ack_rate(ieee80211com* ic, unsigned rate);
void ieee80211_wme_initparams(ieee80211com* ic);
void ieee80211_wme_updateparams(ieee80211com* ic);
void ieee80211_wme_updateparams_locked(ieee80211com* ic);

// Requests.
[[nodiscard]] int ieee80211_ioctl(ieee80211com* ic, ioctl_word cmd, void* data);
// A driver's SIOCSIFFLAGS, at IPL_NET: up starts the interface (a failed start is the request's error and
// leaves the interface down, so that the next up tries again), down stops it, and a change while it is up
// and running goes to `update` when there is one.
[[nodiscard]] int ieee80211_ioctl_flags(ifnet* ifp, ioctl_word cmd, void* data, int (*init)(ifnet*),
                                        void (*stop)(ifnet*, int), void (*update)(ifnet*));
// A request handed on to ieee80211_ioctl() by a driver, at IPL_NET. When the answer asks for a restart and
// the interface is up and running, a monitor's new channel goes to `retune` when there is one, and any
// other change to `restart` unless roaming is left to the user; the answer is then `restart`'s, else 0.
[[nodiscard]] int ieee80211_ioctl_restart(ieee80211com* ic, ioctl_word cmd, void* data,
                                          int (*restart)(ifnet*), void (*retune)(ifnet*) = nullptr);

// Glue: sysctl, events, frames, printing.
void ieee80211_init();
int ieee80211_sysctl_treetop(sysctllog** log);
void ieee80211_sysctl_attach(ieee80211com* ic);
void ieee80211_sysctl_detach(ieee80211com* ic);
void ieee80211_notify_node_join(ieee80211com* ic, ieee80211_node* ni, int newassoc);
void ieee80211_notify_node_leave(ieee80211com* ic, ieee80211_node* ni);
void ieee80211_notify_scan_done(ieee80211com* ic);
void ieee80211_notify_replay_failure(ieee80211com* ic, const ieee80211_frame* wh, const ieee80211_key* k,
                                     uint64_t rsc);
void ieee80211_notify_michael_failure(ieee80211com* ic, const ieee80211_frame* wh, unsigned keyix);
// For drivers: a received frame, as it came (its cipher header `pad` bytes behind the 802.11 header), that
// the hardware found with a bad MIC. Called at IPL_NET.
void ieee80211_notify_hw_michael_failure(ieee80211com* ic, const uint8_t* frame, size_t len,
                                         unsigned pad = 0);
[[nodiscard]] mbuf* ieee80211_getmgtframe(uint8_t** frm, unsigned pktlen);
int m_append(mbuf* m, int len, const void* data);
void ieee80211_drain_ifq(if_send_queue* q);
void get_random_bytes(void* p, size_t n);
[[gnu::format(printf, 2, 3)]] void if_printf(ifnet* ifp, const char* fmt, ...);
void ieee80211_load_module(const char* name);

// Authenticators, one per authentication mode, and the access-control policy. Any hook may be null.
struct ieee80211_authenticator_ops {
    const char* ia_name;
    int (*ia_attach)(ieee80211com* ic);
    void (*ia_detach)(ieee80211com* ic);
    void (*ia_node_join)(ieee80211com* ic, ieee80211_node* ni);
    void (*ia_node_leave)(ieee80211com* ic, ieee80211_node* ni);
};
inline constexpr unsigned IEEE80211_AUTH_MAX = 6;

struct ieee80211_aclator_ops {
    const char* iac_name;
    int (*iac_attach)(ieee80211com* ic);
    void (*iac_detach)(ieee80211com* ic);
    int (*iac_check)(ieee80211com* ic, const uint8_t mac[WLAN_ADDR_LEN]); // non-zero: allowed
    int (*iac_add)(ieee80211com* ic, const uint8_t mac[WLAN_ADDR_LEN]);
    int (*iac_remove)(ieee80211com* ic, const uint8_t mac[WLAN_ADDR_LEN]);
    int (*iac_flush)(ieee80211com* ic);
    int (*iac_setpolicy)(ieee80211com* ic, int policy);
    int (*iac_getpolicy)(ieee80211com* ic);
    int (*iac_setioctl)(ieee80211com* ic, wlan_request* req);
    int (*iac_getioctl)(ieee80211com* ic, wlan_request* req);
};

void ieee80211_authenticator_register(unsigned mode, const ieee80211_authenticator_ops* ops);
void ieee80211_authenticator_unregister(unsigned mode);
const ieee80211_authenticator_ops* ieee80211_authenticator_get(unsigned mode);
void ieee80211_external_auth_setup();
void ieee80211_aclator_register(const ieee80211_aclator_ops* ops);
void ieee80211_aclator_unregister(const ieee80211_aclator_ops* ops);
const ieee80211_aclator_ops* ieee80211_aclator_get(const char* name);

// The functions run once when the first instance attaches: cipher modules and authenticators.
using ieee80211_setup_fn = void();
LINK_SET_DECLARE(ieee80211_funcs, ieee80211_setup_fn);
