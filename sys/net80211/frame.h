// The 802.11 frame format: header fields, types, subtypes, element identifiers, reason and status codes.
//
// Fields are little-endian and often unaligned (a 24-byte header after a 15-byte radiotap header, a 26-byte
// QoS header before the payload): read 16-bit fields bytewise, copy addresses with memcpy, walk elements
// bytewise.
#pragma once

#include "abi/ieee80211.h"
#include "lib/base.h"
#include "lib/cstring.h"
#include "net80211/elements.h"

// Gives names and byte layouts to 802.11 headers, with small helpers that read them. The header
// structs are built from byte arrays, so they have alignment 1 and can be laid over a received
// buffer at any address; the assertions pin their sizes to the wire format. Frame control is two
// bytes: byte 0 holds version, type and subtype, byte 1 the direction and flags. The helpers that
// take `fc` expect a pointer to those two bytes at the start of a header and derive its length and
// QoS position from them. None of them checks lengths, so the caller must know that the bytes are
// present.
inline constexpr size_t IEEE80211_ADDR_LEN = WLAN_ADDR_LEN;

// Frame control, byte 0.
inline constexpr uint8_t IEEE80211_FC0_VERSION_MASK = 0x03;
inline constexpr uint8_t IEEE80211_FC0_VERSION_0 = 0x00;
inline constexpr uint8_t IEEE80211_FC0_TYPE_MASK = 0x0c;
inline constexpr uint8_t IEEE80211_FC0_TYPE_MGT = 0x00;
inline constexpr uint8_t IEEE80211_FC0_TYPE_CTL = 0x04;
inline constexpr uint8_t IEEE80211_FC0_TYPE_DATA = 0x08;
inline constexpr uint8_t IEEE80211_FC0_TYPE_RESERVED = 0x0c;
// Subtypes keep their place in bits 4-7 and are compared after masking, without a shift. A value
// means something only together with its type: 0xa0 is DISASSOC in a management frame and PS_POLL
// in a control frame.
inline constexpr uint8_t IEEE80211_FC0_SUBTYPE_MASK = 0xf0;
inline constexpr unsigned IEEE80211_FC0_SUBTYPE_SHIFT = 4;

// Management subtypes.
inline constexpr uint8_t IEEE80211_FC0_SUBTYPE_ASSOC_REQ = 0x00;
inline constexpr uint8_t IEEE80211_FC0_SUBTYPE_ASSOC_RESP = 0x10;
inline constexpr uint8_t IEEE80211_FC0_SUBTYPE_REASSOC_REQ = 0x20;
inline constexpr uint8_t IEEE80211_FC0_SUBTYPE_REASSOC_RESP = 0x30;
inline constexpr uint8_t IEEE80211_FC0_SUBTYPE_PROBE_REQ = 0x40;
inline constexpr uint8_t IEEE80211_FC0_SUBTYPE_PROBE_RESP = 0x50;
inline constexpr uint8_t IEEE80211_FC0_SUBTYPE_BEACON = 0x80;
inline constexpr uint8_t IEEE80211_FC0_SUBTYPE_ATIM = 0x90;
inline constexpr uint8_t IEEE80211_FC0_SUBTYPE_DISASSOC = 0xa0;
inline constexpr uint8_t IEEE80211_FC0_SUBTYPE_AUTH = 0xb0;
inline constexpr uint8_t IEEE80211_FC0_SUBTYPE_DEAUTH = 0xc0;
// Control subtypes.
inline constexpr uint8_t IEEE80211_FC0_SUBTYPE_PS_POLL = 0xa0;
inline constexpr uint8_t IEEE80211_FC0_SUBTYPE_RTS = 0xb0;
inline constexpr uint8_t IEEE80211_FC0_SUBTYPE_CTS = 0xc0;
inline constexpr uint8_t IEEE80211_FC0_SUBTYPE_ACK = 0xd0;
// Data subtypes.
inline constexpr uint8_t IEEE80211_FC0_SUBTYPE_DATA = 0x00;
inline constexpr uint8_t IEEE80211_FC0_SUBTYPE_NODATA = 0x40;
inline constexpr uint8_t IEEE80211_FC0_SUBTYPE_QOS = 0x80;
// Keeps the type and the QoS bit but drops the no-data bit, so a QoS frame without data matches as
// well: 0xc8 & 0x8c = 0x88.
inline constexpr uint8_t IEEE80211_FC0_QOSDATA_MASK = 0x8c; // byte 0 masked: QoS data
inline constexpr uint8_t IEEE80211_FC0_QOSDATA = IEEE80211_FC0_TYPE_DATA | IEEE80211_FC0_SUBTYPE_QOS;

// Frame control, byte 1.
inline constexpr uint8_t IEEE80211_FC1_DIR_MASK = 0x03;
inline constexpr uint8_t IEEE80211_FC1_DIR_NODS = 0x00;
inline constexpr uint8_t IEEE80211_FC1_DIR_TODS = 0x01;
inline constexpr uint8_t IEEE80211_FC1_DIR_FROMDS = 0x02;
// Both direction bits set: the one case in which a fourth address follows the sequence control.
inline constexpr uint8_t IEEE80211_FC1_DIR_DSTODS = 0x03;
inline constexpr uint8_t IEEE80211_FC1_MORE_FRAG = 0x04;
inline constexpr uint8_t IEEE80211_FC1_RETRY = 0x08;
inline constexpr uint8_t IEEE80211_FC1_PWR_MGT = 0x10;
inline constexpr uint8_t IEEE80211_FC1_MORE_DATA = 0x20;
inline constexpr uint8_t IEEE80211_FC1_WEP = 0x40; // protected
inline constexpr uint8_t IEEE80211_FC1_ORDER = 0x80;

// Sequence control.
inline constexpr uint16_t IEEE80211_SEQ_FRAG_MASK = 0x000f;
// The number fills the upper 12 bits and the fragment the lower 4: 0x0641 is sequence number 100,
// fragment 1.
inline constexpr unsigned IEEE80211_SEQ_SEQ_SHIFT = 4;
// The count of sequence numbers, not the highest one, which is 4095.
inline constexpr uint16_t IEEE80211_SEQ_MAX = 4096;

inline constexpr uint8_t IEEE80211_QOS_TID = 0x0f;
inline constexpr uint8_t IEEE80211_QOS_ACKPOLICY_NOACK = 0x20;

// The 3-address header, and the 4-address and QoS forms.
struct ieee80211_frame {
    uint8_t i_fc[2];
    uint8_t i_dur[2];
    uint8_t i_addr1[IEEE80211_ADDR_LEN];
    uint8_t i_addr2[IEEE80211_ADDR_LEN];
    uint8_t i_addr3[IEEE80211_ADDR_LEN];
    uint8_t i_seq[2];
};
static_assert(sizeof(ieee80211_frame) == 24);

struct ieee80211_qosframe {
    uint8_t i_fc[2];
    uint8_t i_dur[2];
    uint8_t i_addr1[IEEE80211_ADDR_LEN];
    uint8_t i_addr2[IEEE80211_ADDR_LEN];
    uint8_t i_addr3[IEEE80211_ADDR_LEN];
    uint8_t i_seq[2];
    uint8_t i_qos[2];
};
static_assert(sizeof(ieee80211_qosframe) == 26);

struct ieee80211_frame_addr4 {
    uint8_t i_fc[2];
    uint8_t i_dur[2];
    uint8_t i_addr1[IEEE80211_ADDR_LEN];
    uint8_t i_addr2[IEEE80211_ADDR_LEN];
    uint8_t i_addr3[IEEE80211_ADDR_LEN];
    uint8_t i_seq[2];
    uint8_t i_addr4[IEEE80211_ADDR_LEN];
};
static_assert(sizeof(ieee80211_frame_addr4) == 30);

// The QoS field follows the fourth address here, so it sits at byte 30 instead of byte 24.
struct ieee80211_qosframe_addr4 {
    uint8_t i_fc[2];
    uint8_t i_dur[2];
    uint8_t i_addr1[IEEE80211_ADDR_LEN];
    uint8_t i_addr2[IEEE80211_ADDR_LEN];
    uint8_t i_addr3[IEEE80211_ADDR_LEN];
    uint8_t i_seq[2];
    uint8_t i_addr4[IEEE80211_ADDR_LEN];
    uint8_t i_qos[2];
};
static_assert(sizeof(ieee80211_qosframe_addr4) == 32);

// Control frames.
struct ieee80211_frame_min {
    uint8_t i_fc[2];
    uint8_t i_dur[2];
    uint8_t i_addr1[IEEE80211_ADDR_LEN];
    uint8_t i_addr2[IEEE80211_ADDR_LEN];
};
static_assert(sizeof(ieee80211_frame_min) == 16);

struct ieee80211_frame_rts {
    uint8_t i_fc[2];
    uint8_t i_dur[2];
    uint8_t i_ra[IEEE80211_ADDR_LEN];
    uint8_t i_ta[IEEE80211_ADDR_LEN];
};
static_assert(sizeof(ieee80211_frame_rts) == 16);

struct ieee80211_frame_cts {
    uint8_t i_fc[2];
    uint8_t i_dur[2];
    uint8_t i_ra[IEEE80211_ADDR_LEN];
};
static_assert(sizeof(ieee80211_frame_cts) == 10);

struct ieee80211_frame_pspoll {
    uint8_t i_fc[2];
    // Occupies the bytes that other frames use for the duration; the poll handler in input.cpp
    // reads it as `i_dur` of the minimal header.
    uint8_t i_aid[2];
    uint8_t i_bssid[IEEE80211_ADDR_LEN];
    uint8_t i_ta[IEEE80211_ADDR_LEN];
};
static_assert(sizeof(ieee80211_frame_pspoll) == 16);

inline constexpr size_t IEEE80211_ACK_LEN = 10;
// 16 bytes, so a CTS or ACK of 10 bytes is shorter than this minimum.
inline constexpr size_t IEEE80211_MIN_LEN = sizeof(ieee80211_frame_min);
inline constexpr size_t IEEE80211_CRC_LEN = 4;
// Adds up to 2350 bytes.
inline constexpr size_t IEEE80211_MAX_LEN = 2300 + IEEE80211_CRC_LEN + 30 + 8 + 8; // the longest frame
inline constexpr unsigned IEEE80211_MTU_MIN = 32;
inline constexpr unsigned IEEE80211_MTU_MAX = 2290;
inline constexpr unsigned IEEE80211_FRAG_MIN = 256;
inline constexpr unsigned IEEE80211_FRAG_MAX = 2346;
inline constexpr unsigned IEEE80211_RTS_MIN = 1;
inline constexpr unsigned IEEE80211_RTS_MAX = 2346;

// Works at any address and on either byte order: the bytes 0x41, 0x06 give 0x0641.
inline uint16_t ieee80211_le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
inline void ieee80211_put_le16(uint8_t* p, uint16_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

// Tests the group bit of the first byte, so the broadcast address counts as multicast too.
inline bool ieee80211_is_multicast(const uint8_t* mac) { return mac[0] & 0x01; }
inline bool ieee80211_addr_eq(const uint8_t* a, const uint8_t* b)
{
    return memcmp(a, b, IEEE80211_ADDR_LEN) == 0;
}
inline void ieee80211_addr_copy(uint8_t* to, const uint8_t* from) { memcpy(to, from, IEEE80211_ADDR_LEN); }

inline bool ieee80211_has_addr4(const uint8_t* fc)
{
    return (fc[1] & IEEE80211_FC1_DIR_MASK) == IEEE80211_FC1_DIR_DSTODS;
}
// The type bits are part of the mask, so a control or management frame with the same subtype bit
// does not match.
inline bool ieee80211_is_qosdata(const uint8_t* fc)
{
    return (fc[0] & IEEE80211_FC0_QOSDATA_MASK) == IEEE80211_FC0_QOSDATA;
}

// The header's length, its QoS field, and the traffic identifier it names (0 without QoS).
inline unsigned ieee80211_anyhdrsize(const uint8_t* fc)
{
    // Gives 24 or 30, and 26 or 32 with QoS, in step with the struct sizes above. A control frame
    // yields 24 whatever its real length, so this suits data and management headers.
    unsigned size = ieee80211_has_addr4(fc) ? sizeof(ieee80211_frame_addr4) : sizeof(ieee80211_frame);
    return ieee80211_is_qosdata(fc) ? size + 2 : size;
}
// Computes the place from the direction bits alone, without asking whether the frame is QoS data
// or long enough. Check both before reading through the result.
inline const uint8_t* ieee80211_qos_field(const uint8_t* fc)
{
    return fc + (ieee80211_has_addr4(fc) ? sizeof(ieee80211_frame_addr4) : sizeof(ieee80211_frame));
}
// Reads past the frame control, up to byte 30 in a four-address frame, so the QoS field must
// already be in contiguous memory.
inline unsigned ieee80211_tid(const uint8_t* fc)
{
    return ieee80211_is_qosdata(fc) ? ieee80211_qos_field(fc)[0] & IEEE80211_QOS_TID : 0;
}

inline constexpr size_t IEEE80211_CHALLENGE_LEN = 128;
inline constexpr size_t IEEE80211_RATE_SIZE = 8; // rates in the supported-rates element
// A flag on top of the rate value: 0x82 is 1 Mb/s marked basic, and masking with
// IEEE80211_RATE_VAL leaves 2.
inline constexpr uint8_t IEEE80211_RATE_BASIC = 0x80;
inline constexpr uint8_t IEEE80211_RATE_VAL = 0x7f;
// Rates in the 500 kb/s units of the rates elements.
inline constexpr uint8_t IEEE80211_RATE_1M = 2, IEEE80211_RATE_2M = 4, IEEE80211_RATE_5M5 = 11,
                         IEEE80211_RATE_11M = 22, IEEE80211_RATE_6M = 12, IEEE80211_RATE_12M = 24,
                         IEEE80211_RATE_24M = 48;

// The rate of an OFDM frame from the four-bit RATE field of its PLCP header; any other code reads as 1 Mb/s.
constexpr uint8_t ieee80211_ofdm_plcp_rate(uint8_t code)
{
    // The eight valid codes are 8 to 15 and follow no numeric order: code 11 gives 12, which is 6
    // Mb/s, and code 12 gives 108, which is 54 Mb/s. Zero marks a code without a rate.
    constexpr uint8_t RATE_OF_CODE[16] = {0, 0, 0, 0, 0, 0, 0, 0, 96, 48, 24, 12, 108, 72, 36, 18};
    // The argument is a whole byte, so a value above 15 must be caught before it indexes the
    // table.
    const uint8_t rate = code < sizeof RATE_OF_CODE ? RATE_OF_CODE[code] : 0;
    return rate ? rate : IEEE80211_RATE_1M;
}

// ERP element bits.
inline constexpr uint8_t IEEE80211_ERP_NON_ERP_PRESENT = 0x01;
inline constexpr uint8_t IEEE80211_ERP_USE_PROTECTION = 0x02;
inline constexpr uint8_t IEEE80211_ERP_LONG_PREAMBLE = 0x04;

// Capability information.
inline constexpr uint16_t IEEE80211_CAPINFO_ESS = 0x0001;
inline constexpr uint16_t IEEE80211_CAPINFO_IBSS = 0x0002;
inline constexpr uint16_t IEEE80211_CAPINFO_PRIVACY = 0x0010;
inline constexpr uint16_t IEEE80211_CAPINFO_SHORT_PREAMBLE = 0x0020;
inline constexpr uint16_t IEEE80211_CAPINFO_SHORT_SLOTTIME = 0x0400;

// Authentication algorithms and reason and status codes used by the stack.
inline constexpr uint16_t IEEE80211_AUTH_ALG_OPEN = 0;
inline constexpr uint16_t IEEE80211_AUTH_ALG_SHARED = 1;
inline constexpr uint16_t IEEE80211_AUTH_SHARED_CHALLENGE = 2; // transaction sequence numbers
inline constexpr uint16_t IEEE80211_AUTH_SHARED_RESPONSE = 3;

inline constexpr uint16_t IEEE80211_REASON_AUTH_EXPIRE = 2;
inline constexpr uint16_t IEEE80211_REASON_AUTH_LEAVE = 3;
inline constexpr uint16_t IEEE80211_REASON_ASSOC_TOOMANY = 5;
inline constexpr uint16_t IEEE80211_REASON_NOT_AUTHED = 6;
inline constexpr uint16_t IEEE80211_REASON_NOT_ASSOCED = 7;
inline constexpr uint16_t IEEE80211_REASON_ASSOC_LEAVE = 8;

inline constexpr uint16_t IEEE80211_STATUS_SUCCESS = 0;

// Ethernet types that the stack looks at.
inline constexpr uint16_t ETHERTYPE_PAE = 0x888e; // EAPOL

// The LLC/SNAP header that carries an Ethernet type inside a data frame.
struct llc_snap {
    uint8_t dsap, ssap, control;
    uint8_t org[3];
    uint8_t type[2]; // big-endian
};
static_assert(sizeof(llc_snap) == 8);
inline constexpr uint8_t LLC_SNAP_SAP = 0xaa;
inline constexpr uint8_t LLC_UI = 0x03;

// Drops the basic flag and rounds down: 11 (5.5 Mb/s) gives 5, and 0x8c gives 6.
constexpr unsigned IEEE80211_RATE2MBS(uint8_t rate) { return (rate & IEEE80211_RATE_VAL) / 2u; }
