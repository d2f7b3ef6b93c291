// IEEE 802.3ad link aggregation control: the per-port and per-aggregation records, and what the
// aggregation interface calls. All but the constructor and destructor run with the aggregation lock held.
#pragma once

#include "kern/time/callout.h"
#include "lib/base.h"
#include "lib/list.h"

struct agr_softc;
struct agr_port;
struct ifnet;
struct mbuf;

// One end's information, in wire order.
struct [[gnu::packed]] lacp_peerinfo {
    uint8_t lip_systemid[8]; // priority (big-endian), then the address
    uint8_t lip_key[2];
    uint8_t lip_portid[4]; // priority, then number
    uint8_t lip_state;
    uint8_t lip_resv[3];
};
static_assert(sizeof(lacp_peerinfo) == 18);

enum lacp_mux_state : int {
    LACP_MUX_DETACHED,
    LACP_MUX_WAITING,
    LACP_MUX_ATTACHED,
    LACP_MUX_COLLECTING,
    LACP_MUX_DISTRIBUTING
};
enum lacp_selected : int { LACP_UNSELECTED = 0, LACP_SELECTED = 2 };
enum lacp_timer : int { LACP_TIMER_CURRENT_WHILE, LACP_TIMER_PERIODIC, LACP_TIMER_WAIT_WHILE, LACP_NTIMER };
inline constexpr uint32_t LACP_PORT_NTT = 0x1;

struct lacp_aggregator;

struct lacp_port {
    list_link<lacp_port> lp_dist_q;
    agr_port* lp_agrport;
    lacp_peerinfo lp_partner;
    lacp_peerinfo lp_actor;
    int lp_last_lacpdu_sent;
    lacp_mux_state lp_mux_state;
    lacp_selected lp_selected;
    uint32_t lp_flags;
    int lp_media;
    int lp_timer[LACP_NTIMER];
    lacp_aggregator* lp_aggregator;
};

struct lacp_aggregator {
    list_link<lacp_aggregator> la_q;
    int la_refcnt;
    int la_nports; // distributing
    list<lacp_port, &lacp_port::lp_dist_q> la_ports;
    lacp_peerinfo la_partner;
    lacp_peerinfo la_actor;
    int la_pending;
};

// Per aggregation.
struct lacp_agr_state {
    lacp_aggregator* lsc_active_aggregator;
    list<lacp_aggregator, &lacp_aggregator::la_q> lsc_aggregators;
    volatile bool lsc_suppress_distributing;
    callout lsc_transit_callout;
};

void ieee8023ad_ctor(agr_softc* sc);
void ieee8023ad_dtor(agr_softc* sc);
void ieee8023ad_portinit(agr_port* port);
void ieee8023ad_portfini(agr_port* port);
void ieee8023ad_lacp_porttick(agr_softc* sc, agr_port* port);
void ieee8023ad_lacp_portstate(agr_port* port);
agr_port* ieee8023ad_select_tx_port(agr_softc* sc, mbuf* m);
