// What the family's own files share and nobody else needs.
#pragma once

#include "abi/in6.h"
#include "abi/types.h"
#include "kern/sync/psref.h"
#include "lib/base.h"
#include "net/if.h"

struct percpu;

extern percpu* ip6stat_percpu;
extern percpu* icmp6stat_percpu;
// The route cache that input's lookup fills and forwarding then uses.
extern percpu* ip6_forward_rt_percpu;

struct ip6_hdr;
struct mbuf;
struct rtentry;
// Makes `length` bytes at `offset` contiguous and points `region` at them; on failure the packet is gone,
// *mp is null and the result false.
bool ip6_pull_region(mbuf** mp, int offset, int length, const uint8_t** region);
// Counts and (no more often than log_interval allows) logs a packet that cannot be forwarded.
void ip6_cantforward(const ip6_hdr* header, const ifnet* srcifp, const ifnet* dstifp, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
// A socket address of the family for `address`, port, flow and zone zero.
inline sockaddr_in6 sin6_of(const in6_addr& address)
{
    sockaddr_in6 sin6{};
    sin6.sin6_len = sizeof sin6;
    sin6.sin6_family = AF_INET6;
    sin6.sin6_addr = address;
    return sin6;
}

// When a packet that cannot be forwarded was last logged, in uptime seconds.
extern time_t ip6_log_time;
// Loops a copy of a multicast packet back to this node's input, as received on `ifp`.
void ip6_mloopback(ifnet* ifp, mbuf* m, const sockaddr_in6* dst);
// Sends the source of a forwarded packet a redirect to the better first hop; consumes the packet.
void icmp6_redirect_output(mbuf* m, rtentry* rt);
// The shared limit of ICMPv6 errors a second: whether one more may go now.
bool icmp6_ratelimit_allows();

struct protosw;

void ip6_sysctl_setup();
// The reassembly queues held and the fragments in them, under frag6_lock; read as they stand by sysctl.
extern int frag6_nfragpackets, frag6_nfrags;
// The row of the protocol switch that takes a next-header value.
const protosw* ip6_protocol_row(int nxt);
