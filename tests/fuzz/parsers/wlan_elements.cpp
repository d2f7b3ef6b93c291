// The element walk of management frames: the first byte picks the kind of frame, the rest are its elements,
// in a block of their own size. Whatever the walk hands back must lie whole inside the frame and be of the
// kind and length it is taken for, and its verdict must be that of a plain walk written here.
#include <cstring>
#include <memory>

#include "net80211/elements.h"

namespace {

constexpr ie_frame KINDS[] = {ie_frame::beacon, ie_frame::probe_req, ie_frame::assoc_req,
                              ie_frame::assoc_resp};

const uint8_t* frame_start;
const uint8_t* frame_end;

void check_inside(const uint8_t* ie)
{
    if (ie < frame_start || frame_end - ie < 2 || frame_end - ie < 2 + ie[1])
        __builtin_trap();
}

void check(const uint8_t* ie, uint8_t id, unsigned min_len = 0)
{
    if (ie == nullptr)
        return;
    check_inside(ie);
    if (ie[0] != id || ie[1] < min_len)
        __builtin_trap();
}

void heard(const void*, ie_oddity what, const uint8_t* ie)
{
    check_inside(ie);
    if (what == ie_oddity::erp_length && (ie[0] != IEEE80211_ELEMID_ERP || ie[1] == 1))
        __builtin_trap();
}

// Every element fits, and in a beacon the parameter sets are long enough to read.
bool plain_walk(ie_frame kind, const uint8_t* p, const uint8_t* end)
{
    for (; end - p >= 2; p += 2 + p[1]) {
        if (end - p < 2 + p[1])
            return false;
        if (kind == ie_frame::beacon && ((p[0] == IEEE80211_ELEMID_FHPARMS && p[1] < 5) ||
                                         (p[0] == IEEE80211_ELEMID_DSPARMS && p[1] < 1)))
            return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const ie_frame kind = KINDS[data[0] % std::size(KINDS)];
    const size_t length = size - 1;
    auto frame = std::make_unique<uint8_t[]>(length ? length : 1);
    memcpy(frame.get(), data + 1, length);
    frame_start = frame.get();
    frame_end = frame.get() + length;

    ie_set found = {};
    const bool whole = ieee80211_walk_elements(kind, frame.get(), frame_end, found, heard);
    if (whole != plain_walk(kind, frame_start, frame_end))
        __builtin_trap();
    check(found.ssid, IEEE80211_ELEMID_SSID);
    check(found.rates, IEEE80211_ELEMID_RATES);
    check(found.xrates, IEEE80211_ELEMID_XRATES);
    if (found.wpa) {
        check_inside(found.wpa);
        if (found.wpa[0] != IEEE80211_ELEMID_RSN &&
            (found.wpa[0] != IEEE80211_ELEMID_VENDOR || found.wpa[1] < 4))
            __builtin_trap();
    }
    check(found.wme, IEEE80211_ELEMID_VENDOR, 5);
    check(found.tim, IEEE80211_ELEMID_TIM, 2);
    check(found.country, IEEE80211_ELEMID_COUNTRY);
    check(found.erp, IEEE80211_ELEMID_ERP, 1);
    if (found.erp && found.erp[1] != 1)
        __builtin_trap();
    // A parameter set too short to read may be the last one taken only when the walk stopped at it.
    check(found.fhparms, IEEE80211_ELEMID_FHPARMS, whole ? 5 : 0);
    check(found.dsparms, IEEE80211_ELEMID_DSPARMS, whole ? 1 : 0);
    if (kind != ie_frame::beacon &&
        (found.tim || found.country || found.fhparms || found.dsparms || found.erp))
        __builtin_trap();
    if ((kind == ie_frame::probe_req && (found.wpa || found.wme)) ||
        (kind == ie_frame::assoc_resp && found.wpa))
        __builtin_trap();
    return 0;
}
