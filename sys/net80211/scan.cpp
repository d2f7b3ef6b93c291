// Scanning: the walk over the channels of the scan set, the candidates heard, their ranking, joining a
// network, and creating or merging a BSS or IBSS.
#include "kern/log/printf.h"
#include "net80211/wlan.h"

// Takes a scan from its start to a chosen network. Beginning a scan marks the channels to visit,
// and each step moves to one of them and clears its mark, while the frames heard fill the ic_scan
// table with candidates. When no mark is left, the end of the scan judges that table: an access
// point looks for a quiet channel, other modes join the best match, create an IBSS or start
// another pass. Joining and creating meet in ieee80211_sta_join(), which replaces ic_bss and takes
// over the caller's reference to the new node.
#define SCAN_NOTE(ic, ...)                                                                                   \
    do {                                                                                                     \
        if (ieee80211_msg(ic, IEEE80211_MSG_SCAN))                                                           \
            ieee80211_note(ic, __VA_ARGS__);                                                                 \
    } while (0)

// Rejection bits of ieee80211_match_bss.
inline constexpr int MATCH_CHANNEL = 0x01;
inline constexpr int MATCH_CAPINFO = 0x02;
inline constexpr int MATCH_PRIVACY = 0x04;
inline constexpr int MATCH_RATE = 0x08;
inline constexpr int MATCH_SSID = 0x10;
inline constexpr int MATCH_BSSID = 0x20;
inline constexpr int MATCH_FAILS = 0x40;
inline constexpr int MATCH_NO_SSID = 0x80;
// A candidate with this many failures is rejected. ieee80211_end_scan() takes one off each count
// after a fruitless pass, so a node at 2 is rejected once and considered again at 1.
inline constexpr int FAILS_MAX = 2;
inline constexpr int RSSI_CLOSE = 5;
inline constexpr uint16_t FH_DWELL = 200;

void ieee80211_print_essid(const uint8_t* essid, int len)
{
    // The length may come straight from a received element, whose length byte can say up to 255;
    // the cut holds the loops to the longest possible SSID.
    if (len > int(WLAN_NWID_LEN))
        len = int(WLAN_NWID_LEN);
    // One byte outside printable ASCII turns the whole name into hex, which keeps control
    // characters off the console. An empty name counts as printable and shows as a pair of quotes.
    bool printable = true;
    for (int i = 0; i < len; i++)
        printable &= essid[i] >= 0x20 && essid[i] <= 0x7e;
    if (printable) {
        printf("\"");
        for (int i = 0; i < len; i++)
            printf("%c", essid[i]);
        printf("\"");
    } else {
        printf("0x");
        for (int i = 0; i < len; i++)
            printf("%02x", essid[i]);
    }
}

void ieee80211_reset_scan(ieee80211com* ic)
{
    // The set has to be refilled for each pass because ieee80211_next_scan() clears bits as it
    // goes. A desired channel narrows the set to that one.
    if (ic->ic_des_chan != IEEE80211_CHAN_ANYC) {
        memset(ic->ic_chan_scan, 0, sizeof(ic->ic_chan_scan));
        wlan_setbit(ic->ic_chan_scan, ieee80211_chan2ieee(ic, ic->ic_des_chan));
    } else {
        memcpy(ic->ic_chan_scan, ic->ic_chan_active, sizeof(ic->ic_chan_active));
    }
    if (ieee80211_msg(ic, IEEE80211_MSG_SCAN)) {
        printf("%s: scan set:", __func__);
        const char* separator = " ";
        for (unsigned n = 0; n < IEEE80211_CHAN_MAX; n++)
            if (wlan_isset(ic->ic_chan_scan, n)) {
                printf("%s%u", separator, n);
                separator = ", ";
            }
        printf(" start chan %u\n", ieee80211_chan2ieee(ic, ic->ic_curchan));
    }
}

void ieee80211_begin_scan(ieee80211com* ic, int reset)
{
    // Nodes heard from now on are stamped with this number by ieee80211_add_scan(), which tells
    // them from those left over from earlier scans.
    ic->ic_scan.nt_scangen++;
    if (ic->ic_opmode != IEEE80211_M_HOSTAP) {
        ic->ic_flags |= IEEE80211_F_ASCAN;
        IEEE80211_STAT(ic, scan_active);
    } else {
        IEEE80211_STAT(ic, scan_passive);
    }
    SCAN_NOTE(ic, "begin %s scan in %s mode, scangen %u\n",
              ic->ic_flags & IEEE80211_F_ASCAN ? "active" : "passive", ieee80211_phymode_name[ic->ic_curmode],
              ic->ic_scan.nt_scangen);
    ieee80211_reset_scan(ic);
    if (reset) {
        // The guard must end before the walk starts: with no channel to visit,
        // ieee80211_next_scan() goes straight to ieee80211_end_scan(), which takes the same lock.
        // Without a reset, earlier candidates stay and compete again.
        spin_guard held(ic->ic_scan.nt_nodelock);
        ieee80211_free_allnodes_locked(&ic->ic_scan);
    }
    ic->ic_flags |= IEEE80211_F_SCAN;
    (void)ieee80211_next_scan(ic);
}

// Searches from the channel after the current one, wraps at the end of the table and tries the
// current one last. With channel 6 current and 1, 6 and 11 marked, the order is 11, 1, 6. Returns
// 1 after a move and 0 when the set was used up and the scan has been ended.
int ieee80211_next_scan(ieee80211com* ic)
{
    ic->ic_mgt_timer = 0;
    ic->ic_flags_ext &= ~IEEE80211_FEXT_PROBECHAN;
    ieee80211_channel* chan = ic->ic_curchan;
    do {
        if (++chan > &ic->ic_channels[IEEE80211_CHAN_MAX])
            chan = &ic->ic_channels[0];
        const unsigned n = ieee80211_chan2ieee(ic, chan);
        if (wlan_isset(ic->ic_chan_scan, n)) {
            // Clearing the bit is what makes a pass finite.
            wlan_clrbit(ic->ic_chan_scan, n);
            SCAN_NOTE(ic, "%s: chan %d->%d\n", __func__, int(ieee80211_chan2ieee(ic, ic->ic_curchan)),
                      int(n));
            // The channel and the rates are in place before the state change, so the code it runs
            // already finds the new channel. The rates go into ic_bss because probe requests are
            // sent from that node.
            ic->ic_curchan = chan;
            ic->ic_bss->ni_rates = ic->ic_sup_rates[ieee80211_chan2mode(ic, chan)];
            ieee80211_new_state(ic, IEEE80211_S_SCAN, -1);
            return 1;
        }
    } while (chan != ic->ic_curchan);
    ieee80211_end_scan(ic);
    return 0;
}

void ieee80211_cancel_scan(ieee80211com* ic)
{
    SCAN_NOTE(ic, "%s: end %s scan\n", __func__, ic->ic_flags & IEEE80211_F_ASCAN ? "active" : "passive");
    // Clears flags and nothing more: the candidates and the rest of the channel set stay as they
    // are.
    ic->ic_flags &= ~(IEEE80211_F_SCAN | IEEE80211_F_ASCAN);
    ic->ic_flags_ext &= ~IEEE80211_FEXT_PROBECHAN;
}

void ieee80211_probe_curchan(ieee80211com* ic, int force)
{
    // On a passive channel nothing is sent unless forced; the flag records that a probe is still
    // wanted. It holds for this channel alone, as ieee80211_next_scan() clears it on moving on.
    if (ieee80211_is_chan_passive(ic->ic_curchan) && !force) {
        ic->ic_flags_ext |= IEEE80211_FEXT_PROBECHAN;
        return;
    }
    ifnet* ifp = ic->ic_ifp;
    const uint8_t* broadcast = etherbroadcastaddr;
    (void)ieee80211_send_probereq(ic->ic_bss, ic->ic_myaddr, broadcast, broadcast, ic->ic_des_essid,
                                  size_t(ic->ic_des_esslen), ic->ic_opt_ie, ic->ic_opt_ie_len);
    (void)ifp;
}

// Candidates are keyed by transmitter address, so repeated beacons refresh one node instead of
// adding more. If no node can be allocated, the frame is dropped and a later one may succeed.
void ieee80211_add_scan(ieee80211com* ic, const ieee80211_scan_params* sp, const ieee80211_frame* wh,
                        int subtype, int rssi, uint32_t rstamp)
{
    ieee80211_node_table* nt = &ic->ic_scan;
    ieee80211_node* ni = ieee80211_find_node(nt, wh->i_addr2);
    const bool newnode = ni == nullptr;
    if (newnode) {
        ni = ieee80211_alloc_node(nt, wh->i_addr2);
        if (ni == nullptr)
            return;
        // These are local settings that the scan parameters do not supply, so a new node takes
        // them from the current BSS.
        ni->ni_authmode = ic->ic_bss->ni_authmode;
        ni->ni_txpower = ic->ic_bss->ni_txpower;
        ni->ni_vlan = ic->ic_bss->ni_vlan;
        ni->ni_rsn = ic->ic_bss->ni_rsn;
        ni->ni_chan = ic->ic_curchan;
        ni->ni_rates = ic->ic_sup_rates[ieee80211_chan2mode(ic, ic->ic_curchan)];
    }
    if (ieee80211_msg(ic, IEEE80211_MSG_SCAN) && (ic->ic_flags & IEEE80211_F_SCAN)) {
        printf("[%s] %s%s on chan %u (bss chan %u) ", ether_sprintf(wh->i_addr2), newnode ? "new " : "",
               ieee80211_mgt_subtype_name[subtype >> IEEE80211_FC0_SUBTYPE_SHIFT], sp->sp_chan, sp->sp_bchan);
        // Byte 1 of an element is its length and its content starts at byte 2.
        ieee80211_print_essid(sp->sp_ssid + 2, sp->sp_ssid[1]);
        printf("\n");
        if (newnode) {
            printf("[%s] caps 0x%x bintval %u erp 0x%x", ether_sprintf(wh->i_addr2), sp->sp_capinfo,
                   sp->sp_bintval, sp->sp_erp);
            if (sp->sp_country) {
                printf(" country info");
                for (unsigned i = 0; i < sp->sp_country[1]; i++)
                    printf(" %02x", sp->sp_country[2 + i]);
            }
            printf("\n");
        }
    }
    // A beacon never overwrites an ESSID learned before; an empty SSID element says nothing.
    if (sp->sp_ssid[1] != 0 && (subtype == IEEE80211_FC0_SUBTYPE_PROBE_RESP || ni->ni_esslen == 0)) {
        ni->ni_esslen = min<uint8_t>(sp->sp_ssid[1], WLAN_NWID_LEN);
        // Clearing first keeps the tail of a longer earlier name from surviving behind a shorter
        // one.
        memset(ni->ni_essid, 0, sizeof(ni->ni_essid));
        memcpy(ni->ni_essid, sp->sp_ssid + 2, ni->ni_esslen);
    }
    ni->ni_scangen = ic->ic_scan.nt_scangen;
    ieee80211_addr_copy(ni->ni_bssid, wh->i_addr3);
    ni->ni_rssi = uint8_t(rssi);
    ni->ni_rstamp = rstamp;
    if (sp->sp_tstamp)
        memcpy(ni->ni_tstamp, sp->sp_tstamp, sizeof(ni->ni_tstamp));
    ni->ni_intval = sp->sp_bintval;
    ni->ni_capinfo = sp->sp_capinfo;
    ni->ni_chan = &ic->ic_channels[sp->sp_chan];
    ni->ni_fhdwell = sp->sp_fhdwell;
    ni->ni_fhindex = sp->sp_fhindex;
    ni->ni_erp = sp->sp_erp;
    // Count and period are the first two content bytes, so a shorter element is skipped and the
    // earlier values stay.
    if (sp->sp_tim && sp->sp_tim[1] >= 2) {
        ni->ni_dtim_count = sp->sp_tim[2];
        ni->ni_dtim_period = sp->sp_tim[3];
    }
    ni->ni_timoff = sp->sp_timoff;
    for (auto [element, slot] :
         {std::pair{sp->sp_wme, &ni->ni_wme_ie}, std::pair{sp->sp_wpa, &ni->ni_wpa_ie}}) {
        // An element missing from this frame drops the saved copy, so the node describes what its
        // sender announced last.
        if (element)
            ieee80211_saveie(slot, element);
        else
            ieee80211_freeie(slot);
    }
    // The sorting matters later: compare_candidates() takes the last rate as the highest.
    ieee80211_setup_rates(ni, sp->sp_rates, sp->sp_xrates, IEEE80211_F_DOSORT);
    // The lookup took a reference that has to be given back. A new node keeps the one it was
    // allocated with.
    if (!newnode)
        ieee80211_free_node(ni);
}

// Positive when a is the better candidate.
static int compare_candidates(ieee80211com* ic, const ieee80211_node* a, const ieee80211_node* b)
{
    const bool pa = a->ni_capinfo & IEEE80211_CAPINFO_PRIVACY, pb = b->ni_capinfo & IEEE80211_CAPINFO_PRIVACY;
    if (pa && !pb)
        return 1;
    if (pb && !pa)
        return -1;
    const int w = b->ni_fails - a->ni_fails;
    if (w > 1 || w < -1)
        return w;
    const int ra = ic->ic_node_getrssi(a), rb = ic->ic_node_getrssi(b);
    // Signals less than 5 apart count as equal, and the top rate and then the 5 GHz band decide.
    // At 40 against 44 a node offering 54 Mb/s beats a stronger one offering 11; at 40 against 45
    // the signal alone decides.
    if (rb - ra < RSSI_CLOSE && ra - rb < RSSI_CLOSE) {
        auto maxrate = [](const ieee80211_node* n) {
            return n->ni_rates.rs_nrates
                       ? n->ni_rates.rs_rates[n->ni_rates.rs_nrates - 1] & IEEE80211_RATE_VAL
                       : 0;
        };
        const int d = maxrate(a) - maxrate(b);
        if (d != 0)
            return d;
        const bool a5 = ieee80211_is_chan_5ghz(a->ni_chan), b5 = ieee80211_is_chan_5ghz(b->ni_chan);
        if (a5 && !b5)
            return 1;
        if (b5 && !a5)
            return -1;
    }
    return ra - rb;
}

// Returns 0 for an acceptable candidate, otherwise one bit per reason. All tests run even after a
// failure, so that the debug line can mark each mismatch.
int ieee80211_match_bss(ieee80211com* ic, ieee80211_node* ni)
{
    int fail = 0;
    const unsigned chan = ieee80211_chan2ieee(ic, ni->ni_chan);
    // The range tests come first because wlan_isset() uses the channel number as an index into the
    // bitmap.
    if (chan == IEEE80211_CHAN_ANY || chan > IEEE80211_CHAN_MAX || !wlan_isset(ic->ic_chan_active, chan) ||
        (ic->ic_des_chan != IEEE80211_CHAN_ANYC && ni->ni_chan != ic->ic_des_chan))
        fail |= MATCH_CHANNEL;
    if (ic->ic_opmode == IEEE80211_M_IBSS) {
        if (!(ni->ni_capinfo & IEEE80211_CAPINFO_IBSS))
            fail |= MATCH_CAPINFO;
    } else if (!(ni->ni_capinfo & IEEE80211_CAPINFO_ESS)) {
        fail |= MATCH_CAPINFO;
    }
    const bool privacy = ni->ni_capinfo & IEEE80211_CAPINFO_PRIVACY;
    // Privacy has to agree in both directions: an open network is refused when privacy is on, and
    // a protected one when it is off.
    if ((ic->ic_flags & IEEE80211_F_PRIVACY) ? !privacy : privacy)
        fail |= MATCH_PRIVACY;
    const int rate = ieee80211_fix_rate(ni, IEEE80211_F_DONEGO | IEEE80211_F_DOFRATE);
    // ieee80211_fix_rate() reports an unacceptable rate set through the basic bit of its result;
    // the remaining bits are the rate printed below.
    if (rate & IEEE80211_RATE_BASIC)
        fail |= MATCH_RATE;
    if (ic->ic_des_esslen != 0 && (ni->ni_esslen != ic->ic_des_esslen ||
                                   memcmp(ni->ni_essid, ic->ic_des_essid, size_t(ic->ic_des_esslen))))
        fail |= MATCH_SSID;
    if ((ic->ic_flags & IEEE80211_F_DESBSSID) && !ieee80211_addr_eq(ic->ic_des_bssid, ni->ni_bssid))
        fail |= MATCH_BSSID;
    if (ni->ni_fails >= FAILS_MAX)
        fail |= MATCH_FAILS;
    // Without a configured SSID every candidate is refused, so a scan still collects networks but
    // joins none by itself.
    if (ic->ic_des_esslen == 0)
        fail |= MATCH_NO_SSID;

    if (ieee80211_msg(ic, IEEE80211_MSG_SCAN)) {
        // The first mark that applies wins: '=' for too many failures, '^' for no configured SSID,
        // '-' for another mismatch and '+' for a match.
        printf(" %c %s",
               fail & MATCH_FAILS     ? '='
               : fail & MATCH_NO_SSID ? '^'
               : fail                 ? '-'
                                      : '+',
               ether_sprintf(ni->ni_macaddr));
        printf(" %s%c", ether_sprintf(ni->ni_bssid), fail & MATCH_BSSID ? '!' : ' ');
        printf(" %3d%c", int(chan), fail & MATCH_CHANNEL ? '!' : ' ');
        printf(" %+4d", int(ni->ni_rssi));
        printf(" %2dM%c", (rate & IEEE80211_RATE_VAL) / 2, fail & MATCH_RATE ? '!' : ' ');
        printf(" %4s%c",
               ni->ni_capinfo & IEEE80211_CAPINFO_ESS    ? "ess"
               : ni->ni_capinfo & IEEE80211_CAPINFO_IBSS ? "ibss"
                                                         : "????",
               fail & MATCH_CAPINFO ? '!' : ' ');
        printf(" %3s%c ", privacy ? "wep" : "no", fail & MATCH_PRIVACY ? '!' : ' ');
        ieee80211_print_essid(ni->ni_essid, ni->ni_esslen);
        printf("%s\n", fail & MATCH_SSID ? "!" : "");
    }
    return fail;
}

void ieee80211_end_scan(ieee80211com* ic)
{
    ieee80211_node_table* nt = &ic->ic_scan;
    // The flags are cleared before the notification, so whoever reacts to it finds the scan
    // already over.
    ieee80211_cancel_scan(ic);
    ieee80211_notify_scan_done(ic);

    if (ic->ic_opmode == IEEE80211_M_HOSTAP) {
        // Holds the strongest signal heard per channel; 0 stands for a channel on which nobody was
        // heard.
        uint8_t maxrssi[IEEE80211_CHAN_MAX] = {};
        {
            spin_guard held(nt->nt_nodelock);
            for (ieee80211_node* ni : nt->nt_node) {
                const unsigned n = ieee80211_chan2ieee(ic, ni->ni_chan);
                if (n >= IEEE80211_CHAN_MAX)
                    continue;
                maxrssi[n] = max(maxrssi[n], ic->ic_node_getrssi(ni));
            }
        }
        ieee80211_channel* best = nullptr;
        for (unsigned n = 0; n < IEEE80211_CHAN_MAX; n++) {
            if (!wlan_isset(ic->ic_chan_active, n))
                continue;
            // The first silent channel wins at once, otherwise the one whose strongest signal is
            // weakest. With maxima of 30, 12 and 20 on channels 1, 6 and 11 the choice is 6; were
            // 11 silent, it would be 11.
            if (maxrssi[n] == 0) {
                best = &ic->ic_channels[n];
                break;
            }
            if (best == nullptr || maxrssi[n] < maxrssi[ieee80211_chan2ieee(ic, best)])
                best = &ic->ic_channels[n];
        }
        if (best) {
            ieee80211_create_ibss(ic, best);
            return;
        }
    }
    // With manual roaming the results are left in the table and no network is chosen here.
    if (ic->ic_roaming == IEEE80211_ROAMING_MANUAL)
        return;

    ieee80211_node* selbs = nullptr;
    if (nt->nt_node.empty()) {
        SCAN_NOTE(ic, "%s: no scan candidate\n", __func__);
    } else {
        if (ieee80211_msg(ic, IEEE80211_MSG_SCAN))
            ieee80211_note(ic, "\t%s\n", "macaddr          bssid         chan  rssi rate flag  wep  essid");
        spin_guard held(nt->nt_nodelock);
        for (ieee80211_node* ni : nt->nt_node)
            if (ieee80211_match_bss(ic, ni) == 0 &&
                (selbs == nullptr || compare_candidates(ic, ni, selbs) > 0))
                selbs = ni;
        // The reference is taken while the lock is still held, so the node cannot be freed between
        // the choice and the join, which takes the reference over.
        if (selbs)
            ieee80211_ref_node(selbs);
    }
    if (selbs) {
        if (ieee80211_sta_join(ic, selbs))
            return;
        ieee80211_free_node(selbs);
    }

    // Nothing suitable was heard, so a station allowed to do so starts its own IBSS, provided it
    // has an SSID to announce.
    if (ic->ic_opmode == IEEE80211_M_IBSS && (ic->ic_flags & IEEE80211_F_IBSSON) && ic->ic_des_esslen != 0) {
        ieee80211_create_ibss(ic, ic->ic_ibss_chan);
        return;
    }
    {
        // Lowering the counts lets candidates rejected for their failures back in on a later pass.
        spin_guard held(nt->nt_nodelock);
        for (ieee80211_node* ni : nt->nt_node)
            if (ni->ni_fails)
                ni->ni_fails--;
    }
    // The finished pass has cleared its channel bits, so the set is filled again. Unlike
    // ieee80211_begin_scan(), this keeps the scan generation and leaves IEEE80211_F_ASCAN off.
    ieee80211_reset_scan(ic);
    ic->ic_flags |= IEEE80211_F_SCAN;
    (void)ieee80211_next_scan(ic);
}

// Makes selbs the current BSS. The caller must hold a reference for it, which becomes the one
// behind ic_bss, while the reference to the old BSS is dropped here.
int ieee80211_sta_join(ieee80211com* ic, ieee80211_node* selbs)
{
    if (ic->ic_opmode == IEEE80211_M_IBSS) {
        (void)ieee80211_fix_rate(selbs, IEEE80211_F_DODEL);
        spin_guard held(ic->ic_sta.nt_nodelock);
        ic->ic_sta.nt_name = "neighbor";
        ic->ic_sta.nt_inact_init = ic->ic_inact_run;
    }
    ieee80211_node* obss = ic->ic_bss;
    ic->ic_bss = selbs;
    if (obss) {
        // The local settings are copied before the old node is released, since it may be gone
        // afterwards.
        selbs->ni_authmode = obss->ni_authmode;
        selbs->ni_txpower = obss->ni_txpower;
        selbs->ni_vlan = obss->ni_vlan;
        selbs->ni_rsn = obss->ni_rsn;
        ieee80211_free_node(obss);
    }
    // Mode and channel move to the new network before the state change, so the code run by it does
    // not see those of the last channel scanned.
    ic->ic_curmode = ieee80211_chan2mode(ic, selbs->ni_chan);
    ic->ic_curchan = selbs->ni_chan;
    ieee80211_reset_erp(ic);
    ieee80211_wme_initparams(ic);
    // A station still has to authenticate; the other modes have no one to ask and go straight to
    // running.
    ieee80211_new_state(ic, ic->ic_opmode == IEEE80211_M_STA ? IEEE80211_S_AUTH : IEEE80211_S_RUN, -1);
    return 1;
}

// Builds a node for this device's own network and joins it, for an access point as well as the
// ad-hoc modes. It needs an existing ic_bss to copy settings from, and returns with nothing joined
// if no node can be allocated.
void ieee80211_create_ibss(ieee80211com* ic, ieee80211_channel* chan)
{
    SCAN_NOTE(ic, "%s: creating ibss\n", __func__);
    ieee80211_node_table* nt = &ic->ic_sta;
    {
        spin_guard held(nt->nt_nodelock);
        if (ic->ic_opmode == IEEE80211_M_HOSTAP) {
            nt->nt_name = "station";
            nt->nt_inact_init = ic->ic_inact_init;
        } else {
            nt->nt_name = "neighbor";
            nt->nt_inact_init = ic->ic_inact_run;
        }
    }
    ieee80211_node* ni = ieee80211_alloc_node(nt, ic->ic_myaddr);
    if (ni == nullptr)
        return;
    ieee80211_addr_copy(ni->ni_bssid, ic->ic_myaddr);
    ni->ni_esslen = uint8_t(ic->ic_des_esslen);
    memcpy(ni->ni_essid, ic->ic_des_essid, sizeof(ni->ni_essid));
    const ieee80211_node* bss = ic->ic_bss;
    ni->ni_authmode = bss->ni_authmode;
    ni->ni_txpower = bss->ni_txpower;
    ni->ni_vlan = bss->ni_vlan;
    ni->ni_rsn = bss->ni_rsn;
    ni->ni_intval = ic->ic_bintval;
    if (ic->ic_flags & IEEE80211_F_PRIVACY)
        ni->ni_capinfo |= IEEE80211_CAPINFO_PRIVACY;
    if (ic->ic_phytype == IEEE80211_T_FH) {
        ni->ni_fhdwell = FH_DWELL;
        ni->ni_fhindex = 1;
    }
    if (ic->ic_opmode == IEEE80211_M_IBSS) {
        // Marks the IBSS as started by this station; ieee80211_ibss_merge() clears the flag on
        // moving to another's.
        ic->ic_flags |= IEEE80211_F_SIBSS;
        ni->ni_capinfo |= IEEE80211_CAPINFO_IBSS;
        if (ic->ic_flags & IEEE80211_F_DESBSSID) {
            ieee80211_addr_copy(ni->ni_bssid, ic->ic_des_bssid);
        } else {
            // Sets one bit in the copied address, so a first octet of 0x00 becomes 0x02 and the
            // BSSID is not mistaken for a manufacturer's address.
            ni->ni_bssid[0] |= 0x02; // locally administered
        }
    } else if (ic->ic_opmode == IEEE80211_M_AHDEMO && (ic->ic_flags & IEEE80211_F_DESBSSID)) {
        // Stations of an ad-hoc demo network share the BSSID they were given, or no two could ever talk.
        ieee80211_addr_copy(ni->ni_bssid, ic->ic_des_bssid);
    }
    // With no particular channel asked for, the network is set up on the current one.
    ni->ni_chan = chan == IEEE80211_CHAN_ANYC ? ic->ic_curchan : chan;
    const ieee80211_phymode mode = ieee80211_chan2mode(ic, ni->ni_chan);
    ni->ni_rates = ic->ic_sup_rates[mode];
    if (chan != IEEE80211_CHAN_ANYC)
        ic->ic_curchan = chan;
    ic->ic_curmode = ieee80211_chan2mode(ic, ic->ic_curchan);
    // Changes the node's own copy of the rates, so it has to follow the assignment above; the
    // shared table for the mode stays untouched.
    if (ic->ic_curmode == IEEE80211_MODE_11G || ic->ic_curmode == IEEE80211_MODE_11B)
        ieee80211_set11gbasicrates(&ni->ni_rates, ic->ic_curmode);
    (void)ieee80211_sta_join(ic, ieee80211_ref_node(ni));
}

// Moves to the IBSS of a node heard on the air. Returns 1 after a move, and 0 when the node is
// already in this network or does not match.
int ieee80211_ibss_merge(ieee80211_node* ni)
{
    ieee80211com* ic = ni->ni_ic;
    if (ni == ic->ic_bss || ieee80211_addr_eq(ni->ni_bssid, ic->ic_bss->ni_bssid))
        return 0;
    // The same test as after a scan, so a different SSID, privacy setting or channel prevents the
    // merge too.
    if (ieee80211_match_bss(ic, ni) != 0) {
        if (ieee80211_msg(ic, IEEE80211_MSG_ASSOC))
            ieee80211_note(ic, "%s: merge failed, capabilities mismatch\n", __func__);
        IEEE80211_STAT(ic, ibss_cap_mismatch);
        return 0;
    }
    // The extra reference is for ic_bss; the caller's own stays with the caller.
    if (!ieee80211_sta_join(ic, ieee80211_ref_node(ni)))
        return 0;
    if (ieee80211_msg(ic, IEEE80211_MSG_ASSOC))
        ieee80211_note(ic, "%s: new bssid %s: %s preamble, %s slot time%s\n", __func__,
                       ether_sprintf(ni->ni_bssid), ic->ic_flags & IEEE80211_F_SHPREAMBLE ? "short" : "long",
                       ic->ic_flags & IEEE80211_F_SHSLOT ? "short" : "long",
                       ic->ic_flags & IEEE80211_F_USEPROT ? ", protection" : "");
    // The network now in use was started by someone else.
    ic->ic_flags &= ~IEEE80211_F_SIBSS;
    return 1;
}
