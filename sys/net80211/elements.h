// Information elements of management frames: the walk over the bytes after a body's fixed fields that finds
// the elements each kind of frame uses and checks that each lies inside the frame.
//
// The walk reads nothing but those bytes, so it can be run over any input by itself; the pointers it hands
// back point into them. An element is taken only once its whole length is known to be there. Whether a
// required element is present, and not longer than it may be, is for the caller to judge.
#pragma once

#include "lib/base.h"

// Element identifiers.
enum ieee80211_elemid : uint8_t {
    IEEE80211_ELEMID_SSID = 0,
    IEEE80211_ELEMID_RATES = 1,
    IEEE80211_ELEMID_FHPARMS = 2,
    IEEE80211_ELEMID_DSPARMS = 3,
    IEEE80211_ELEMID_CFPARMS = 4,
    IEEE80211_ELEMID_TIM = 5,
    IEEE80211_ELEMID_IBSSPARMS = 6,
    IEEE80211_ELEMID_COUNTRY = 7,
    IEEE80211_ELEMID_CHALLENGE = 16,
    IEEE80211_ELEMID_ERP = 42,
    IEEE80211_ELEMID_RSN = 48,
    IEEE80211_ELEMID_XRATES = 50,
    IEEE80211_ELEMID_VENDOR = 221,
};

// Selectors and counters inside elements are little-endian and unaligned.
inline uint32_t ieee80211_le32(const uint8_t* p)
{
    return uint32_t(p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24);
}

// The frames whose elements are walked; beacons stand for probe responses too.
enum class ie_frame : uint8_t { beacon, probe_req, assoc_req, assoc_resp };

// Elements a beacon carries that the walk passes over, for the caller to count.
enum class ie_oddity : uint8_t { erp_length, unknown };
using ie_note = void (*)(const void* arg, ie_oddity, const uint8_t* ie);

// The elements found; absent ones are null, and of a repeated one the last counts. Only beacons fill the
// second group, with the FH and DS parameter sets long enough to read, a TIM with its DTIM count and
// period and an ERP element of one byte.
struct ie_set {
    uint8_t* ssid;
    uint8_t* rates;
    uint8_t* xrates;
    uint8_t* wpa; // the RSN or WPA element
    uint8_t* wme;

    uint8_t* tim;
    uint8_t* country;
    uint8_t* fhparms;
    uint8_t* dsparms;
    uint8_t* erp;
};

// Fills `found` from the elements in [frm, efrm); false when one runs past efrm or is too short to read, and
// `found` then holds what came before it. A single byte left at the end is not an element and is ignored.
// note() (which may be null) hears of each odd element of a beacon as it is passed.
[[nodiscard]] bool ieee80211_walk_elements(ie_frame kind, uint8_t* frm, const uint8_t* efrm, ie_set& found,
                                           ie_note note = nullptr, const void* arg = nullptr);

// The RSN element, and WPA's vendor element after its selector and type, share one layout: version, group
// cipher, pairwise ciphers, key-management suites, capabilities. The walk finds each part and checks that it
// lies inside the element; which selectors are known and offered is for the caller, which judges them in
// the element's order, so that a fault further on counts only once what comes before it is accepted.
enum class ie_security_fault : uint8_t {
    none,
    too_short,     // shorter than the least element with one suite of each kind
    bad_version,   // a version other than 1; nothing after it was read
    ucast_short,   // the pairwise count runs past the end (`left` bytes were there)
    keymgmt_short, // the key-management count runs past the end (`left` bytes were there)
};

struct ie_security {
    const uint8_t* mcast; // the group cipher's selector
    const uint8_t* ucast; // `nucast` pairwise selectors
    unsigned nucast;
    const uint8_t* keymgmt; // `nkeymgmt` key-management selectors
    unsigned nkeymgmt;
    const uint8_t* caps; // null when the element ends before them
    unsigned version;
    unsigned left;
};

// Reads the element at frm (its id and length first); fields past the fault are not set.
[[nodiscard]] ie_security_fault ieee80211_walk_security(const uint8_t* frm, bool is_rsn, ie_security& found);
