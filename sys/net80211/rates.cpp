// Rate sets, the 802.11g ERP state (slot time, preamble, protection) and the WME channel-access parameters.
#include "kern/log/printf.h"
#include "net80211/wlan.h"

// Settles which rates, timing flags and channel-access parameters an interface uses.
// ieee80211_fix_rate reconciles a node's rates with the supported set, and small lookups convert
// rates for frame headers, air time and acknowledgements; rates count 500 kb/s, with a flag bit
// for basic ones. For WME, ieee80211_wme_initparams loads defaults into two base tables, one for
// this interface and one for the BSS. The update step, run under ic_beaconlock, copies them into
// working tables, adjusts best effort and calls the driver's hook.
const char* const ieee80211_wme_acnames[WME_NUM_AC + 1] = {"WME_AC_BE", "WME_AC_BK", "WME_AC_VI", "WME_AC_VO",
                                                           "WME_UPSD"};

// Walks the node's set once, sorting, negotiating and deleting as the flags ask. Success returns a
// plain rate; the basic bit in the result marks failure, so an empty set returns 0x80. ni_txrate
// is left at the last usable index, which is the highest usable rate when the set is sorted.
int ieee80211_fix_rate(ieee80211_node* ni, int flags)
{
    ieee80211com* ic = ni->ni_ic;
    if (ic->ic_fixed_rate == -1)
        flags &= ~IEEE80211_F_DOFRATE;
    const ieee80211_rateset* srs = &ic->ic_sup_rates[ieee80211_chan2mode(ic, ni->ni_chan)];
    ieee80211_rateset* nrs = &ni->ni_rates;
    const int fixed = ic->ic_fixed_rate >= 0 ? srs->rs_rates[ic->ic_fixed_rate] & IEEE80211_RATE_VAL : -1;
    bool error = false, found_fixed = false;
    int okrate = 0, badrate = 0;
    for (unsigned i = 0; i < nrs->rs_nrates;) {
        // One pass of a selection sort per index: the lowest remaining rate is at i before it is
        // examined. The basic bit is ignored in the comparison but moves with its rate, so {0x96,
        // 2, 11} becomes {2, 11, 0x96}.
        if (flags & IEEE80211_F_DOSORT)
            for (unsigned j = i + 1; j < nrs->rs_nrates; j++)
                if ((nrs->rs_rates[i] & IEEE80211_RATE_VAL) > (nrs->rs_rates[j] & IEEE80211_RATE_VAL))
                    std::swap(nrs->rs_rates[i], nrs->rs_rates[j]);
        const int r = nrs->rs_rates[i] & IEEE80211_RATE_VAL;
        badrate = r;
        if ((flags & IEEE80211_F_DOFRATE) && r == fixed)
            found_fixed = true;
        bool usable = true;
        if (flags & IEEE80211_F_DONEGO) {
            unsigned j = 0;
            while (j < srs->rs_nrates && (srs->rs_rates[j] & IEEE80211_RATE_VAL) != r)
                j++;
            if (j < srs->rs_nrates) {
                // Our copy replaces the node's, so the basic bit now follows the supported set.
                nrs->rs_rates[i] = srs->rs_rates[j];
            } else {
                usable = false;
                // An access point fails the negotiation when the node marks as basic a rate it
                // cannot use itself; other modes just count the rate as unusable.
                if (ic->ic_opmode == IEEE80211_M_HOSTAP && (nrs->rs_rates[i] & IEEE80211_RATE_BASIC))
                    error = true;
            }
        }
        if (!usable && (flags & IEEE80211_F_DODEL)) {
            // The next rate slides into slot i, so the loop continues without advancing i.
            for (unsigned j = i; j + 1 < nrs->rs_nrates; j++)
                nrs->rs_rates[j] = nrs->rs_rates[j + 1];
            nrs->rs_rates[--nrs->rs_nrates] = 0;
            continue;
        }
        if (usable) {
            okrate = nrs->rs_rates[i];
            ni->ni_txrate = int(i);
        }
        i++;
    }
    if (okrate == 0 || error || ((flags & IEEE80211_F_DOFRATE) && !found_fixed))
        return badrate | IEEE80211_RATE_BASIC;
    return okrate & IEEE80211_RATE_VAL;
}

void ieee80211_set_shortslottime(ieee80211com* ic, int onoff)
{
    if (onoff)
        ic->ic_flags |= IEEE80211_F_SHSLOT;
    else
        ic->ic_flags &= ~IEEE80211_F_SHSLOT;
    // Called after the flag is changed, so the driver's hook can read the new setting.
    if (ic->ic_updateslot)
        ic->ic_updateslot(ic->ic_ifp);
}

void ieee80211_reset_erp(ieee80211com* ic)
{
    ic->ic_flags &= ~(IEEE80211_F_USEPROT | IEEE80211_F_SHSLOT);
    ic->ic_nonerpsta = 0;
    ic->ic_longslotsta = 0;
    // 11a uses only short slots. In 11g an access point that is capable starts with them, while a
    // station starts with long ones.
    const bool shslot = ic->ic_curmode == IEEE80211_MODE_11A ||
                        (ic->ic_curmode == IEEE80211_MODE_11G && ic->ic_opmode == IEEE80211_M_HOSTAP &&
                         (ic->ic_caps & IEEE80211_C_SHSLOT));
    ieee80211_set_shortslottime(ic, shslot);
    if (ic->ic_curmode == IEEE80211_MODE_11A || (ic->ic_caps & IEEE80211_C_SHPREAMBLE)) {
        ic->ic_flags |= IEEE80211_F_SHPREAMBLE;
        ic->ic_flags &= ~IEEE80211_F_USEBARKER;
    } else {
        ic->ic_flags &= ~IEEE80211_F_SHPREAMBLE;
        ic->ic_flags |= IEEE80211_F_USEBARKER;
    }
}

// rs must be sorted ascending, since a search gives up at the first larger rate: {2, 4, 11, 12,
// 22, 24, 48} passes, but with 22 ahead of 12 the search for 12 fails. The basic bits are ignored.
int ieee80211_iserp_rateset(ieee80211com*, const ieee80211_rateset* rs)
{
    static constexpr uint8_t erp_rates[] = {2, 4, 11, 22, 12, 24, 48};
    if (rs->rs_nrates < countof(erp_rates))
        return 0;
    for (uint8_t wanted : erp_rates) {
        unsigned j = 0;
        for (; j < rs->rs_nrates; j++) {
            const uint8_t r = rs->rs_rates[j] & IEEE80211_RATE_VAL;
            if (r == wanted)
                break;
            if (r > wanted)
                return 0;
        }
        if (j == rs->rs_nrates)
            return 0;
    }
    return 1;
}

void ieee80211_set11gbasicrates(ieee80211_rateset* rs, unsigned mode)
{
    struct basic_list {
        uint8_t count;
        uint8_t rates[7];
    };
    static constexpr basic_list basic[IEEE80211_MODE_MAX] = {
        {0, {}},     {3, {12, 24, 48}},
        {2, {2, 4}}, {4, {2, 4, 11, 22}},
        {0, {}},     {7, {2, 4, 11, 22, 12, 24, 48}},
        {0, {}},
    };
    const basic_list& b = basic[mode < IEEE80211_MODE_MAX ? mode : 0];
    for (unsigned i = 0; i < rs->rs_nrates; i++) {
        // Old marks are removed before matching, or a rate with its basic bit set would not equal
        // its list entry. For 11b, {2, 4, 0x8b} becomes {0x82, 0x84, 11}.
        rs->rs_rates[i] &= IEEE80211_RATE_VAL;
        for (unsigned j = 0; j < b.count; j++)
            if (b.rates[j] == rs->rs_rates[i]) {
                rs->rs_rates[i] |= IEEE80211_RATE_BASIC;
                break;
            }
    }
}

// CCK rates give an index from 0 to 3, OFDM rates a 4-bit code. This is not the inverse of
// ieee80211_cck_plcp_rate: 11 Mb/s is 0x03 here and 110 there. A rate with its basic bit still set
// yields 0xff.
uint8_t ieee80211_plcp_signal(unsigned rate)
{
    switch (rate) {
    case 2:
        return 0x00;
    case 4:
        return 0x01;
    case 11:
        return 0x02;
    case 22:
        return 0x03;
    case 12:
        return 0x0b;
    case 18:
        return 0x0f;
    case 24:
        return 0x0a;
    case 36:
        return 0x0e;
    case 48:
        return 0x09;
    case 72:
        return 0x0d;
    case 96:
        return 0x08;
    case 108:
        return 0x0c;
    default:
        return 0xff;
    }
}

// OFDM sends the service field, the bits and the tail in symbols of 4 µs after 20 µs of preamble and with
// 6 µs of signal extension; DSSS and CCK send the bits after a long or a short preamble (1 Mb/s always
// takes the long one). A rate of 0 counts as 1 Mb/s.
unsigned ieee80211_txtime(unsigned len, unsigned rate, uint32_t icflags)
{
    rate = rate == 0 ? 2 : rate;
    // A symbol of 4 µs carries 2 * rate bits, and 22 is 16 service plus 6 tail bits. 1500 bytes at
    // rate 108 are 12022 bits, rounded up to 56 symbols: 56 * 4 + 26 = 250 µs.
    if (ieee80211_rate_is_ofdm(rate))
        return ((8 * len + 22 + 2 * rate - 1) / (2 * rate)) * 4 + 26;
    const bool long_preamble = rate == 2 || !(icflags & IEEE80211_F_SHPREAMBLE);
    return (16 * len + rate - 1) / rate + (long_preamble ? 192 : 96);
}

namespace {

// Rates in 500 kb/s units.
constexpr unsigned CCK_SIGNAL_PER_RATE = 5; // the SIGNAL byte counts 100 kb/s

} // namespace

// A SIGNAL of 110 matches 22 * 5 and gives 11 Mb/s; an unknown byte falls back to 1 Mb/s.
uint8_t ieee80211_cck_plcp_rate(uint8_t signal)
{
    for (const uint8_t rate : {IEEE80211_RATE_1M, IEEE80211_RATE_2M, IEEE80211_RATE_5M5, IEEE80211_RATE_11M})
        if (signal == rate * CCK_SIGNAL_PER_RATE)
            return rate;
    return IEEE80211_RATE_1M;
}

// For the listed rates the answer is never faster than the frame it acknowledges: 54 Mb/s (108) is
// answered at 24 Mb/s.
unsigned ieee80211_ack_rate(ieee80211com* ic, unsigned rate)
{
    switch (rate) {
    case IEEE80211_RATE_2M:
    case IEEE80211_RATE_5M5:
    case IEEE80211_RATE_11M:
        return ic->ic_curmode == IEEE80211_MODE_11B ? IEEE80211_RATE_2M : rate;
    case 12:
    case 18:
        return IEEE80211_RATE_6M;
    case 24:
    case 36:
        return IEEE80211_RATE_12M;
    case 48:
    case 72:
    case 96:
    case 108:
        return IEEE80211_RATE_24M;
    default:
        return IEEE80211_RATE_1M;
    }
}

// WME defaults by PHY mode (auto, 11a, 11b, 11g, FH, turboA, turboG).
struct phy_params {
    // The window bounds are exponents: 4 stands for 2^4 - 1 = 15 slots.
    uint8_t aifsn, logcwmin, logcwmax;
    uint16_t txop;
};

static constexpr phy_params by_mode(phy_params agt, phy_params bfh, phy_params turbo, unsigned mode)
{
    switch (mode) {
    case IEEE80211_MODE_11B:
    case IEEE80211_MODE_FH:
        return bfh;
    case IEEE80211_MODE_TURBO_A:
    case IEEE80211_MODE_TURBO_G:
        return turbo;
    default:
        return agt;
    }
}

// What an access point uses for its own traffic. In 11g best effort stops widening at 2^6 - 1
// slots against 2^10 - 1 in bss_params, and video waits one slot less, which favours the access
// point over its stations.
static phy_params own_params(unsigned ac, unsigned mode)
{
    switch (ac) {
    case WME_AC_BE:
        return by_mode({3, 4, 6, 0}, {3, 5, 7, 0}, {2, 3, 5, 0}, mode);
    case WME_AC_BK:
        return by_mode({7, 4, 10, 0}, {7, 5, 10, 0}, {7, 3, 10, 0}, mode);
    case WME_AC_VI:
        return by_mode({1, 3, 4, 94}, {1, 4, 5, 188}, {1, 2, 3, 94}, mode);
    default:
        return by_mode({1, 2, 3, 47}, {1, 3, 4, 102}, {1, 2, 2, 47}, mode);
    }
}

static phy_params bss_params(unsigned ac, unsigned mode)
{
    switch (ac) {
    case WME_AC_BE:
        return by_mode({3, 4, 10, 0}, {3, 5, 10, 0}, {2, 3, 10, 0}, mode);
    case WME_AC_BK:
        return own_params(ac, mode);
    case WME_AC_VI:
        return by_mode({2, 3, 4, 94}, {2, 4, 5, 188}, {2, 2, 3, 94}, mode);
    default:
        return by_mode({2, 2, 3, 47}, {2, 3, 4, 102}, {1, 2, 2, 47}, mode);
    }
}

static constexpr uint8_t nearly_empty_logcwmin[IEEE80211_MODE_MAX] = {3, 3, 4, 3, 4, 3, 3};

static void load_params(wmeParams* p, const phy_params& from)
{
    p->wmep_acm = 0;
    p->wmep_aifsn = from.aifsn;
    p->wmep_logcwmin = from.logcwmin;
    p->wmep_logcwmax = from.logcwmax;
    // The largest txop in these tables is 188, so it fits the byte.
    p->wmep_txopLimit = uint8_t(from.txop);
}

#define WME_NOTE(ic, ...)                                                                                    \
    do {                                                                                                     \
        if (ieee80211_msg(ic, IEEE80211_MSG_WME))                                                            \
            ieee80211_note(ic, __VA_ARGS__);                                                                 \
    } while (0)

void ieee80211_wme_initparams(ieee80211com* ic)
{
    if (!(ic->ic_caps & IEEE80211_C_WME))
        return;
    ieee80211_wme_state* wme = &ic->ic_wme;
    const unsigned mode = ic->ic_curmode;
    for (unsigned ac = 0; ac < WME_NUM_AC; ac++) {
        wmeParams* own = &wme->wme_wmeChanParams.cap_wmeParams[ac];
        load_params(own, ic->ic_opmode == IEEE80211_M_HOSTAP ? own_params(ac, mode) : bss_params(ac, mode));
        WME_NOTE(ic, "%s: %s chan [acm %u aifsn %u log2(cwmin) %u log2(cwmax) %u txpoLimit %u]\n", __func__,
                 ieee80211_wme_acnames[ac], own->wmep_acm, own->wmep_aifsn, own->wmep_logcwmin,
                 own->wmep_logcwmax, own->wmep_txopLimit);
        wmeParams* bss = &wme->wme_wmeBssChanParams.cap_wmeParams[ac];
        load_params(bss, bss_params(ac, mode));
        WME_NOTE(ic, "%s: %s  bss [acm %u aifsn %u log2(cwmin) %u log2(cwmax) %u txpoLimit %u]\n", __func__,
                 ieee80211_wme_acnames[ac], bss->wmep_acm, bss->wmep_aifsn, bss->wmep_logcwmin,
                 bss->wmep_logcwmax, bss->wmep_txopLimit);
    }
    // Before there is a BSS node only the base tables are filled; the update step may read ic_bss.
    if (ic->ic_bss) {
        wme->wme_hipri_switch_thresh = ic->ic_bss->ni_intval / 10u;
        ieee80211_wme_updateparams(ic);
    }
}

void ieee80211_wme_updateparams_locked(ieee80211com* ic)
{
    ieee80211_wme_state* wme = &ic->ic_wme;
    const unsigned mode = ic->ic_curmode;
    // The base tables stay untouched, so the best-effort changes below are undone by the next
    // update when their conditions no longer hold.
    for (unsigned ac = 0; ac < WME_NUM_AC; ac++) {
        const wmeParams& own = wme->wme_wmeChanParams.cap_wmeParams[ac];
        wmeParams& hw = wme->wme_chanParams.cap_wmeParams[ac];
        hw.wmep_aifsn = own.wmep_aifsn;
        hw.wmep_logcwmin = own.wmep_logcwmin;
        hw.wmep_logcwmax = own.wmep_logcwmax;
        hw.wmep_txopLimit = own.wmep_txopLimit;
        const wmeParams& bss = wme->wme_wmeBssChanParams.cap_wmeParams[ac];
        wmeParams& beacon = wme->wme_bssChanParams.cap_wmeParams[ac];
        beacon.wmep_aifsn = bss.wmep_aifsn;
        beacon.wmep_logcwmin = bss.wmep_logcwmin;
        beacon.wmep_logcwmax = bss.wmep_logcwmax;
        beacon.wmep_txopLimit = bss.wmep_txopLimit;
    }

    const bool hostap = ic->ic_opmode == IEEE80211_M_HOSTAP;
    const bool aggressive = wme->wme_flags & WME_F_AGGRMODE;
    wmeParams& hw_be = wme->wme_chanParams.cap_wmeParams[WME_AC_BE];
    wmeParams& beacon_be = wme->wme_bssChanParams.cap_wmeParams[WME_AC_BE];
    // Best effort is overridden for an access point not in aggressive mode, for other modes whose
    // BSS node lacks QoS, and whenever WME is switched off.
    if ((hostap && !aggressive) || (!hostap && !(ic->ic_bss->ni_flags & IEEE80211_NODE_QOS)) ||
        !(ic->ic_flags & IEEE80211_F_WME)) {
        const phy_params over = by_mode({2, 4, 10, 64}, {2, 5, 10, 64}, {1, 3, 10, 64}, mode);
        for (wmeParams* p : {&hw_be, &beacon_be}) {
            p->wmep_aifsn = over.aifsn;
            p->wmep_logcwmin = over.logcwmin;
            p->wmep_logcwmax = over.logcwmax;
            p->wmep_txopLimit = ic->ic_caps & IEEE80211_C_BURST ? uint8_t(over.txop) : 0;
        }
        WME_NOTE(ic, "%s: %s [acm %u aifsn %u log2(cwmin) %u log2(cwmax) %u txpoLimit %u]\n", __func__,
                 ieee80211_wme_acnames[WME_AC_BE], hw_be.wmep_acm, hw_be.wmep_aifsn, hw_be.wmep_logcwmin,
                 hw_be.wmep_logcwmax, hw_be.wmep_txopLimit);
    }
    // With at most one station there is little contention, so the smallest window shrinks, in 11g
    // from 15 to 7 slots. This must follow the block above, which would overwrite it.
    if (hostap && ic->ic_sta_assoc < 2 && !aggressive) {
        hw_be.wmep_logcwmin = beacon_be.wmep_logcwmin = nearly_empty_logcwmin[mode];
        WME_NOTE(ic, "%s: %s log2(cwmin) %u\n", __func__, ieee80211_wme_acnames[WME_AC_BE],
                 hw_be.wmep_logcwmin);
    }
    if (hostap) {
        uint8_t& info = wme->wme_bssChanParams.cap_info;
        // The low four bits count parameter changes so that stations can notice them, and wrap
        // without touching the high bits: 0x8f becomes 0x80.
        info = uint8_t((info & 0xf0) | ((info + 1) & 0x0f));
        ic->ic_flags |= IEEE80211_F_WMEUPDATE;
    }
    // The hook runs on finished tables and with ic_beaconlock held, so it must not take that lock
    // again.
    if (wme->wme_update)
        wme->wme_update(ic);
    WME_NOTE(ic, "%s: WME params updated, cap_info 0x%x\n", __func__,
             ic->ic_opmode == IEEE80211_M_STA ? wme->wme_wmeChanParams.cap_info
                                              : wme->wme_bssChanParams.cap_info);
}

void ieee80211_wme_updateparams(ieee80211com* ic)
{
    if (!(ic->ic_caps & IEEE80211_C_WME))
        return;
    spin_guard held(ic->ic_beaconlock);
    ieee80211_wme_updateparams_locked(ic);
}
