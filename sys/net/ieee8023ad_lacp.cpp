// IEEE 802.3ad link aggregation control (clause 43), for the ports of an Ethernet aggregation. Each port
// runs the receive, periodic-transmit, mux and transmit machines once a second from the aggregation's
// monitor; ports whose ends agree on (system, key) share an aggregator, and the aggregator with the most
// bandwidth carries the traffic. Everything here runs under the aggregation lock.
#include "abi/if_media.h"
#include "kern/alloc/kmem.h"
#include "kern/socket/mbuf.h"
#include "lib/string.h"
#include "net/ieee8023ad_impl.h"
#include "net/if_media.h"

namespace {

constexpr tlvhdr lacp_info_tlv_template[] = {{1, 20}, {2, 20}, {3, 16}, {0, 0}};

} // namespace

// Byte-wise, as memcmp: the system; the port; the system, key and port.
int lacp_compare_systemid(const lacp_peerinfo& a, const lacp_peerinfo& b)
{
    return memcmp(a.lip_systemid, b.lip_systemid, sizeof a.lip_systemid);
}

int lacp_compare_portid(const lacp_peerinfo& a, const lacp_peerinfo& b)
{
    return memcmp(a.lip_portid, b.lip_portid, sizeof a.lip_portid);
}

int lacp_compare_peerinfo(const lacp_peerinfo& a, const lacp_peerinfo& b)
{
    if (const int order = lacp_compare_systemid(a, b))
        return order;
    if (const int order = memcmp(a.lip_key, b.lip_key, sizeof a.lip_key))
        return order;
    return lacp_compare_portid(a, b);
}

uint16_t lacp_compose_key(lacp_port* lp)
{
    const agr_port* port = lp->lp_agrport;
    if (!lacp_aggregatable(lp->lp_actor))
        return uint16_t(port->port_ifp->if_index | 0x8000);
    const int media = lp->lp_media;
    const unsigned subtype_mask = (media & IFM_NMASK) == IFM_ETHER ? IFM_SMASK | IFM_ETH_XSMASK : IFM_SMASK;
    unsigned key = unsigned(media) & subtype_mask;
    key |= (port->port_agr->sc_ec.ec_if.if_index * 32u) & 0x7fe0;
    return uint16_t(key);
}

static void lacp_portinit(agr_port* port)
{
    lacp_port* lp = port->port_iftprivate;
    ifnet* ifp = port->port_ifp;
    lp->lp_agrport = port;
    lacp_put16(lp->lp_actor.lip_systemid, 0x8000);
    memcpy(lp->lp_actor.lip_systemid + 2, CLLADDR(ifp->if_sadl), ETHER_ADDR_LEN);
    lacp_put16(lp->lp_actor.lip_portid, 0x8000);
    lacp_put16(lp->lp_actor.lip_portid + 2, uint16_t(ifp->if_index));
    lp->lp_actor.lip_state = LACP_STATE_ACTIVITY;
    lp->lp_media = port->port_media;
    lacp_put16(lp->lp_actor.lip_key, lacp_compose_key(lp));
    lacp_sm_rx_set_expired(lp);
}

static void lacp_portfini(lacp_port* lp)
{
    lacp_dprintf(lp, "portfini\n");
    if (lp->lp_timer[LACP_TIMER_WAIT_WHILE] && lp->lp_aggregator)
        lp->lp_aggregator->la_pending--;
    for (int& timer : lp->lp_timer)
        timer = 0;
    if (lp->lp_aggregator) {
        lacp_disable_distributing(lp);
        lacp_unselect(lp);
    }
}

// A slow-protocols frame from the port as a contiguous copy of its 124 bytes, or the error that dropped it.
int lacp_take_pdu(ifnet* ifp, mbuf** mp)
{
    mbuf* m = *mp;
    agr_port* port = static_cast<agr_port*>(ifp->if_agrprivate);
    if (port == nullptr || (port->port_flags & AGRPORT_DETACHING))
        return EINVAL;
    if (m->pkthdr.len != SLOWPROTOCOLS_PDU_LEN || !(m->flags & MF_MCAST))
        return EINVAL;
    if (m->len < SLOWPROTOCOLS_PDU_LEN && !(*mp = m_pullup(m, SLOWPROTOCOLS_PDU_LEN)))
        return ENOMEM;
    if (memcmp((*mp)->data_as<uint8_t>(), ethermulticastaddr_slowprotocols, ETHER_ADDR_LEN) != 0)
        return EINVAL;
    return 0;
}

void ieee8023ad_ctor(agr_softc* sc)
{
    lacp_agr_state* lsc = lacp_state_of(sc);
    lsc->lsc_active_aggregator = nullptr; // the aggregator list starts empty in the zeroed record
    lsc->lsc_suppress_distributing = false;
    callout_init(&lsc->lsc_transit_callout, 0);
    callout_setfunc(&lsc->lsc_transit_callout, lacp_transit_expire, sc);
}

void ieee8023ad_dtor(agr_softc* sc)
{
    lacp_agr_state* lsc = lacp_state_of(sc);
    callout_halt(&lsc->lsc_transit_callout, nullptr);
    callout_destroy(&lsc->lsc_transit_callout);
    // Every port has been taken out, and with it its reference to an aggregator.
    while (lacp_aggregator* la = lsc->lsc_aggregators.pop_front())
        kmem_free(la, sizeof *la);
}

void ieee8023ad_portinit(agr_port* port)
{
    memset(port->port_iftprivate, 0, sizeof *port->port_iftprivate);
    lacp_portinit(port);
}

void ieee8023ad_portfini(agr_port* port)
{
    agr_softc* sc = port->port_agr;
    agr_lock(sc);
    lacp_portfini(port->port_iftprivate);
    port->port_flags &= ~(AGRPORT_COLLECTING | AGRPORT_DISTRIBUTING);
    agr_unlock(sc);
}

void ieee8023ad_lacp_porttick(agr_softc*, agr_port* port)
{
    lacp_port* lp = port->port_iftprivate;
    if (lp == nullptr)
        return;
    lacp_run_timers(lp);
    lacp_select(lp);
    lacp_sm_mux(lp);
    lacp_sm_tx(lp);
    lacp_sm_ptx_tx_schedule(lp);
}

void ieee8023ad_lacp_portstate(agr_port* port)
{
    lacp_port* lp = port->port_iftprivate;
    if (lp == nullptr)
        return;
    const uint8_t old_state = lp->lp_actor.lip_state;
    const uint16_t old_key = lacp_get16(lp->lp_actor.lip_key);
    lp->lp_media = port->port_media;
    if (port->port_media & IFM_HDX)
        lp->lp_actor.lip_state &= uint8_t(~LACP_STATE_AGGREGATION);
    else
        lp->lp_actor.lip_state |= LACP_STATE_AGGREGATION;
    lacp_put16(lp->lp_actor.lip_key, lacp_compose_key(lp));
    if (old_state != lp->lp_actor.lip_state || old_key != lacp_get16(lp->lp_actor.lip_key))
        lp->lp_selected = LACP_UNSELECTED;
}

agr_port* ieee8023ad_select_tx_port(agr_softc* sc, mbuf* m)
{
    lacp_agr_state* lsc = lacp_state_of(sc);
    ifnet* ifp = &sc->sc_ec.ec_if;
    const bool round_robin = ifp->if_flags & AGR_ROUNDROBIN;
    if (lsc->lsc_suppress_distributing && !round_robin) {
        lacp_dprintf(nullptr, "%s: waiting transit\n", "ieee8023ad_select_tx_port");
        if_statinc(ifp, if_collisions);
        return nullptr;
    }
    lacp_aggregator* la = lsc->lsc_active_aggregator;
    if (la == nullptr || la->la_nports == 0) {
        lacp_dprintf(nullptr, "%s: no active aggregator\n", "ieee8023ad_select_tx_port");
        return nullptr;
    }
    const uint32_t index = round_robin ? sc->sc_rr_counter++ : sc->sc_iftop->iftop_hashmbuf(sc, m);
    unsigned position = index % unsigned(la->la_nports);
    lacp_port* lp = la->la_ports.first();
    while (position--)
        lp = la->la_ports.next(lp);
    return lp->lp_agrport;
}

void ieee8023ad_lacp_input(ifnet* ifp, mbuf* m)
{
    agr_port* port = static_cast<agr_port*>(ifp->if_agrprivate);
    if (port == nullptr) {
        if_statinc(ifp, if_noproto);
        m_freem(m);
        return;
    }
    agr_softc* sc = port->port_agr;
    mbuf_chain owned{m};
    if (lacp_take_pdu(ifp, owned.out()) != 0)
        return;
    if (sc->sc_ec.ec_if.if_flags & AGR_STATIC)
        return;
    const auto* du = (*owned.out())->data_as<lacpdu>();
    if (tlv_check(du, sizeof *du, &du->ldu_tlv_actor, lacp_info_tlv_template, false) != 0)
        return;
    mutex_guard held(&sc->sc_lock);
    if (port->port_iftprivate == nullptr)
        return;
    lacp_dprintf(port->port_iftprivate, "lacpdu receive\n");
    lacp_dump_lacpdu(du);
    lacp_sm_rx(port->port_iftprivate, du);
}
