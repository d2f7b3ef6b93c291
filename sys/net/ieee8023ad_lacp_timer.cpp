// The per-port timers, counted down once a second.
#include "net/ieee8023ad_impl.h"

void (*const lacp_timer_funcs[LACP_NTIMER])(lacp_port*) = {lacp_sm_rx_timer, lacp_sm_ptx_timer,
                                                           lacp_sm_mux_timer};

void lacp_run_timers(lacp_port* lp)
{
    for (int i = 0; i < LACP_NTIMER; i++)
        if (lp->lp_timer[i] && --lp->lp_timer[i] == 0)
            lacp_timer_funcs[i](lp);
}
