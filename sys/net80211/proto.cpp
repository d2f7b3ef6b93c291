// The 802.11 state machine: INIT, SCAN, AUTH, ASSOC and RUN, the protocol defaults, beacon misses and a
// one-line frame printer.
#include "kern/log/printf.h"
#include "net80211/wlan.h"

// Moves an 802.11 interface between its connection states. ieee80211_proto_attach installs
// ieee80211_newstate, which records the new state and passes the old one to the enter_ function of
// the target; that function sends frames through the ic_send_mgmt pointer, starts scans or
// releases nodes as the pair of states requires. ieee80211_beacon_miss feeds the machine by asking
// for SCAN once a running station has missed enough beacons. The frame printer stands apart and
// only reads its buffer.
const char* const ieee80211_mgt_subtype_name[16] = {
    "assoc_req",  "assoc_resp",  "reassoc_req", "reassoc_resp", "probe_req", "probe_resp",
    "reserved#6", "reserved#7",  "beacon",      "atim",         "disassoc",  "auth",
    "deauth",     "reserved#13", "reserved#14", "reserved#15",
};

inline constexpr unsigned IEEE80211_LINKHDR_ROOM = 32;
inline constexpr int IEEE80211_BMISS_MAX = 2;
inline constexpr unsigned WME_HIPRI_SWITCH_HYSTERESIS = 3;

void ieee80211_proto_attach(ieee80211com* ic)
{
    ic->ic_ifp->if_hdrlen = IEEE80211_LINKHDR_ROOM;
    ic->ic_rtsthreshold = IEEE80211_RTS_MAX;
    ic->ic_fragthreshold = IEEE80211_FRAG_MAX;
    // -1 means no fixed rate. Values from 0 up are an index into the supported rate set, which is
    // how ieee80211_fix_rate reads them.
    ic->ic_fixed_rate = -1;
    ic->ic_mcast_rate = 2;
    ic->ic_bmiss_max = IEEE80211_BMISS_MAX;
    ic->ic_protmode = IEEE80211_PROT_CTSONLY;
    ic->ic_roaming = IEEE80211_ROAMING_AUTO;
    ic->ic_wme.wme_hipri_switch_hysteresis = WME_HIPRI_SWITCH_HYSTERESIS;
    ic->ic_mgtq.ifq_maxlen = IFQ_MAXLEN;
    ic->ic_newstate = ieee80211_newstate;
    ic->ic_send_mgmt = ieee80211_send_mgmt;
    ic->ic_recv_mgmt = ieee80211_recv_mgmt;
}

void ieee80211_proto_detach(ieee80211com* ic)
{
    if (ic->ic_auth && ic->ic_auth->ia_detach)
        ic->ic_auth->ia_detach(ic);
    ieee80211_drain_ifq(&ic->ic_mgtq);
    if (ic->ic_acl && ic->ic_acl->iac_detach)
        ic->ic_acl->iac_detach(ic);
}

// The arguments are evaluated only when the message bits pass the test. The do/while makes the
// macro one statement, which its use under an unbraced if relies on.
#define STATE_NOTE(ic, bits, ...)                                                                            \
    do {                                                                                                     \
        if (ieee80211_msg(ic, bits))                                                                         \
            ieee80211_note(ic, __VA_ARGS__);                                                                 \
    } while (0)

static void send_mgmt(ieee80211com* ic, ieee80211_node* ni, int subtype, int arg)
{
    (void)ic->ic_send_mgmt(ic, ni, subtype, arg);
}

static void sta_deauth(void* arg, ieee80211_node* ni)
{
    ieee80211com* ic = static_cast<ieee80211com*>(arg);
    send_mgmt(ic, ni, IEEE80211_FC0_SUBTYPE_DEAUTH, IEEE80211_REASON_ASSOC_LEAVE);
}

// Node iterator callback, with the ieee80211com as arg. A node with association id 0 has no
// association to end, so it gets neither the frame nor the leave.
static void sta_disassoc(void* arg, ieee80211_node* ni)
{
    ieee80211com* ic = static_cast<ieee80211com*>(arg);
    if (ni->ni_associd == 0)
        return;
    send_mgmt(ic, ni, IEEE80211_FC0_SUBTYPE_DISASSOC, IEEE80211_REASON_ASSOC_LEAVE);
    ieee80211_node_leave(ic, ni);
}

// Callers must finish with ic_bss first: the farewell frames and leaves in enter_init use that
// node, and this resets it.
static void reset_to_init(ieee80211com* ic)
{
    ic->ic_mgt_timer = 0;
    ieee80211_drain_ifq(&ic->ic_mgtq);
    ieee80211_reset_bss(ic);
}

// What the peers are owed depends on the old state: from RUN a disassociation, from ASSOC a
// deauthentication. A station sends it to its BSS node, an access point to the nodes of its
// station table. INIT to INIT skips the reset and only reaches the authenticator hook at the end.
static void enter_init(ieee80211com* ic, int ostate)
{
    ieee80211_node* ni = ic->ic_bss;
    switch (ostate) {
    case IEEE80211_S_ASSOC:
        if (ic->ic_opmode == IEEE80211_M_STA)
            send_mgmt(ic, ni, IEEE80211_FC0_SUBTYPE_DEAUTH, IEEE80211_REASON_AUTH_LEAVE);
        else if (ic->ic_opmode == IEEE80211_M_HOSTAP)
            ieee80211_iterate_nodes(&ic->ic_sta, sta_deauth, ic);
        reset_to_init(ic);
        break;
    case IEEE80211_S_RUN:
        if (ic->ic_opmode == IEEE80211_M_STA) {
            send_mgmt(ic, ni, IEEE80211_FC0_SUBTYPE_DISASSOC, IEEE80211_REASON_ASSOC_LEAVE);
            ieee80211_sta_leave(ic, ni);
        } else if (ic->ic_opmode == IEEE80211_M_HOSTAP) {
            ieee80211_iterate_nodes(&ic->ic_sta, sta_disassoc, ic);
        }
        reset_to_init(ic);
        break;
    case IEEE80211_S_SCAN:
        ieee80211_cancel_scan(ic);
        reset_to_init(ic);
        break;
    case IEEE80211_S_AUTH:
        reset_to_init(ic);
        break;
    default:
        break;
    }
    if (ic->ic_auth && ic->ic_auth->ia_detach)
        ic->ic_auth->ia_detach(ic);
}

// Charges the failure to the scan table's entry for the current BSS, if there is one, then
// rescans. With roaming not automatic the interface stays in SCAN and no scan is started here.
static void scan_again_after_failure(ieee80211com* ic, int arg)
{
    if (ieee80211_node* ni = ieee80211_find_node(&ic->ic_scan, ic->ic_bss->ni_macaddr)) {
        ni->ni_fails++;
        ieee80211_unref_node(&ni);
    }
    if (ic->ic_roaming == IEEE80211_ROAMING_AUTO)
        ieee80211_begin_scan(ic, arg);
}

static void enter_scan(ieee80211com* ic, int ostate, int arg)
{
    ieee80211_node* ni = ic->ic_bss;
    switch (ostate) {
    case IEEE80211_S_INIT:
        // With a channel chosen, the modes that can form a network themselves start it at once; a
        // station scans even then. An access point without a chosen channel scans too.
        if ((ic->ic_opmode == IEEE80211_M_HOSTAP || ic->ic_opmode == IEEE80211_M_IBSS ||
             ic->ic_opmode == IEEE80211_M_AHDEMO) &&
            ic->ic_des_chan != IEEE80211_CHAN_ANYC)
            ieee80211_create_ibss(ic, ic->ic_des_chan);
        else
            ieee80211_begin_scan(ic, arg);
        break;
    case IEEE80211_S_SCAN:
        // SCAN to SCAN is a step within a running scan: an active one probes the current channel,
        // a passive one sends nothing.
        if (ic->ic_flags & IEEE80211_F_ASCAN)
            ieee80211_probe_curchan(ic, 0);
        break;
    case IEEE80211_S_RUN:
        STATE_NOTE(ic, IEEE80211_MSG_STATE, "no recent beacons from %s; rescanning\n",
                   ether_sprintf(ni->ni_bssid));
        ieee80211_sta_leave(ic, ni);
        ic->ic_flags &= ~IEEE80211_F_SIBSS;
        scan_again_after_failure(ic, arg);
        break;
    case IEEE80211_S_AUTH:
    case IEEE80211_S_ASSOC:
        scan_again_after_failure(ic, arg);
        break;
    default:
        break;
    }
}

// arg is compared with the management subtype that caused the move. The last argument of send_mgmt
// is the authentication sequence number: 1 opens an exchange, 2 answers the peer's frame.
static void enter_auth(ieee80211com* ic, int ostate, int arg)
{
    ieee80211_node* ni = ic->ic_bss;
    switch (ostate) {
    case IEEE80211_S_INIT:
    case IEEE80211_S_SCAN:
        send_mgmt(ic, ni, IEEE80211_FC0_SUBTYPE_AUTH, 1);
        break;
    case IEEE80211_S_AUTH:
    case IEEE80211_S_ASSOC:
        if (arg == IEEE80211_FC0_SUBTYPE_AUTH)
            send_mgmt(ic, ni, IEEE80211_FC0_SUBTYPE_AUTH, 2);
        break;
    case IEEE80211_S_RUN:
        if (arg == IEEE80211_FC0_SUBTYPE_AUTH) {
            send_mgmt(ic, ni, IEEE80211_FC0_SUBTYPE_AUTH, 2);
            // ieee80211_newstate has already stored AUTH. Answering a peer's authentication must
            // not end a working link, so RUN is put back.
            ic->ic_state = ostate;
        } else if (arg == IEEE80211_FC0_SUBTYPE_DEAUTH) {
            ieee80211_sta_leave(ic, ni);
            if (ic->ic_roaming == IEEE80211_ROAMING_AUTO)
                send_mgmt(ic, ni, IEEE80211_FC0_SUBTYPE_AUTH, 1);
        }
        break;
    default:
        break;
    }
}

static void enter_assoc(ieee80211com* ic, int ostate)
{
    ieee80211_node* ni = ic->ic_bss;
    switch (ostate) {
    case IEEE80211_S_AUTH:
        send_mgmt(ic, ni, IEEE80211_FC0_SUBTYPE_ASSOC_REQ, 0);
        break;
    case IEEE80211_S_RUN:
        ieee80211_sta_leave(ic, ni);
        if (ic->ic_roaming == IEEE80211_ROAMING_AUTO)
            send_mgmt(ic, ni, IEEE80211_FC0_SUBTYPE_ASSOC_REQ, 1);
        break;
    default:
        // Only logged: ic_state is already ASSOC and no request is sent.
        STATE_NOTE(ic, IEEE80211_MSG_ANY, "%s: invalid transition\n", __func__);
        break;
    }
}

// The switch does what depends on the old state. The part after it runs for every old state,
// including RUN to RUN and the transitions logged as invalid.
static void enter_run(ieee80211com* ic, int ostate, int arg)
{
    ieee80211_node* ni = ic->ic_bss;
    switch (ostate) {
    case IEEE80211_S_SCAN:
    case IEEE80211_S_ASSOC: {
        // A driver that carries state changes out on its own task later can bring a RUN asked before
        // requests changed the mode or the rate set (a monitor's straight from a scan, where the stop's INIT
        // was replaced, has the rates of no network at all): the node then takes the rates of the current
        // channel's mode where it has none, and the lowest of its own.
        if (ni->ni_txrate < 0 || ni->ni_txrate >= ni->ni_rates.rs_nrates) {
            STATE_NOTE(ic, IEEE80211_MSG_ANY, "%s: bogus xmit rate %u setup ostate %x nstate %x\n", __func__,
                       unsigned(ni->ni_txrate), unsigned(ostate), unsigned(IEEE80211_S_RUN));
            if (ni->ni_rates.rs_nrates == 0)
                ni->ni_rates = ic->ic_sup_rates[ieee80211_chan2mode(ic, ic->ic_curchan)];
            ni->ni_txrate = 0;
        }
        if (ieee80211_msg(ic, IEEE80211_MSG_DEBUG)) {
            if_printf(ic->ic_ifp, "%s", ic->ic_opmode == IEEE80211_M_STA ? "associated " : "synchronized ");
            printf("with %s ssid ", ether_sprintf(ni->ni_bssid));
            ieee80211_print_essid(ni->ni_essid, ni->ni_esslen);
            printf(" channel %d start %uMb\n", int(ieee80211_chan2ieee(ic, ic->ic_curchan)),
                   unsigned(IEEE80211_RATE2MBS(ni->ni_rates.rs_rates[ni->ni_txrate])));
        }
        ic->ic_mgt_timer = 0;
        // Only a station reports a join; the flag is true for an association response and false
        // for, say, a reassociation response.
        if (ic->ic_opmode == IEEE80211_M_STA)
            ieee80211_notify_node_join(ic, ni, arg == IEEE80211_FC0_SUBTYPE_ASSOC_RESP);
        // Frames may have queued up while there was no link, so the driver is prompted to start
        // sending.
        ifnet* ifp = ic->ic_ifp;
        if (ifp->if_start)
            ifp->if_start(ifp);
        break;
    }
    case IEEE80211_S_INIT:
        if (ic->ic_opmode != IEEE80211_M_MONITOR)
            STATE_NOTE(ic, IEEE80211_MSG_ANY, "%s: invalid transition\n", __func__);
        break;
    case IEEE80211_S_AUTH:
        STATE_NOTE(ic, IEEE80211_MSG_ANY, "%s: invalid transition\n", __func__);
        break;
    default:
        break;
    }

    // The authenticator is attached only for an access point; the other modes detach it in case an
    // earlier mode left it attached.
    if (ic->ic_opmode == IEEE80211_M_HOSTAP) {
        if (ic->ic_auth && ic->ic_auth->ia_attach)
            (void)ic->ic_auth->ia_attach(ic);
    } else if (ic->ic_auth && ic->ic_auth->ia_detach) {
        ic->ic_auth->ia_detach(ic);
    }
    // Under 802.1X the node is not authorized here, as that has to wait for the authentication
    // exchange.
    if (ni->ni_authmode != WLAN_AUTH_8021X)
        ieee80211_node_authorize(ni);
    ic->ic_scan.nt_inact_timer = IEEE80211_INACT_WAIT;
    ic->ic_sta.nt_inact_timer = IEEE80211_INACT_WAIT;
}

// The old state is read before it is overwritten, because the enter_ functions branch on it. The
// new state is stored before they run, which is what lets enter_auth put RUN back. Returns 0 even
// for a transition logged as invalid.
int ieee80211_newstate(ieee80211com* ic, ieee80211_state nstate, int arg)
{
    const int ostate = ic->ic_state;
    STATE_NOTE(ic, IEEE80211_MSG_STATE, "%s: %s -> %s\n", __func__, ieee80211_state_name[ostate],
               unsigned(nstate) < IEEE80211_S_MAX ? ieee80211_state_name[nstate] : "?");
    ic->ic_state = nstate;
    switch (nstate) {
    case IEEE80211_S_INIT:
        enter_init(ic, ostate);
        break;
    case IEEE80211_S_SCAN:
        enter_scan(ic, ostate, arg);
        break;
    case IEEE80211_S_AUTH:
        enter_auth(ic, ostate, arg);
        break;
    case IEEE80211_S_ASSOC:
        enter_assoc(ic, ostate);
        break;
    case IEEE80211_S_RUN:
        enter_run(ic, ostate, arg);
        break;
    default:
        break;
    }
    return 0;
}

void ieee80211_beacon_miss(ieee80211com* ic)
{
    // During a scan the radio may be on another channel, so missed beacons say nothing about the
    // link.
    if (ic->ic_flags & IEEE80211_F_SCAN)
        return;
    STATE_NOTE(ic, IEEE80211_MSG_STATE | IEEE80211_MSG_DEBUG, "%s\n", "beacon miss");
    if (ic->ic_opmode != IEEE80211_M_STA || ic->ic_state != IEEE80211_S_RUN)
        return;
    // With the default maximum of 2, the first miss makes the count 1 and sends a probe request
    // straight to the access point; a second makes it 2 and falls through to the rescan.
    if (++ic->ic_bmiss_count < ic->ic_bmiss_max) {
        ieee80211_node* ni = ic->ic_bss;
        (void)ieee80211_send_probereq(ni, ic->ic_myaddr, ni->ni_bssid, ni->ni_bssid, ni->ni_essid,
                                      ni->ni_esslen, ic->ic_opt_ie, ic->ic_opt_ie_len);
        return;
    }
    ic->ic_bmiss_count = 0;
    ieee80211_new_state(ic, IEEE80211_S_SCAN, 0);
}

// buf must hold at least a whole ieee80211_frame, as the header is read whatever len says. With at
// most one direction bit set, the addresses print as source->destination and the BSSID in
// parentheses.
void ieee80211_dump_pkt(const uint8_t* buf, int len, int rate, int rssi)
{
    const ieee80211_frame* wh = reinterpret_cast<const ieee80211_frame*>(buf);
    switch (wh->i_fc[1] & IEEE80211_FC1_DIR_MASK) {
    case IEEE80211_FC1_DIR_NODS:
        printf("NODS %s", ether_sprintf(wh->i_addr2));
        printf("->%s", ether_sprintf(wh->i_addr1));
        printf("(%s)", ether_sprintf(wh->i_addr3));
        break;
    case IEEE80211_FC1_DIR_TODS:
        printf("TODS %s", ether_sprintf(wh->i_addr2));
        printf("->%s", ether_sprintf(wh->i_addr3));
        printf("(%s)", ether_sprintf(wh->i_addr1));
        break;
    case IEEE80211_FC1_DIR_FROMDS:
        printf("FRDS %s", ether_sprintf(wh->i_addr3));
        printf("->%s", ether_sprintf(wh->i_addr1));
        printf("(%s)", ether_sprintf(wh->i_addr2));
        break;
    default:
        // With both direction bits set a fourth address follows the common header and is the
        // source; the parentheses then hold transmitter and receiver.
        printf("DSDS %s", ether_sprintf(buf + sizeof(ieee80211_frame)));
        printf("->%s", ether_sprintf(wh->i_addr3));
        printf("(%s", ether_sprintf(wh->i_addr2));
        printf("->%s)", ether_sprintf(wh->i_addr1));
        break;
    }
    switch (wh->i_fc[0] & IEEE80211_FC0_TYPE_MASK) {
    case IEEE80211_FC0_TYPE_MGT:
        // The subtype is the top four bits, so the index stays within 0 to 15: a beacon's 0x80
        // gives 8.
        printf(" %s", ieee80211_mgt_subtype_name[wh->i_fc[0] >> IEEE80211_FC0_SUBTYPE_SHIFT]);
        break;
    case IEEE80211_FC0_TYPE_DATA:
        printf(" data");
        break;
    default:
        printf(" type#%d", wh->i_fc[0] & IEEE80211_FC0_TYPE_MASK);
        break;
    }
    // The length test covers the four bytes read below. The key id sits in the top two bits of the
    // last one, so 0x40 gives KID 1.
    if ((wh->i_fc[1] & IEEE80211_FC1_WEP) && len >= int(sizeof(ieee80211_frame)) + 4) {
        printf(" WEP [IV");
        for (unsigned i = 0; i < 3; i++)
            printf(" %.02x", buf[sizeof(ieee80211_frame) + i]);
        printf(" KID %u]", buf[sizeof(ieee80211_frame) + 3] >> IEEE80211_WEP_KEYID_SHIFT);
    }
    // A negative rate or rssi leaves the field out. The rate counts 500 kb/s and the division
    // truncates, so 11 prints as 5M.
    if (rate >= 0)
        printf(" %dM", rate / 2);
    if (rssi >= 0)
        printf(" +%d", rssi);
    printf("\n");
    if (len > 0) {
        for (int i = 0; i < len; i++) {
            if ((i & 1) == 0)
                printf(" ");
            printf("%02x", buf[i]);
        }
        printf("\n");
    }
}
