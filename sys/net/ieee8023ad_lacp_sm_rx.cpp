// The receive machine: recording the partner, and its current-while timer.
#include "net/ieee8023ad_impl.h"

// Keeps lp_partner in step with what the other end reports, and ages it when reports stop.
// lacp_sm_rx records the partner from a received PDU and restarts the current-while timer. The
// first expiry marks the port expired and gives it one short timeout more; a second puts the
// administrative defaults in the partner's place. A changed partner unselects the port, which
// makes the mux detach it.
void lacp_sm_rx_set_expired(lacp_port* lp)
{
    lp->lp_partner.lip_state &= uint8_t(~LACP_STATE_SYNC);
    lp->lp_partner.lip_state |= LACP_STATE_TIMEOUT;
    lp->lp_timer[LACP_TIMER_CURRENT_WHILE] = LACP_SHORT_TIMEOUT_TIME;
    lp->lp_actor.lip_state |= LACP_STATE_EXPIRED;
}

void lacp_sm_rx_timer(lacp_port* lp)
{
    if (!(lp->lp_actor.lip_state & LACP_STATE_EXPIRED)) {
        lacp_dprintf(lp, "%s: CURRENT -> EXPIRED\n", "lacp_sm_rx_timer");
        lacp_sm_rx_set_expired(lp);
        return;
    }
    lacp_dprintf(lp, "%s: EXPIRED -> DEFAULTED\n", "lacp_sm_rx_timer");
    const uint8_t old_pstate = lp->lp_partner.lip_state;
    // The comparison needs the old partner, so it comes before the defaults overwrite it.
    if (lacp_compare_peerinfo(lacp_partner_admin, lp->lp_partner) != 0 ||
        lacp_aggregatable(lacp_partner_admin) != lacp_aggregatable(lp->lp_partner))
        lp->lp_selected = LACP_UNSELECTED;
    lp->lp_partner = lacp_partner_admin;
    lp->lp_actor.lip_state |= LACP_STATE_DEFAULTED;
    lacp_sm_ptx_update_timeout(lp, old_pstate);
    lp->lp_actor.lip_state &= uint8_t(~LACP_STATE_EXPIRED);
}

void lacp_sm_rx(lacp_port* lp, const lacpdu* du)
{
    if (!lacp_aggregatable(lp->lp_actor))
        return;
    if (lacp_compare_systemid(du->ldu_actor, lp->lp_actor) == 0)
        return; // our own, looped back
    // Update selected.
    if (lacp_compare_peerinfo(du->ldu_actor, lp->lp_partner) != 0 ||
        lacp_aggregatable(du->ldu_actor) != lacp_aggregatable(lp->lp_partner))
        lp->lp_selected = LACP_UNSELECTED;
    // Update need-to-transmit.
    constexpr uint8_t checked = LACP_STATE_ACTIVITY | LACP_STATE_SYNC | LACP_STATE_AGGREGATION;
    // ldu_partner is the other end's view of this port; if it is out of date, a fresh PDU is due.
    if (lacp_compare_peerinfo(du->ldu_partner, lp->lp_actor) != 0 ||
        ((du->ldu_partner.lip_state ^ lp->lp_actor.lip_state) & checked)) {
        lacp_dprintf(lp, "%s: assert ntt\n", "lacp_sm_rx_update_ntt");
        lacp_sm_assert_ntt(lp);
    }
    // Record the partner.
    const uint8_t old_pstate = lp->lp_partner.lip_state;
    lp->lp_partner = du->ldu_actor;
    const bool exchange_active =
        lacp_active(du->ldu_actor) || (lacp_active(lp->lp_actor) && lacp_active(du->ldu_partner));
    // The partner's sync bit counts only if it describes this port correctly or treats the link as
    // individual; otherwise it is cleared below and the mux does not go on to collecting.
    const bool matched = !lacp_aggregatable(du->ldu_partner) ||
                         (lacp_aggregatable(du->ldu_partner) == lacp_aggregatable(lp->lp_actor) &&
                          lacp_compare_peerinfo(du->ldu_partner, lp->lp_actor) == 0);
    if (!(exchange_active && matched))
        lp->lp_partner.lip_state &= uint8_t(~LACP_STATE_SYNC);
    lp->lp_actor.lip_state &= uint8_t(~LACP_STATE_DEFAULTED);
    char state[LACP_STATESTR_MAX];
    lacp_dprintf(lp, "old pstate %s\n", lacp_format_state(old_pstate, state, sizeof state));
    lacp_dprintf(lp, "new pstate %s\n", lacp_format_state(lp->lp_partner.lip_state, state, sizeof state));
    lacp_sm_ptx_update_timeout(lp, old_pstate);

    // Our own timeout bit sets how long to wait for the partner; the partner's bit sets how often
    // we send.
    lp->lp_timer[LACP_TIMER_CURRENT_WHILE] =
        lacp_timeout_short(lp->lp_actor) ? LACP_SHORT_TIMEOUT_TIME : LACP_LONG_TIMEOUT_TIME;
    lp->lp_actor.lip_state &= uint8_t(~LACP_STATE_EXPIRED);
    lacp_sm_tx(lp);
}
