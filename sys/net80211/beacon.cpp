// Beacons of a host AP or an IBSS: the frame is built once, and before each transmission its capabilities,
// WME parameters, ERP element and traffic indication map are brought up to date in place.
#include "kern/log/printf.h"
#include "lib/cstring.h"
#include "net80211/wlan.h"

namespace {

constexpr unsigned TIM_FIXED = 5;   // element id, length, DTIM count, DTIM period, bitmap control
constexpr uint8_t TIM_GROUP = 0x01; // bitmap control: group traffic buffered

uint16_t beacon_capinfo(ieee80211com* ic, const ieee80211_node* ni)
{
    uint16_t capinfo = ic->ic_opmode == IEEE80211_M_IBSS ? IEEE80211_CAPINFO_IBSS : IEEE80211_CAPINFO_ESS;
    if (ic->ic_flags & IEEE80211_F_PRIVACY)
        capinfo |= IEEE80211_CAPINFO_PRIVACY;
    if ((ic->ic_flags & IEEE80211_F_SHPREAMBLE) && ieee80211_is_chan_2ghz(ni->ni_chan))
        capinfo |= IEEE80211_CAPINFO_SHORT_PREAMBLE;
    if (ic->ic_flags & IEEE80211_F_SHSLOT)
        capinfo |= IEEE80211_CAPINFO_SHORT_SLOTTIME;
    return capinfo;
}

// The ERP element follows the stations that join and leave (protection, long preamble): it is rewritten in
// place where the beacon has one, found among the elements after the TIM.
void update_erp(ieee80211com* ic, const ieee80211_beacon_layout* bo)
{
    uint8_t* ie = bo->bo_trailer;
    const uint8_t* end = ie + bo->bo_trailer_len;
    while (end - ie >= 2 && end - ie >= 2 + ie[1]) {
        if (ie[0] == IEEE80211_ELEMID_ERP && ie[1] == 1) {
            (void)ieee80211_add_erp(ie, ic);
            return;
        }
        ie += 2 + ie[1];
    }
}

// The aggressive mode of WME follows the high-priority traffic, with hysteresis.
void wme_aggressive_mode(ieee80211com* ic)
{
    ieee80211_wme_state* wme = &ic->ic_wme;
    const bool busy = wme->wme_hipri_traffic > wme->wme_hipri_switch_thresh;
    if (wme->wme_flags & WME_F_AGGRMODE) {
        if (busy) {
            if (ieee80211_msg(ic, IEEE80211_MSG_WME))
                ieee80211_note(ic, "%s: traffic %u, disable aggressive mode\n", __func__,
                               wme->wme_hipri_traffic);
            wme->wme_flags &= ~WME_F_AGGRMODE;
            ieee80211_wme_updateparams_locked(ic);
            wme->wme_hipri_traffic = wme->wme_hipri_switch_hysteresis;
        } else {
            wme->wme_hipri_traffic = 0;
        }
    } else {
        if (!busy) {
            if (ieee80211_msg(ic, IEEE80211_MSG_WME))
                ieee80211_note(ic, "%s: traffic %u, enable aggressive mode\n", __func__,
                               wme->wme_hipri_traffic);
            wme->wme_flags |= WME_F_AGGRMODE;
            ieee80211_wme_updateparams_locked(ic);
            wme->wme_hipri_traffic = 0;
        } else {
            wme->wme_hipri_traffic = wme->wme_hipri_switch_hysteresis;
        }
    }
}

// Brings the partial virtual bitmap up to date; true if the element changed length.
bool update_tim(ieee80211com* ic, ieee80211_beacon_layout* bo, mbuf* m)
{
    unsigned offset = 0, length = 1;
    if (ic->ic_ps_pending != 0) {
        const uint8_t* map = ic->ic_tim_bitmap;
        unsigned first = 0;
        while (first < ic->ic_tim_len && map[first] == 0)
            first++;
        if (first == ic->ic_tim_len)
            panic("tim bitmap empty!");
        offset = first & ~1u;
        unsigned last = ic->ic_tim_len - 1;
        while (last > first && map[last] == 0)
            last--;
        length = last - offset + 1;
    }
    uint8_t* tim = bo->bo_tim;
    bool changed = false;
    if (length != bo->bo_tim_len) {
        uint8_t* trailer = tim + TIM_FIXED + length;
        memmove(trailer, bo->bo_trailer, bo->bo_trailer_len);
        const ptrdiff_t moved = trailer - bo->bo_trailer;
        if (bo->bo_wme)
            bo->bo_wme += moved;
        bo->bo_trailer = trailer;
        bo->bo_tim_len = uint16_t(length);
        tim[1] = uint8_t(TIM_FIXED - 2 + length);
        // The frame grows or shrinks with the element.
        m->len += int(moved);
        m->pkthdr.len += int(moved);
        changed = true;
    }
    // The offset moves even when the length stays the same.
    tim[4] = uint8_t(offset | (tim[4] & TIM_GROUP));
    memcpy(tim + TIM_FIXED, ic->ic_tim_bitmap + offset, length);
    ic->ic_flags &= ~IEEE80211_F_TIMUPDATE;
    if (ieee80211_msg(ic, IEEE80211_MSG_POWER))
        ieee80211_note(ic, "%s: TIM updated, pending %u, off %u, len %u\n", __func__, ic->ic_ps_pending,
                       offset, length);
    return changed;
}

} // namespace

mbuf* ieee80211_beacon_alloc(ieee80211com* ic, ieee80211_node* ni, ieee80211_beacon_layout* bo)
{
    const ieee80211_rateset* rs = &ni->ni_rates;
    // Room for what the flags put in, as well as for what the capabilities allow: the capability word can be
    // rewritten after the flags were set.
    unsigned size = 45 + ic->ic_tim_len + ni->ni_esslen;
    if ((ic->ic_caps & IEEE80211_C_WME) || (ic->ic_flags & IEEE80211_F_WME))
        size += 26;
    if ((ic->ic_caps & IEEE80211_C_WPA) || (ic->ic_flags & IEEE80211_F_WPA))
        size += 200;
    uint8_t* frm;
    mbuf* m = ieee80211_getmgtframe(&frm, size);
    if (m == nullptr) {
        if (ieee80211_msg(ic, IEEE80211_MSG_ANY))
            ieee80211_note(ic, "%s: cannot get buf; size %u\n", __func__, size);
        IEEE80211_STAT(ic, tx_no_buf);
        return nullptr;
    }
    *bo = {};
    uint8_t* const body = frm;
    memset(frm, 0, 8); // the time stamp, which the radio fills in
    frm += 8;
    ieee80211_put_le16(frm, ni->ni_intval);
    frm += 2;
    bo->bo_caps = frm;
    ieee80211_put_le16(frm, beacon_capinfo(ic, ni));
    frm += 2;
    if (ic->ic_flags & IEEE80211_F_HIDESSID)
        frm = ieee80211_add_ssid(frm, ni->ni_essid, 0);
    else
        frm = ieee80211_add_ssid(frm, ni->ni_essid, ni->ni_esslen);
    frm = ieee80211_add_rates(frm, rs);
    if (ic->ic_curmode != IEEE80211_MODE_FH) {
        *frm++ = IEEE80211_ELEMID_DSPARMS;
        *frm++ = 1;
        *frm++ = uint8_t(ieee80211_chan2ieee(ic, ni->ni_chan));
    }
    bo->bo_tim = frm;
    if (ic->ic_opmode == IEEE80211_M_IBSS) {
        *frm++ = IEEE80211_ELEMID_IBSSPARMS;
        *frm++ = 2;
        *frm++ = 0;
        *frm++ = 0;
        bo->bo_tim_len = 0;
    } else {
        *frm++ = IEEE80211_ELEMID_TIM;
        *frm++ = 4;
        *frm++ = 0;                  // DTIM count
        *frm++ = ic->ic_dtim_period; // DTIM period
        *frm++ = 0;                  // bitmap control
        *frm++ = 0;                  // partial virtual bitmap
        bo->bo_tim_len = 1;
    }
    bo->bo_trailer = frm;
    if (ic->ic_flags & IEEE80211_F_WME) {
        bo->bo_wme = frm;
        frm = ieee80211_add_wme_param(frm, &ic->ic_wme);
        ic->ic_flags &= ~IEEE80211_F_WMEUPDATE;
    }
    if (ic->ic_flags & IEEE80211_F_WPA)
        frm = ieee80211_add_wpa(frm, ic);
    if (ic->ic_curmode == IEEE80211_MODE_11G)
        frm = ieee80211_add_erp(frm, ic);
    frm = ieee80211_add_xrates(frm, rs);
    bo->bo_trailer_len = uint16_t(frm - bo->bo_trailer);
    m->len = m->pkthdr.len = int(frm - body);

    m = mbuf_prepend_fast(m, sizeof(ieee80211_frame), MB_DONTWAIT);
    if (m == nullptr)
        panic("no space for 802.11 header?");
    ieee80211_frame* wh = m->data_as<ieee80211_frame>();
    wh->i_fc[0] = IEEE80211_FC0_VERSION_0 | IEEE80211_FC0_TYPE_MGT | IEEE80211_FC0_SUBTYPE_BEACON;
    wh->i_fc[1] = IEEE80211_FC1_DIR_NODS;
    ieee80211_put_le16(wh->i_dur, 0);
    ieee80211_addr_copy(wh->i_addr1, etherbroadcastaddr);
    ieee80211_addr_copy(wh->i_addr2, ic->ic_myaddr);
    ieee80211_addr_copy(wh->i_addr3, ni->ni_bssid);
    ieee80211_put_le16(wh->i_seq, 0);
    return m;
}

int ieee80211_beacon_update(ieee80211com* ic, ieee80211_node* ni, ieee80211_beacon_layout* bo, mbuf* m,
                            int mcast)
{
    spin_guard held(ic->ic_beaconlock);
    ieee80211_put_le16(bo->bo_caps, beacon_capinfo(ic, ni));
    if (ic->ic_flags & IEEE80211_F_WME) {
        wme_aggressive_mode(ic);
        // A beacon built while WME was off has no element to rewrite (the flag can change without the
        // beacon being rebuilt, as when roaming is manual): the update waits for the next one built.
        if ((ic->ic_flags & IEEE80211_F_WMEUPDATE) && bo->bo_wme) {
            ieee80211_add_wme_param(bo->bo_wme, &ic->ic_wme);
            ic->ic_flags &= ~IEEE80211_F_WMEUPDATE;
        }
    }
    if (ic->ic_curmode == IEEE80211_MODE_11G)
        update_erp(ic, bo);
    bool changed = false;
    if (ic->ic_opmode == IEEE80211_M_HOSTAP) {
        if (ic->ic_flags & IEEE80211_F_TIMUPDATE)
            changed = update_tim(ic, bo, m);
        uint8_t* tim = bo->bo_tim;
        const uint8_t period = ic->ic_dtim_period;
        ic->ic_dtim_count = ic->ic_dtim_count == 0 ? uint8_t(period - 1) : uint8_t(ic->ic_dtim_count - 1);
        tim[2] = ic->ic_dtim_count;
        if (mcast && (ic->ic_dtim_count == 1 || period == 1))
            tim[4] |= TIM_GROUP;
        else
            tim[4] &= uint8_t(~TIM_GROUP);
    }
    return changed;
}
