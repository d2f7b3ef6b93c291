// Wireless (802.11) interfaces as programs see them: the request words, the records they carry, the
// statistics, the sysctl node export, the routing-socket events and the media words.
//
// Every record is in host byte order (little-endian here); "name" is the 16-byte interface name by which
// the interface layer routes a request; pointers are addresses in the caller's space. Padding is zeroed
// before a record is copied out.
#pragma once

#include "abi/if.h"
#include "abi/ioctl.h"
#include "abi/types.h"

inline constexpr size_t WLAN_ADDR_LEN = 6;
inline constexpr size_t WLAN_NWID_LEN = 32; // the longest network name (ESSID)
inline constexpr size_t WLAN_KEYBUF_SIZE = 16;
inline constexpr size_t WLAN_MICBUF_SIZE = 16; // a TKIP key's two MIC keys, transmit then receive
inline constexpr size_t WLAN_KEYDATA_SIZE = WLAN_KEYBUF_SIZE + WLAN_MICBUF_SIZE;
inline constexpr unsigned WLAN_WEP_NKID = 4; // global keys 0-3
inline constexpr size_t WLAN_RATE_MAXSIZE = 15;
inline constexpr unsigned WLAN_CHAN_MAX = 255;
inline constexpr size_t WLAN_CHAN_BYTES = 32; // a bitmap of channels 0-255
inline constexpr unsigned WLAN_TID_SIZE = 17; // traffic identifiers 0-15, and one for frames without QoS
inline constexpr size_t WLAN_MAX_OPT_IE = 256;

// Cipher numbers.
inline constexpr uint8_t WLAN_CIPHER_WEP = 0;
inline constexpr uint8_t WLAN_CIPHER_TKIP = 1;
inline constexpr uint8_t WLAN_CIPHER_AES_OCB = 2;
inline constexpr uint8_t WLAN_CIPHER_AES_CCM = 3;
inline constexpr uint8_t WLAN_CIPHER_TKIPMIC = 4; // no module
inline constexpr uint8_t WLAN_CIPHER_CKIP = 5;
inline constexpr uint8_t WLAN_CIPHER_NONE = 6;
inline constexpr unsigned WLAN_CIPHER_MAX = 7;

// Key flags of wlan_key_req.
inline constexpr uint8_t WLAN_KEY_XMIT = 0x01;
inline constexpr uint8_t WLAN_KEY_RECV = 0x02;
inline constexpr uint8_t WLAN_KEY_DEFAULT = 0x80; // make it the default transmit key
inline constexpr uint16_t WLAN_KEYIX_NONE = 0xffff;

// The request words, on the interface group.
struct wlan_power_req {
    char i_name[IFNAMSIZ];
    int32_t i_enabled;
    int32_t i_maxsleep; // the listen interval
};
static_assert(sizeof(wlan_power_req) == 24);

struct wlan_nwid {
    uint8_t i_len; // at most 32
    uint8_t i_nwid[WLAN_NWID_LEN];
};
static_assert(sizeof(wlan_nwid) == 33);

struct wlan_nwkey_key {
    int32_t i_keylen;
    uint8_t* i_keydat; // null: none; WLAN_NWKEY_KEEP: keep the key there is
};
static_assert(sizeof(void*) != 4 || sizeof(wlan_nwkey_key) == 8); // host tools see it with wider pointers

inline uint8_t* const WLAN_NWKEY_KEEP = reinterpret_cast<uint8_t*>(-1);

struct wlan_nwkey {
    char i_name[IFNAMSIZ];
    int32_t i_wepon;
    int32_t i_defkid; // 1-4
    wlan_nwkey_key i_key[WLAN_WEP_NKID];
};
static_assert(sizeof(wlan_nwkey) == 56);

inline constexpr int32_t WLAN_NWKEY_OPEN = 0;
inline constexpr int32_t WLAN_NWKEY_WEP = 1;

struct wlan_chan_req {
    char i_name[IFNAMSIZ];
    uint16_t i_channel; // WLAN_CHAN_ANY for any
};
static_assert(sizeof(wlan_chan_req) == 18);

inline constexpr uint16_t WLAN_CHAN_ANY = 0xffff;

struct wlan_bssid_req {
    char i_name[IFNAMSIZ];
    uint8_t i_bssid[WLAN_ADDR_LEN];
};
static_assert(sizeof(wlan_bssid_req) == 22);

// The generic request: a type, a value, and for some types a buffer of i_len bytes at i_data.
struct wlan_request {
    char i_name[IFNAMSIZ];
    uint16_t i_type;
    int16_t i_val;
    uint16_t i_len;
    uint16_t i_pad;
    void* i_data;
};
static_assert(sizeof(wlan_request) == 28);

inline constexpr auto WLANIOC_SET_POWER = ioctl_in<wlan_power_req>('i', 234);
inline constexpr auto WLANIOC_GET_POWER = ioctl_inout<wlan_power_req>('i', 235);
inline constexpr auto WLANIOC_SET_NWKEY = ioctl_in<wlan_nwkey>('i', 232);
inline constexpr auto WLANIOC_GET_NWKEY = ioctl_inout<wlan_nwkey>('i', 233);
inline constexpr auto WLANIOC_SET_CHANNEL = ioctl_in<wlan_chan_req>('i', 238);
inline constexpr auto WLANIOC_GET_CHANNEL = ioctl_inout<wlan_chan_req>('i', 239);
inline constexpr auto WLANIOC_SET_BSSID = ioctl_in<wlan_bssid_req>('i', 240);
inline constexpr auto WLANIOC_GET_BSSID = ioctl_inout<wlan_bssid_req>('i', 241);
inline constexpr auto WLANIOC_SET = ioctl_in<wlan_request>('i', 244);
inline constexpr auto WLANIOC_GET = ioctl_inout<wlan_request>('i', 245);
// These carry an interface request: the name through ifr_data, the statistics through ifr_buf.
inline constexpr auto WLANIOC_SET_NWID = ioctl_inout<ifreq>('i', 230);
inline constexpr auto WLANIOC_GET_NWID = ioctl_inout<ifreq>('i', 231);
inline constexpr auto WLANIOC_GET_STATS = ioctl_inout<ifreq>('i', 246);
inline constexpr auto WLANIOC_GET_ZSTATS = ioctl_inout<ifreq>('i', 247); // and zero them
inline constexpr auto WLANIOC_SET_WI = ioctl_in<ifreq>('i', 57);
inline constexpr auto WLANIOC_GET_WI = ioctl_inout<ifreq>('i', 58);
static_assert(WLANIOC_SET_POWER == 0x801869ea && WLANIOC_GET_POWER == 0xc01869eb);
static_assert(WLANIOC_SET_NWKEY == 0x803869e8 && WLANIOC_GET_NWKEY == 0xc03869e9);
static_assert(WLANIOC_SET_CHANNEL == 0x801269ee && WLANIOC_GET_CHANNEL == 0xc01269ef);
static_assert(WLANIOC_SET_BSSID == 0x801669f0 && WLANIOC_GET_BSSID == 0xc01669f1);
static_assert(WLANIOC_SET == 0x801c69f4 && WLANIOC_GET == 0xc01c69f5);
static_assert(WLANIOC_SET_NWID == 0xc09069e6 && WLANIOC_GET_NWID == 0xc09069e7);
static_assert(WLANIOC_GET_STATS == 0xc09069f6 && WLANIOC_GET_ZSTATS == 0xc09069f7);
static_assert(WLANIOC_SET_WI == 0x80906939 && WLANIOC_GET_WI == 0xc090693a);

// Types of the generic request.
enum wlan_req_type : uint16_t {
    WLAN_REQ_SSID = 1,
    WLAN_REQ_WEP = 3,
    WLAN_REQ_AUTHMODE = 7,
    WLAN_REQ_RTSTHRESHOLD = 12,
    WLAN_REQ_PROTMODE = 13,
    WLAN_REQ_TXPOWER = 14,
    WLAN_REQ_ROAMING = 16,
    WLAN_REQ_PRIVACY = 17,
    WLAN_REQ_DROPUNENCRYPTED = 18,
    WLAN_REQ_KEY = 19,
    WLAN_REQ_DELKEY = 20,
    WLAN_REQ_MLME = 21,
    WLAN_REQ_OPTIE = 22,
    WLAN_REQ_SCAN_REQ = 23,
    WLAN_REQ_SCAN_RESULTS = 24,
    WLAN_REQ_COUNTERMEASURES = 25,
    WLAN_REQ_WPA = 26,
    WLAN_REQ_CHANLIST = 27,
    WLAN_REQ_WME = 28,
    WLAN_REQ_HIDESSID = 29,
    WLAN_REQ_APBRIDGE = 30,
    WLAN_REQ_MCASTCIPHER = 31,
    WLAN_REQ_MCASTKEYLEN = 32,
    WLAN_REQ_UCASTCIPHERS = 33,
    WLAN_REQ_UCASTCIPHER = 34,
    WLAN_REQ_UCASTKEYLEN = 35,
    WLAN_REQ_DRIVER_CAPS = 36,
    WLAN_REQ_KEYMGTALGS = 37,
    WLAN_REQ_RSNCAPS = 38,
    WLAN_REQ_WPAIE = 39,
    WLAN_REQ_STA_STATS = 40,
    WLAN_REQ_MACCMD = 41,
    WLAN_REQ_CHANINFO = 42,
    WLAN_REQ_TXPOWMAX = 43,
    WLAN_REQ_STA_TXPOW = 44,
    WLAN_REQ_STA_INFO = 45,
    WLAN_REQ_WME_CWMIN = 46,
    WLAN_REQ_WME_CWMAX = 47,
    WLAN_REQ_WME_AIFS = 48,
    WLAN_REQ_WME_TXOPLIMIT = 49,
    WLAN_REQ_WME_ACM = 50,
    WLAN_REQ_WME_ACKPOLICY = 51,
    WLAN_REQ_DTIM_PERIOD = 52,
    WLAN_REQ_BEACON_INTERVAL = 53,
    WLAN_REQ_ADDMAC = 54,
    WLAN_REQ_DELMAC = 55,
    WLAN_REQ_PUREG = 56,
    WLAN_REQ_MCAST_RATE = 72,
    WLAN_REQ_FRAGTHRESHOLD = 73,
};

// The WME requests name an access category in the low bits of i_len; this bit picks the announced set.
inline constexpr uint16_t WLAN_WMEPARAM_BSS = 0x8000;
inline constexpr uint16_t WLAN_WMEPARAM_VAL = 0x7fff;

// Values of WLAN_REQ_WEP.
inline constexpr int16_t WLAN_WEP_OFF = 0;
inline constexpr int16_t WLAN_WEP_ON = 1;
inline constexpr int16_t WLAN_WEP_MIXED = 2;

// Authentication modes.
inline constexpr uint8_t WLAN_AUTH_NONE = 0;
inline constexpr uint8_t WLAN_AUTH_OPEN = 1;
inline constexpr uint8_t WLAN_AUTH_SHARED = 2;
inline constexpr uint8_t WLAN_AUTH_8021X = 3;
inline constexpr uint8_t WLAN_AUTH_AUTO = 4;
inline constexpr uint8_t WLAN_AUTH_WPA = 5;

// Values of WLAN_REQ_MACCMD.
inline constexpr int16_t WLAN_MACCMD_POLICY_OPEN = 0;
inline constexpr int16_t WLAN_MACCMD_POLICY_ALLOW = 1;
inline constexpr int16_t WLAN_MACCMD_POLICY_DENY = 2;
inline constexpr int16_t WLAN_MACCMD_FLUSH = 3;
inline constexpr int16_t WLAN_MACCMD_DETACH = 4;

struct wlan_key_req {
    uint8_t ik_type; // cipher
    uint8_t ik_pad;
    uint16_t ik_keyix; // WLAN_KEYIX_NONE: the node's unicast key
    uint8_t ik_keylen;
    uint8_t ik_flags; // WLAN_KEY_*
    uint8_t ik_macaddr[WLAN_ADDR_LEN];
    uint8_t ik_pad2[4];
    uint64_t ik_keyrsc; // receive counter
    uint64_t ik_keytsc; // transmit counter
    uint8_t ik_keydata[WLAN_KEYDATA_SIZE];
};
static_assert(sizeof(wlan_key_req) == 64 && offsetof(wlan_key_req, ik_keyrsc) == 16 &&
              offsetof(wlan_key_req, ik_keytsc) == 24 && offsetof(wlan_key_req, ik_keydata) == 32);

inline constexpr uint8_t WLAN_DELKEY_UNICAST = 0xff;

struct wlan_delkey_req {
    uint8_t idk_keyix; // WLAN_DELKEY_UNICAST: the node's unicast key
    uint8_t idk_macaddr[WLAN_ADDR_LEN];
};
static_assert(sizeof(wlan_delkey_req) == 7);

inline constexpr uint8_t WLAN_MLME_ASSOC = 1;
inline constexpr uint8_t WLAN_MLME_DISASSOC = 2;
inline constexpr uint8_t WLAN_MLME_DEAUTH = 3;
inline constexpr uint8_t WLAN_MLME_AUTHORIZE = 4;
inline constexpr uint8_t WLAN_MLME_UNAUTHORIZE = 5;

struct wlan_mlme_req {
    uint8_t im_op;
    uint8_t im_ssid_len;
    uint16_t im_reason;
    uint8_t im_macaddr[WLAN_ADDR_LEN];
    uint8_t im_ssid[WLAN_NWID_LEN];
};
static_assert(sizeof(wlan_mlme_req) == 42);

struct wlan_sta_txpow_req {
    uint8_t it_macaddr[WLAN_ADDR_LEN];
    uint8_t it_txpow;
};
static_assert(sizeof(wlan_sta_txpow_req) == 7);

struct wlan_chaninfo_entry {
    uint16_t ic_freq;
    uint16_t ic_flags;
};
static_assert(sizeof(wlan_chaninfo_entry) == 4);

struct wlan_chaninfo {
    uint32_t ic_nchans;
    wlan_chaninfo_entry ic_chans[WLAN_CHAN_MAX];
};
static_assert(sizeof(wlan_chaninfo) == 1024);

struct wlan_wpaie_req {
    uint8_t wpa_macaddr[WLAN_ADDR_LEN];
    uint8_t wpa_ie[WLAN_MAX_OPT_IE];
};
static_assert(sizeof(wlan_wpaie_req) == 262);

// One record of the scan results: this header, the SSID, the saved elements, zero bytes up to a multiple
// of 4.
struct wlan_scan_result {
    uint16_t isr_len;
    uint16_t isr_freq;
    uint16_t isr_flags;
    uint8_t isr_noise;
    uint8_t isr_rssi;
    uint8_t isr_intval;
    uint8_t isr_capinfo;
    uint8_t isr_erp;
    uint8_t isr_bssid[WLAN_ADDR_LEN];
    uint8_t isr_nrates;
    uint8_t isr_rates[WLAN_RATE_MAXSIZE];
    uint8_t isr_ssid_len;
    uint8_t isr_ie_len;
    uint8_t isr_pad[5];
};
static_assert(sizeof(wlan_scan_result) == 40);

// One record of the station information: this header, the saved elements, zero bytes up to a multiple of 4.
struct wlan_sta_info {
    uint16_t isi_len;
    uint16_t isi_freq;
    uint16_t isi_flags; // channel flags
    uint16_t isi_state; // node flags
    uint8_t isi_authmode;
    uint8_t isi_rssi;
    uint8_t isi_capinfo;
    uint8_t isi_erp;
    uint8_t isi_macaddr[WLAN_ADDR_LEN];
    uint8_t isi_nrates;
    uint8_t isi_rates[WLAN_RATE_MAXSIZE];
    uint8_t isi_txrate;
    uint8_t isi_pad;
    uint16_t isi_ie_len;
    uint16_t isi_associd;
    uint16_t isi_txpower;
    uint16_t isi_vlan;
    uint16_t isi_txseqs[WLAN_TID_SIZE];
    uint16_t isi_rxseqs[WLAN_TID_SIZE];
    uint16_t isi_inact; // seconds
};
static_assert(sizeof(wlan_sta_info) == 114);

// The records of the older wireless requests: a length in 16-bit words that counts the type word, a type,
// values.
inline constexpr unsigned WI_MAX_DATALEN = 512;

struct wi_request {
    uint16_t wi_len;
    uint16_t wi_type;
    uint16_t wi_val[WI_MAX_DATALEN];
};
static_assert(sizeof(wi_request) == 1028);

enum wi_record_type : uint16_t {
    WI_RID_SCAN_REQ = 0x0600,
    WI_RID_SCAN_RES = 0x0700,
    WI_RID_IFACE_STATS = 0x0100,
    WI_RID_PORTTYPE = 0xfc00,
    WI_RID_MAC_NODE = 0xfc01,
    WI_RID_DESIRED_SSID = 0xfc02,
    WI_RID_OWN_CHNL = 0xfc03,
    WI_RID_OWN_SSID = 0xfc04,
    WI_RID_OWN_ATIM_WIN = 0xfc06, // answered with 1
    WI_RID_FRAG_THRESH = 0xfc07,
    WI_RID_PM_ENABLED = 0xfc09,
    WI_RID_MAX_SLEEP = 0xfc0c,
    WI_RID_NODENAME = 0xfc0e,
    WI_RID_ENCRYPTION = 0xfc20,
    WI_RID_MICROWAVE_OVEN = 0xfc25,
    WI_RID_CNFAUTHMODE = 0xfc2a,
    WI_RID_ROAMING_MODE = 0xfc2d,
    WI_RID_SYSTEM_SCALE = 0xfc46,
    WI_RID_CREATE_IBSS = 0xfc81,
    WI_RID_FRAG_THRESH_ANY = 0xfc82,
    WI_RID_RTS_THRESH = 0xfc83,
    WI_RID_TX_RATE = 0xfc84,
    WI_RID_PROMISC = 0xfc85,
    WI_RID_DEFLT_CRYPT_KEYS = 0xfcb0,
    WI_RID_TX_CRYPT_KEY = 0xfcb1,
    WI_RID_SCAN_APS = 0xfce1,
    WI_RID_PRISM2 = 0xfd0a,
    WI_RID_CHANNEL_LIST = 0xfd10,
    WI_RID_STA_IDENTITY = 0xfd20,
    WI_RID_CURRENT_SSID = 0xfd41,
    WI_RID_CURRENT_BSSID = 0xfd42,
    WI_RID_COMMS_QUALITY = 0xfd43,
    WI_RID_CUR_TX_RATE = 0xfd44,
    WI_RID_CUR_BEACON_INT = 0xfd45,
    WI_RID_CUR_CHAN = 0xfdc1,
    WI_RID_PROCFRAME = 0xfd4f,
};

// A key of WI_RID_DEFLT_CRYPT_KEYS.
inline constexpr size_t WI_KEY_BYTES = 14;
struct wi_key {
    uint16_t wi_keylen;
    uint8_t wi_keydat[WI_KEY_BYTES];
};
static_assert(sizeof(wi_key) == 16);

struct wlan_ap_info {
    uint8_t zero[4];
    uint8_t bssid[WLAN_ADDR_LEN];
    uint8_t pad[2];
    int32_t channel;
    int32_t signal;
    int32_t noise;
    int32_t quality;
    int32_t namelen;
    char name[WLAN_NWID_LEN];
    int32_t capinfo;
    int32_t interval;
    int32_t rate; // 100 kb/s
};
static_assert(sizeof(wlan_ap_info) == 76);

// The 97 counters of an interface's statistics; the last ones are spares.
struct wlan_stats {
    uint32_t rx_bad_version, rx_too_short, rx_wrong_bss, rx_dup_frames, rx_wrong_dir, rx_mcast_echo,
        rx_not_assoc, rx_no_privacy, rx_unencrypted_drop, rx_wep_fail, rx_decap_fail, rx_mgt_discard, rx_ctl,
        rx_beacon, rx_rates_too_big, rx_elem_missing, rx_elem_too_big, rx_elem_too_small, rx_elem_unknown,
        rx_bad_chan, rx_chan_mismatch, rx_node_alloc, rx_ssid_mismatch, rx_auth_unsupported, rx_auth_fail,
        rx_auth_countermeasures, rx_assoc_bss, rx_assoc_not_auth, rx_assoc_cap_mismatch, rx_assoc_no_rate,
        rx_assoc_bad_wpa_ie, rx_deauth_recv, rx_disassoc_recv, rx_bad_subtype, rx_no_buf, rx_decrypt_crc,
        rx_ahdemo_mgt, rx_bad_auth, rx_unauth_port, rx_bad_keyid, rx_ccmp_replay, rx_ccmp_format, rx_ccmp_mic,
        rx_tkip_replay, rx_tkip_format, rx_tkip_mic, rx_tkip_icv, rx_bad_cipher, rx_no_cipher_ctx, rx_acl;
    uint32_t tx_no_buf, tx_no_node, tx_unknown_mgt, tx_bad_cipher, tx_no_def_key, tx_no_headroom,
        tx_frag_frames, tx_frags;
    uint32_t scan_active, scan_passive, node_timeout;
    uint32_t crypto_no_mem, crypto_tkip, crypto_tkip_enmic, crypto_tkip_demic, crypto_tkip_cm, crypto_ccmp,
        crypto_wep, crypto_setkey_cipher, crypto_setkey_nokey, crypto_delkey, crypto_bad_cipher,
        crypto_no_cipher, crypto_attach_fail, crypto_sw_fallback, crypto_key_fail, crypto_enmic_fail;
    uint32_t ibss_cap_mismatch, ibss_no_rate;
    uint32_t ps_unassoc, ps_bad_aid, ps_q_empty;
    uint32_t ff_reserved[5]; // never counted here
    uint32_t rx_bad_bintval;
    uint32_t spare[9];
};
static_assert(sizeof(wlan_stats) == 388);
static_assert(offsetof(wlan_stats, rx_acl) == 49 * 4 && offsetof(wlan_stats, tx_frags) == 57 * 4);
static_assert(offsetof(wlan_stats, rx_bad_bintval) == 87 * 4);

// The statistics of release 2.0: 41 of the 97 counters.
struct wlan_stats_20 {
    uint32_t counter[41];
};
static_assert(sizeof(wlan_stats_20) == 164);

// What the stack counted for one peer.
struct wlan_node_stats {
    uint32_t rx_data, rx_mgmt, rx_ctrl, rx_ucast, rx_mcast;
    uint32_t pad;
    uint64_t rx_bytes, rx_beacons;
    uint32_t rx_proberesp, rx_dup, rx_noprivacy, rx_wepfail, rx_demicfail, rx_decap, rx_defrag, rx_disassoc,
        rx_deauth, rx_decryptcrc, rx_unauth, rx_unencrypted;
    uint32_t tx_data, tx_mgmt, tx_ucast, tx_mcast;
    uint64_t tx_bytes;
    uint32_t tx_probereq, tx_novlantag, tx_vlanmismatch, ps_discard, tx_assoc, tx_assoc_fail, tx_auth,
        tx_auth_fail, tx_deauth, tx_deauth_code, tx_disassoc, tx_disassoc_code;
};
static_assert(sizeof(wlan_node_stats) == 160 && offsetof(wlan_node_stats, rx_bytes) == 24);

// The station-statistics request: the address, then the counters at offset 8.
struct wlan_sta_stats {
    uint8_t is_u_macaddr[WLAN_ADDR_LEN];
    uint8_t pad[2];
    wlan_node_stats is_stats;
};
static_assert(sizeof(wlan_sta_stats) == 168);

// net.link.ieee80211.nodes: one record per node, below the name {index, 0, 0, 0, size, count}.
struct wlan_node_sysctl {
    uint16_t ns_ifindex;
    uint8_t ns_macaddr[WLAN_ADDR_LEN];
    uint8_t ns_bssid[WLAN_ADDR_LEN];
    uint16_t ns_capinfo;
    uint32_t ns_flags; // WLAN_NODE_SYSCTL_F_*
    uint16_t ns_freq;
    uint16_t ns_chanflags;
    uint16_t ns_chanidx;
    uint8_t ns_rssi;
    uint8_t ns_esslen;
    uint8_t ns_essid[WLAN_NWID_LEN];
    uint8_t ns_pad0;
    uint8_t ns_erp;
    uint16_t ns_associd;
    uint32_t ns_inact; // seconds
    uint32_t ns_rstamp;
    uint8_t ns_nrates;
    uint8_t ns_rates[WLAN_RATE_MAXSIZE];
    uint16_t ns_txrate;
    uint16_t ns_intval;
    uint8_t ns_tstamp[8];
    uint16_t ns_txseq;
    uint16_t ns_rxseq;
    uint16_t ns_fhdwell;
    uint8_t ns_fhindex;
    uint8_t ns_fails;
};
static_assert(sizeof(wlan_node_sysctl) == 108 && offsetof(wlan_node_sysctl, ns_inact) == 64 &&
              offsetof(wlan_node_sysctl, ns_nrates) == 72 && offsetof(wlan_node_sysctl, ns_tstamp) == 92);

inline constexpr uint32_t WLAN_NODE_SYSCTL_F_BSS = 0x1;
inline constexpr uint32_t WLAN_NODE_SYSCTL_F_STA = 0x2;
inline constexpr uint32_t WLAN_NODE_SYSCTL_F_SCAN = 0x4;
inline constexpr int WLAN_SYSCTL_NODENAMELEN = 6;
inline constexpr int WLAN_SYSCTL_UNLIMITED = 0x7fffffff;

// The events of routing-socket messages of type 17 (ifan_what), and the data behind the header.
inline constexpr uint16_t RTM_WLAN_ASSOC = 100;
inline constexpr uint16_t RTM_WLAN_REASSOC = 101;
inline constexpr uint16_t RTM_WLAN_DISASSOC = 102;
inline constexpr uint16_t RTM_WLAN_JOIN = 103;
inline constexpr uint16_t RTM_WLAN_LEAVE = 104;
inline constexpr uint16_t RTM_WLAN_SCAN = 105;
inline constexpr uint16_t RTM_WLAN_REPLAY = 106;
inline constexpr uint16_t RTM_WLAN_MICHAEL = 107;
inline constexpr uint16_t RTM_WLAN_REJOIN = 108;

struct wlan_join_event {
    uint8_t iev_addr[WLAN_ADDR_LEN];
};
static_assert(sizeof(wlan_join_event) == 6);

struct wlan_replay_event {
    uint8_t iev_src[WLAN_ADDR_LEN];
    uint8_t iev_dst[WLAN_ADDR_LEN];
    uint8_t iev_cipher;
    uint8_t iev_keyix;
    uint8_t iev_pad[2];
    uint64_t iev_keyrsc; // the key's receive counter
    uint64_t iev_rsc;    // what the frame carried
};
static_assert(sizeof(wlan_replay_event) == 32);

struct wlan_michael_event {
    uint8_t iev_src[WLAN_ADDR_LEN];
    uint8_t iev_dst[WLAN_ADDR_LEN];
    uint8_t iev_cipher;
    uint8_t iev_keyix;
};
static_assert(sizeof(wlan_michael_event) == 14);

// Media words of type IFM_IEEE80211.
inline constexpr int IFM_IEEE80211_FH1 = 3;
inline constexpr int IFM_IEEE80211_FH2 = 4;
inline constexpr int IFM_IEEE80211_DS2 = 5;
inline constexpr int IFM_IEEE80211_DS5 = 6;
inline constexpr int IFM_IEEE80211_DS11 = 7;
inline constexpr int IFM_IEEE80211_DS1 = 8;
inline constexpr int IFM_IEEE80211_DS22 = 9;
inline constexpr int IFM_IEEE80211_OFDM6 = 10;
inline constexpr int IFM_IEEE80211_OFDM9 = 11;
inline constexpr int IFM_IEEE80211_OFDM12 = 12;
inline constexpr int IFM_IEEE80211_OFDM18 = 13;
inline constexpr int IFM_IEEE80211_OFDM24 = 14;
inline constexpr int IFM_IEEE80211_OFDM36 = 15;
inline constexpr int IFM_IEEE80211_OFDM48 = 16;
inline constexpr int IFM_IEEE80211_OFDM54 = 17;
inline constexpr int IFM_IEEE80211_OFDM72 = 18;
inline constexpr int IFM_IEEE80211_ADHOC = 0x00000100;
inline constexpr int IFM_IEEE80211_HOSTAP = 0x00000200;
inline constexpr int IFM_IEEE80211_MONITOR = 0x00000400;
inline constexpr int IFM_IEEE80211_TURBO = 0x00000800;
inline constexpr int IFM_IEEE80211_11A = 0x00010000;
inline constexpr int IFM_IEEE80211_11B = 0x00020000;
inline constexpr int IFM_IEEE80211_11G = 0x00030000;
inline constexpr int IFM_IEEE80211_FH = 0x00040000;
// Ad-hoc with IFM_FLAG0 is the ad-hoc demo mode, which sends no beacons.
