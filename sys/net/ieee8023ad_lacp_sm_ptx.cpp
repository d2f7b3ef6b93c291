// The periodic-transmission machine.
#include "net/ieee8023ad_impl.h"

// Paces a port's periodic LACPDUs by the partner's timeout: scheduling arms an idle timer unless
// both ends are passive, and its expiry asks for a transmission.
void lacp_sm_ptx_tx_schedule(lacp_port* lp)
{
    if (!lacp_active(lp->lp_actor) && !lacp_active(lp->lp_partner)) {
        lp->lp_timer[LACP_TIMER_PERIODIC] = 0;
        return;
    }
    if (lp->lp_timer[LACP_TIMER_PERIODIC] == 0)
        lp->lp_timer[LACP_TIMER_PERIODIC] =
            lacp_timeout_short(lp->lp_partner) ? LACP_FAST_PERIODIC_TIME : LACP_SLOW_PERIODIC_TIME;
}

void lacp_sm_ptx_update_timeout(lacp_port* lp, uint8_t old_pstate)
{
    if (((old_pstate ^ lp->lp_partner.lip_state) & LACP_STATE_TIMEOUT) == 0)
        return;
    lacp_dprintf(lp, "partner timeout changed\n");
    // Scheduling leaves a running timer alone, so only a zeroed one takes up the new period.
    lp->lp_timer[LACP_TIMER_PERIODIC] = 0;
    if (lacp_timeout_short(lp->lp_partner))
        lacp_sm_assert_ntt(lp);
}

void lacp_sm_ptx_timer(lacp_port* lp) { lacp_sm_assert_ntt(lp); }
