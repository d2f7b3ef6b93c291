// 802.11 nodes: every peer the stack knows of, and the two tables that hold them.
//
// The scan table holds the networks heard while scanning; the station table the stations of a host AP or
// the neighbours of an ad-hoc network. The bss node is the network this station belongs to, or the one this
// AP serves. A driver may use a larger node that begins with ieee80211_node: its node_alloc callback
// allocates it zero-filled, and the stack never allocates a node itself.
//
// Lifetime: a node starts with one reference, its table's (or, for a temporary node, its creator's). Every
// lookup returns the node with a reference for the caller, who drops it with ieee80211_free_node(). A node
// reclaimed from its table while others hold it cannot be found again and is freed with the last reference.
// A queued frame's node reference rides in its packet header's context word.
//
// Locking: a table's node lock (a spin mutex at IPL_VM) guards its list, hash chains, key map and the
// nodes' table links; the scan lock guards the generation counter. Nothing sleeps, sends, calls a driver
// callback that may sleep or copies to or from user space under them: iteration and the station timeout
// drop the lock around their callbacks. Reference counts change at splvm.
#pragma once

#include "abi/ieee80211.h"
#include "kern/socket/mbuf.h"
#include "kern/sync/mutex.h"
#include "lib/atomic.h"
#include "net/if.h"
#include "net80211/crypto.h"

struct ieee80211com;
struct ieee80211_channel;
struct ieee80211_node_table;

inline constexpr unsigned IEEE80211_NODE_HASHSIZE = 32;
inline constexpr unsigned IEEE80211_INACT_WAIT = 15; // seconds between table timeouts
inline constexpr int IEEE80211_INACT_INIT = 30 / IEEE80211_INACT_WAIT;
inline constexpr int IEEE80211_INACT_AUTH = 180 / IEEE80211_INACT_WAIT;
inline constexpr int IEEE80211_INACT_RUN = 300 / IEEE80211_INACT_WAIT;
inline constexpr int IEEE80211_INACT_PROBE = 30 / IEEE80211_INACT_WAIT;
inline constexpr int IEEE80211_INACT_SCAN = 300 / IEEE80211_INACT_WAIT;
inline constexpr unsigned IEEE80211_PS_MAX_QUEUE = 50;
inline constexpr uint16_t IEEE80211_AID_DEF = 128;
inline constexpr uint16_t IEEE80211_AID_MAX = 2007;
inline constexpr uint16_t IEEE80211_AID_FLAGS = 0xc000;

constexpr uint16_t IEEE80211_AID(uint16_t associd) { return associd & 0x3fff; }

// Node flags.
inline constexpr uint16_t IEEE80211_NODE_AUTH = 0x0001; // authorised for data
inline constexpr uint16_t IEEE80211_NODE_QOS = 0x0002;
inline constexpr uint16_t IEEE80211_NODE_ERP = 0x0004;
inline constexpr uint16_t IEEE80211_NODE_PWR_MGT = 0x0010; // the frame-control bit's value
inline constexpr uint16_t IEEE80211_NODE_AREF = 0x0020;    // an authentication reference is held

// A rate set: a count, then rates in 500 kb/s with the basic bit.
struct ieee80211_rateset {
    uint8_t rs_nrates;
    uint8_t rs_rates[WLAN_RATE_MAXSIZE];
};
static_assert(sizeof(ieee80211_rateset) == 16);

// Ciphers and key management a network offers, from its RSN or WPA element, or a station's own choice.
struct ieee80211_rsn_params {
    uint8_t rsn_mcastcipher;
    uint8_t rsn_mcastkeylen;
    uint8_t rsn_ucastcipherset; // bit c: cipher number c
    uint8_t rsn_ucastcipher;
    uint8_t rsn_ucastkeylen;
    uint8_t rsn_keymgmtset; // WPA_ASE_*
    uint8_t rsn_keymgmt;
    uint16_t rsn_caps;
};

inline constexpr uint8_t WPA_ASE_8021X_UNSPEC = 0x01;
inline constexpr uint8_t WPA_ASE_8021X_PSK = 0x02;

struct ieee80211_node {
    ieee80211com* ni_ic;
    ieee80211_node_table* ni_table; // null for a temporary node, and once reclaimed
    list_link<ieee80211_node> ni_list;
    hlist_link<ieee80211_node> ni_hash;
    uint32_t ni_refcnt;
    uint32_t ni_scangen;
    uint8_t ni_authmode;
    uint16_t ni_flags; // IEEE80211_NODE_*
    uint16_t ni_associd;
    uint16_t ni_txpower;
    uint16_t ni_vlan;
    uint8_t* ni_challenge; // IEEE80211_CHALLENGE_LEN bytes
    uint8_t* ni_wpa_ie;    // owned copies, element header included
    uint8_t* ni_wme_ie;
    uint16_t ni_txseqs[WLAN_TID_SIZE];
    uint16_t ni_rxseqs[WLAN_TID_SIZE];
    uint32_t ni_rxfragstamp;
    mbuf* ni_rxfrag[3];
    const ieee80211_key* ni_rxfragkey; // the key the stored fragments came under; null in the clear
    uint64_t ni_rxfragpn;              // the last stored fragment's packet number, under CCMP
    ieee80211_rsn_params ni_rsn;
    ieee80211_key ni_ucastkey;
    uint32_t ni_rstamp;
    uint8_t ni_rssi;
    uint8_t ni_macaddr[WLAN_ADDR_LEN];
    uint8_t ni_bssid[WLAN_ADDR_LEN];
    alignas(8) uint8_t ni_tstamp[8]; // as received, little-endian
    uint16_t ni_intval;
    uint16_t ni_capinfo;
    uint8_t ni_esslen;
    uint8_t ni_essid[WLAN_NWID_LEN];
    ieee80211_rateset ni_rates;
    ieee80211_channel* ni_chan;
    uint16_t ni_fhdwell;
    uint8_t ni_fhindex;
    uint8_t ni_erp;
    uint16_t ni_timoff;
    uint8_t ni_dtim_period;
    uint8_t ni_dtim_count;
    int32_t ni_fails;
    int16_t ni_inact;
    int16_t ni_inact_reload;
    int32_t ni_txrate;
    if_send_queue ni_savedq; // frames held for a dozing station; its age word holds the age difference
    wlan_node_stats ni_stats;
    // What join counted for this station, so that leave undoes exactly that.
    bool ni_counted_nonerp, ni_counted_longslot;
};

inline bool ieee80211_node_is_authorized(const ieee80211_node* ni)
{
    return ni->ni_flags & IEEE80211_NODE_AUTH;
}

using node_hash_chain = hlist<ieee80211_node, &ieee80211_node::ni_hash>;

struct ieee80211_node_table {
    ieee80211com* nt_ic;
    mutex nt_nodelock;
    list<ieee80211_node, &ieee80211_node::ni_list> nt_node;
    node_hash_chain nt_hash[IEEE80211_NODE_HASHSIZE];
    const char* nt_name;
    mutex nt_scanlock;
    uint32_t nt_scangen;
    int nt_inact_timer; // seconds until the timeout routine; 0 stops it
    int nt_inact_init;
    ieee80211_node** nt_keyixmap;
    int nt_keyixmax;
    void (*nt_timeout)(ieee80211_node_table* nt);
};

// The parameters of a beacon or probe response, filled by the management-frame handler.
struct ieee80211_scan_params {
    uint16_t sp_capinfo;
    uint16_t sp_fhdwell;
    uint8_t sp_chan;  // from the DS or FH parameter element
    uint8_t sp_bchan; // the channel it was received on
    uint8_t sp_fhindex;
    uint8_t sp_erp;
    uint16_t sp_bintval;
    uint8_t sp_timoff;
    uint8_t* sp_tim;
    uint8_t* sp_tstamp;
    uint8_t* sp_country;
    uint8_t* sp_ssid; // always set
    uint8_t* sp_rates;
    uint8_t* sp_xrates;
    uint8_t* sp_wpa;
    uint8_t* sp_wme;
};

void ieee80211_node_attach(ieee80211com* ic);
void ieee80211_node_lateattach(ieee80211com* ic);
void ieee80211_node_detach(ieee80211com* ic);
void ieee80211_reset_bss(ieee80211com* ic);

inline ieee80211_node* ieee80211_ref_node(ieee80211_node* ni);
void ieee80211_free_node(ieee80211_node* ni);
// Frees a node whose record, made by the driver's ic_node_alloc, is `size` bytes: the stack's own free takes
// only its base record. Drivers whose nodes extend it set ic_node_free to ieee80211_node_free_as<their node>.
void ieee80211_node_free_sized(ieee80211_node* ni, size_t size);
template <typename Node>
void ieee80211_node_free_as(ieee80211_node* ni)
{
    ieee80211_node_free_sized(ni, sizeof(Node));
}
bool ieee80211_node_dectestref(ieee80211_node* ni);
inline void ieee80211_unref_node(ieee80211_node** ni);

ieee80211_node* ieee80211_find_node(ieee80211_node_table* nt, const uint8_t mac[WLAN_ADDR_LEN]);
ieee80211_node* _ieee80211_find_node(ieee80211_node_table* nt, const uint8_t mac[WLAN_ADDR_LEN]);
ieee80211_node* ieee80211_find_rxnode(ieee80211com* ic, const void* wh);
ieee80211_node* ieee80211_find_rxnode_withkey(ieee80211com* ic, const void* wh, uint16_t keyix);
ieee80211_node* ieee80211_find_txnode(ieee80211com* ic, const uint8_t mac[WLAN_ADDR_LEN]);
ieee80211_node* ieee80211_find_node_with_channel(ieee80211_node_table* nt, const uint8_t mac[WLAN_ADDR_LEN],
                                                 ieee80211_channel* chan);
ieee80211_node* ieee80211_find_node_with_ssid(ieee80211_node_table* nt, const uint8_t mac[WLAN_ADDR_LEN],
                                              unsigned ssidlen, const uint8_t* ssid);
ieee80211_node* ieee80211_refine_node_for_beacon(ieee80211com* ic, ieee80211_node* ni,
                                                 ieee80211_channel* chan, const uint8_t* ssid);

ieee80211_node* ieee80211_alloc_node(ieee80211_node_table* nt, const uint8_t mac[WLAN_ADDR_LEN]);
ieee80211_node* ieee80211_dup_bss(ieee80211_node_table* nt, const uint8_t mac[WLAN_ADDR_LEN]);
ieee80211_node* ieee80211_tmp_node(ieee80211com* ic, const uint8_t mac[WLAN_ADDR_LEN]);
ieee80211_node* ieee80211_fakeup_adhoc_node(ieee80211_node_table* nt, const uint8_t mac[WLAN_ADDR_LEN]);
ieee80211_node* ieee80211_add_neighbor(ieee80211com* ic, const void* wh, const ieee80211_scan_params* sp);
void ieee80211_init_neighbor(ieee80211com* ic, ieee80211_node* ni, const void* wh,
                             const ieee80211_scan_params* sp, int isnew);

// The nodes allocated and not yet freed, of every instance (net.link.ieee80211.nodes_in_use).
extern int ieee80211_nodes_in_use;

void ieee80211_node_authorize(ieee80211_node* ni);
void ieee80211_node_unauthorize(ieee80211_node* ni);
using ieee80211_iter_func = void(void* arg, ieee80211_node* ni);
void ieee80211_iterate_nodes(ieee80211_node_table* nt, ieee80211_iter_func* f, void* arg);
void ieee80211_dump_node(ieee80211_node_table* nt, ieee80211_node* ni);
void ieee80211_dump_nodes(ieee80211_node_table* nt);
void ieee80211_node_table_reset(ieee80211_node_table* nt);
void ieee80211_free_allnodes_locked(ieee80211_node_table* nt);
void ieee80211_node_reclaim(ieee80211_node_table* nt, ieee80211_node* ni); // with the node lock held
int ieee80211_node_delucastkey(ieee80211_node* ni);
uint8_t ieee80211_getrssi(ieee80211com* ic);
int ieee80211_get_rate(const ieee80211_node* ni);
void ieee80211_timeout_scan_candidates(ieee80211_node_table* nt);
int ieee80211_set_tim(ieee80211_node* ni, int set);

inline ieee80211_node* ieee80211_ref_node(ieee80211_node* ni)
{
    atomic_inc_uint(&ni->ni_refcnt);
    return ni;
}

inline void ieee80211_unref_node(ieee80211_node** ni)
{
    atomic_dec_uint(&(*ni)->ni_refcnt);
    *ni = nullptr;
}

// The node whose reference a queued frame carries.
inline ieee80211_node* ieee80211_frame_node(const mbuf* m)
{
    return static_cast<ieee80211_node*>(m->pkthdr.context);
}
