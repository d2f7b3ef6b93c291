// bwfm's records as the firmware reads and writes them: the control message, the event frame, the scan
// result and BSS description, the scan, join and key requests and the station information, with the
// firmware's command numbers. All are little-endian but the event header, which is big-endian; none is
// aligned, so every field is a byte array.
#pragma once

#include "lib/endian.h"

// Control messages: a 16-byte header and up to 8192 payload bytes.
struct bwfm_proto_bcdc_dcmd_hdr {
    le32 cmd;
    le32 len;
    le32 flags;
    le32 status;
};
static_assert(sizeof(bwfm_proto_bcdc_dcmd_hdr) == 16);
inline constexpr size_t BWFM_DCMD_SMLEN = 8192;
inline constexpr size_t BWFM_BCDC_BUFLEN = sizeof(bwfm_proto_bcdc_dcmd_hdr) + BWFM_DCMD_SMLEN;
static_assert(BWFM_BCDC_BUFLEN == 8208);
inline constexpr uint32_t BWFM_BCDC_DCMD_ERROR = 1u << 0;
inline constexpr uint32_t BWFM_BCDC_DCMD_SET = 1u << 1;
inline constexpr unsigned BWFM_BCDC_DCMD_IF_SHIFT = 12;
inline constexpr unsigned BWFM_BCDC_DCMD_ID_SHIFT = 16;
inline constexpr uint32_t BWFM_BCDC_DCMD_ID_MASK = 0xffff0000;

// Firmware commands.
inline constexpr uint32_t BWFM_C_GET_VERSION = 1; // the interface type
inline constexpr uint32_t BWFM_C_UP = 2;
inline constexpr uint32_t BWFM_C_DOWN = 3;
inline constexpr uint32_t BWFM_C_SET_PROMISC = 10;
inline constexpr uint32_t BWFM_C_SET_INFRA = 20;
inline constexpr uint32_t BWFM_C_SET_SSID = 26;
inline constexpr uint32_t BWFM_C_SET_PASSIVE_SCAN = 49;
inline constexpr uint32_t BWFM_C_SET_PM = 86;
inline constexpr uint32_t BWFM_C_SET_AP = 118;
inline constexpr uint32_t BWFM_C_GET_BANDLIST = 140;
inline constexpr uint32_t BWFM_C_SET_SCAN_CHANNEL_TIME = 185;
inline constexpr uint32_t BWFM_C_SET_SCAN_UNASSOC_TIME = 187;
inline constexpr uint32_t BWFM_C_SET_SCAN_PASSIVE_TIME = 258;
inline constexpr uint32_t BWFM_C_GET_VAR = 262;
inline constexpr uint32_t BWFM_C_SET_VAR = 263;

inline constexpr uint32_t BWFM_BAND_5G = 1, BWFM_BAND_2G = 2;
inline constexpr uint32_t BWFM_PM_OFF = 0, BWFM_PM_FAST = 2;

// The value of "*load" variables, one per chunk of a blob.
struct bwfm_dload_data {
    le16 flag;
    le16 dload_type;
    le32 len;
    le32 crc;
    uint8_t data[1400];
};
static_assert(sizeof(bwfm_dload_data) == 1412);
inline constexpr uint16_t BWFM_DLOAD_FLAG_BEGIN = 0x0002, BWFM_DLOAD_FLAG_END = 0x0004,
                          BWFM_DLOAD_FLAG_HANDLER_VER_1 = 0x1000;
inline constexpr uint16_t BWFM_DLOAD_TYPE_CLM = 2;
inline constexpr size_t BWFM_DLOAD_MAX_LEN = 1400;

// Event frames: an Ethernet header, the vendor's header and the event's.
inline constexpr uint16_t BWFM_ETHERTYPE_LINK_CTL = 0x886c;
inline constexpr uint16_t BWFM_BRCM_OUI_SUBTYPE_EVENT = 1;
inline constexpr uint8_t BWFM_BRCM_OUI[3] = {0x00, 0x10, 0x18};
struct bwfm_event {
    uint8_t ether_dhost[6];
    uint8_t ether_shost[6];
    be16 ether_type;
    uint8_t subtype[2];
    be16 length;
    uint8_t version;
    uint8_t oui[3];
    be16 usr_subtype;
    be16 version2;
    be16 flags;
    be32 event_type;
    be32 status;
    be32 reason;
    be32 auth_type;
    be32 datalen;
    uint8_t addr[6];
    uint8_t ifname[16];
    uint8_t ifidx;
    uint8_t bsscfgidx;
};
static_assert(sizeof(bwfm_event) == 72);

inline constexpr uint32_t BWFM_E_SET_SSID = 0, BWFM_E_AUTH = 3, BWFM_E_DEAUTH_IND = 6, BWFM_E_ASSOC = 7,
                          BWFM_E_DISASSOC_IND = 12, BWFM_E_LINK = 16, BWFM_E_ESCAN_RESULT = 69;
inline constexpr uint32_t BWFM_E_STATUS_SUCCESS = 0, BWFM_E_STATUS_PARTIAL = 8;
inline constexpr size_t BWFM_EVENT_MASK_LEN = 18;

// The data of a scan result.
struct bwfm_escan_results {
    le32 buflen;
    le32 version;
    le16 sync_id;
    le16 bss_count;
};
static_assert(sizeof(bwfm_escan_results) == 12);

struct bwfm_bss_info {
    le32 version;
    le32 length;
    uint8_t bssid[6];
    le16 beacon_period;
    le16 capability;
    uint8_t ssid_len;
    uint8_t ssid[32];
    uint8_t pad_ssid;
    le32 nrates;
    uint8_t rates[16];
    le16 chanspec;
    le16 atim_window;
    uint8_t dtim_period;
    uint8_t pad0;
    le16 rssi;
    uint8_t phy_noise;
    uint8_t n_cap;
    uint8_t pad1[2];
    le32 nbss_cap;
    uint8_t ctl_ch;
    uint8_t pad2[3];
    le32 reserved32;
    uint8_t flags;
    uint8_t reserved[3];
    uint8_t basic_mcs[16];
    le16 ie_offset;
    uint8_t pad3[2];
    le32 ie_length;
    le16 snr;
    uint8_t pad4[2];
};
static_assert(sizeof(bwfm_bss_info) == 128);
static_assert(__builtin_offsetof(bwfm_bss_info, rssi) == 78 &&
              __builtin_offsetof(bwfm_bss_info, ie_offset) == 116);
inline constexpr size_t BWFM_BSS_BUF_LEN = 2048;

// The value of "escan".
struct bwfm_escan_params {
    le32 version;
    le16 action;
    le16 sync_id;
    le32 ssid_len;
    uint8_t ssid[32];
    uint8_t bssid[6];
    uint8_t bss_type;
    uint8_t scan_type;
    le32 nprobes;
    le32 active_time;
    le32 passive_time;
    le32 home_time;
    le32 channel_num;
};
static_assert(sizeof(bwfm_escan_params) == 72);
inline constexpr uint32_t BWFM_ESCAN_REQ_VERSION = 1;
inline constexpr uint16_t WL_ESCAN_ACTION_START = 1;
inline constexpr uint16_t BWFM_ESCAN_SYNC_ID = 0x1234;
inline constexpr uint8_t DOT11_BSSTYPE_ANY = 2;

// The value of "join" and the fallback join through command 26.
struct bwfm_ext_join_params {
    le32 ssid_len;
    uint8_t ssid[32];
    uint8_t scan_type;
    uint8_t pad[3];
    le32 nprobes;
    le32 active_time;
    le32 passive_time;
    le32 home_time;
    uint8_t bssid[6];
    uint8_t pad2[2];
    le32 channel_num;
};
static_assert(sizeof(bwfm_ext_join_params) == 68);
inline constexpr uint8_t BWFM_JOIN_SCAN_TYPE_DEFAULT = 0xff;

struct bwfm_join_params {
    le32 ssid_len;
    uint8_t ssid[32];
    uint8_t bssid[6];
    uint8_t pad[2];
    le32 channel_num;
};
static_assert(sizeof(bwfm_join_params) == 48);

// The value of "wsec_key".
struct bwfm_wsec_key {
    le32 index;
    le32 len;
    uint8_t data[32];
    uint8_t pad_1[72]; // the receive counters, which the host leaves zero
    le32 algo;
    le32 flags;
    uint8_t pad_2[36];
    uint8_t ea[6];
    uint8_t pad_3[2];
};
static_assert(sizeof(bwfm_wsec_key) == 164);
static_assert(__builtin_offsetof(bwfm_wsec_key, algo) == 112 && __builtin_offsetof(bwfm_wsec_key, ea) == 156);
inline constexpr uint32_t BWFM_CRYPTO_ALGO_WEP1 = 1, BWFM_CRYPTO_ALGO_TKIP = 2, BWFM_CRYPTO_ALGO_WEP128 = 3,
                          BWFM_CRYPTO_ALGO_AES_CCM = 4;
inline constexpr uint32_t BWFM_PRIMARY_KEY = 2;
inline constexpr uint32_t BWFM_WSEC_WEP = 1, BWFM_WSEC_TKIP = 2, BWFM_WSEC_AES = 4;
inline constexpr uint32_t BWFM_WPA_AUTH_DISABLED = 0, BWFM_WPA_AUTH_WPA_PSK = 4,
                          BWFM_WPA_AUTH_WPA2_PSK = 0x80;

// The answer to "sta_info".
struct bwfm_sta_info {
    le16 ver;
    le16 len;
    le16 cap;
    uint8_t pad[2];
    le32 flags;
    le32 idle;
    uint8_t ea[6];
    uint8_t pad2[2];
    le32 count;
    uint8_t rates[16];
    le32 in;
    le32 listen_interval_inms;
    le32 tx_pkts;
    le32 tx_failures;
    le32 rx_ucast_pkts;
    le32 rx_mcast_pkts;
    le32 tx_rate;
    le32 rx_rate;
    uint8_t rest[296 - 76];
};
static_assert(sizeof(bwfm_sta_info) == 296);
static_assert(__builtin_offsetof(bwfm_sta_info, tx_rate) == 68);
inline constexpr uint32_t BWFM_STA_ASSOC = 0x4000, BWFM_STA_N_CAP = 0x2000, BWFM_STA_VHT_CAP = 0x100000;
inline constexpr uint16_t BWFM_STA_VER_4 = 4;
inline constexpr uint32_t BWFM_STA_RATE_UNKNOWN = 0xffffffff;

// The bus's data header, in front of every Ethernet frame on the bulk pipes.
struct bwfm_proto_bcdc_hdr {
    uint8_t flags;
    uint8_t priority;
    uint8_t flags2;
    uint8_t data_offset; // in 4-byte words, from the end of this header
};
static_assert(sizeof(bwfm_proto_bcdc_hdr) == 4);
inline constexpr uint8_t BWFM_BCDC_FLAG_VER_2 = 0x20;
