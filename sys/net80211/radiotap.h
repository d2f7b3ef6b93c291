// Radiotap headers as drivers write them for their radio captures: the fixed header, the flags, rate and
// channel fields that nearly every driver fills, and whole headers of one length with the driver's own
// fields behind and zeros after them. Fields are little-endian and stand in the order of their presence
// bits, so a driver whose header has a field of a lower bit (the TSF) puts it between the fixed header and
// the common fields.
#pragma once

#include "lib/endian.h"

struct ieee80211_channel;

struct ieee80211_radiotap_hdr {
    uint8_t version;
    uint8_t pad;
    le16 len;
    le32 present;
};
static_assert(sizeof(ieee80211_radiotap_hdr) == 8);

// The fixed header and the fields every driver fills; the driver's own fields follow.
struct ieee80211_radiotap_head {
    ieee80211_radiotap_hdr hdr;
    uint8_t flags;
    uint8_t rate; // 500 kb/s units
    le16 chan_freq;
    le16 chan_flags;
};
static_assert(sizeof(ieee80211_radiotap_head) == 14);

// Bits of the flags field.
inline constexpr uint8_t IEEE80211_RADIOTAP_F_SHORTPRE = 0x02, IEEE80211_RADIOTAP_F_WEP = 0x04,
                         IEEE80211_RADIOTAP_F_FCS = 0x10, IEEE80211_RADIOTAP_F_SHORTGI = 0x80;

inline constexpr unsigned IEEE80211_RADIOTAP_LEN = 64; // what each whole header's length field says

// A whole header: the common part, the driver's `Tail` and zeros up to IEEE80211_RADIOTAP_LEN.
template <class Tail>
struct ieee80211_radiotap {
    ieee80211_radiotap_head head;
    Tail tail;
    uint8_t unused[IEEE80211_RADIOTAP_LEN - sizeof(ieee80211_radiotap_head) - sizeof(Tail)];
};

// A whole header with no fields of the driver's own.
struct ieee80211_radiotap_bare {
    ieee80211_radiotap_head head;
    uint8_t unused[IEEE80211_RADIOTAP_LEN - sizeof(ieee80211_radiotap_head)];
};
static_assert(sizeof(ieee80211_radiotap_bare) == IEEE80211_RADIOTAP_LEN);

// The header that opens a record of `len` bytes, cleared with the record, with its length and presence bits.
void ieee80211_radiotap_init(ieee80211_radiotap_hdr* hdr, unsigned len, uint32_t present);
// The flags, the rate and the channel `c` (zero when there is none).
void ieee80211_radiotap_fill(ieee80211_radiotap_head* head, uint8_t flags, uint8_t rate,
                             const ieee80211_channel* c);
