// Link aggregation: the records shared by the aggregation interface, its Ethernet flavour and its LACP
// machines.
//
// Locking: requests on an aggregation interface run under its ioctl lock, which also orders changes of the
// port list. The aggregation lock (agr_lock) guards the port list against the data path and all LACP state;
// it is taken before a port's ioctl lock, never after.
#pragma once

#include "kern/sched/workqueue.h"
#include "kern/sync/condvar.h"
#include "kern/sync/mutex.h"
#include "kern/time/callout.h"
#include "lib/list.h"
#include "net/ieee8023ad.h"
#include "net/if_ether.h"

struct agr_softc;
struct agr_port;
struct lwp;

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
    agr_softc* port_agr;
    ifnet* port_ifp;
    list_link<agr_port> port_q;
    agr_ioctl_fn port_ioctl;    // the port's own, while the filter stands in
    lacp_port* port_iftprivate; // the flavour's per-port record
    uint32_t port_flags;
    int port_media;
    uint8_t port_origlladdr[ETHER_ADDR_LEN];
};

// A multicast address asked for on the aggregation, and so on every port.
struct agr_mc_entry {
    list_link<agr_mc_entry> mc_q;
    int mc_refs;
    ifreq mc_ifr;
};
using agr_multiaddrs = list<agr_mc_entry, &agr_mc_entry::mc_q>;

// What a flavour of aggregation (only Ethernet exists) does for the interface and its ports.
struct agr_ops {
    void (*iftop_tick)(agr_softc* sc);
    void (*iftop_porttick)(agr_softc* sc, agr_port* port);
    void (*iftop_portstate)(agr_port* port);
    int (*iftop_ctor)(agr_softc* sc, ifnet* first);
    void (*iftop_dtor)(agr_softc* sc);
    int (*iftop_portinit)(agr_softc* sc, agr_port* port);
    int (*iftop_portfini)(agr_softc* sc, agr_port* port);
    agr_port* (*iftop_select_tx_port)(agr_softc* sc, mbuf* m);
    uint32_t (*iftop_hashmbuf)(agr_softc* sc, const mbuf* m);
    int (*iftop_configmulti_port)(agr_softc* sc, agr_port* port, bool add);
    int (*iftop_configmulti_ifreq)(agr_softc* sc, const ifreq* ifr, bool add);
};

// The Ethernet flavour's record: the LACP state, then the multicast addresses.
struct agrether_state {
    lacp_agr_state as_lacpstate;
    agr_multiaddrs as_multiaddrs;
};

// Control requests count themselves in and out under sc_entry_mtx so that destruction can wait for them;
// the port-list requests among them are readers or the one writer of the list.
struct agr_softc {
    mutex sc_entry_mtx;
    mutex sc_lock;
    condvar sc_insc_cv;  // threads entering and leaving
    condvar sc_ports_cv; // port-list readers and writer
    int sc_noentry;      // 0; EBUSY while destruction is tried; ENXIO once destroyed
    int sc_insc;         // control threads inside
    bool sc_wrports;
    lwp* sc_wrowner; // the writer, whose own nested requests read freely
    int sc_rdports;
    int sc_paused; // threads waiting to enter
    workqueue* sc_wq;
    work sc_wk;
    callout sc_callout;
    unsigned sc_nports;
    list<agr_port, &agr_port::port_q> sc_ports;
    const agr_ops* sc_iftop; // none while there is no port
    uint32_t sc_rr_counter;
    agrether_state* sc_iftprivate;
    int sc_nvlans; // the VLAN count last seen on the interface
    ether_common sc_ec;
};

extern const agr_ops agrether_ops;

inline void agr_lock(agr_softc* sc) { mutex_enter(&sc->sc_lock); }
inline void agr_unlock(agr_softc* sc) { mutex_exit(&sc->sc_lock); }

// The record of an aggregation interface (if_agrsoftc.cpp).
agr_softc* agr_alloc_softc();
void agr_free_softc(agr_softc* sc);

// Ports and multicast lists (if_agrsubr.cpp).
[[nodiscard]] int agrport_ioctl(agr_port* port, ioctl_word command, void* data);
[[nodiscard]] int agr_port_foreach(agr_softc* sc, int (*function)(agr_port*, void*), void* arg);
void agr_port_getmedia(agr_port* port, int* media, int* status);
[[nodiscard]] int agrport_config_promisc(agr_port* port, bool on);
int agrport_config_promisc_callback(agr_port* port, void* arg);
int agrport_mc_add_callback(agr_port* port, void* arg);
int agrport_mc_del_callback(agr_port* port, void* arg);
void agr_mc_init(agr_multiaddrs* list);
[[nodiscard]] int agr_mc_foreach(agr_multiaddrs* list, int (*function)(agr_mc_entry*, void*), void* arg);
int agrmc_mc_add_callback(agr_mc_entry* mc, void* arg);
int agrmc_mc_del_callback(agr_mc_entry* mc, void* arg);
void agr_mc_purgeall(agr_softc* sc, agr_multiaddrs* list);
[[nodiscard]] int agr_configmulti_ifreq(agr_softc* sc, agr_multiaddrs* list, const ifreq* ifr, bool add);
[[nodiscard]] int agr_configmulti_port(agr_multiaddrs* list, agr_port* port, bool add);
[[nodiscard]] int agr_vlan_add(agr_port* port);
int agr_vlan_del(agr_port* port, bool force);

// The monitor (if_agrtimer.cpp, if_agrmonitor.cpp).
[[nodiscard]] int agrtimer_init(agr_softc* sc);
void agrtimer_destroy(agr_softc* sc);
void agrtimer_start(agr_softc* sc);
void agrtimer_stop(agr_softc* sc);
void agrport_monitor(agr_port* port);

// Sends a frame that already carries its link-level header out of one port.
[[nodiscard]] int agr_xmit_frame(ifnet* port_ifp, mbuf* m);
uint32_t agrether_hashmbuf(agr_softc* sc, const mbuf* m);
