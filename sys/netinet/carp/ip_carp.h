// CARP: hosts on one link share IPv4 and IPv6 addresses through virtual hosts. Each virtual host is a
// cloned interface ("carp") on a parent Ethernet interface; the master answers for the shared addresses
// under a virtual MAC address and multicasts an authenticated advertisement every interval, and a backup
// takes over when they stop.
//
// Locking: advertisements are received in the "carp" and "carp6" deferred-input threads with softnet_lock
// held; the timers take softnet_lock; configuration runs in the caller's thread under the interface's ioctl
// lock. The parent's list of virtual hosts changes at splnet and is read by the Ethernet input hook in the
// input soft interrupt.
#pragma once

#include "abi/ip_carp.h"
#include "kern/time/callout.h"
#include "lib/digest.h"
#include "lib/list.h"
#include "net/if_ether.h"
#include "netinet/in_var.h"
#include "netinet6/ip6_var.h"

struct carp_mcast_entry {
    list_link<carp_mcast_entry> mc_entries;
    ether_multi* mc_enm;
    union {
        sockaddr sa;
        uint8_t bytes[128];
    } mc_addr;
};

struct carp_vhost {
    ether_common sc_ac; // first: the interface and the record share an address
    void* linkstate_hook;
    ip_moptions sc_imo;
    ip6_multicast_options sc_im6o;
    list_link<carp_vhost> sc_list; // on the parent's carp_vhost_list, by vhid
    int sc_state;                  // CARP_STATE_*
    bool sc_suppress;              // the parent is down
    bool sc_bow_out;               // the next advertisement says goodbye
    int sc_sendad_errors;
    int sc_sendad_success;
    int sc_vhid; // -1 until configured
    int sc_advskew;
    int sc_naddrs;
    int sc_naddrs6;
    int sc_advbase; // seconds
    bool sc_init_counter;
    uint64_t sc_counter;
    uint8_t sc_key[CARP_KEY_LEN];
    uint8_t sc_pad[64];
    SHA1_CTX sc_sha1; // the inner hash after the fixed prefix
    uint32_t sc_hashkey[2];
    callout sc_ad_tmo;
    callout sc_md_tmo;
    callout sc_md6_tmo;
    list<carp_mcast_entry, &carp_mcast_entry::mc_entries> carp_mc_listhead;
};

// Hung off a parent (ifnet::if_carp) while it has virtual hosts.
struct carp_vhost_list {
    list<carp_vhost, &carp_vhost::sc_list> vhif_vrs; // by ascending vhid
    int vhif_nvrs;
    ifnet* vhif_ifp;
};

inline ifnet* carp_ifnet(carp_vhost* sc) { return &sc->sc_ac.ec_if; }
inline carp_vhost* carp_of(ifnet* ifp) { return static_cast<carp_vhost*>(ifp->if_softc); }
inline ifnet* carp_parent(carp_vhost* sc) { return static_cast<ifnet*>(carp_ifnet(sc)->if_carp); }
inline carp_vhost_list* cif_of(ifnet* parent) { return static_cast<carp_vhost_list*>(parent->if_carp); }
inline const in_addr& address4(const ifaddr* ifa)
{
    return reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr)->sin_addr;
}
inline const in6_addr& address6(const ifaddr* ifa)
{
    return reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr)->sin6_addr;
}

inline constexpr int CARP_DEMOTE_AFTER =
    3; // consecutive send failures that demote, or successes that undo it

// The protocol (ip_carp.cpp).
extern int carp_opts[CARPCTL_MAXID];
extern int carp_suppress_preempt;
extern percpu* carpstat_percpu;
void carp_statinc(int counter);
void carp_setrun(carp_vhost* sc, int family); // 0 for both
void carp_set_state(carp_vhost* sc, int state);
void carp_master_down(void* arg);
void carp_send_ad(void* arg);
void carp_send_ad_all();
void carp_timers_stop(carp_vhost* sc);
void carp_setroute(carp_vhost* sc, int command);
void carp_log(carp_vhost* sc, const char* format, ...) __attribute__((format(printf, 2, 3)));
int carp_addrcount(carp_vhost_list* cif, in_ifaddr* ia, int mode);
inline constexpr int CARP_COUNT_MASTER = 0;
inline constexpr int CARP_COUNT_RUNNING = 1;

// The interface (ip_carp_if.cpp).
void carp_hmac_prepare(carp_vhost* sc);
void carp_proto_input_c(mbuf* m, const carp_advertisement& ch, int family);

// What the link layers call (ip_carp_link.cpp).
[[nodiscard]] int carp_input(ifnet* parent, mbuf* m); // 0: taken; 1: the parent goes on with it
ifnet* carp_ourether(carp_vhost_list* cif, const ether_header* eh, uint8_t type, bool src);
ifaddr* carp_iamatch6(carp_vhost_list* cif, const in6_addr& target);
void carp_carpdev_state(void* parent);
void carp_ifdetach(ifnet* parent); // the parent is being detached

// The protocol rows: carp_init() and carp_proto_input() (netinet/ip_var.h) for IPv4, and
// carp6_proto_input() (netinet6/ip6_var.h) for IPv6.
