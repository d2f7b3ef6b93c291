// IPv6 multicast routing: the kernel side of a routing daemon that registers its raw ICMPv6 socket, names
// multicast interfaces ("mifs") and installs (source, group) entries, and PIM input with the register
// pseudo-interface.
//
// Tables change at splsoftnet from socket options (thread context, socket locked); forwarding runs in IPv6
// input or output under softnet_lock; the expiry callout takes softnet_lock. One processor: no more locking.
#pragma once

#include "lib/base.h"

struct ifnet;
struct ip6_hdr;
struct mbuf;
struct socket;
struct sockopt;

// The registered router's socket, null when there is none, and the option that registered it.
extern socket* ip6_mrouter;
extern int ip6_mrouter_ver;

// Multicast-routing socket options at level IPPROTO_IPV6, from raw sockets.
[[nodiscard]] int ip6_mrouter_set(socket* so, sockopt* option);
[[nodiscard]] int ip6_mrouter_get(socket* so, sockopt* option);
bool ip6_mrouter_option(int name);
// Unregisters the router: every mif, entry and waiting packet goes. Thread context.
int ip6_mrouter_done();
// An interface leaves: its mifs go, and packets that waited after arriving on it are not forwarded.
void ip6_mrouter_detach(ifnet* ifp);
// The counter requests of abi/ip6_mroute.h.
[[nodiscard]] int mrt6_ioctl(uint32_t command, void* data);

// Forwards a multicast packet by the cache, or asks the daemon; the packet stays the caller's. `ifp` is
// the receiving interface, or for a packet of this node's own the outgoing one.
[[nodiscard]] int ip6_mforward(ip6_hdr* header, ifnet* ifp, mbuf* m);

// The PIM row of the protocol switch.
void pim6_init();
int pim6_input(mbuf** mp, int* offset, int protocol);
