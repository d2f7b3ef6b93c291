// The transmit machine: LACPDUs out of a port, at most one in a third of a second.
#include "kern/socket/mbuf.h"
#include "kern/time/time.h"
#include "lib/string.h"
#include "net/ieee8023ad_impl.h"

// Sends the LACPDU that other machines request through LACP_PORT_NTT. lacp_sm_tx decides whether
// one may go now, and lacp_xmit_lacpdu builds it from the port's actor and partner records. The
// assertion lets the whole PDU fit in one header mbuf.
static_assert(MHLEN >= SLOWPROTOCOLS_PDU_LEN);

int lacp_xmit_lacpdu(lacp_port* lp)
{
    agr_port* port = lp->lp_agrport;
    // Returning 0 makes lacp_sm_tx drop the request as if it had been sent.
    if (port->port_agr->sc_ec.ec_if.if_flags & AGR_STATIC)
        return 0;
    mbuf* m = m_gethdr(MB_DONTWAIT, MBT_DATA);
    if (m == nullptr)
        return ENOMEM;
    m->len = m->pkthdr.len = SLOWPROTOCOLS_PDU_LEN;
    auto* du = m->data_as<lacpdu>();
    memset(du, 0, sizeof *du);
    memcpy(du->ldu_eh, ethermulticastaddr_slowprotocols, ETHER_ADDR_LEN);
    memcpy(du->ldu_eh + ETHER_ADDR_LEN, port->port_origlladdr, ETHER_ADDR_LEN);
    lacp_put16(du->ldu_eh + 12, ETHERTYPE_SLOWPROTOCOLS);
    du->ldu_subtype = SLOWPROTOCOLS_SUBTYPE_LACP;
    du->ldu_version = 1;
    du->ldu_tlv_actor = {1, 20};
    du->ldu_actor = lp->lp_actor;
    du->ldu_tlv_partner = {2, 20};
    du->ldu_partner = lp->lp_partner;
    du->ldu_tlv_collector = {3, 16};
    du->ldu_tlv_term = {0, 0};
    lacp_dprintf(lp, "lacpdu transmit\n");
    lacp_dump_lacpdu(du);
    m->flags |= MF_MCAST;
    return agr_xmit_frame(port->port_ifp, m);
}

void lacp_sm_tx(lacp_port* lp)
{
    if (!lacp_aggregatable(lp->lp_actor) || (!lacp_active(lp->lp_actor) && !lacp_active(lp->lp_partner))) {
        lp->lp_flags &= ~LACP_PORT_NTT;
        return;
    }
    if (!(lp->lp_flags & LACP_PORT_NTT))
        return;
    const int now = hardclock_ticks;
    // With hz at 100, a PDU 33 ticks after the last is held and one at 34 goes. The request stays
    // set for a later call.
    if (now - lp->lp_last_lacpdu_sent <= hz / 3)
        return;
    // The time is noted before the attempt, so failures are rate-limited too.
    lp->lp_last_lacpdu_sent = now;
    const int error = lacp_xmit_lacpdu(lp);
    if (error == 0)
        lp->lp_flags &= ~LACP_PORT_NTT;
    else
        lacp_dprintf(lp, "lacpdu transmit failure, error %d\n", error);
}
