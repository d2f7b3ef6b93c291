// The element walk of management frames; see elements.h.
#include "net80211/elements.h"

namespace {

constexpr uint32_t WPA_OUI_TYPE = 0x01f25000; // 00:50:f2, type 1
constexpr uint32_t WME_OUI_TYPE = 0x02f25000; // 00:50:f2, type 2
constexpr int WME_INFO_SUBTYPE = 0;
constexpr int WME_PARAM_SUBTYPE = 1;
constexpr int WME_ANY_SUBTYPE = -1;
constexpr uint8_t MIN_FHPARMS = 5, MIN_DSPARMS = 1, MIN_TIM = 2, ERP_LEN = 1;
constexpr uint8_t MIN_VENDOR = 4, MIN_WME = 5, MIN_WME_INFO_IN_REQUEST = 6;

bool is_vendor(const uint8_t* ie, uint32_t oui_type)
{
    return ie[1] >= MIN_VENDOR && ieee80211_le32(ie + 2) == oui_type;
}

// A WME element with its subtype byte: the selector, then the subtype.
bool is_wme(const uint8_t* ie, int subtype)
{
    return ie[1] >= MIN_WME && ieee80211_le32(ie + 2) == WME_OUI_TYPE &&
           (subtype == WME_ANY_SUBTYPE || ie[6] == subtype);
}

// The SSID and rate elements of requests and announcements.
bool take_ssid_and_rates(ie_set& e, uint8_t* ie)
{
    switch (ie[0]) {
    case IEEE80211_ELEMID_SSID:
        e.ssid = ie;
        return true;
    case IEEE80211_ELEMID_RATES:
        e.rates = ie;
        return true;
    case IEEE80211_ELEMID_XRATES:
        e.xrates = ie;
        return true;
    default:
        return false;
    }
}

// False for an element too short to read.
bool take_beacon(ie_set& e, uint8_t* ie, ie_note note, const void* arg)
{
    const uint8_t len = ie[1];
    auto odd = [&](ie_oddity what) {
        if (note)
            note(arg, what, ie);
    };
    switch (ie[0]) {
    case IEEE80211_ELEMID_COUNTRY:
        e.country = ie;
        return true;
    case IEEE80211_ELEMID_FHPARMS:
        e.fhparms = ie;
        return len >= MIN_FHPARMS;
    case IEEE80211_ELEMID_DSPARMS:
        e.dsparms = ie;
        return len >= MIN_DSPARMS;
    case IEEE80211_ELEMID_TIM:
        if (len >= MIN_TIM) // a shorter one says nothing
            e.tim = ie;
        return true;
    case IEEE80211_ELEMID_IBSSPARMS:
        return true;
    case IEEE80211_ELEMID_ERP:
        if (len == ERP_LEN)
            e.erp = ie;
        else
            odd(ie_oddity::erp_length);
        return true;
    case IEEE80211_ELEMID_RSN:
        e.wpa = ie;
        return true;
    case IEEE80211_ELEMID_VENDOR:
        if (is_vendor(ie, WPA_OUI_TYPE))
            e.wpa = ie;
        else if (is_wme(ie, WME_INFO_SUBTYPE) || is_wme(ie, WME_PARAM_SUBTYPE))
            e.wme = ie;
        return true;
    default:
        odd(ie_oddity::unknown);
        return true;
    }
}

void take_assoc_req(ie_set& e, uint8_t* ie)
{
    switch (ie[0]) {
    case IEEE80211_ELEMID_RSN:
        e.wpa = ie;
        break;
    case IEEE80211_ELEMID_VENDOR:
        if (is_vendor(ie, WPA_OUI_TYPE))
            e.wpa = ie;
        else if (ie[1] >= MIN_WME_INFO_IN_REQUEST && is_wme(ie, WME_INFO_SUBTYPE))
            e.wme = ie;
        break;
    default:
        break;
    }
}

} // namespace

bool ieee80211_walk_elements(ie_frame kind, uint8_t* frm, const uint8_t* efrm, ie_set& found, ie_note note,
                             const void* arg)
{
    for (; efrm - frm >= 2; frm += 2 + frm[1]) {
        if (efrm - frm < 2 + ptrdiff_t(frm[1]))
            return false;
        if (take_ssid_and_rates(found, frm))
            continue;
        switch (kind) {
        case ie_frame::beacon:
            if (!take_beacon(found, frm, note, arg))
                return false;
            break;
        case ie_frame::probe_req:
            break;
        case ie_frame::assoc_req:
            take_assoc_req(found, frm);
            break;
        case ie_frame::assoc_resp:
            if (frm[0] == IEEE80211_ELEMID_VENDOR && is_wme(frm, WME_ANY_SUBTYPE))
                found.wme = frm;
            break;
        }
    }
    return true;
}

ie_security_fault ieee80211_walk_security(const uint8_t* frm, bool is_rsn, ie_security& found)
{
    constexpr unsigned LEAST_RSN = 10, LEAST_WPA = 14, WPA_SELECTOR = 4, SUITE = 4, COUNT = 2, VERSION = 2;
    const uint8_t len = frm[1];
    if (len < (is_rsn ? LEAST_RSN : LEAST_WPA))
        return ie_security_fault::too_short;
    const uint8_t* p = frm + 2;
    int left = len;
    if (!is_rsn) {
        p += WPA_SELECTOR;
        left -= WPA_SELECTOR;
    }
    found.version = unsigned(p[0] | p[1] << 8);
    if (found.version != 1)
        return ie_security_fault::bad_version;
    p += VERSION;
    left -= VERSION;

    found.mcast = p;
    p += SUITE;
    left -= SUITE;

    found.nucast = unsigned(p[0] | p[1] << 8);
    p += COUNT;
    left -= COUNT;
    if (left < int(SUITE * found.nucast + COUNT)) {
        found.left = unsigned(left);
        return ie_security_fault::ucast_short;
    }
    found.ucast = p;
    p += SUITE * found.nucast;
    left -= int(SUITE * found.nucast);

    found.nkeymgmt = unsigned(p[0] | p[1] << 8);
    p += COUNT;
    left -= COUNT;
    if (left < int(SUITE * found.nkeymgmt)) {
        found.left = unsigned(left);
        return ie_security_fault::keymgmt_short;
    }
    found.keymgmt = p;
    p += SUITE * found.nkeymgmt;
    left -= int(SUITE * found.nkeymgmt);
    found.caps = left > 2 ? p : nullptr;
    return ie_security_fault::none;
}
