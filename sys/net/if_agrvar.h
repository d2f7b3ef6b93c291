// Link aggregation: the records shared by the aggregation interface and its LACP machines.
//
// Locking: requests on an aggregation interface run under its ioctl lock, which also orders changes of the
// port list. sc_lock guards the port list against the data path and all LACP state; it is taken before a
// port's ioctl lock, never after.
#pragma once

#include "kern/sched/workqueue.h"
#include "kern/sync/mutex.h"
#include "kern/time/callout.h"
#include "lib/list.h"
#include "net/if_ether.h"

struct agr_softc;
struct lacp_port;
struct lacp_aggregator;

// Port flags.
inline constexpr uint32_t AGRPORT_COLLECTING = 0x1;
inline constexpr uint32_t AGRPORT_DISTRIBUTING = 0x2;
inline constexpr uint32_t AGRPORT_PROMISC = 0x4;      // made promiscuous for the aggregation
inline constexpr uint32_t AGRPORT_LADDRCHANGED = 0x8; // carries the aggregation's address
inline constexpr uint32_t AGRPORT_ATTACHED = 0x10;
inline constexpr uint32_t AGRPORT_LARVAL = 0x20;
inline constexpr uint32_t AGRPORT_DETACHING = 0x40;

// Aggregation interface flags (if_flags' link-level bits).
inline constexpr uint16_t AGR_ROUNDROBIN = IFF_LINK0;
inline constexpr uint16_t AGR_STATIC = IFF_LINK1; // no LACPDUs

using agr_ioctl_fn = int (*)(ifnet* ifp, ioctl_word command, void* data);

struct agr_port {
    list_link<agr_port> port_q;
    ifnet* port_ifp;
    agr_softc* port_agr;
    agr_ioctl_fn port_ioctl; // the port's own, while the filter stands in
    uint32_t port_flags;
    int port_media;
    uint8_t port_origlladdr[ETHER_ADDR_LEN];
    lacp_port* port_lacp;
};

// A multicast address asked for on the aggregation, and so on every port.
struct agr_mc_entry {
    list_link<agr_mc_entry> mc_q;
    int mc_refs;
    ifreq mc_ifr;
};

struct agr_softc {
    ether_common sc_ec; // first
    mutex sc_lock;
    list<agr_port, &agr_port::port_q> sc_ports;
    unsigned sc_nports;
    bool sc_ether; // the first port made it an Ethernet aggregation
    int sc_nvlans; // the VLAN count last seen on the interface
    uint32_t sc_rr_counter;
    list<agr_mc_entry, &agr_mc_entry::mc_q> sc_mcs;
    struct lacp_softc* sc_lacp;
    callout sc_callout;
    workqueue* sc_wq;
    work sc_wk;
};

// Sends a frame that already carries its link-level header out of one port.
[[nodiscard]] int agr_xmit_frame(ifnet* port_ifp, mbuf* m);
uint32_t agrether_hashmbuf(agr_softc* sc, const mbuf* m);

// The LACP machines (ieee8023ad_lacp.cpp). All but the constructor and destructor run with sc_lock held.
[[nodiscard]] int ieee8023ad_ctor(agr_softc* sc);
void ieee8023ad_dtor(agr_softc* sc);
[[nodiscard]] int ieee8023ad_portinit(agr_port* port);
void ieee8023ad_portfini(agr_port* port);
void ieee8023ad_lacp_porttick(agr_softc* sc, agr_port* port);
void ieee8023ad_lacp_portstate(agr_port* port);
agr_port* ieee8023ad_select_tx_port(agr_softc* sc, mbuf* m);
