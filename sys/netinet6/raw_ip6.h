// Raw IPv6 sockets: what no protocol of the family takes, the sockets of a next-header value (ICMPv6's
// among them), and what they send with a header the kernel writes.
//
// Blocks live in raw6cbtable and are never hashed; input walks the whole list. Everything runs under
// softnet_lock.
#pragma once

#include "kern/socket/domain.h"
#include "lib/base.h"

struct inpcb;
struct inpcb_table;
struct mbuf;
struct sockaddr;
struct sockaddr_in6;
struct socket;
struct sockopt;
struct usrreqs;

extern inpcb_table raw6cbtable;
extern const usrreqs rip6_usrreqs;

int rip6_input(mbuf** mp, int* offset, int protocol);
void rip6_ctlinput(int command, const sockaddr* address, void* parameter);
[[nodiscard]] int rip6_ctloutput(sockopt_op op, socket* so, sockopt* option);
void rip6_init();

// Whether a raw socket takes a packet of this protocol by its addresses and next-header value.
struct ip6_hdr;
bool rip6_matches(const inpcb* inp, const ip6_hdr* header, int protocol);

// Hands the packet to every raw socket that `accept` takes, and returns whether there was one; the packet
// is consumed only then.
bool rip6_deliver(mbuf* m, const sockaddr_in6* source, int offset, bool (*accept)(inpcb*, void*),
                  void* argument);

// Queues the packet (whose first `header_length` bytes, the IPv6 headers, are cut off) on the block's socket
// with the control messages it asked for; takes the packet.
void rip6_sbappendaddr(inpcb* inp, const sockaddr_in6* source, int header_length, mbuf* m);

// The counters of net.inet6.raw6.stats.
enum rip6_stat_index : int {
    RIP6_STAT_IPACKETS,
    RIP6_STAT_ISUM,
    RIP6_STAT_BADSUM,
    RIP6_STAT_NOSOCK,
    RIP6_STAT_NOSOCKMCAST,
    RIP6_STAT_FULLSOCK,
    RIP6_STAT_OPACKETS,
};

// The raw sockets' option that says they send and receive without the IPv6 header, at the socket level.
inline constexpr int SO_NOHEADER = 0x100a;

// Where an ICMPv6 socket's checksum lies.
inline constexpr int ICMP6_CKSUM_OFFSET = 2;
