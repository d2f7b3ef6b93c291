// Beacons of a host AP: the traffic indication map as stations doze and wake, the DTIM countdown with its
// group bit, and a beacon whose length always matches its elements.
#include "abi/errno.h"
#include "kern/alloc/kmem.h"
#include "kern/socket/mbuf.h"
#include "kernel_test.h"
#include "lib/cstring.h"
#include "net80211/wlan.h"

namespace {

ieee80211com* hostap_instance(const char* name)
{
    ifnet* ifp = ifunit(name);
    if (ifp == nullptr && if_clone_create(name) == 0)
        ifp = ifunit(name);
    ieee80211com* ic = ifp ? ieee80211_find_instance(ifp) : nullptr;
    if (ic)
        ic->ic_opmode = IEEE80211_M_HOSTAP;
    return ic;
}

// The elements of the beacon end exactly where the frame ends; the TIM element's offset, or 0 if none.
size_t walk_to_end(const mbuf* m)
{
    const uint8_t* p = m->data_as<uint8_t>();
    const size_t len = size_t(m->len);
    size_t at = sizeof(ieee80211_frame) + 12, tim = 0;
    while (at + 2 <= len) {
        if (p[at] == IEEE80211_ELEMID_TIM)
            tim = at;
        at += 2 + p[at + 1];
    }
    return at == len && size_t(m->pkthdr.len) == len ? tim : 0;
}

struct dozer {
    kmem_ptr<ieee80211_node> ni;
    dozer(ieee80211com* ic, uint16_t aid)
    {
        ni->ni_ic = ic;
        ni->ni_associd = uint16_t(aid | IEEE80211_AID_FLAGS);
    }
};

} // namespace

KERNEL_TEST(beacon_tim_follows_dozing_stations)
{
    ieee80211com* ic = hostap_instance("wlsim7");
    CHECK(ic != nullptr);
    CHECK(ic->ic_tim_len >= 4);
    ieee80211_beacon_layout bo;
    mbuf* m = ieee80211_beacon_alloc(ic, ic->ic_bss, &bo);
    CHECK(m != nullptr);
    const uint8_t* frame = m->data_as<uint8_t>();
    CHECK_EQ(frame[0], IEEE80211_FC0_SUBTYPE_BEACON);
    CHECK_EQ(walk_to_end(m), size_t(bo.bo_tim - frame));
    CHECK_EQ(bo.bo_tim[1], 4);
    CHECK_EQ(bo.bo_tim_len, 1);
    const int base_len = m->len;

    // Nobody dozes: the element stays 6 bytes and the length does not change.
    CHECK_EQ(ieee80211_beacon_update(ic, ic->ic_bss, &bo, m, 0), 0);
    CHECK_EQ(m->len, base_len);

    struct tim_case {
        uint16_t dozing[2];
        int changed;
        uint8_t element_len, control;
        uint8_t bitmap[3];
    };
    const tim_case cases[] = {
        {{9, 17}, 1, 6, 0, {0x00, 0x02, 0x02}}, // offset 0, 3 bitmap bytes
        {{9, 0}, 1, 5, 0, {0x00, 0x02}},        // shrinks to 2 bytes
        {{24, 0}, 0, 5, 2, {0x00, 0x01}},       // same length, new offset
        {{0, 0}, 1, 4, 0, {0x00}},              // back to one zero byte
    };
    dozer d9(ic, 9), d17(ic, 17), d24(ic, 24);
    for (const tim_case& c : cases) {
        for (dozer* d : {&d9, &d17, &d24}) {
            const uint16_t aid = IEEE80211_AID(d->ni->ni_associd);
            const bool on = aid == c.dozing[0] || aid == c.dozing[1];
            CHECK_EQ(ieee80211_set_tim(d->ni.get(), on), 0);
        }
        CHECK_EQ(ieee80211_beacon_update(ic, ic->ic_bss, &bo, m, 0), c.changed);
        frame = m->data_as<uint8_t>();
        CHECK_EQ(walk_to_end(m), size_t(bo.bo_tim - frame));
        CHECK_EQ(bo.bo_tim[1], c.element_len);
        CHECK_EQ(bo.bo_tim[4] & 0xfe, c.control);
        CHECK_EQ(memcmp(bo.bo_tim + 5, c.bitmap, size_t(c.element_len - 3)), 0);
        CHECK_EQ(m->len, base_len + c.element_len - 4);
        CHECK(bo.bo_trailer == bo.bo_tim + 2 + c.element_len);
    }

    // DTIM period 3 counts 2, 1, 0, 2 and marks group traffic only where the count is 1.
    ic->ic_dtim_period = 3;
    ic->ic_dtim_count = 0;
    const uint8_t counts[] = {2, 1, 0, 2, 1};
    for (uint8_t count : counts) {
        (void)ieee80211_beacon_update(ic, ic->ic_bss, &bo, m, 1);
        CHECK_EQ(bo.bo_tim[2], count);
        CHECK_EQ(bo.bo_tim[4] & 1, count == 1 ? 1 : 0);
    }
    ic->ic_dtim_period = 1;
    (void)ieee80211_beacon_update(ic, ic->ic_bss, &bo, m, 1);
    CHECK_EQ(bo.bo_tim[4] & 1, 1);
    m_freem(m);

    // A hidden network's beacon carries an empty SSID element.
    ic->ic_bss->ni_esslen = 2;
    memcpy(ic->ic_bss->ni_essid, "zv", 2);
    ic->ic_flags |= IEEE80211_F_HIDESSID;
    m = ieee80211_beacon_alloc(ic, ic->ic_bss, &bo);
    CHECK(m != nullptr);
    const uint8_t* ssid = m->data_as<uint8_t>() + sizeof(ieee80211_frame) + 12;
    CHECK_EQ(ssid[0], IEEE80211_ELEMID_SSID);
    CHECK_EQ(ssid[1], 0);
    CHECK(walk_to_end(m) != 0);
    m_freem(m);
    ic->ic_flags &= ~IEEE80211_F_HIDESSID;

    // WME turned on under a beacon built without it, and its parameters changed: the beacon, which has no
    // WME element, is left as it was, and the change waits for the next beacon built.
    ic->ic_flags &= ~IEEE80211_F_WME;
    m = ieee80211_beacon_alloc(ic, ic->ic_bss, &bo);
    CHECK(m != nullptr);
    CHECK(bo.bo_wme == nullptr);
    const int len = m->pkthdr.len;
    ic->ic_flags |= IEEE80211_F_WME | IEEE80211_F_WMEUPDATE;
    (void)ieee80211_beacon_update(ic, ic->ic_bss, &bo, m, 0);
    CHECK_EQ(m->pkthdr.len, len);
    CHECK(walk_to_end(m) != 0);
    CHECK(ic->ic_flags & IEEE80211_F_WMEUPDATE);
    m_freem(m);
    m = ieee80211_beacon_alloc(ic, ic->ic_bss, &bo);
    CHECK(m != nullptr);
    CHECK(bo.bo_wme != nullptr);
    CHECK(!(ic->ic_flags & IEEE80211_F_WMEUPDATE));
    m_freem(m);
    ic->ic_flags &= ~IEEE80211_F_WME;
    ic->ic_opmode = IEEE80211_M_STA;
}
