// Stations of a host AP and neighbours of an ad-hoc network: association ids, the 802.11g bookkeeping of
// long-slot and non-ERP stations, leaving, and the station table's inactivity timeout.
#include "kern/log/printf.h"
#include "kern/time/time.h"
#include "net80211/wlan.h"

inline constexpr uint16_t IEEE80211_STATUS_TOOMANY = 17;
inline constexpr unsigned PS_AGE_TICK = IEEE80211_INACT_WAIT; // seconds a power-save queue ages per tick

#define ASSOC_NOTE_MAC(ic, bits, mac, ...)                                                                   \
    do {                                                                                                     \
        if (ieee80211_msg(ic, bits))                                                                         \
            ieee80211_note_mac(ic, mac, __VA_ARGS__);                                                        \
    } while (0)
#define ASSOC_NOTE(ic, bits, ...)                                                                            \
    do {                                                                                                     \
        if (ieee80211_msg(ic, bits))                                                                         \
            ieee80211_note(ic, __VA_ARGS__);                                                                 \
    } while (0)

static void join_11g(ieee80211com* ic, ieee80211_node* ni)
{
    if (!(ni->ni_capinfo & IEEE80211_CAPINFO_SHORT_SLOTTIME)) {
        ic->ic_longslotsta++;
        ni->ni_counted_longslot = true;
        ASSOC_NOTE_MAC(ic, IEEE80211_MSG_ASSOC, ni->ni_macaddr, "station needs long slot time, count %d\n",
                       ic->ic_longslotsta);
        ieee80211_set_shortslottime(ic, 0);
    }
    if (!ieee80211_iserp_rateset(ic, &ni->ni_rates)) {
        ic->ic_nonerpsta++;
        ni->ni_counted_nonerp = true;
        ASSOC_NOTE_MAC(ic, IEEE80211_MSG_ASSOC, ni->ni_macaddr,
                       "station is !ERP, %d non-ERP stations associated\n", ic->ic_nonerpsta);
        if (ic->ic_protmode != IEEE80211_PROT_NONE) {
            ASSOC_NOTE(ic, IEEE80211_MSG_ASSOC, "%s: enable use of protection\n", "ieee80211_node_join_11g");
            ic->ic_flags |= IEEE80211_F_USEPROT;
        }
        if (!(ni->ni_capinfo & IEEE80211_CAPINFO_SHORT_PREAMBLE)) {
            ASSOC_NOTE_MAC(ic, IEEE80211_MSG_ASSOC, ni->ni_macaddr, "station needs long preamble\n");
            ic->ic_flags |= IEEE80211_F_USEBARKER;
            ic->ic_flags &= ~IEEE80211_F_SHPREAMBLE;
        }
    } else {
        ni->ni_flags |= IEEE80211_NODE_ERP;
    }
}

// Undoes exactly what join counted for the station, whatever its capabilities say now: a reassociation
// may have changed them.
static void leave_11g(ieee80211com* ic, ieee80211_node* ni)
{
    if (ni->ni_counted_longslot) {
        ni->ni_counted_longslot = false;
        if (ic->ic_longslotsta == 0)
            panic("bogus long slot station count %d", ic->ic_longslotsta);
        ic->ic_longslotsta--;
        ASSOC_NOTE_MAC(ic, IEEE80211_MSG_ASSOC, ni->ni_macaddr,
                       "long slot time station leaves, count now %d\n", ic->ic_longslotsta);
        if (ic->ic_longslotsta == 0 && (ic->ic_caps & IEEE80211_C_SHSLOT) &&
            ic->ic_opmode != IEEE80211_M_IBSS) {
            ASSOC_NOTE(ic, IEEE80211_MSG_ASSOC, "%s: re-enable use of short slot time\n",
                       "ieee80211_node_leave_11g");
            ieee80211_set_shortslottime(ic, 1);
        }
    }
    if (ni->ni_counted_nonerp) {
        ni->ni_counted_nonerp = false;
        if (ic->ic_nonerpsta == 0)
            panic("bogus non-ERP station count %d", ic->ic_nonerpsta);
        ic->ic_nonerpsta--;
        ASSOC_NOTE_MAC(ic, IEEE80211_MSG_ASSOC, ni->ni_macaddr, "non-ERP station leaves, count now %d\n",
                       ic->ic_nonerpsta);
        if (ic->ic_nonerpsta == 0) {
            ASSOC_NOTE(ic, IEEE80211_MSG_ASSOC, "%s: disable use of protection\n",
                       "ieee80211_node_leave_11g");
            ic->ic_flags &= ~IEEE80211_F_USEPROT;
            if (ic->ic_caps & IEEE80211_C_SHPREAMBLE) {
                ASSOC_NOTE(ic, IEEE80211_MSG_ASSOC, "%s: re-enable use of short preamble\n",
                           "ieee80211_node_leave_11g");
                ic->ic_flags |= IEEE80211_F_SHPREAMBLE;
                ic->ic_flags &= ~IEEE80211_F_USEBARKER;
            }
        }
    }
}

void ieee80211_node_join(ieee80211com* ic, ieee80211_node* ni, int resp)
{
    bool newassoc = false;
    if (ni->ni_associd == 0) {
        uint16_t aid = 0;
        for (uint16_t id = 1; id < ic->ic_max_aid; id++)
            if (!ieee80211_aid_isset(ic, id)) {
                aid = id;
                break;
            }
        if (aid == 0) {
            (void)ic->ic_send_mgmt(ic, ni, resp, IEEE80211_STATUS_TOOMANY);
            ieee80211_node_leave(ic, ni);
            return;
        }
        ni->ni_associd = aid | IEEE80211_AID_FLAGS;
        ieee80211_aid_set(ic, aid);
        ic->ic_sta_assoc++;
        newassoc = true;
        if (ic->ic_curmode == IEEE80211_MODE_11G)
            join_11g(ic, ni);
    }
    ASSOC_NOTE_MAC(ic, IEEE80211_MSG_ASSOC | IEEE80211_MSG_DEBUG, ni->ni_macaddr,
                   "station %sassociated at aid %d: %s preamble, %s slot time%s%s\n", newassoc ? "" : "re",
                   IEEE80211_AID(ni->ni_associd), ic->ic_flags & IEEE80211_F_SHPREAMBLE ? "short" : "long",
                   ic->ic_flags & IEEE80211_F_SHSLOT ? "short" : "long",
                   ic->ic_flags & IEEE80211_F_USEPROT ? ", protection" : "",
                   ni->ni_flags & IEEE80211_NODE_QOS ? ", QoS" : "");
    if (ic->ic_newassoc)
        ic->ic_newassoc(ni, newassoc);
    ni->ni_inact_reload = ni->ni_inact = int16_t(ic->ic_inact_auth);
    (void)ic->ic_send_mgmt(ic, ni, resp, IEEE80211_STATUS_SUCCESS);
    if (ic->ic_auth && ic->ic_auth->ia_node_join)
        ic->ic_auth->ia_node_join(ic, ni);
    ieee80211_notify_node_join(ic, ni, newassoc);
}

void ieee80211_sta_leave(ieee80211com* ic, ieee80211_node* ni)
{
    ic->ic_node_cleanup(ni);
    ieee80211_notify_node_leave(ic, ni);
}

void ieee80211_node_leave(ieee80211com* ic, ieee80211_node* ni)
{
    ASSOC_NOTE_MAC(ic, IEEE80211_MSG_ASSOC | IEEE80211_MSG_DEBUG, ni->ni_macaddr,
                   "station with aid %d leaves\n", IEEE80211_AID(ni->ni_associd));
    if (ic->ic_opmode != IEEE80211_M_HOSTAP && ic->ic_opmode != IEEE80211_M_IBSS &&
        ic->ic_opmode != IEEE80211_M_AHDEMO)
        panic("unexpected operating mode %u", ic->ic_opmode);
    if (ni->ni_associd != 0) {
        if (ic->ic_auth && ic->ic_auth->ia_node_leave)
            ic->ic_auth->ia_node_leave(ic, ni);
        // The map marks the station by its association id: the mark goes while the id still names it.
        if (ni->ni_savedq.ifq_len > 0 && ic->ic_set_tim)
            ic->ic_set_tim(ni, 0);
        ieee80211_aid_clr(ic, IEEE80211_AID(ni->ni_associd));
        ni->ni_associd = 0;
        ic->ic_sta_assoc--;
        leave_11g(ic, ni);
        ieee80211_sta_leave(ic, ni);
    }
    ieee80211_node_table* nt = ni->ni_table;
    if (nt) {
        spin_guard held(nt->nt_nodelock);
        ieee80211_node_reclaim(nt, ni);
    } else {
        ieee80211_free_node(ni);
    }
}

// Ages the frames held for a dozing station by one tick; those past their allowance go.
static void age_ps_queue(ieee80211com* ic, ieee80211_node* ni)
{
    unsigned discarded = 0;
    while (mbuf* m = ni->ni_savedq.ifq_head) {
        if (m->pkthdr.age >= PS_AGE_TICK) {
            m->pkthdr.age -= PS_AGE_TICK;
            break;
        }
        ASSOC_NOTE_MAC(ic, IEEE80211_MSG_POWER, ni->ni_macaddr, "discard frame, age %u\n", m->pkthdr.age);
        m_freem(ifq_take(&ni->ni_savedq));
        discarded++;
    }
    if (discarded) {
        ASSOC_NOTE_MAC(ic, IEEE80211_MSG_POWER, ni->ni_macaddr, "discard %u frames for age\n", discarded);
        ni->ni_stats.ps_discard += discarded;
        if (ni->ni_savedq.ifq_len == 0 && ic->ic_set_tim)
            ic->ic_set_tim(ni, 0);
    }
}

void ieee80211_timeout_stations(ieee80211_node_table* nt)
{
    ieee80211com* ic = nt->nt_ic;
    const bool adhoc = ic->ic_opmode == IEEE80211_M_IBSS || ic->ic_opmode == IEEE80211_M_AHDEMO;
    uint32_t gen;
    {
        spin_guard held(nt->nt_scanlock);
        gen = ++nt->nt_scangen;
    }
    if (ieee80211_msg(ic, IEEE80211_MSG_NODE))
        printf("%s: %s scangen %u\n", __func__, nt->nt_name, gen);

restart : {
    spin_guard held(nt->nt_scanlock);
    if (nt->nt_scangen != gen) {
        printf("%s: scan aborted %u\n", __func__, gen);
        return;
    }
}
    mutex_spin_enter(&nt->nt_nodelock);
    for (ieee80211_node* ni : nt->nt_node.removable()) {
        if (ni->ni_scangen == gen)
            continue;
        ni->ni_scangen = gen;
        if (ic->ic_opmode == IEEE80211_M_HOSTAP && !(ni->ni_flags & IEEE80211_NODE_AREF))
            continue;
        if (ni->ni_rxfrag[0] && getticks() > int(ni->ni_rxfragstamp) + hz) {
            m_freem(ni->ni_rxfrag[0]);
            ni->ni_rxfrag[0] = nullptr;
        }
        if (ni == ic->ic_bss)
            continue;
        ni->ni_inact--;
        if (ni->ni_associd != 0 || adhoc) {
            if (ni->ni_savedq.ifq_len)
                age_ps_queue(ic, ni);
            if (0 < ni->ni_inact && ni->ni_inact <= ic->ic_inact_probe) {
                ASSOC_NOTE_MAC(ic, IEEE80211_MSG_NODE | IEEE80211_MSG_SCAN, ni->ni_macaddr, "%s",
                               "probe station due to inactivity");
                ieee80211_ref_node(ni);
                mutex_spin_exit(&nt->nt_nodelock);
                (void)ieee80211_send_nulldata(ni);
                goto restart;
            }
        }
        if (ni->ni_inact <= 0) {
            ASSOC_NOTE_MAC(ic, IEEE80211_MSG_NODE | IEEE80211_MSG_SCAN, ni->ni_macaddr,
                           "station timed out due to inactivity (refcnt %u)", ni->ni_refcnt);
            // Hold the node across the unlocked sends; leave drops the table's reference.
            ieee80211_ref_node(ni);
            mutex_spin_exit(&nt->nt_nodelock);
            if (ni->ni_associd != 0)
                (void)ic->ic_send_mgmt(ic, ni, IEEE80211_FC0_SUBTYPE_DEAUTH, IEEE80211_REASON_AUTH_EXPIRE);
            ieee80211_node_leave(ic, ni);
            ieee80211_free_node(ni);
            IEEE80211_STAT(ic, node_timeout);
            goto restart;
        }
    }
    mutex_spin_exit(&nt->nt_nodelock);
    nt->nt_inact_timer = IEEE80211_INACT_WAIT;
}
