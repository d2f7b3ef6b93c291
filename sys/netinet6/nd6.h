// IPv6 neighbour discovery: the family's member of the neighbour engine (net/nd.h), its per-interface
// facts, the messages that resolve addresses and check them for uniqueness, and the address-lifetime timer.
//
// Everything runs with softnet_lock held; the timers and the work item take it themselves. Entry locks nest
// inside the interface's link-layer table lock. nd6_dad_stop() and nd6_setifflags() run in thread context.
#pragma once

#include "abi/in6.h"
#include "lib/base.h"

struct ifaddr;
struct ifnet;
struct in6_ifaddr;
struct llentry;
struct mbuf;
struct nd_opt_hdr;
struct rt_addrinfo;
struct rtentry;
struct sockaddr;
struct sockaddr_in6;

// The interface's facts: nd6_interface_info::flags are ND6_IFF_* of abi/in6.h.
struct nd6_interface_info {
    uint8_t chlim;          // hop limit of what it sends
    uint32_t basereachable; // milliseconds
    uint32_t retrans;       // milliseconds
    uint32_t flags;
    int32_t recalctm; // seconds until the reachable time is drawn again
    uint32_t reachable;
};

inline constexpr uint8_t ND6_DEFAULT_HOPLIMIT = 64;
inline constexpr uint32_t ND6_REACHABLE_TIME = 30000;
inline constexpr uint32_t ND6_RETRANS_TIMER = 1000;
inline constexpr unsigned ND6_OPT_TABLE_SIZE = 16;

// Options of one received message, by type.
struct nd6_option_set {
    const nd_opt_hdr* by_type[ND6_OPT_TABLE_SIZE];
    const nd_opt_hdr* search; // the next to look at
    const nd_opt_hdr* last;   // one past the end
    bool done;
    const nd_opt_hdr* last_prefix;
};

extern int nd6_prune;
extern int nd6_recalc_reachtm_interval;
extern int nd6_maxndopt;
extern int nd6_useloopback;
extern int nd6_debug;

void nd6_init();
nd6_interface_info* nd6_ifattach(ifnet* ifp);
void nd6_ifdetach(ifnet* ifp, nd6_interface_info* info);
void nd6_purge(ifnet* ifp);
nd6_interface_info* nd6_ifinfo(const ifnet* ifp); // null without IPv6 data
uint32_t nd6_compute_reachable(uint32_t base);

llentry* nd6_lookup(const in6_addr& address, const ifnet* ifp, bool exclusive);
bool nd6_is_addr_neighbor(const sockaddr_in6* address, ifnet* ifp);
bool nd6_need_cache(const ifnet* ifp);
void nd6_cache_lladdr(ifnet* ifp, const in6_addr& source, const uint8_t* lladdr, int length, int type,
                      int code);
void nd6_llinfo_release_pkts(llentry* lle, ifnet* ifp);
void nd6_nud_hint(rtentry* rt);
void nd6_rtrequest(int request, rtentry* rt, const rt_addrinfo* info);
[[nodiscard]] int nd6_ioctl(ioctl_word command, void* data, ifnet* ifp);
void nd6_setifflags(ifnet* ifp, uint32_t flags);
[[nodiscard]] int nd6_sysctl(int name, void* old, size_t* oldlen, const void* newp, size_t newlen);

void nd6_option_init(const void* start, int length, nd6_option_set* set);
[[nodiscard]] int nd6_options(nd6_option_set* set);

// Messages.
void nd6_nbr_init();
void nd6_ns_input(mbuf* m, int offset, int length);
void nd6_na_input(mbuf* m, int offset, int length);
void nd6_rtr_cache(mbuf* m, int offset, int length, uint8_t type);
void nd6_ns_output(ifnet* ifp, const in6_addr* destination, const in6_addr& target, const in6_addr* source,
                   const uint8_t* nonce);
void nd6_na_output(ifnet* ifp, const in6_addr& destination, const in6_addr& target, uint8_t flags,
                   bool tlladdr, const sockaddr* proxy_lladdr);
const uint8_t* nd6_ifptomac(const ifnet* ifp);
// CARP, when there: the address of a CARP interface that may answer a solicitation for `target` now (its
// virtual host is master), or null. Called in a read section.
extern ifaddr* (*nd6_carp_answer)(ifnet* carp_interface, const in6_addr& target);

// Duplicate address detection.
void nd6_dad_start(ifaddr* ifa, int delay_ticks);
void nd6_dad_stop(ifaddr* ifa);
