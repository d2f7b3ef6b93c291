// Control blocks of IPv6 sockets: binding, connecting, the three look-ups, hashing and error delivery.
//
// An IPv6 block is an inpcb of family AF_INET6 in the table its protocol shares with IPv4 (UDP, TCP) or in
// the raw IPv6 table. Its addresses live in the header template, with their zones embedded; an IPv4-mapped
// address (::ffff:a.b.c.d) lets a socket that is not v6-only speak IPv4 too. Bound and connected blocks both
// sit in the table's bind hash; every block with a local port sits in the port hash. Everything here runs
// with softnet_lock held (the socket lock of these protocols), except in6pcb_purgeif0, which takes it.
#pragma once

#include "abi/in6.h"
#include "netinet/in_pcb.h"

struct ifnet;
struct lwp;
struct sockaddr_in6;
union sockaddr_buffer;

inline in6_addr& in6p_laddr(inpcb* inp) { return *reinterpret_cast<in6_addr*>(inp->in6p_ip6.ip6_src); }
inline in6_addr& in6p_faddr(inpcb* inp) { return *reinterpret_cast<in6_addr*>(inp->in6p_ip6.ip6_dst); }
inline const in6_addr& in6p_laddr(const inpcb* inp)
{
    return *reinterpret_cast<const in6_addr*>(inp->in6p_ip6.ip6_src);
}
inline const in6_addr& in6p_faddr(const inpcb* inp)
{
    return *reinterpret_cast<const in6_addr*>(inp->in6p_ip6.ip6_dst);
}

// The IPv4-mapped form of 0.0.0.0.
inline constexpr in6_addr in6addr_v4mapped_any{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0}};

void in6pcb_init(inpcb_table* table, int bind_hash_size, int connect_hash_size);

// EINVAL for a block that is not IPv6, is bound already or for a bad address; EADDRNOTAVAIL for an address
// of no interface (or an anycast or duplicated one); EADDRINUSE, EACCES for a privileged port.
[[nodiscard]] int in6pcb_bind(inpcb* inp, const sockaddr* nam, lwp* l);
[[nodiscard]] int in6pcb_bind_port(inpcb* inp, const sockaddr_in6* sin6, lwp* l);
// Chooses an anonymous port and binds it (also into the port hash, so that a later bind sees it).
[[nodiscard]] int in6pcb_set_port(const sockaddr_in6* sin6, inpcb* inp, lwp* l);
[[nodiscard]] int in6pcb_connect(inpcb* inp, const sockaddr* nam, lwp* l);
void in6pcb_disconnect(inpcb* inp);

// Ports in network order; addresses zone-embedded.
inpcb* in6pcb_lookup(inpcb_table* table, const in6_addr& faddr, in_port_t fport, const in6_addr& laddr,
                     in_port_t lport, int unused, vestigial_inpcb* vestige);
inpcb* in6pcb_lookup_bound(inpcb_table* table, const in6_addr& laddr, in_port_t lport, int translated_only);
inpcb* in6pcb_lookup_local(inpcb_table* table, const in6_addr& laddr, in_port_t lport, bool wildcard_ok,
                           vestigial_inpcb* vestige);

// Tells the blocks that an error report concerns; returns how many were told.
int in6pcb_notify(inpcb_table* table, const sockaddr* dst, in_port_t fport, const sockaddr* src,
                  in_port_t lport, int command, void* command_argument, void (*notify)(inpcb*, int));
void in6pcb_rtchange(inpcb* inp, int error);
rtentry* in6pcb_rtentry(inpcb* inp);
void in6pcb_rtentry_unref(rtentry* rt, inpcb* inp);

void in6pcb_purgeif0(inpcb_table* table, ifnet* ifp);
void in6pcb_purgeif(inpcb_table* table, ifnet* ifp);
// The purge request of the family's socket protocols: their blocks and the interface's addresses, under
// softnet_lock.
void in6pcb_purge_interface(inpcb_table* table, ifnet* ifp);
template <inpcb_table* Table>
int in6pcb_usrreq_purgeif(socket*, ifnet* ifp)
{
    in6pcb_purge_interface(Table, ifp);
    return 0;
}

// With the zone restored; nothing for a block that is not IPv6.
void in6pcb_fetch_sockaddr(const inpcb* inp, sockaddr_in6* out);
void in6pcb_fetch_peeraddr(const inpcb* inp, sockaddr_in6* out);
// The peeraddr and sockaddr requests of the family's datagram sockets, over the socket's block.
int in6pcb_usrreq_peeraddr(socket* so, sockaddr_buffer* peer);
int in6pcb_usrreq_sockaddr(socket* so, sockaddr_buffer* name);
