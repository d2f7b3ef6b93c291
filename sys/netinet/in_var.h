// IPv4 interface addresses and multicast memberships.
//
// The address list and hash change with softnet_lock held and are read in pserialize sections; an address
// used beyond one is pinned with ifa_acquire(). Memberships are counted: the first join of a group on an
// interface programs the interface's filter and sends a report, the last leave undoes both.
#pragma once

#include "abi/in.h"
#include "lib/list.h"
#include "net/if.h"

struct in_multi;
struct ip_moptions;
struct lltable;
struct lwp;
struct psref;
struct socket;

// in_ifaddr::ia4_flags
inline constexpr int IN_IFF_DETACHED = 0x1; // its interface is going

struct in_ifaddr {
    ifaddr ia_ifa;                 // first: the interface layer knows only this
    list_link<in_ifaddr> ia_list;  // on in_ifaddrhead
    hlist_link<in_ifaddr> ia_hash; // in in_ifaddrhashtbl by address
    in_addr_t ia_net;              // network order: the address under its mask
    in_addr_t ia_netmask;
    sockaddr_in ia_addr;
    sockaddr_in ia_dstaddr; // the broadcast address, or the peer's on a point-to-point link
    sockaddr_in ia_sockmask;
    int ia4_flags;
};

inline sockaddr_in& ia_broadaddr(in_ifaddr* ia) { return ia->ia_dstaddr; }
inline in_ifaddr* ifatoia(ifaddr* ifa) { return reinterpret_cast<in_ifaddr*>(ifa); }
inline in_addr_t ia_addr_of(const in_ifaddr* ia) { return ia->ia_addr.sin_addr.s_addr; }

// The request records of SIOCAIFADDR and SIOCDIFADDR for this family are ifaliasreq and ifreq.

inline constexpr size_t IN_IFADDR_HASH_SIZE = 509;

using in_ifaddr_list = list<in_ifaddr, &in_ifaddr::ia_list>;
using in_ifaddr_chain = hlist<in_ifaddr, &in_ifaddr::ia_hash>;

extern in_ifaddr_list in_ifaddrhead;
extern in_ifaddr_chain in_ifaddrhashtbl[IN_IFADDR_HASH_SIZE];

inline in_ifaddr_chain& in_ifaddr_hash(in_addr_t address)
{
    return in_ifaddrhashtbl[address % IN_IFADDR_HASH_SIZE];
}

void in_addrhash_insert(in_ifaddr* ia);
void in_addrhash_remove(in_ifaddr* ia);

// Our address equal to this one, or null; in a pserialize section.
in_ifaddr* in_get_ia(in_addr address);
in_ifaddr* in_get_ia_on_iface(in_addr address, ifnet* ifp);
// The first IPv4 address of an interface, or null.
in_ifaddr* in_get_ia_from_ifp(ifnet* ifp);
in_ifaddr* in_get_ia_psref(in_addr address, psref* ref);
in_ifaddr* in_get_ia_from_ifp_psref(ifnet* ifp, psref* ref);

// Is the address a broadcast address of this interface (all ones, all zeros, or a subnet's)?
bool in_broadcast(in_addr address, const ifnet* ifp);
// Is it directly reachable: on a network of one of our interfaces?
bool in_localaddr(in_addr address);
bool in_canforward(in_addr address);
// The address's network part, as classful addressing would have it, for routes without a mask.
in_addr_t in_netof(in_addr address);

// The family's address requests: SIOCAIFADDR, SIOCDIFADDR, SIOCGIFADDR, SIOCGIFNETMASK, SIOCGIFBRDADDR,
// SIOCGIFDSTADDR and the old set requests. Changes ask network.interface.set again.
[[nodiscard]] int in_control(socket* so, ioctl_word command, void* data, ifnet* ifp);

// Applies a new local (and destination) address to an interface address, routes included.
[[nodiscard]] int in_ifinit(ifnet* ifp, in_ifaddr* ia, const sockaddr_in* sin, const sockaddr_in* dst,
                            int scrub);
void in_purgeaddr(ifaddr* ifa);
void in_purgeif(ifnet* ifp);

// The domain's interface hooks.
void in_if_up(ifnet* ifp);
void in_if_down(ifnet* ifp);
void in_if_link_state_change(ifnet* ifp, int state);
// What the Internet domain keeps for each interface, at if_afdata[AF_INET]. Guarded by softnet_lock.
struct in_interface_data {
    lltable* neighbours;      // ARP's
    int igmp_v1_querier_left; // half-seconds during which a version 1 querier is still taken as heard
};

// Null before the domain attached to the interface and once it detached.
inline in_interface_data* in_ifdata(const ifnet* ifp)
{
    return static_cast<in_interface_data*>(ifp->if_afdata[AF_INET]);
}

void* in_domifattach(ifnet* ifp);
void in_domifdetach(ifnet* ifp, void* data);

// Memberships. `inm_timer` counts down in fast-timer ticks to the next unsolicited report.
struct in_multi {
    hlist_link<in_multi> inm_hash;
    in_addr inm_addr;
    ifnet* inm_ifp;
    unsigned inm_refcount;
    unsigned inm_timer;
    int inm_state;      // IGMP_*_MEMBER; 0 while its join waits for the filter
    bool inm_relinking; // still to go back on the filter of the interface's new link
};

inline constexpr size_t IN_MULTI_HASH_SIZE = 61;

in_multi* in_lookup_multi(in_addr address, const ifnet* ifp);
bool in_multi_group(in_addr address, const ifnet* ifp, int flags);
in_multi* in_addmulti(in_addr address, ifnet* ifp);
void in_delmulti(in_multi* inm);
void in_restore_groups(ifnet* ifp);
// Calls `visit` on each membership; a non-zero result stops the walk.
int in_multi_foreach(int (*visit)(in_multi*, void*), void* argument);

// A socket's multicast options (IP_MULTICAST_* and memberships).
struct ip_moptions {
    unsigned imo_multicast_if_index; // 0: let the route choose
    in_addr imo_multicast_addr;      // as IP_MULTICAST_IF gave it
    uint8_t imo_multicast_ttl;
    bool imo_multicast_loop;
    int imo_num_memberships;
    in_multi* imo_membership[IP_MAX_MEMBERSHIPS];
};

// Takes one of the socket's memberships on the interface off it, for the caller to leave; clears the
// socket's choice of that interface for sending. Null when none is left.
in_multi* in_takeifmcast(ip_moptions* imo, const ifnet* ifp);

// The source address for a datagram to `sin`, pinned by `ref`, or null with *error set.
struct route;
in_ifaddr* in_selectsrc(const sockaddr_in* sin, route* ro, int soopts, ip_moptions* mopts, int* error,
                        psref* ref);

// Is the header from `remote` to `local`, and not from an address that could not have sent it?
struct ip;
bool in_tunnel_validate(const struct ip* header, in_addr local, in_addr remote);

// Text.
inline constexpr size_t INET_ADDRSTRLEN_WITH_PORT = INET_ADDRSTRLEN + 6;
int sin_print(char* text, size_t size, const sockaddr_in* sin);
