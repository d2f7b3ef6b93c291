// The walk of RSN and WPA elements: the first byte picks which, the rest (up to 255 bytes) is the element's
// body, in a block of the element's own size. The fault and every part handed back must be those of a plain
// reading written here, and every part must lie whole inside the element.
#include <cstring>
#include <memory>

#include "net80211/elements.h"

namespace {

void expect(bool condition)
{
    if (!condition)
        __builtin_trap();
}

unsigned le16(const uint8_t* p) { return unsigned(p[0] | p[1] << 8); }

// The layout read field by field: the fault, and the offsets from the element's start.
struct reading {
    ie_security_fault fault;
    size_t mcast, ucast, keymgmt, caps;
    unsigned nucast, nkeymgmt, version;
    long left;
};

reading plain(const uint8_t* ie, bool is_rsn)
{
    reading r{};
    const size_t end = 2 + ie[1];
    if (ie[1] < (is_rsn ? 10 : 14)) {
        r.fault = ie_security_fault::too_short;
        return r;
    }
    size_t at = is_rsn ? 2 : 6;
    r.version = le16(ie + at);
    if (r.version != 1) {
        r.fault = ie_security_fault::bad_version;
        return r;
    }
    r.mcast = at + 2;
    r.nucast = le16(ie + r.mcast + 4);
    r.ucast = r.mcast + 6;
    if (long(end) - long(r.ucast) < long(4 * r.nucast + 2)) {
        r.fault = ie_security_fault::ucast_short;
        r.left = long(end) - long(r.ucast);
        return r;
    }
    r.nkeymgmt = le16(ie + r.ucast + 4 * r.nucast);
    r.keymgmt = r.ucast + 4 * r.nucast + 2;
    if (long(end) - long(r.keymgmt) < long(4 * r.nkeymgmt)) {
        r.fault = ie_security_fault::keymgmt_short;
        r.left = long(end) - long(r.keymgmt);
        return r;
    }
    at = r.keymgmt + 4 * r.nkeymgmt;
    r.caps = end - at > 2 ? at : 0;
    r.fault = ie_security_fault::none;
    return r;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const bool is_rsn = data[0] & 1;
    const size_t length = std::min<size_t>(size - 1, 255);
    auto element = std::make_unique<uint8_t[]>(2 + length);
    element[0] = is_rsn ? IEEE80211_ELEMID_RSN : IEEE80211_ELEMID_VENDOR;
    element[1] = uint8_t(length);
    memcpy(element.get() + 2, data + 1, length);
    const uint8_t* ie = element.get();
    const uint8_t* end = ie + 2 + length;

    ie_security found{};
    const ie_security_fault fault = ieee80211_walk_security(ie, is_rsn, found);
    const reading r = plain(ie, is_rsn);
    expect(fault == r.fault);
    if (fault == ie_security_fault::too_short)
        return 0;
    expect(found.version == r.version);
    if (fault == ie_security_fault::bad_version)
        return 0;
    expect(found.mcast == ie + r.mcast && found.mcast + 4 <= end);
    expect(found.nucast == r.nucast);
    if (fault == ie_security_fault::ucast_short) {
        expect(long(found.left) == r.left);
        return 0;
    }
    expect(found.ucast == ie + r.ucast && found.ucast + 4 * found.nucast + 2 <= end);
    expect(found.nkeymgmt == r.nkeymgmt);
    if (fault == ie_security_fault::keymgmt_short) {
        expect(long(found.left) == r.left);
        return 0;
    }
    expect(found.keymgmt == ie + r.keymgmt && found.keymgmt + 4 * found.nkeymgmt <= end);
    expect(found.caps == (r.caps ? ie + r.caps : nullptr));
    expect(!found.caps || found.caps + 2 <= end);
    return 0;
}
