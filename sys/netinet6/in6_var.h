// IPv6 interface addresses and the per-interface IPv6 data.
//
// Every address is on in6_ifaddr_list (oldest first) and on its interface's address list. Writers hold
// softnet_lock and in6_ifaddr_lock, which also guards each address's membership list; readers walk either
// list in a pserialize section, and an address used beyond one is pinned with ifa_acquire() or ifaref().
// Group joins and leaves are never made with in6_ifaddr_lock held. Address removal runs in thread context.
#pragma once

#include "abi/in6.h"
#include "kern/sync/mutex.h"
#include "lib/list.h"
#include "net/if.h"

struct in6_membership;
struct in6_multi;
struct llentry;
struct lltable;
struct lwp;
struct nd6_interface_info;
struct psref;
struct scope6_id;
struct socket;

// in6_ifaddr::ia6_lifetime, in uptime seconds; 0: never.
struct in6_lifetime {
    int64_t expire;
    int64_t preferred;
    uint32_t vltime;
    uint32_t pltime;
};

// Flags of the embedded ifaddr that only IPv6 uses.
inline constexpr uint32_t IFA_REMOVING = 0x2; // in6_purgeaddr() is under way
inline constexpr uint32_t IFA_NEEDS_ND = 0x100;

struct in6_ifaddr {
    ifaddr ia_ifa; // first: the interface layer knows only this
    sockaddr_in6 ia_addr;
    sockaddr_in6 ia_dstaddr;
    sockaddr_in6 ia_prefixmask;
    uint32_t ia6_flags; // IN6_IFF_*
    in6_lifetime ia6_lifetime;
    int64_t ia6_createtime, ia6_updatetime;
    in6_membership* ia6_memberships; // newest first, linked through in6_membership::next
    list_link<in6_ifaddr> ia_list;   // on in6_ifaddr_list
};

inline in6_ifaddr* ifatoia6(ifaddr* ifa) { return reinterpret_cast<in6_ifaddr*>(ifa); }
inline const in6_addr& ia6_addr(const in6_ifaddr* ia) { return ia->ia_addr.sin6_addr; }

using in6_ifaddr_list_t = list<in6_ifaddr, &in6_ifaddr::ia_list>;
extern in6_ifaddr_list_t in6_ifaddr_list;
extern mutex in6_ifaddr_lock;

// What the family keeps for each interface, in if_afdata[AF_INET6].
struct in6_interface_data {
    in6_ifstat* ip6_counters;
    icmp6_if_counters* icmp6_counters;
    nd6_interface_info* nd_ifinfo;
    scope6_id* zones;
    lltable* neighbours;
};

// Null before the family attached to the interface.
inline in6_interface_data* in6_ifdata(const ifnet* ifp)
{
    return static_cast<in6_interface_data*>(ifp->if_afdata[AF_INET6]);
}
void in6_ifstat_inc(const ifnet* ifp, unsigned counter);
void icmp6_ifstat_inc(const ifnet* ifp, unsigned counter);

// Flags of in6_update_ifa().
inline constexpr int IN6_IFAUPDATE_DADDELAY = 0x1; // delay the first reports and probes at random

void in6_init();
[[nodiscard]] int in6_control(socket* so, ioctl_word command, void* data, ifnet* ifp);
// The solicited-node multicast group of `address` (ff02::1:ffxx:xxxx), without its zone.
in6_addr in6_solicited_node(const in6_addr& address);
[[nodiscard]] int in6_update_ifa(ifnet* ifp, const in6_addr_request* request, int flags);
void in6_purgeaddr(ifaddr* ifa);
void in6_purgeif(ifnet* ifp);
void in6_purge_mcast_references(in6_multi* group);

// Lookups, in a pserialize section unless they say they take a reference.
in6_ifaddr* in6ifa_ifpforlinklocal(const ifnet* ifp, uint32_t ignoreflags);
in6_ifaddr* in6ifa_ifpforlinklocal_psref(const ifnet* ifp, uint32_t ignoreflags, psref* ref);
in6_ifaddr* in6ifa_ifpwithaddr(const ifnet* ifp, const in6_addr& address);
in6_ifaddr* in6ifa_ifpwithaddr_psref(const ifnet* ifp, const in6_addr& address, psref* ref);
in6_ifaddr* in6ifa_ifwithaddr(const in6_addr& address, uint32_t zone); // with a plain reference
in6_ifaddr* in6_ifawithifp(ifnet* ifp, const in6_addr& destination);
bool in6_localaddr(const in6_addr& address);
bool in6_is_addr_deprecated(const sockaddr_in6* sin6);

// Masks and prefixes.
int in6_mask2len(const in6_addr& mask, const uint8_t* limit); // -1: not contiguous
void in6_prefixlen2mask(in6_addr& mask, int length);
constexpr in6_addr in6_prefix_mask(int bits)
{
    in6_addr mask{};
    for (int i = 0; i < 16; i++)
        mask.s6_addr[i] = bits >= 8 * (i + 1) ? 0xff : bits > 8 * i ? uint8_t(0xff00 >> (bits - 8 * i)) : 0;
    return mask;
}
inline constexpr in6_addr in6mask32 = in6_prefix_mask(32);
inline constexpr in6_addr in6mask64 = in6_prefix_mask(64);
inline constexpr in6_addr in6mask128 = in6_prefix_mask(128);
int in6_matchlen(const in6_addr& a, const in6_addr& b);
bool in6_are_prefix_equal(const in6_addr& a, const in6_addr& b, int length);

// Interface attach: the link-local address and interface identifier, and taking IPv6 off an interface.
void in6_ifattach(ifnet* ifp, ifnet* alternate);
void in6_ifdetach(ifnet* ifp);
int in6_get_hw_ifid(const ifnet* ifp, in6_addr& address); // bytes 8-15; -1 when there is none
int in6_nigroup(const ifnet* ifp, const char* name, int length, sockaddr_in6* out);

// The domain's interface hooks.
void in6_if_up(ifnet* ifp);
void in6_if_down(ifnet* ifp);
void in6_if_link_up(ifnet* ifp);
void in6_if_link_down(ifnet* ifp);
void in6_if_link_state_change(ifnet* ifp, int state);
void* in6_domifattach(ifnet* ifp);
void in6_domifdetach(ifnet* ifp, void* data);

// IPv4-mapped forms.
void in6_in_2_v4mapin6(const in_addr& in, in6_addr& out);
void in6_sin6_2_sin(sockaddr_in* out, const sockaddr_in6* in);
void in6_sin_2_v4mapsin6(const sockaddr_in* in, sockaddr_in6* out);
// In place: an IPv6 socket address (28 bytes of room) becomes its IPv4 form; and a kernel-allocated IPv4 one
// is replaced by a newly allocated IPv6 one (the allocation may wait).
void in6_sin6_2_sin_in_sock(sockaddr* sa);
void in6_sin_2_v4mapsin6_in_sock(sockaddr** sa);

// Non-zero when a tunnelled packet's addresses fit the tunnel's ends.
struct ip6_hdr;
int in6_tunnel_validate(const ip6_hdr* header, const in6_addr& source, const in6_addr& destination);

extern uint8_t in6_present; // set once the family has started
extern const sockaddr_in6 in6_any;
