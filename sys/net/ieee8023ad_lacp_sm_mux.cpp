// The mux machine: detached, waiting, attached, collecting, distributing.
#include "kern/log/printf.h"
#include "net/ieee8023ad_impl.h"

// Moves a port step by step between detached and distributing. lacp_sm_mux decides each step from
// the port's selection and the partner's sync and collecting bits, and lacp_set_mux carries out
// what entering the state requires. Ports of one aggregator share la_pending, the number still in
// their wait; lacp_sm_mux_timer lowers it when a wait ends, and a port attaches only once it is
// zero.
void lacp_set_mux(lacp_port* lp, lacp_mux_state next)
{
    lacp_aggregator* la = lp->lp_aggregator;
    if (lp->lp_mux_state == next)
        return;
    lacp_dprintf(lp, "mux_state %d -> %d\n", lp->lp_mux_state, next);
    switch (next) {
    case LACP_MUX_DETACHED:
        lp->lp_actor.lip_state &= uint8_t(~LACP_STATE_SYNC);
        // This has to precede lacp_unselect, which clears the aggregator pointer it needs and may
        // free the aggregator.
        lacp_disable_distributing(lp);
        lacp_disable_collecting(lp);
        lacp_sm_assert_ntt(lp);
        // A running timer means the port is still counted in la_pending. If it ran out,
        // lacp_sm_mux_timer has already taken the port off.
        if (lp->lp_timer[LACP_TIMER_WAIT_WHILE] && la)
            la->la_pending--;
        lp->lp_timer[LACP_TIMER_WAIT_WHILE] = 0;
        lacp_unselect(lp);
        break;
    case LACP_MUX_WAITING:
        lp->lp_timer[LACP_TIMER_WAIT_WHILE] = LACP_AGGREGATE_WAIT_TIME;
        la->la_pending++;
        break;
    case LACP_MUX_ATTACHED:
        lp->lp_actor.lip_state |= LACP_STATE_SYNC;
        lacp_disable_collecting(lp);
        lacp_sm_assert_ntt(lp);
        break;
    case LACP_MUX_COLLECTING:
        lacp_enable_collecting(lp);
        // This state is entered from both sides; coming up from attached, the call finds
        // distributing off and does nothing.
        lacp_disable_distributing(lp);
        lacp_sm_assert_ntt(lp);
        break;
    case LACP_MUX_DISTRIBUTING:
        lacp_enable_distributing(lp);
        break;
    }
    lp->lp_mux_state = next;
}

// Loops until no further step applies, so one call can go from waiting through attached and
// collecting to distributing if the partner already shows both bits.
void lacp_sm_mux(lacp_port* lp)
{
    const lacp_selected selected = lp->lp_selected;
    const bool p_sync = lp->lp_partner.lip_state & LACP_STATE_SYNC;
    const bool p_collecting = lp->lp_partner.lip_state & LACP_STATE_COLLECTING;
    for (;;) {
        lacp_mux_state next = lp->lp_mux_state;
        switch (lp->lp_mux_state) {
        case LACP_MUX_DETACHED:
            if (selected != LACP_UNSELECTED)
                next = LACP_MUX_WAITING;
            break;
        case LACP_MUX_WAITING:
            // Ports wait for each other: with two pending, the first expiry leaves 1 and neither
            // attaches, the second leaves 0 and both may.
            if (selected == LACP_SELECTED && lp->lp_aggregator && lp->lp_aggregator->la_pending == 0)
                next = LACP_MUX_ATTACHED;
            else if (selected == LACP_UNSELECTED)
                next = LACP_MUX_DETACHED;
            break;
        case LACP_MUX_ATTACHED:
            if (selected == LACP_SELECTED && p_sync)
                next = LACP_MUX_COLLECTING;
            else if (selected != LACP_SELECTED)
                next = LACP_MUX_DETACHED;
            break;
        case LACP_MUX_COLLECTING:
            if (selected == LACP_SELECTED && p_sync && p_collecting)
                next = LACP_MUX_DISTRIBUTING;
            else if (selected != LACP_SELECTED || !p_sync)
                next = LACP_MUX_ATTACHED;
            break;
        case LACP_MUX_DISTRIBUTING:
            if (selected != LACP_SELECTED || !p_sync || !p_collecting)
                next = LACP_MUX_COLLECTING;
            break;
        default:
            panic("%s: unknown state", "lacp_sm_mux");
        }
        if (next == lp->lp_mux_state)
            return;
        lacp_set_mux(lp, next);
    }
}

void lacp_sm_mux_timer(lacp_port* lp)
{
    lacp_aggregator* la = lp->lp_aggregator;
    if (la == nullptr)
        return;
    char buf[LACP_LAGIDSTR_MAX];
    lacp_dprintf(lp, "%s: aggregator %s, pending %d -> %d\n", "lacp_sm_mux_timer",
                 lacp_format_lagid_aggregator(la, buf, sizeof buf), la->la_pending, la->la_pending - 1);
    la->la_pending--;
}
